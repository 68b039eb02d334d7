// The network measurement database: networks and host names in two hash
// tables, echo replies folded into running averages, neighbours' reports,
// the hourly state file, purging by last use, the "netdb" report and the
// exchange body served to neighbours.
#include "net_db.h"

#include "HttpMsg.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "clock.h"
#include "comm.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "icmp.h"
#include "ipcache.h"
#include "neighbors.h"
#include "peer.h"
#include "safe_inet_addr.h"
#include "url.h"
#include "MemObject.h"
#include "store.h"
#include "store_client.h"
#include "store_dir.h"
#include "util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Keeps round-trip times and hop counts per /24 network, both measured here and reported by
// neighbours, so that a request can go to the parent nearest its origin server. netdbPingHost
// resolves a name, netdbSendPing ties it to its network and pings it, and netdbHandlePingReply
// averages the answer in. Neighbours' figures arrive singly or through the exchange client and end
// in netdbPeerSet, whose sorted lists netdbNearestParent reads. The tables exist only between
// netdbStart and netdbFreeMemory, and a null addr_table means the database is off. Adding a
// network may purge others, so entry pointers must not be kept across an add.
static hash_table_t *addr_table = nullptr;
// Each name record belongs to one network: it sits in this table and in that network's host list,
// and both links must be undone before it is freed.
static hash_table_t *host_table = nullptr;
// Kept in step with addr_table by netdbAdd and netdbRelease, and compared with the configured high
// and low marks to decide on purging.
static int netdbEntryCount = 0;
// Peer names of the measurements, one copy each; they outlive reconfigures
// that free the peers themselves.
static std::list<std::string> peerNames;

// The lookup of netdbPingHost owns a copy of the name.
struct NetdbPingName {
    std::string name;
    explicit NetdbPingName(const char *n) : name(n) {}
};
CBDATA_TYPE(NetdbPingName);

// Comparison is case-sensitive, so a host name is found only in the spelling it was stored with.
static int netdbCompareText(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

void netdbNetworkText(struct in_addr addr, char *text)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr.s_addr);
    snprintf(text, 16, "%u.%u.%u.0", b[0], b[1], b[2]);
}

// The returned pointer stays good while more names are added because a std::list does not move its
// elements; a vector would move them as it grew.
static const char *netdbInternPeerName(const char *name)
{
    for (const std::string &s : peerNames)
        if (s == name)
            return s.c_str();
    peerNames.emplace_back(name);
    return peerNames.back().c_str();
}

// Any address of the same /24 finds the same entry. The cast from the hash link relies on the link
// being the first member of netdbEntry.
netdbEntry *netdbLookupAddr(struct in_addr addr)
{
    if (!addr_table)
        return nullptr;
    char key[16];
    netdbNetworkText(addr, key);
    return reinterpret_cast<netdbEntry *>(hash_lookup(addr_table, key));
}

static net_db_name *netdbLookupName(const char *host)
{
    if (!host_table)
        return nullptr;
    return reinterpret_cast<net_db_name *>(hash_lookup(host_table, host));
}

netdbEntry *netdbLookupHost(const char *host)
{
    net_db_name *x = netdbLookupName(host);
    return x ? x->net_db_entry : nullptr;
}

int netdbNetworkCount(void)
{
    return netdbEntryCount;
}

// Links a new name record for host (not yet in host_table) to n.
static void netdbHostInsert(netdbEntry *n, const char *host)
{
    // The record owns its copy of the name, which is also the hash key, so the key must be set
    // before the record is added to the table.
    net_db_name *x = memTypeNew<net_db_name>(MEM_NET_DB_NAME);
    x->hash.key = xstrdup(host);
    x->next = n->hosts;
    n->hosts = x;
    x->net_db_entry = n;
    hash_add_link(host_table, &x->hash);
    n->link_count++;
}

// The record must be out of host_table before this call, since the table would otherwise keep a
// link whose key has been freed.
static void netdbHostFree(net_db_name *x)
{
    xrelease(x->hash.key);
    memTypeDelete(MEM_NET_DB_NAME, x);
}

// Takes x out of its network's host list (the name stays in host_table).
static void netdbHostUnlink(net_db_name *x)
{
    netdbEntry *n = x->net_db_entry;
    // Walking the address of each next pointer lets the first record be removed in the same way as
    // one in the middle.
    for (net_db_name **p = &n->hosts; *p; p = &(*p)->next) {
        if (*p == x) {
            *p = x->next;
            n->link_count--;
            break;
        }
    }
    x->next = nullptr;
    // Until the caller links the record to another network, a lookup of this host finds the name
    // but no entry.
    x->net_db_entry = nullptr;
}

