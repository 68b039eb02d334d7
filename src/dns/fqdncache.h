// The reverse-name cache: IPv4 address to host names, filled by the DNS
// client's PTR lookups, with negative caching and static hosts-file
// entries. Used by name ACLs, the access log and the redirector input.
#ifndef QUARN_FQDNCACHE_H
#define QUARN_FQDNCACHE_H

#include <netinet/in.h>

struct wordlist;

// name is the first cached name, or NULL when the lookup failed
// (dns_error_message says why). Valid during the call only.
typedef void FqdnLookupHandler(const char *name, void *data);

#define FQDN_LOOKUP_IF_MISS 0x01
#define FQDN_MAX_NAMES 5

// Start-up (a second call does nothing): counters, marks, table, report.
void fqdncacheInitialize(void);
// Asynchronous reverse lookup; handler (not NULL) is called exactly once,
// while data (cbdata, locked meanwhile) is valid; a hit calls back before
// the call returns.
void fqdncache_nbgethostbyaddr(struct in_addr addr, FqdnLookupHandler *handler, void *data);
// The first cached name, or NULL; FQDN_LOOKUP_IF_MISS starts a background
// lookup on a miss. The name is owned by the cache.
const char *fqdncacheCachedName(struct in_addr addr, int flags);
// With log_fqdn on and a name cached, that name; else the dotted quad in a
// static buffer overwritten by the next call.
const char *fqdncacheNameOrDotted(struct in_addr addr);
// A static entry from one hosts-file line (the first 5 names); 0 when
// added, 1 when skipped.
int fqdncacheAddEntryFromHosts(const char *addr, wordlist *hostnames);
// Reconfiguration: new marks, hosts-file entries dropped.
void fqdncacheResize(void);
// The purge event "fqdncache_purgelru" (reschedules itself every 10 s).
void fqdncache_purgelru(void *unused);
int fqdncacheCount(void);
// The SNMP group of the reverse-name cache (E.4.2): entries, requests,
// hits, 0, negative hits, misses, blocking lookups. oid_ParseFn
// (snmp_core.h).
struct snmp_varbind;
snmp_varbind *snmp_netFqdnFn(snmp_varbind *var, int *errstat);

#endif
