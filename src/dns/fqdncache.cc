// The reverse-name cache: owns the address-to-names table, its LRU list,
// the negative entries and the static hosts-file entries.
#include "fqdncache.h"

#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "debug.h"
#include "dns_cache.h"
#include "dns_internal.h"
#include "event.h"
#include "globals.h"
#include "hash.h"
#include "ipcache.h"
#include "mem.h"
#include "stat_counters.h"
#include "snmp_mib.h"
#include "snmp_pdu.h"
#include "tools.h"
#include "util.h"

#include <arpa/inet.h>
#include <cstring>

// Answers reverse lookups from a table keyed by the dotted address and asks the DNS client on a
// miss. A miss makes an entry that stays outside the table until the reply handler has filled and
// stored it; the waiting handler is then called, and a hit goes through that same callback.
// Failures are kept too, with the negative flag and an error text in place of names. Hosts-file
// entries are inserted filled and locked, which keeps them from going stale until a resize drops
// them. fqdncacheInitialize has to run first, as it creates the table and gives DnsCache its free
// and stale functions.
struct fqdncache_entry : DnsCacheEntry<FqdnLookupHandler> {
    unsigned char name_count;
    char *names[FQDN_MAX_NAMES + 1]; // owned; the slot after the last is NULL
};

static struct {
    int requests;
    int replies;
    int hits;
    int misses;
    int negative_hits;
    int ghba_calls; // no operation counts it
} FqdncacheStats;

static DnsCache<fqdncache_entry> fqdncache;
// Starting values only; fqdncacheComputeMarks replaces both. The purge works with the low mark,
// while the high mark sizes the hash table.
static long fqdncache_low = 180;
static long fqdncache_high = 200;

// The stale test handed to DnsCache. A lock overrides the expiry time, which protects static
// entries and entries whose handler is running. An entry whose expires equals curtime already
// counts as expired.
static int fqdncacheExpiredEntry(const fqdncache_entry *f)
{
    if (f->locks != 0)
        return 0;
    return f->expires <= curtime;
}

// Frees an entry that is out of the table (DnsCache::release).
static void fqdncacheFreeEntry(fqdncache_entry *f)
{
    for (int k = 0; k < (int)f->name_count; ++k) {
        xrelease(f->names[k]);
        f->names[k] = nullptr;
    }
    // Logged before the key is released, because the line prints it.
    debug(35, 5, "fqdncacheRelease: Released FQDN record for '%s'.\n", (const char *)f->hash.key);
    xrelease(f->hash.key);
    xrelease(f->error_message);
    memTypeFree(f, MEM_FQDNCACHE_ENTRY);
}

// Calls the waiting handler, if any, with the entry locked across the call.
static void fqdncacheCallback(fqdncache_entry *f)
{
    fqdncache.notify(f, [f](FqdnLookupHandler *handler, void *data) {
        handler(f->flags.negcached ? nullptr : f->names[0], data);
    });
}

// Fills an entry from a reply. It starts out as a negative entry with the short negative lifetime,
// so each early return only has to add its error text; the flag is cleared at the end, once at
// least one name was kept. Names are appended from name_count on, so the entry must come in
// without names.
static void fqdncacheParse(fqdncache_entry *f, const rfc1035_record_t *answers, int nr, const char *error_message)
{
    const char *name = (const char *)f->hash.key;
    f->expires = curtime + Config.negative_dns_ttl;
    f->flags.negcached = 1;
    if (nr < 0) {
        debug(35, 3, "fqdncacheParse: Lookup of '%s' failed (%s)\n", name, error_message ? error_message : "");
        f->error_message = xstrdup(error_message ? error_message : "Unknown DNS error");
        return;
    }
    if (nr == 0) {
        debug(35, 3, "fqdncacheParse: No DNS records for '%s'\n", name);
        f->error_message = xstrdup("No DNS records");
        return;
    }
    debug(35, 3, "fqdncacheParse: %d answers for '%s'\n", nr, name);
    unsigned int ttl = 0;
    // Stops at the fifth name, which leaves the last slot of names free for the NULL. Records
    // after that point no longer affect the lifetime either.
    for (int k = 0; k < nr && f->name_count < FQDN_MAX_NAMES; ++k) {
        const rfc1035_record_t *rr = &answers[k];
        if (rr->_class != RFC1035_CLASS_IN)
            continue;
        if (rr->type == RFC1035_TYPE_PTR) {
            if (!rr->rdata || rr->rdata[0] == '\0') {
                debug(35, 2, "fqdncacheParse: blank PTR record for '%s'\n", name);
                continue;
            }
            // Names go into log lines and helper input: no blanks, no
            // control characters, no NUL inside a label.
            if (strchr(rr->rdata, ' ') || dnsNameHasControl(rr->rdata) || strlen(rr->rdata) + 1 < rr->rdlength) {
                // The refused name is logged in escaped form, since its raw control characters
                // could split the log line.
                char shown[RFC1035_MAXHOSTNAMESZ];
                debug(35, 2, "fqdncacheParse: invalid PTR record '%s' for '%s'\n",
                      dnsNameForLog(rr->rdata, shown, sizeof(shown)), name);
                continue;
            }
            f->names[f->name_count++] = xstrdup(rr->rdata);
        } else if (rr->type != RFC1035_TYPE_CNAME) {
            continue;
        }
        // CNAME records count towards the lifetime although they give no name: a CNAME with TTL
        // 300 before a PTR with 3600 makes ttl 300. Skipped records do not reach this line.
        if (ttl == 0 || rr->ttl < ttl)
            ttl = rr->ttl;
    }
    // Reached with a name_count of 0 when the answers held only CNAMEs, other types or refused
    // names. The entry then stays negative.
    if (f->name_count == 0) {
        debug(35, 1, "fqdncacheParse: No PTR record for '%s'\n", name);
        f->error_message = xstrdup("No PTR record");
        return;
    }
    f->flags.negcached = 0;
    f->expires = curtime + dnsCacheClampTtl(ttl);
}

