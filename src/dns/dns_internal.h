// The server's own DNS client: one non-blocking UDP socket, the name-server
// list, and the queries in flight with their retransmission schedule. Only
// A and PTR lookups exist; the IP and reverse-name caches are its users.
#ifndef QUARN_DNS_INTERNAL_H
#define QUARN_DNS_INTERNAL_H

#include "rfc1035.h"

#include <cstddef>
#include <netinet/in.h>

// The answer to one lookup. n > 0: answers holds n records (freed by the
// client after the callback returns; copy what you keep). n == 0: no
// records. n < 0: failure, -n is the reply's RCODE, or 16 after a time-out;
// error_text then says why (static text, valid during the call).
typedef void IdnsCallback(void *data, rfc1035_record_t *answers, int n, const char *error_text);

// The DNS socket is opened and closed here; the poll loop polls it with
// priority.

// Opens the socket and loads the name servers; at start-up and after every
// reconfiguration. Creates the pool, the "idns" report and the pending
// table the first time only. Fatal when no socket can be opened.
void idnsInitialize(void);
// Closes the socket and forgets the servers; pending queries stay. A query
// that must be sent while the socket is closed fails at once.
void idnsStop(void);
// Resolve the A records of name, or the PTR record of addr. Every call ends
// in exactly one callback, made only while data is valid (cbdata; locked
// until then). The callback may run before the call returns (when the
// query cannot be sent) and may start new lookups.
void idnsALookup(const char *name, IdnsCallback *callback, void *data);
void idnsPTRLookup(struct in_addr addr, IdnsCallback *callback, void *data);
// Adds one name server given as a dotted quad; anything else is rejected
// with a warning.
void idnsAddNameserver(const char *text);

// The SNMP group of the DNS client (E.4.3): queries sent and replies
// received, summed over the name servers, and 0. oid_ParseFn
// (snmp_core.h).
struct snmp_varbind;
snmp_varbind *snmp_netDnsFn(snmp_varbind *var, int *errstat);

// Compares text keys of the DNS tables (hash table comparison).
int dnsKeyCompare(const void *a, const void *b);

// Names from the network or from clients may hold any byte. These keep
// them out of log lines and caches in a safe form: 1 when name holds a
// control character (CR, LF, ...); a copy of name in buf (size bytes) with
// control and 8-bit bytes escaped as %xx, cut to fit.
int dnsNameHasControl(const char *name);
const char *dnsNameForLog(const char *name, char *buf, size_t size);

#endif
