// The IP address cache: host name to IPv4 addresses, filled by the DNS
// client's A lookups, with negative caching, static hosts-file entries,
// address rotation and bad-address marks.
#ifndef QUARN_IPCACHE_H
#define QUARN_IPCACHE_H

#include "comm.h"

#include <netinet/in.h>

typedef IPH IpLookupHandler;

// Sets dns_error_message (comm.h) to a copy of text (NULL clears it);
// shared with the reverse-name cache.
void dnsSetErrorMessage(const char *text);

#define IP_LOOKUP_IF_MISS 0x01

// Start-up (once): counters, marks, table, the "ipcache" report; runs the
// dns_testnames test unless -D was given, fatal when it fails.
void ipcache_init(void);
// Asynchronous lookup; handler (not NULL) is called exactly once, while
// data (cbdata, locked meanwhile) is valid. Hits, dotted quads and empty
// names call back before the call returns.
void ipcache_nbgethostbyname(const char *name, IpLookupHandler *handler, void *data);
// Cache-only lookup: the cached list or NULL. With IP_LOOKUP_IF_MISS a miss
// starts a lookup that only fills the cache.
const ipcache_addr_list *ipcache_gethostbyname(const char *name, int flags);
// Moves the current address of name's entry (or of ia, when given) to the
// next good one; when all are bad they all become good again.
void ipcacheCycleAddr(const char *name, ipcache_addr_list *ia);
void ipcacheMarkBadAddr(const char *name, struct in_addr addr);
void ipcacheMarkGoodAddr(const char *name, struct in_addr addr);
// The entry expires now / expires now if it is negative.
void ipcacheExpireNow(const char *name);
void ipcacheExpireNegative(const char *name);
// A static entry from the hosts file; 0 when added, 1 when skipped.
int ipcacheAddEntryFromHosts(const char *name, const char *ipaddr);
// Reconfiguration: new marks, hosts-file entries dropped.
void ipcacheResize(void);
// The purge event "ipcache_purgelru" (reschedules itself every 10 s).
void ipcache_purgelru(void *unused);
// Entries in the table (for tests and reports).
int ipcacheCount(void);
// The SNMP group of the IP cache (E.4.1): entries, requests, hits, 0,
// negative hits, misses, blocking lookups, releases of locked entries.
// oid_ParseFn (snmp_core.h).
struct snmp_varbind;
snmp_varbind *snmp_netIpFn(snmp_varbind *var, int *errstat);

#endif