// The DNS client's completion for fqdncache_nbgethostbyaddr; data is the box made there around the
// entry. Parsing comes first because both the store step and the handler depend on the negative
// flag and the names.
static void fqdncacheHandleReply(void *data, rfc1035_record_t *answers, int na, const char *error_message)
{
    fqdncache_entry *f = fqdncache.answered(data);
    FqdncacheStats.replies++;
    fqdncacheParse(f, answers, na, error_message);
    // A failure never pushes out a positive entry that is still valid.
    fqdncache.store(f, true);
    // An entry that could not be stored goes at the unlock after its
    // handler call.
    fqdncacheCallback(f);
}

void fqdncache_nbgethostbyaddr(struct in_addr addr, FqdnLookupHandler *handler, void *data)
{
    assert(handler);
    char key[32];
    // inet_ntoa returns a static buffer that its next call overwrites, so the key is copied at
    // once.
    xstrcopy(key, inet_ntoa(addr), sizeof(key));
    FqdncacheStats.requests++;
    debug(35, 4, "fqdncache_nbgethostbyaddr: Name '%s'.\n", key);
    fqdncache_entry *f = fqdncache.valid(key);
    if (f) {
        debug(35, 4, "fqdncache_nbgethostbyaddr: HIT for '%s'\n", key);
        if (f->flags.negcached)
            FqdncacheStats.negative_hits++;
        else
            FqdncacheStats.hits++;
        // A hit registers the handler and calls it straight away, so hits and replies share the
        // locking in fqdncacheCallback.
        fqdncache.wait(f, handler, data);
        fqdncacheCallback(f);
        return;
    }
    debug(35, 5, "fqdncache_nbgethostbyaddr: MISS for '%s'\n", key);
    FqdncacheStats.misses++;
    f = fqdncache.startLookup(key, MEM_FQDNCACHE_ENTRY, handler, data);
    idnsPTRLookup(addr, fqdncacheHandleReply, cbdataBox(f));
}

// Stands in for a caller of a background lookup, since fqdncache_nbgethostbyaddr insists on a
// handler.
static void fqdncacheNoHandler(const char *, void *) {}

// Never waits for DNS. A NULL result has two meanings: with an error text set, the address has a
// negative entry; without one, nothing usable was cached.
const char *fqdncacheCachedName(struct in_addr addr, int flags)
{
    char key[32];
    xstrcopy(key, inet_ntoa(addr), sizeof(key));
    FqdncacheStats.requests++;
    fqdncache_entry *f = fqdncache.valid(key);
    if (f) {
        if (f->flags.negcached) {
            FqdncacheStats.negative_hits++;
            dnsSetErrorMessage(f->error_message);
            return nullptr;
        }
        FqdncacheStats.hits++;
        // Records the use for the LRU purge; the name itself is handed out without a lock.
        f->lastref = curtime;
        dnsSetErrorMessage(f->error_message);
        return f->names[0];
    }
    dnsSetErrorMessage(nullptr);
    FqdncacheStats.misses++;
    if (flags & FQDN_LOOKUP_IF_MISS)
        fqdncache_nbgethostbyaddr(addr, fqdncacheNoHandler, nullptr);
    return nullptr;
}

// Passes no lookup flag, so writing a log line never starts a DNS query.
const char *fqdncacheNameOrDotted(struct in_addr addr)
{
    static char buf[32];
    if (Config.log_fqdn) {
        if (const char *n = fqdncacheCachedName(addr, 0))
            return n;
    }
    xstrcopy(buf, inet_ntoa(addr), sizeof(buf));
    return buf;
}