// Releases a network with every host name linked to it.
static void netdbRelease(netdbEntry *n)
{
    while (net_db_name *x = n->hosts) {
        n->hosts = x->next;
        // The link leaves the table while its key still exists; netdbHostFree then frees both.
        hash_remove_link(host_table, &x->hash);
        netdbHostFree(x);
        n->link_count--;
    }
    // Only the array is freed. The peer names in it are shared copies held by peerNames.
    delete[] n->peers;
    n->peers = nullptr;
    n->n_peers = n->n_peers_alloc = 0;
    assert(n->link_count == 0);
    // The key is the network text inside the entry itself, so the entry must leave the table
    // before its memory goes.
    hash_remove_link(addr_table, &n->hash);
    memTypeDelete(MEM_NETDBENTRY, n);
    netdbEntryCount--;
}

// Callers release entries while going through them, which would upset a walk over the table
// itself, so they get a list of pointers first. addr_table must exist.
static std::vector<netdbEntry *> netdbAllEntries(void)
{
    std::vector<netdbEntry *> all;
    all.reserve(netdbEntryCount);
    hash_first(addr_table);
    while (hash_link *h = hash_next_link(addr_table))
        all.push_back(reinterpret_cast<netdbEntry *>(h));
    return all;
}

// Releases the least recently used networks until the count is below netdb_low. With a low mark of
// 900 and 1001 entries it removes 102 and leaves 899.
static void netdbPurgeLRU(void)
{
    std::vector<netdbEntry *> all = netdbAllEntries();
    assert(static_cast<int>(all.size()) <= netdbEntryCount);
    std::stable_sort(all.begin(), all.end(),
                     [](const netdbEntry *a, const netdbEntry *b) { return a->last_use_time < b->last_use_time; });
    int removed = 0;
    for (netdbEntry *n : all) {
        if (netdbEntryCount < Config.netdb_low)
            break;
        netdbRelease(n);
        removed++;
    }
    debug(38, 3, "netdbPurgeLRU: removed %d entries\n", removed);
}

static netdbEntry *netdbAdd(struct in_addr addr)
{
    // The purge comes before the lookup because it may release the very network being asked for.
    // The test is for more than the high mark, so the table can hold one entry above it.
    if (netdbEntryCount > Config.netdb_high)
        netdbPurgeLRU();
    netdbEntry *n = netdbLookupAddr(addr);
    if (n)
        return n;
    n = memTypeNew<netdbEntry>(MEM_NETDBENTRY);
    netdbNetworkText(addr, n->network);
    // The key points into the entry, so an entry must stay at one address while it is in the
    // table.
    n->hash.key = n->network;
    hash_add_link(addr_table, &n->hash);
    netdbEntryCount++;
    return n;
}

// ---- Measuring --------------------------------------------------------------

static void netdbSendPing(const ipcache_addrs *ia, void *data)
{
    NetdbPingName *rec = cbdataCast<NetdbPingName>(data);
    // The name is moved out first so that the record can be freed once, ahead of all the returns
    // below.
    std::string hostname = std::move(rec->name);
    cbdataFree(rec);
    // The lookup may have failed, or the database may have been shut down while it ran.
    if (!ia || ia->count == 0 || !addr_table)
        return;
    struct in_addr addr = ia->in_addrs[ia->cur];
    netdbEntry *n = netdbLookupAddr(addr);
    net_db_name *x = netdbLookupName(hostname.c_str());
    if (!x) {
        // A purge while the lookup ran may have taken the old network and
        // its names; the name is then new here.
        if (!n)
            n = netdbAdd(addr);
        netdbHostInsert(n, hostname.c_str());
    } else if (x->net_db_entry != n) {
        netdbEntry *na = x->net_db_entry;
        char network[16];
        netdbNetworkText(addr, network);
        // Logged before the add below, which may release the old network.
        debug(38, 3, "netdbSendPing: %s moved from %s to %s\n", hostname.c_str(), na->network, network);
        if (!n) {
            // Creating the network may purge, the name's network with it:
            // then the name is gone and is linked as new.
            n = netdbAdd(addr);
            x = netdbLookupName(hostname.c_str());
        }
        if (!x) {
            netdbHostInsert(n, hostname.c_str());
        } else {
            // Only the network side changes: the record keeps its place in host_table, and the old
            // network stays even if this was its last host.
            netdbHostUnlink(x);
            x->next = n->hosts;
            n->hosts = x;
            x->net_db_entry = n;
            n->link_count++;
        }
    }
    // Checked again here because another host of the same network may have had it pinged while
    // this lookup was running.
    if (n->next_ping_time <= curtime) {
        debug(38, 3, "netdbSendPing: pinging %s\n", hostname.c_str());
        icmpDomainPing(addr, hostname.c_str());
        n->pings_sent++;
        // The time is set per network, so hosts sharing a /24 cause one ping per period between
        // them.
        n->next_ping_time = curtime + Config.netdb_ping_period;
        n->last_use_time = curtime;
    }
}

