// Strict parsing of dotted-quad IPv4 addresses, for configuration and
// access-list text where a leading zero must never mean octal.
#ifndef QUARN_LIB_SAFE_INET_ADDR_H
#define QUARN_LIB_SAFE_INET_ADDR_H

#include <netinet/in.h>

// Accepts exactly four decimal numbers 0..255 separated by dots, nothing
// before or after ("010.0.0.1" is 10.0.0.1). Stores the address in *addr
// when addr is given. Returns 1 when accepted, else 0 (addr untouched).
int strict_inet_addr(const char *text, struct in_addr *addr);

#endif