static void fqdnStats(Packer *p)
{
    packerAppendf(p, "FQDN Cache Statistics:\n");
    packerAppendf(p, "FQDNcache Entries: %d\n", memInUse(MEM_FQDNCACHE_ENTRY));
    packerAppendf(p, "FQDNcache Requests: %d\n", FqdncacheStats.requests);
    packerAppendf(p, "FQDNcache Hits: %d\n", FqdncacheStats.hits);
    packerAppendf(p, "FQDNcache Negative Hits: %d\n", FqdncacheStats.negative_hits);
    packerAppendf(p, "FQDNcache Misses: %d\n", FqdncacheStats.misses);
    packerAppendf(p, "Blocking calls to gethostbyaddr(): %d\n", FqdncacheStats.ghba_calls);
    packerAppendf(p, "FQDN Cache Contents:\n\n");
    packerAppendf(p, "%-15.15s %3s %3s %3s %s\n", "Address", "Flg", "TTL", "Cnt", "Hostnames");
    // Walks the hash table, so entries appear in bucket order and not by age.
    hash_first(fqdncache.table);
    while (hash_link *l = hash_next_link(fqdncache.table)) {
        const fqdncache_entry *f = (const fqdncache_entry *)l;
        // Static entries show -1 as their TTL, because their expires value means nothing while
        // they are locked.
        packerAppendf(p, "%-15.15s  %c%c %3.3d % 3d", (const char *)f->hash.key, f->flags.negcached ? 'N' : ' ',
                      f->flags.fromhosts ? 'H' : ' ', f->flags.fromhosts ? -1 : (int)(f->expires - curtime),
                      (int)f->name_count);
        for (int k = 0; k < (int)f->name_count; ++k)
            packerAppendf(p, " %s", f->names[k]);
        packerAppendf(p, "\n");
    }
}

// Builds a positive entry directly, without the DNS client. Names past the fifth are dropped. The
// lock taken after the insert is what makes the entry permanent, and fqdncacheResize is the way to
// get rid of it.
int fqdncacheAddEntryFromHosts(const char *addr, wordlist *hostnames)
{
    // A positive entry must have a name to hand out.
    if (hostnames == nullptr)
        return 1;
    if (fqdncache.clearForStatic(addr)) {
        debug(35, 1, "fqdncacheAddEntryFromHosts: can't add static entry for locked address '%s'\n", addr);
        return 1;
    }
    fqdncache_entry *f = fqdncache.create(addr, MEM_FQDNCACHE_ENTRY);
    for (wordlist *w = hostnames; w && f->name_count < FQDN_MAX_NAMES; w = w->next)
        f->names[f->name_count++] = xstrdup(w->key);
    f->flags.fromhosts = 1;
    fqdncache.insert(f);
    fqdncache.lock(f);
    return 0;
}

// The percentages are fixed here: a fqdncache_size of 1000 gives a high mark of 950 and a low mark
// of 900.
static void fqdncacheComputeMarks(void)
{
    fqdncache_high = (long)(((long double)Config.fqdncache_size * 95) / 100);
    fqdncache_low = (long)(((long double)Config.fqdncache_size * 90) / 100);
}

// Leaves the hash table at its first size. Since the static entries go, the hosts file has to be
// read again afterwards to get them back.
void fqdncacheResize(void)
{
    fqdncacheComputeMarks();
    fqdncache.dropStaticEntries();
}

void fqdncache_purgelru(void *)
{
    fqdncache.purgeEvent("fqdncache_purgelru", fqdncache_purgelru, fqdncache_low, MEM_FQDNCACHE_ENTRY, 35);
}

int fqdncacheCount(void)
{
    return fqdncache.count();
}

// The values are matched by position, so the constant 0 must keep its place to hold the later ones
// in theirs.
snmp_varbind *snmp_netFqdnFn(snmp_varbind *var, int *errstat)
{
    // E.4.2.x
    return dnsCacheSnmpLeaf(var, errstat, "snmp_netFqdnFn",
                            {fqdncacheCount(), FqdncacheStats.requests, FqdncacheStats.hits, 0,
                             FqdncacheStats.negative_hits, FqdncacheStats.misses, FqdncacheStats.ghba_calls});
}

void fqdncacheInitialize(void)
{
    if (fqdncache.table)
        return;
    debug(35, 3, "Initializing FQDN Cache...\n");
    memset(&FqdncacheStats, 0, sizeof(FqdncacheStats));
    fqdncache.lru.head = fqdncache.lru.tail = nullptr;
    fqdncacheComputeMarks();
    // The marks must be computed before this, as the bucket count comes from the high mark: 950 /
    // 4 asks for a prime near 237.
    fqdncache.table = hash_new_table(dnsKeyCompare, hashPickPrime(fqdncache_high / 4), hash_text33);
    fqdncache.freeEntry = fqdncacheFreeEntry;
    fqdncache.stale = fqdncacheExpiredEntry;
    cachemgrRegister("fqdncache", "FQDN Cache Stats and Contents", fqdnStats, 0, 1);
    memTypeRegister(MEM_FQDNCACHE_ENTRY, "fqdncache_entry", sizeof(fqdncache_entry));
}