void netdbPingHost(const char *hostname)
{
    if (!addr_table || !hostname || !*hostname)
        return;
    // A known host whose network is not yet due for a ping is dropped here, which spares the name
    // lookup.
    netdbEntry *n = netdbLookupHost(hostname);
    if (n && n->next_ping_time > curtime)
        return;
    if (!CBDATA_NetdbPingName)
        CBDATA_INIT_TYPE_CXX(NetdbPingName);
    // From here the record belongs to the callback, netdbSendPing, which frees it whether or not
    // the lookup succeeds.
    NetdbPingName *rec = cbdataNew<NetdbPingName>(CBDATA_NetdbPingName, hostname);
    ipcache_nbgethostbyname(hostname, netdbSendPing, rec);
}

void netdbHandlePingReply(struct in_addr from, int hops, int rtt)
{
    debug(38, 3, "netdbHandlePingReply: from %s\n", inet_ntoa(from));
    netdbEntry *n = netdbLookupAddr(from);
    // A reply does not create an entry; one whose network has been purged since the ping is
    // ignored.
    if (!n)
        return;
    n->pings_recv++;
    // The first reply sets the averages outright, the next few are averaged evenly, and from the
    // fifth on a new reply counts for one fifth. An average of 150 ms with a new 200 ms becomes
    // (150 * 4 + 200) / 5 = 160.
    const int N = std::min(n->pings_recv, 5);
    // A time below 1 ms is raised to 1, because an RTT of 0 is read elsewhere as not measured.
    const double newRtt = rtt < 1 ? 1.0 : static_cast<double>(rtt);
    n->hops = (n->hops * (N - 1) + hops) / N;
    n->rtt = (n->rtt * (N - 1) + newRtt) / N;
    debug(38, 3, "netdbHandlePingReply: %s; rtt=%5.1f  hops=%4.1f\n", n->network, n->rtt, n->hops);
}

// Asking for a host's figures counts as use and so keeps its network from being purged early.
static netdbEntry *netdbUse(const char *host)
{
    netdbEntry *n = netdbLookupHost(host);
    if (n)
        n->last_use_time = curtime;
    return n;
}

// Adding 0.5 before the cast rounds to the nearest whole number, so 12.6 gives 13. An unknown host
// gives 0.
int netdbRttOfHost(const char *host)
{
    netdbEntry *n = netdbUse(host);
    return n ? static_cast<int>(n->rtt + 0.5) : 0;
}

int netdbHopsOfHost(const char *host)
{
    netdbEntry *n = netdbUse(host);
    return n ? static_cast<int>(n->hops + 0.5) : 0;
}

// The outputs are left untouched for an unknown host, so the caller must set them beforehand.
void netdbHostData(const char *host, int *samp, int *rtt, int *hops)
{
    netdbEntry *n = netdbUse(host);
    if (!n)
        return;
    *samp = n->pings_recv;
    *rtt = static_cast<int>(n->rtt + 0.5);
    *hops = static_cast<int>(n->hops + 0.5);
}

// The whole /24 goes, with the names of all its hosts, not just the one address.
void netdbDeleteAddrNetwork(struct in_addr addr)
{
    netdbEntry *n = netdbLookupAddr(addr);
    if (!n)
        return;
    debug(38, 3, "netdbDeleteAddrNetwork: %s\n", n->network);
    netdbRelease(n);
}

// ---- Neighbours' measurements -----------------------------------------------

static void netdbPeerSet(netdbEntry *n, const char *peername, double rtt, double hops)
{
    // A neighbour has at most one record per network; a newer report overwrites the older one.
    net_db_peer *p = nullptr;
    for (int i = 0; i < n->n_peers; i++)
        if (strcmp(n->peers[i].peername, peername) == 0)
            p = &n->peers[i];
    if (!p) {
        if (n->n_peers == n->n_peers_alloc) {
            // Capacity goes 2, 4, 8 and so on, and the old array is freed only after its records
            // have been copied.
            const int newSize = n->n_peers_alloc ? n->n_peers_alloc * 2 : 2;
            if (n->n_peers_alloc)
                debug(38, 3, "netdbPeerAdd: Growing peer list for '%s' to %d\n", n->network, newSize);
            net_db_peer *grown = new net_db_peer[newSize]();
            std::copy(n->peers, n->peers + n->n_peers, grown);
            delete[] n->peers;
            n->peers = grown;
            n->n_peers_alloc = newSize;
        }
        p = &n->peers[n->n_peers++];
        p->peername = netdbInternPeerName(peername);
    }
    p->rtt = rtt;
    p->hops = hops;
    // The record must be filled in before the sort, which moves records about and leaves p
    // pointing at whichever one lands there.
    p->expires = curtime + 3600;
    // netdbNearestParent depends on this ascending RTT order to stop at the first parent that is
    // too far.
    if (n->n_peers >= 2)
        std::stable_sort(n->peers, n->peers + n->n_peers,
                         [](const net_db_peer &a, const net_db_peer &b) { return a.rtt < b.rtt; });
}

