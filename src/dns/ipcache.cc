// The IP address cache: owns the name-to-address table, its LRU list, the
// negative entries and the static hosts-file entries, and the text behind
// dns_error_message.
#include "ipcache.h"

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
#include "mem.h"
#include "safe_inet_addr.h"
#include "stat_counters.h"
#include "lists.h"
#include "snmp_mib.h"
#include "snmp_pdu.h"
#include "tools.h"
#include "util.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

// Turns host names into address lists, from the table when it can and through the DNS client
// otherwise. A dotted quad needs no query and is answered from one shared static list. A miss
// starts a lookup whose reply is parsed into the entry, stored and handed to the waiting handler;
// failures are kept as negative entries with an error text. Callers report addresses that fail or
// work again, which changes the bad marks and the current position inside the cached list.
// ipcache_init must come first, since it creates the table and gives DnsCache its free and stale
// functions.
struct ipcache_entry : DnsCacheEntry<IpLookupHandler> {
    ipcache_addr_list addrs;
};

static struct {
    int requests;
    int replies;
    int hits;
    int misses;
    int negative_hits;
    int ghbn_calls; // blocking lookups of the start-up test
    int release_locked;
} IpcacheStats;

static char dns_error_buf[256];

static DnsCache<ipcache_entry> ipcache;
// Starting values only; ipcacheComputeMarks replaces both. The purge is given the low mark, and
// the high mark sizes the hash table.
static long ipcache_low = 180;
static long ipcache_high = 200;
// Set once the table exists, so that a further ipcache_init does not create or register it again.
static int ipcache_initialized = 0;

// One-address list for dotted-quad names; overwritten by the next one.
static struct in_addr static_addr;
static unsigned char static_bad_mask;
// Points at the two statics above, so it must never be released like the arrays of a table entry.
static ipcache_addr_list static_addrs = {&static_addr, &static_bad_mask, 1, 0, 0};

// Copies the text, so that dns_error_message outlives the entry it came from.
void dnsSetErrorMessage(const char *text)
{
    if (!text) {
        dns_error_message = nullptr;
        return;
    }
    // A caller may pass dns_error_message back in; the text is then already in place, and copying
    // a buffer onto itself is avoided.
    if (text != dns_error_buf)
        xstrcopy(dns_error_buf, text, sizeof(dns_error_buf));
    dns_error_message = dns_error_buf;
}

// The stale test handed to DnsCache. Besides expired entries it rejects a positive entry without
// addresses, which would have nothing to hand out. An expires equal to curtime counts as expired.
static int ipcacheExpiredEntry(const ipcache_entry *i)
{
    // A locked entry is in use (or static) and never stale.
    if (i->locks != 0)
        return 0;
    if (i->addrs.count == 0 && !i->flags.negcached)
        return 1;
    return i->expires <= curtime;
}

// Frees an entry that is out of the table (DnsCache::release).
static void ipcacheFreeEntry(ipcache_entry *i)
{
    // Logged first, because the line prints the key that is released below.
    debug(14, 3, "ipcacheRelease: Releasing entry for '%s'\n", (const char *)i->hash.key);
    xrelease(i->addrs.in_addrs);
    xrelease(i->addrs.bad_mask);
    xrelease(i->hash.key);
    xrelease(i->error_message);
    memTypeFree(i, MEM_IPCACHE_ENTRY);
}

// Calls the waiting handler, if any, with the entry locked across the call.
static void ipcacheCallback(ipcache_entry *i)
{
    ipcache.notify(i, [i](IpLookupHandler *handler, void *data) {
        handler(i->flags.negcached ? nullptr : &i->addrs, data);
    });
}

