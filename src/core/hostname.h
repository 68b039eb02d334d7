// This cache's own host name: what Via fields, error pages, ICP and the
// announcements call it.
#ifndef QUARN_HOSTNAME_H
#define QUARN_HOSTNAME_H

#include <netdb.h>
#include <netinet/in.h>

// visible_hostname, or a fully qualified name found by lookups. Fatal when
// none can be found (except in -k mode: "localhost").
const char *getMyHostname(void);
const char *getMyUniqueHostname(void);
struct in_addr hostentFirstAddr(const struct hostent *hp);

#endif