void netdbUpdatePeer(request_t *r, peer *e, int irtt, int ihops)
{
    debug(38, 3, "netdbUpdatePeer: '%s', %d hops, %d rtt\n", r->host, ihops, irtt);
    // Only a host name is at hand here, with no address to make a network from, so a report on an
    // unknown host is dropped.
    netdbEntry *n = netdbLookupHost(r->host);
    if (!n) {
        debug(38, 3, "netdbUpdatePeer: host '%s' not found\n", r->host);
        return;
    }
    netdbPeerSet(n, e->host, irtt, ihops);
}

void netdbExchangeUpdatePeer(struct in_addr addr, peer *e, double rtt, double hops)
{
    if (!addr_table)
        return;
    debug(38, 5, "netdbExchangeUpdatePeer: '%s', %0.1f hops, %0.1f rtt\n", inet_ntoa(addr), hops, rtt);
    netdbEntry *n = netdbLookupAddr(addr);
    // Unlike netdbUpdatePeer this has an address and can add the network, which may purge others.
    if (!n)
        n = netdbAdd(addr);
    netdbPeerSet(n, e->host, rtt, hops);
}

// Case is ignored, and where several peers share a host name the first in configuration order is
// returned.
static peer *netdbPeerByName(const char *name)
{
    for (peer *p = Config.cache_peer; p; p = p->next)
        if (strcasecmp(p->host, name) == 0)
            return p;
    return nullptr;
}

// Drops the neighbours' measurements of n for which drop(measurement)
// holds, keeping the others in their RTT order.
template <typename Pred>
static void netdbPeersDropIf(netdbEntry *n, Pred drop)
{
    // remove_if keeps the remaining records in order, so no new sort is needed. The array keeps
    // its capacity for later reports.
    net_db_peer *kept = std::remove_if(n->peers, n->peers + n->n_peers, drop);
    n->n_peers = static_cast<int>(kept - n->peers);
}

// A neighbour's report holds for an hour: a parent that stopped reporting
// (gone, no longer exchanging, farther away since) must not be chosen on
// what it said long ago.
static void netdbPeersExpire(netdbEntry *n)
{
    // A report stored at time 1000 expires at 4600: it is still used at 4599 and dropped at 4600.
    netdbPeersDropIf(n, [](const net_db_peer &h) { return h.expires <= curtime; });
}

void netdbForgetPeersNotExchanging(void)
{
    if (!addr_table)
        return;
    int dropped = 0;
    for (netdbEntry *n : netdbAllEntries()) {
        const int before = n->n_peers;
        // Reports are dropped by the peer's name alone, so those that came through netdbUpdatePeer
        // go as well as the exchanged ones.
        netdbPeersDropIf(n, [](const net_db_peer &h) {
            const peer *p = netdbPeerByName(h.peername);
            return !p || (p->options & PEER_NO_NETDB_EXCHANGE);
        });
        dropped += before - n->n_peers;
    }
    debug(38, 3, "netdbForgetPeersNotExchanging: dropped %d reports\n", dropped);
}

peer *netdbNearestParent(request_t *request, NetdbPeerUsable *usable)
{
    netdbEntry *n = netdbLookupHost(request->host);
    // A host not yet linked to a network may still have an address in the IP cache whose network
    // was measured through another host or reported by a neighbour.
    if (!n) {
        if (const ipcache_addrs *ia = ipcache_gethostbyname(request->host, 0))
            if (ia->count)
                n = netdbLookupAddr(ia->in_addrs[ia->cur]);
    }
    if (!n)
        return nullptr;
    netdbPeersExpire(n);
    if (n->n_peers == 0)
        return nullptr;
    n->last_use_time = curtime;
    for (int i = 0; i < n->n_peers; i++) {
        const net_db_peer &h = n->peers[i];
        // The list is sorted, so the first parent farther away than this cache ends the search.
        // With 80 ms measured here and reports of 40, 70 and 120, only the first two are
        // considered. Without a measurement of our own, distance rules out no parent.
        if (n->rtt > 0 && h.rtt > n->rtt)
            break;
        // neighbor_type_domain may make it a sibling for this host, which
        // would answer only what it holds.
        peer *p = netdbPeerByName(h.peername);
        if (!p || peerTypeForRequest(p, request) != PEER_PARENT)
            continue;
        // The filter is optional; a null one accepts any parent that gets this far.
        if (usable && !usable(p, request))
            continue;
        debug(38, 3, "netdbNearestParent: closest parent for %s is %s\n", request->host, p->host);
        return p;
    }
    return nullptr;
}