// Fills an entry from a reply. It is first emptied and made a negative entry with the short
// negative lifetime, so each early return only adds its error text. With usable answers it goes
// over them twice: once to count the addresses and size the arrays, once to copy. For a CNAME with
// TTL 300 and two A records with 60 and 120, that gives two addresses and a ttl of 60.
static void ipcacheParse(ipcache_entry *i, const rfc1035_record_t *answers, int nr, const char *error_message)
{
    const char *name = (const char *)i->hash.key;
    i->expires = curtime + Config.negative_dns_ttl;
    i->flags.negcached = 1;
    xrelease(i->addrs.in_addrs);
    xrelease(i->addrs.bad_mask);
    i->addrs.in_addrs = nullptr;
    i->addrs.bad_mask = nullptr;
    xrelease(i->error_message);
    i->error_message = nullptr;
    i->addrs.count = 0;
    i->addrs.cur = 0;
    i->addrs.badcount = 0;
    if (nr < 0) {
        debug(14, 3, "ipcacheParse: Lookup failed '%s' for '%s'\n", error_message ? error_message : "", name);
        i->error_message = xstrdup(error_message ? error_message : "Unknown DNS error");
        return;
    }
    if (nr == 0) {
        debug(14, 3, "ipcacheParse: No DNS records in response to '%s'\n", name);
        i->error_message = xstrdup("No DNS records");
        return;
    }
    int na = 0;
    for (int k = 0; k < nr; ++k) {
        if (answers[k].type != RFC1035_TYPE_A || answers[k]._class != RFC1035_CLASS_IN)
            continue;
        // An IPv4 address is exactly 4 bytes, and the second pass copies 4 without looking
        // further. A record of another length is skipped in both passes.
        if (answers[k].rdlength != 4) {
            debug(14, 1, "ipcacheParse: Invalid IP address in response to '%s'\n", name);
            continue;
        }
        na++;
    }
    if (na == 0) {
        debug(14, 1, "ipcacheParse: No Address records in response to '%s'\n", name);
        i->error_message = xstrdup("No Address records");
        return;
    }
    // The list's count is one byte wide.
    if (na > 255)
        na = 255;
    i->flags.negcached = 0;
    // Both arrays have na slots and share one index. xcalloc zeroes the mask, so new addresses
    // start out as good.
    i->addrs.in_addrs = (struct in_addr *)xcalloc(na, sizeof(struct in_addr));
    i->addrs.bad_mask = (unsigned char *)xcalloc(na, sizeof(unsigned char));
    unsigned int ttl = 0;
    int j = 0;
    for (int k = 0; k < nr; ++k) {
        if (answers[k]._class != RFC1035_CLASS_IN)
            continue;
        if (answers[k].type == RFC1035_TYPE_A) {
            // After the cut to 255 there can be more A records than slots; the test on j keeps the
            // copy inside the arrays and also keeps the extra records out of the ttl.
            if (answers[k].rdlength != 4 || j >= na)
                continue;
            memcpy(&i->addrs.in_addrs[j], answers[k].rdata, 4);
            debug(14, 3, "ipcacheParse: #%d %s\n", j, inet_ntoa(i->addrs.in_addrs[j]));
            j++;
        } else if (answers[k].type != RFC1035_TYPE_CNAME) {
            continue;
        }
        // A CNAME gives no address but still limits the lifetime, as the addresses were reached
        // through it.
        if (ttl == 0 || answers[k].ttl < ttl)
            ttl = answers[k].ttl;
    }
    i->addrs.count = (unsigned char)j;
    i->expires = curtime + dnsCacheClampTtl(ttl);
}

// The DNS client's completion for ipcache_nbgethostbyname; data is the box made there around the
// entry. The entry is parsed before it is stored, so what goes into the table is already marked
// positive or negative.
static void ipcacheHandleReply(void *data, rfc1035_record_t *answers, int na, const char *error_message)
{
    ipcache_entry *i = ipcache.answered(data);
    IpcacheStats.replies++;
    ipcacheParse(i, answers, na, error_message);
    // A newer answer replaces the entry of the name.
    ipcache.store(i, false);
    // An entry that could not be stored goes at the unlock after its
    // handler call.
    ipcacheCallback(i);
}