// ---- Exchange records -------------------------------------------------------

static void netdbPutField(unsigned char *buf, int tag, uint32_t value_net)
{
    // A field is one tag byte and four value bytes in network order. The value is copied with
    // memcpy because it starts at an odd offset.
    buf[0] = static_cast<unsigned char>(tag);
    memcpy(buf + 1, &value_net, 4);
}

// Writes three five-byte fields, 15 bytes in all. The address is already in network order, while
// RTT and hops are sent in thousandths, so 12.5 ms travels as 12500.
void netdbExchangePackRecord(unsigned char *buf, struct in_addr addr, double rtt, double hops)
{
    netdbPutField(buf, NETDB_EX_NETWORK, addr.s_addr);
    netdbPutField(buf + 5, NETDB_EX_RTT, htonl(static_cast<uint32_t>(rtt * 1000)));
    netdbPutField(buf + 10, NETDB_EX_HOPS, htonl(static_cast<uint32_t>(hops * 1000)));
}

// Returns the number of bytes taken in whole records, leaving a partial one to the caller: of 40
// bytes, two 15-byte records are used and 10 remain. An unknown tag gives -1, though records
// before it have already been stored.
int netdbExchangeParseRecords(const char *buf, int len, peer *p)
{
    int used = 0;
    while (len - used >= NETDB_EXCHANGE_RECORD_SZ) {
        // A field the record lacks stays 0.
        struct in_addr addr = {};
        double rtt = 0.0, hops = 0.0;
        const char *rec = buf + used;
        for (int o = 0; o < NETDB_EXCHANGE_RECORD_SZ; o += 5) {
            uint32_t v;
            memcpy(&v, rec + o + 1, 4);
            switch (rec[o]) {
            case NETDB_EX_NETWORK:
                addr.s_addr = v;
                break;
            case NETDB_EX_RTT:
                rtt = ntohl(v) / 1000.0;
                break;
            case NETDB_EX_HOPS:
                hops = ntohl(v) / 1000.0;
                break;
            default:
                debug(38, 1, "netdbExchangeHandleReply: corrupt data, aborting\n");
                return -1;
            }
        }
        // A record without a network or a positive RTT is of no use for choosing a parent and is
        // skipped, but its bytes still count as used.
        if (addr.s_addr != INADDR_ANY && rtt > 0)
            netdbExchangeUpdatePeer(addr, p, rtt, hops);
        used += NETDB_EXCHANGE_RECORD_SZ;
    }
    return used;
}

std::string netdbExchangeBody(void)
{
    std::string body;
    if (addr_table) {
        for (netdbEntry *n : netdbAllEntries()) {
            // Networks without a measurement are left out, as are those slower than a minute. The
            // limit also keeps the value in thousandths, at most 60,000,000, within 32 bits.
            if (n->rtt == 0.0 || n->rtt > 60000.0)
                continue;
            struct in_addr addr;
            // The entry keeps its network as text, so the address is read back from it.
            if (!strict_inet_addr(n->network, &addr))
                continue;
            unsigned char rec[NETDB_EXCHANGE_RECORD_SZ];
            netdbExchangePackRecord(rec, addr, n->rtt, n->hops);
            body.append(reinterpret_cast<const char *>(rec), sizeof(rec));
        }
    }
    return body;
}

void netdbExchangeWrite(StoreEntry *e)
{
    const std::string body = netdbExchangeBody();
    HttpReply *rep = httpReplyNew();
    // The body is whole before it is sent, so its length is given: the
    // connection it goes out on can be kept.
    httpReplyComposeHeaders(rep, 1, 0, HTTP_OK, "OK", nullptr, static_cast<int64_t>(body.size()), curtime, -2);
    storeComposeReply(e, rep, body.data(), body.size());
}

// ---- Exchange client ---------------------------------------------------------

constexpr int NETDB_EXCHANGE_READ_SZ = 4096;

// One fetch of a peer's exchange body. Records are taken in as they arrive;
// a partial one waits in `pending` for the rest.
struct netdbExchangeState {
    peer *p = nullptr;       // locked
    StoreEntry *e = nullptr; // locked
    store_client *sc = nullptr;
    request_t *r = nullptr; // linked
    int64_t offset = 0;     // bytes of the entry read so far
    bool headerSeen = false;
    std::string pending; // unparsed bytes: a header or a partial record
    // The store fills this buffer after the read call has returned, so it has to live in the state
    // and not on the stack.
    char buf[NETDB_EXCHANGE_READ_SZ];
};
CBDATA_TYPE(netdbExchangeState);

static void netdbExchangeHandleReply(void *data, char *buf, ssize_t size);

// Ends a fetch on success and failure alike. The client is unregistered while the entry is still
// locked, and the state that holds the references is freed last. Callers must return without
// touching ex again.
static void netdbExchangeDone(netdbExchangeState *ex)
{
    debug(38, 3, "netdbExchangeDone: %s\n", storeEntryUrl(ex->e));
    if (ex->sc)
        storeUnregister(ex->sc, ex->e, ex);
    storeUnlockObject(ex->e);
    requestLinkDrop(ex->r);
    cbdataUnlock(ex->p);
    cbdataFree(ex);
}

// Asks for the next piece of the entry; netdbExchangeHandleReply gets it and either calls this
// again or ends the fetch.
static void netdbExchangeReadMore(netdbExchangeState *ex)
{
    storeClientCopy(ex->sc, ex->e, ex->offset, ex->offset, NETDB_EXCHANGE_READ_SZ, ex->buf, netdbExchangeHandleReply,
                    ex);
}

static void netdbExchangeHandleReply(void *data, char *buf, ssize_t size)
{
    netdbExchangeState *ex = cbdataCast<netdbExchangeState>(data);
    debug(38, 3, "netdbExchangeHandleReply: %d bytes\n", static_cast<int>(size));
    // A reconfigure can remove the peer during the fetch. The lock keeps its memory so that this
    // can be asked, but its fields are no longer to be used.
    if (!cbdataValid(ex->p)) {
        debug(38, 3, "netdbExchangeHandleReply: Peer became invalid\n");
        netdbExchangeDone(ex);
        return;
    }
    if (size <= 0) {
        netdbExchangeDone(ex);
        return;
    }
    // The offset counts header bytes too, since it is a position in the stored entry and is
    // compared with inmem_hi below.
    ex->offset += size;
    ex->pending.append(buf, size);
    if (!ex->headerSeen) {
        const size_t hdr_len = httpMsgHeadersEnd(ex->pending.data(), ex->pending.size());
        // Zero means the end of the header has not arrived. Reading goes on until 4096 bytes have
        // gathered without one.
        if (hdr_len == 0) {
            if (ex->pending.size() >= NETDB_EXCHANGE_READ_SZ) {
                debug(38, 3, "netdbExchangeHandleReply: Too big HTTP header, aborting\n");
                netdbExchangeDone(ex);
            } else {
                netdbExchangeReadMore(ex);
            }
            return;
        }
        HttpReply *rep = httpReplyNew();
        httpReplyParseBuffer(rep, ex->pending.data(), hdr_len);
        const int status = rep->sline.status;
        httpReplyFree(rep);
        debug(38, 3, "netdbExchangeHandleReply: reply status %d\n", status);
        if (status != HTTP_OK) {
            netdbExchangeDone(ex);
            return;
        }
        ex->headerSeen = true;
        // What follows the header in the same piece is already body, so it goes on to the record
        // parser in this call.
        ex->pending.erase(0, hdr_len);
    }
    const int used = netdbExchangeParseRecords(ex->pending.data(), static_cast<int>(ex->pending.size()), ex->p);
    if (used < 0) {
        netdbExchangeDone(ex);
        return;
    }
    // The start of an incomplete record stays at the front, where the next piece completes it.
    ex->pending.erase(0, used);
    debug(38, 3, "netdbExchangeHandleReply: used %d entries, (x %d bytes) == %d bytes total\n",
          used / NETDB_EXCHANGE_RECORD_SZ, NETDB_EXCHANGE_RECORD_SZ, used);
    // An aborted entry will bring no more data, so this is tested before the store status.
    if (EBIT_TEST(ex->e->flags, ENTRY_ABORTED)) {
        debug(38, 3, "netdbExchangeHandleReply: ENTRY_ABORTED\n");
        netdbExchangeDone(ex);
    } else if (ex->e->store_status == STORE_PENDING) {
        debug(38, 3, "netdbExchangeHandleReply: STORE_PENDING\n");
        netdbExchangeReadMore(ex);
    } else if (ex->offset >= ex->e->mem_obj->inmem_hi) {
        debug(38, 3, "netdbExchangeHandleReply: Done\n");
        netdbExchangeDone(ex);
    } else {
        netdbExchangeReadMore(ex);
    }
}