// Returns NULL when the text is not a plain IPv4 address. Otherwise it refills the shared list, so
// a caller has to be done with one result before the next numeric name is looked up. The marks and
// the position are reset because an earlier user may have changed them.
static const ipcache_addr_list *ipcacheCheckNumeric(const char *name)
{
    struct in_addr ip;
    if (!strict_inet_addr(name, &ip))
        return nullptr;
    static_addr = ip;
    static_bad_mask = 0;
    static_addrs.count = 1;
    static_addrs.cur = 0;
    static_addrs.badcount = 0;
    return &static_addrs;
}

// The handler can run before this returns: for invalid names, dotted quads and hits it does, while
// on a miss it waits for the reply. A caller must therefore have its data ready before the call.
// Invalid names and dotted quads count as requests but as neither hits nor misses.
void ipcache_nbgethostbyname(const char *name, IpLookupHandler *handler, void *data)
{
    assert(handler != nullptr);
    char shown[RFC1035_MAXHOSTNAMESZ];
    debug(14, 4, "ipcache_nbgethostbyname: Name '%s'.\n", name ? dnsNameForLog(name, shown, sizeof(shown)) : "");
    IpcacheStats.requests++;
    // A name with control characters can be neither asked nor shown in our
    // log lines and reports: it is not cached either.
    if (name == nullptr || name[0] == '\0' || dnsNameHasControl(name)) {
        debug(14, 4, "ipcache_nbgethostbyname: Invalid name!\n");
        dnsSetErrorMessage("Invalid hostname");
        handler(nullptr, data);
        return;
    }
    if (const ipcache_addr_list *addrs = ipcacheCheckNumeric(name)) {
        dnsSetErrorMessage(nullptr);
        handler(addrs, data);
        return;
    }
    ipcache_entry *i = ipcache.valid(name);
    if (i) {
        debug(14, 4, "ipcache_nbgethostbyname: HIT for '%s'\n", name);
        if (i->flags.negcached)
            IpcacheStats.negative_hits++;
        else
            IpcacheStats.hits++;
        // A hit registers the handler and calls it at once, so hits and replies share the locking
        // in ipcacheCallback.
        ipcache.wait(i, handler, data);
        ipcacheCallback(i);
        return;
    }
    debug(14, 5, "ipcache_nbgethostbyname: MISS for '%s'\n", name);
    IpcacheStats.misses++;
    i = ipcache.startLookup(name, MEM_IPCACHE_ENTRY, handler, data);
    // Passes the entry's own copy of the name, as the caller's string need not live until the
    // reply.
    idnsALookup((const char *)i->hash.key, ipcacheHandleReply, cbdataBox(i));
}

// Stands in for a caller of a background lookup, since ipcache_nbgethostbyname insists on a
// handler.
static void ipcacheNoHandler(const ipcache_addr_list *, void *) {}

// Never waits for DNS. The list it returns belongs to the cache entry, or is the shared static one
// for a dotted quad, and no lock is taken for the caller, so it is not to be kept. With
// IP_LOOKUP_IF_MISS the answer of the background lookup serves a later call; this one still
// returns NULL.
const ipcache_addr_list *ipcache_gethostbyname(const char *name, int flags)
{
    assert(name);
    char shown[RFC1035_MAXHOSTNAMESZ];
    debug(14, 3, "ipcache_gethostbyname: '%s', flags=%x\n", dnsNameForLog(name, shown, sizeof(shown)), flags);
    IpcacheStats.requests++;
    if (dnsNameHasControl(name)) {
        dnsSetErrorMessage("Invalid hostname");
        return nullptr;
    }
    ipcache_entry *i = ipcache.valid(name);
    if (i) {
        if (i->flags.negcached) {
            IpcacheStats.negative_hits++;
            dnsSetErrorMessage(i->error_message);
            return nullptr;
        }
        IpcacheStats.hits++;
        // Records the use for the LRU purge and for the lstref column of the report.
        i->lastref = curtime;
        dnsSetErrorMessage(i->error_message);
        return &i->addrs;
    }
    // Clears an older error text, so that a plain miss is not mistaken for a failed lookup.
    dnsSetErrorMessage(nullptr);
    if (const ipcache_addr_list *addrs = ipcacheCheckNumeric(name))
        return addrs;
    IpcacheStats.misses++;
    if (flags & IP_LOOKUP_IF_MISS)
        ipcache_nbgethostbyname(name, ipcacheNoHandler, nullptr);
    return nullptr;
}

static void ipcacheStatPrint(const ipcache_entry *i, Packer *p)
{
    // Static entries show -1 as their TTL, because a locked entry does not expire. Others show the
    // seconds left, which is 0 or less for an expired entry not yet removed.
    packerAppendf(p, " %-32.32s %c%c %6d %6d %2d(%2d)", (const char *)i->hash.key, i->flags.fromhosts ? 'H' : ' ',
                  i->flags.negcached ? 'N' : ' ', (int)(curtime - i->lastref),
                  (int)((i->flags.fromhosts ? -1 : i->expires - curtime)), (int)i->addrs.count, (int)i->addrs.badcount);
    // One address per call, because inet_ntoa reuses a static buffer and two results in one call
    // would print alike.
    for (int k = 0; k < (int)i->addrs.count; ++k)
        packerAppendf(p, " %15s-%3s", inet_ntoa(i->addrs.in_addrs[k]), i->addrs.bad_mask[k] ? "BAD" : "OK ");
    packerAppendf(p, "\n");
}

static void stat_ipcache_get(Packer *p)
{
    packerAppendf(p, "IP Cache Statistics:\n");
    packerAppendf(p, "IPcache Entries: %d\n", memInUse(MEM_IPCACHE_ENTRY));
    packerAppendf(p, "IPcache Requests: %d\n", IpcacheStats.requests);
    packerAppendf(p, "IPcache Hits: %d\n", IpcacheStats.hits);
    packerAppendf(p, "IPcache Negative Hits: %d\n", IpcacheStats.negative_hits);
    packerAppendf(p, "IPcache Misses: %d\n", IpcacheStats.misses);
    packerAppendf(p, "Blocking calls to gethostbyname(): %d\n", IpcacheStats.ghbn_calls);
    packerAppendf(p, "Attempts to release locked entries: %d\n", IpcacheStats.release_locked);
    packerAppendf(p, "\n\n");
    packerAppendf(p, "IP Cache Contents:\n\n");
    packerAppendf(p, " %-29.29s %3s %6s %6s %1s\n", "Hostname", "Flg", "lstref", "TTL", "N");
    for (dlink_node *n = ipcache.lru.head; n; n = n->next)
        ipcacheStatPrint((const ipcache_entry *)n->data, p);
}

// Moves the list on to its next good address. With ia given, name is used for the log only and may
// be NULL; without it, the list of the cached entry is taken.
void ipcacheCycleAddr(const char *name, ipcache_addr_list *ia)
{
    if (ia == nullptr) {
        assert(name);
        ipcache_entry *i = ipcache.get(name);
        if (i == nullptr || i->flags.negcached)
            return;
        ia = &i->addrs;
    }
    if (ia->count == 0)
        return;
    // Steps at least once and at most count times. With three addresses, cur at 0 and only index 1
    // bad, it passes 1 and stops at 2. With all of them bad it comes full circle to where it
    // began.
    for (int k = 0; k < ia->count; ++k) {
        if (++ia->cur == ia->count)
            ia->cur = 0;
        if (!ia->bad_mask[ia->cur])
            break;
    }
    // Still on a bad address means that no good one exists. All marks are cleared, so callers
    // start trying again from the first address instead of having none.
    if (ia->bad_mask[ia->cur]) {
        debug(14, 3, "ipcacheCycleAddr: Changing ALL %s addrs from BAD to OK\n", name ? name : "");
        for (int k = 0; k < ia->count; ++k)
            ia->bad_mask[k] = 0;
        ia->badcount = 0;
        ia->cur = 0;
    }
    debug(14, 3, "ipcacheCycleAddr: %s now at %s\n", name ? name : "", inet_ntoa(ia->in_addrs[ia->cur]));
}