void netdbExchangeStart(void *data)
{
    peer *p = cbdataCast<peer>(data);
    // Without a fetch hook nothing could fill the entry, so no state is made.
    if (!addr_table || !neighborsHooks.fetch)
        return;
    char url[MAX_URL];
    std::string host = p->host;
    for (char &c : host)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // A neighbour named without its domain is completed as every URL is.
    if (host.find('.') == std::string::npos && Config.append_domain)
        host += Config.append_domain;
    // The port is left out when it is 80, the default for http.
    if (p->http_port != 80)
        snprintf(url, sizeof(url), "http://%s:%d/quarn-internal-dynamic/netdb", host.c_str(), p->http_port);
    else
        snprintf(url, sizeof(url), "http://%s/quarn-internal-dynamic/netdb", host.c_str());
    debug(38, 3, "netdbExchangeStart: Requesting '%s'\n", url);
    request_t *r = urlParse(METHOD_GET, url);
    if (!r) {
        debug(38, 1, "netdbExchangeStart: Bad URI %s\n", url);
        return;
    }
    if (!CBDATA_netdbExchangeState)
        CBDATA_INIT_TYPE_CXX(netdbExchangeState);
    netdbExchangeState *ex = cbdataNew<netdbExchangeState>(CBDATA_netdbExchangeState);
    ex->p = p;
    // The fetch outlasts this call and the peer may be removed meanwhile; netdbExchangeDone gives
    // the lock back.
    cbdataLock(p);
    ex->r = requestLinkAdd(r);
    // Sent straight to that cache, never through another.
    r->flags |= REQ_LOOP;
    ex->e = storeCreateEntry(url, url, 0, METHOD_GET);
    ex->sc = storeClientAttach(ex->e, ex);
    // The first read is registered before the fetch starts to fill the entry, so a reader is
    // waiting for the first bytes.
    netdbExchangeReadMore(ex);
    neighborsHooks.fetch(ex->e, r);
}

// ---- State file -------------------------------------------------------------

static std::string netdbStatePath(void)
{
    return std::string(storeDirPath(0)) + "/netdb_state";
}

void netdbSaveState(void *)
{
    if (!addr_table)
        return;
    struct timeval start = current_time;
    const std::string path = netdbStatePath();
    // Written beside the old file and renamed over it once whole, so that a
    // failed save leaves the last good state in place.
    const std::string temp = path + ".new";
    FILE *fp = fopen(temp.c_str(), "w");
    int count = 0;
    bool ok = fp != nullptr;
    if (ok) {
        for (netdbEntry *n : netdbAllEntries()) {
            // A network that never answered has nothing worth keeping, and netdbReloadState would
            // skip it anyway.
            if (n->pings_recv == 0)
                continue;
            // Seven fixed fields come first and the host names after them. netdbReloadState reads
            // them by position, so the two must change together.
            fprintf(fp, "%s %d %d %10.5f %10.5f %d %d", n->network, n->pings_sent, n->pings_recv, n->hops, n->rtt,
                    static_cast<int>(n->next_ping_time), static_cast<int>(n->last_use_time));
            for (net_db_name *x = n->hosts; x; x = x->next)
                fprintf(fp, " %s", static_cast<const char *>(x->hash.key));
            fprintf(fp, "\n");
            count++;
        }
        // fprintf results are not checked one by one; a failed write shows up here, in the flush
        // or the stream's error flag.
        ok = fflush(fp) == 0 && !ferror(fp);
        // fclose stands first so that the file is closed even when the flush has failed.
        ok = (fclose(fp) == 0) && ok;
        ok = ok && rename(temp.c_str(), path.c_str()) == 0;
    }
    if (!ok) {
        debug(50, 1, "netdbSaveState: %s: %s\n", path.c_str(), xerrnoText());
        unlink(temp.c_str());
    } else {
        // current_time is a stored value, so it is refreshed here to make the elapsed time real.
        clockUpdate();
        debug(38, 1, "NETDB state saved; %d entries, %d msec\n", count,
              static_cast<int>(tvDiffMsec(start, current_time)));
    }
    // The save schedules its own next run, also after a failure, so one bad save does not end the
    // series.
    eventAddJittered("netdbSaveState", netdbSaveState, nullptr, 3600.0, 1);
}

void netdbReloadState(void)
{
    struct timeval start = current_time;
    const std::string path = netdbStatePath();
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    struct stat sb;
    if (fstat(fd, &sb) != 0) {
        close(fd);
        return;
    }
    std::string text(static_cast<size_t>(sb.st_size), '\0');
    ssize_t got = 0;
    // A read may return less than asked for, so it is repeated until the file's size is reached or
    // no more comes.
    while (got < sb.st_size) {
        ssize_t r = read(fd, text.data() + got, sb.st_size - got);
        if (r <= 0)
            break;
        got += r;
    }
    close(fd);
    if (got <= 0)
        return;
    text.resize(got);
    int count = 0;
    size_t pos = 0;
    // Only lines closed by a newline are taken, so a last line cut short is ignored.
    for (size_t eol; (eol = text.find('\n', pos)) != std::string::npos; pos = eol + 1) {
        std::string line = text.substr(pos, eol - pos);
        std::vector<char *> tok;
        // strtok cuts the line up in place and the tokens point into it, so they are good only for
        // this round of the loop.
        for (char *t = strtok(line.data(), " \t\r"); t; t = strtok(nullptr, " \t\r"))
            tok.push_back(t);
        struct in_addr addr;
        if (tok.size() < 7 || !strict_inet_addr(tok[0], &addr))
            continue;
        // A network already in the table keeps its data, so of two lines for one network the first
        // counts.
        if (netdbLookupAddr(addr))
            continue;
        if (atoi(tok[2]) == 0)
            continue;
        netdbEntry *n = netdbAdd(addr);
        n->pings_sent = 1;
        // The saved average is given the weight of a single reply, so new measurements soon
        // outweigh it: a saved 100 ms followed by a reply of 200 gives 150.
        n->pings_recv = 1;
        n->hops = atof(tok[3]);
        n->rtt = atof(tok[4]);
        n->next_ping_time = atoi(tok[5]);
        n->last_use_time = atoi(tok[6]);
        // A name already linked to another network stays there, because a name may have only one
        // record.
        for (size_t i = 7; i < tok.size(); i++)
            if (!netdbLookupName(tok[i]))
                netdbHostInsert(n, tok[i]);
        count++;
    }
    clockUpdate();
    debug(38, 1, "NETDB state reloaded; %d entries, %d msec\n", count,
          static_cast<int>(tvDiffMsec(start, current_time)));
}

// ---- Report -----------------------------------------------------------------

void netdbDump(Packer *p)
{
    packerAppendf(p, "Network DB Statistics:\n");
    packerAppendf(p, "%-16.16s %9s %7s %5s %s\n", "Network", "recv/sent", "RTT", "Hops", "Hostnames");
    if (!addr_table)
        return;
    std::vector<netdbEntry *> all = netdbAllEntries();
    // The list is checked against the memory pool's own count; a difference means entries were
    // lost from the table or not freed.
    if (static_cast<int>(all.size()) != memInUse(MEM_NETDBENTRY))
        debug(38, 0, "WARNING: netdb_addrs count off, found %d, expected %d\n", static_cast<int>(all.size()),
              memInUse(MEM_NETDBENTRY));
    // Sorting by RTT puts networks with an RTT of 0, those not measured here, at the top.
    std::stable_sort(all.begin(), all.end(), [](const netdbEntry *a, const netdbEntry *b) { return a->rtt < b->rtt; });
    for (netdbEntry *n : all) {
        // Expired reports are removed from the database here, not just hidden, so the listing
        // shows what netdbNearestParent could still use.
        netdbPeersExpire(n);
        packerAppendf(p, "%-16.16s %4d/%4d %7.1f %5.1f", n->network, n->pings_recv, n->pings_sent, n->rtt, n->hops);
        for (net_db_name *x = n->hosts; x; x = x->next)
            packerAppendf(p, " %s", static_cast<const char *>(x->hash.key));
        packerAppendf(p, "\n");
        for (int i = 0; i < n->n_peers; i++)
            packerAppendf(p, "    %-22.22s %7.1f %5.1f\n", n->peers[i].peername, n->peers[i].rtt, n->peers[i].hops);
    }
}

// ---- Life -------------------------------------------------------------------

void netdbStart(void)
{
    // A second call while the database is running does nothing, which avoids a second set of
    // tables and a second save event.
    if (addr_table)
        return;
    const int high = Config.netdb_high > 0 ? Config.netdb_high : 1;
    // The tables are sized from the high mark, with three times as many buckets for names since a
    // network can have several hosts. A mark of 1000 asks for primes near 251 and 751.
    addr_table = hash_new_table(netdbCompareText, hashPickPrime(high / 4 + 1), hash_text);
    host_table = hash_new_table(netdbCompareText, hashPickPrime(high * 3 / 4 + 1), hash_text);
    eventAddJittered("netdbSaveState", netdbSaveState, nullptr, 3600.0, 1);
    // Reloading adds networks and names, so both tables must exist by now.
    netdbReloadState();
    cachemgrRegister("netdb", "Network Measurement Database", netdbDump, 0, 1);
}

void netdbFreeMemory(void)
{
    if (!addr_table)
        return;
    // The entries go first because releasing one unlinks it and its names from both tables.
    for (netdbEntry *n : netdbAllEntries())
        netdbRelease(n);
    hashFreeMemory(addr_table);
    hashFreeMemory(host_table);
    addr_table = host_table = nullptr;
    netdbEntryCount = 0;
    // The pending save is cancelled so that a later netdbStart does not leave two of them running.
    if (eventIsScheduled(netdbSaveState, nullptr))
        eventDelete(netdbSaveState, nullptr);
}