static int ipcacheFindAddr(const ipcache_addr_list *ia, struct in_addr addr)
{
    for (int k = 0; k < ia->count; ++k) {
        if (ia->in_addrs[k].s_addr == addr.s_addr)
            return k;
    }
    return -1;
}

// Has an effect only when the entry holds that address; a negative entry has a count of 0, so
// nothing is found in it. badcount must follow bad_mask, which is why it changes only when the
// mark does.
void ipcacheMarkBadAddr(const char *name, struct in_addr addr)
{
    ipcache_entry *i = ipcache.get(name);
    if (!i)
        return;
    ipcache_addr_list *ia = &i->addrs;
    int k = ipcacheFindAddr(ia, addr);
    if (k < 0)
        return;
    if (!ia->bad_mask[k]) {
        ia->bad_mask[k] = 1;
        ia->badcount++;
        // A list with a bad address is to be looked up again soon, but not sooner than after 60
        // seconds. With a negative_dns_ttl of 300, an entry with 3600 seconds left is cut to 300;
        // with 10 it is cut to 60. A shorter remaining life is never extended.
        int ttl = Config.negative_dns_ttl > 60 ? Config.negative_dns_ttl : 60;
        if (i->expires > curtime + ttl)
            i->expires = curtime + ttl;
        debug(14, 2, "ipcacheMarkBadAddr: %s [%s]\n", name, inet_ntoa(addr));
    }
    // Moves on even if the address was marked before, so the next caller does not start with the
    // one that just failed.
    ipcacheCycleAddr(name, ia);
}

// Undoes the mark and the count, but leaves the current position and the shortened lifetime as
// they are.
void ipcacheMarkGoodAddr(const char *name, struct in_addr addr)
{
    ipcache_entry *i = ipcache.get(name);
    if (!i)
        return;
    ipcache_addr_list *ia = &i->addrs;
    int k = ipcacheFindAddr(ia, addr);
    if (k < 0 || !ia->bad_mask[k])
        return;
    ia->bad_mask[k] = 0;
    ia->badcount--;
    debug(14, 2, "ipcacheMarkGoodAddr: %s [%s]\n", name, inet_ntoa(addr));
}

// Removes nothing itself: setting expires to curtime makes the stale test true. A locked entry,
// such as one from the hosts file, is not affected.
void ipcacheExpireNow(const char *name)
{
    ipcache_entry *i = ipcache.get(name);
    if (i)
        i->expires = curtime;
}

// Like ipcacheExpireNow, but leaves working addresses alone, so that only a remembered failure is
// asked again.
void ipcacheExpireNegative(const char *name)
{
    ipcache_entry *i = ipcache.get(name);
    if (i && i->flags.negcached)
        i->expires = curtime;
}

static int ipcacheLooksLikeIPv6(const char *text)
{
    return strchr(text, ':') && strspn(text, "0123456789abcdefABCDEF:") == strlen(text);
}

// The address is checked before clearForStatic, so a line with a bad address leaves the entry of
// that name untouched. A return of 1 makes the hosts-file reader give up on the rest of the line.
int ipcacheAddEntryFromHosts(const char *name, const char *ipaddr)
{
    struct in_addr ip;
    if (!strict_inet_addr(ipaddr, &ip)) {
        if (ipcacheLooksLikeIPv6(ipaddr))
            debug(14, 3, "ipcacheAddEntryFromHosts: Skipping IPv6 address '%s'\n", ipaddr);
        else
            debug(14, 1, "ipcacheAddEntryFromHosts: Bad IP address '%s'\n", ipaddr);
        return 1;
    }
    if (ipcache.clearForStatic(name)) {
        debug(14, 1, "ipcacheAddEntryFromHosts: can't add static entry for locked name '%s'\n", name);
        return 1;
    }
    ipcache_entry *i = ipcache.create(name, MEM_IPCACHE_ENTRY);
    i->addrs.count = 1;
    i->addrs.cur = 0;
    i->addrs.badcount = 0;
    i->addrs.in_addrs = (struct in_addr *)xcalloc(1, sizeof(struct in_addr));
    i->addrs.bad_mask = (unsigned char *)xcalloc(1, sizeof(unsigned char));
    i->addrs.in_addrs[0] = ip;
    i->flags.fromhosts = 1;
    ipcache.insert(i);
    // The lock makes the entry permanent: expires is not set here, and the stale test ignores it
    // while the lock is held. ipcacheResize drops such entries.
    ipcache.lock(i);
    return 0;
}

// Unlike in the reverse cache, the percentages are configured: a size of 1000 with 95 and 90 gives
// marks of 950 and 900. Fractions are cut off.
static void ipcacheComputeMarks(void)
{
    ipcache_high = (long)(((float)Config.ipcache_size * (float)Config.ipcache_high) / (float)100);
    ipcache_low = (long)(((float)Config.ipcache_size * (float)Config.ipcache_low) / (float)100);
}

// Leaves the hash table at its first size. The static entries go, so the hosts file has to be read
// again to restore them.
void ipcacheResize(void)
{
    ipcacheComputeMarks();
    ipcache.dropStaticEntries();
}

void ipcache_purgelru(void *)
{
    ipcache.purgeEvent("ipcache_purgelru", ipcache_purgelru, ipcache_low, MEM_IPCACHE_ENTRY, 14);
}

int ipcacheCount(void)
{
    return ipcache.count();
}

// The values are matched by position, so the constant 0 must stay fourth to keep the later ones in
// place.
snmp_varbind *snmp_netIpFn(snmp_varbind *var, int *errstat)
{
    // E.4.1.x
    return dnsCacheSnmpLeaf(var, errstat, "snmp_netIpFn",
                            {ipcacheCount(), IpcacheStats.requests, IpcacheStats.hits, 0, IpcacheStats.negative_hits,
                             IpcacheStats.misses, IpcacheStats.ghbn_calls, IpcacheStats.release_locked});
}

// The start-up test asks the system resolver, which reads the hosts file
// and the system's resolver settings rather than our own.
static int ipcacheSystemLookup(const char *name)
{
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    // Blocks until the resolver answers. Only success matters, so the result list is freed unread.
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (res)
        freeaddrinfo(res);
    return rc == 0;
}

void ipcache_init(void)
{
    debug(14, 3, "Initializing IP Cache...\n");
    memset(&IpcacheStats, 0, sizeof(IpcacheStats));
    ipcache.lru.head = ipcache.lru.tail = nullptr;
    if (!opt_dns_tests) {
        debug(14, 4, "ipcache_init: Skipping DNS name lookup tests.\n");
    } else {
        debug(14, 1, "Performing DNS Tests...\n");
        // An empty list of test names passes at once. Otherwise the names are tried in order until
        // one resolves, and start-up ends only if they all fail.
        int ok = Config.dns_testnames == nullptr;
        for (wordlist *w = Config.dns_testnames; w && !ok; w = w->next) {
            IpcacheStats.ghbn_calls++;
            ok = ipcacheSystemLookup(w->key);
        }
        if (!ok)
            fatalExit("ipcache_init: DNS name lookup tests failed.");
        debug(14, 1, "Successful DNS name lookup tests...\n");
    }
    // Must come before the table is made, as the bucket count is a prime picked from a quarter of
    // the high mark: 237 for 950.
    ipcacheComputeMarks();
    if (!ipcache_initialized) {
        ipcache_initialized = 1;
        ipcache.table = hash_new_table(dnsKeyCompare, hashPickPrime(ipcache_high / 4), hash_text33);
        ipcache.freeEntry = ipcacheFreeEntry;
        ipcache.stale = ipcacheExpiredEntry;
        cachemgrRegister("ipcache", "IP Cache Stats and Contents", stat_ipcache_get, 0, 1);
        memTypeRegister(MEM_IPCACHE_ENTRY, "ipcache_entry", sizeof(ipcache_entry));
    }
}
