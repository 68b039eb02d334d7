// Neighbour caches at run time: resolution, liveness by TCP results and by
// query replies, the query round of one request, the accounting of every
// reply (configured peers and unknown senders), the simple parent choices
// and the "server_list" / "non_peers" reports.
// Deliberately not here: what a reply means for a request (peer_select.cc)
// and the ICP and HTCP wire formats (icp.cc, htcp.cc); fetching the
// neighbours' digests (peer_digest.cc).
#include "neighbors.h"

#include "CacheDigest.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "Packer.h"
#include "acl.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "cf_hooks.h"
#include "cf_types.h"
#include "comm.h"
#include "counters.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "hostname.h"
#include "htcp.h"
#include "icp.h"
#include "ipcache.h"
#include "net_db.h"
#include "peer_digest.h"
#include "rfc1123.h"
#include "store.h"
#include "store_key_md5.h"
#include "tools.h"
#include "url.h"
#include "util.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

// Decides which neighbour caches a request may use and carries their query replies back to the
// request that waits. Candidates come from the Config.cache_peer list and pass through
// peerAllowedForRequest and peerIsUp. neighborsUdpPing stores a callback in the entry's MemObject
// and queries the eligible peers; neighborsUdpAck or neighborsHtcpReply later finds the entry by
// its key, updates the peer's statistics and, if the entry still waits, runs the callback. TCP
// results and reply times share the peer's stats, which the choice functions and the reports read.
// neighborsStart has to run once the peer list is loaded, since it starts the address lookups that
// peerIsUp depends on.
NeighborsHooks neighborsHooks = {nullptr, nullptr, nullptr};

// Unknown ICP senders, newest first. Bounded: each distinct sender would
// otherwise cost a record for the life of the process.
#define MAX_NON_PEERS 1000

// These records borrow the peer type so that peerListDump can print them, but they are not
// configuration objects: they come from xcalloc and xstrdup here and are released by
// neighborsFreeNonPeers, not by free_peer.
static peer *non_peers = nullptr;
// Length of the non_peers list; it has to change together with the list, because the bound is
// checked against it and not by counting.
static int n_non_peers = 0;
static int non_peer_overflow = 0; // replies of senders beyond the bound

// Where the circular walks over the peers begin. It must be null or point into Config.cache_peer,
// so peerRemove and neighborsStart reset it when the list changes.
static peer *first_ping = nullptr;
// UDP port of the echo service in host order; 0 means it has not been looked up yet.
static unsigned short echo_port = 0;
static int NLateReplies = 0;

static void peerProbeConnect(peer *p, bool *passed);

const char *peerTypeLabel(const peer *p)
{
    switch (p->type) {
    case PEER_PARENT:
        return "Parent";
    case PEER_SIBLING:
        return "Sibling";
    case PEER_MULTICAST:
        return "Multicast Group";
    default:
        return "Non-Peer";
    }
}

peer *peerListFirst(void)
{
    return Config.cache_peer;
}

peer *peerListNext(const peer *p)
{
    return p->next;
}

// The comparison ignores case, and when several peers share a host name the first in configuration
// order is returned.
peer *peerLookupByName(const char *name)
{
    for (peer *p = Config.cache_peer; p; p = p->next)
        if (strcasecmp(name, p->host) == 0)
            return p;
    return nullptr;
}

// The first typelist entry whose domain matches the request's host overrides the configured type;
// matchDomainName returns 0 for a match. Entries of type PEER_NONE are passed over, so the search
// goes on behind them.
peer_type peerTypeForRequest(const peer *p, const request_t *request)
{
    for (const peer_type_entry *d = p->typelist; d; d = d->next)
        if (matchDomainName(request->host, d->domain) == 0 && d->type != PEER_NONE)
            return d->type;
    return p->type;
}

// Applies three filters in turn: the sibling restriction, the peer's domain list, then its access
// list. The domain list can refuse a request by itself, but its consent still needs the access
// list's when there is one.
int peerAllowedForRequest(peer *p, request_t *request)
{
    assert(request != nullptr);
    // A sibling serves what it already holds, so a request that must bypass, revalidate or refresh
    // a cached copy, or that is looping, is not sent to one.
    if (peerTypeForRequest(p, request) == PEER_SIBLING &&
        (request->flags & (REQ_NOCACHE | REQ_REVALIDATION | REQ_LOOP | REQ_STALE)))
        return 0;
    if (p->peer_domain == nullptr && p->access == nullptr)
        return 1;
    int do_ping = 0;
    for (peer_domain_entry *d = p->peer_domain; d; d = d->next) {
        if (matchDomainName(request->host, d->domain) == 0) {
            do_ping = d->do_ping;
            break;
        }
        do_ping = !d->do_ping;
    }
    if (p->peer_domain && !do_ping)
        return 0;
    if (p->access == nullptr)
        return do_ping;
    aclCheck_t *checklist = aclChecklistNew(p->access, request, nullptr);
    checklist->client_addr = request->client_addr;
    checklist->local_addr = request->my_addr;
    checklist->local_port = request->my_port;
    int allowed = aclCheckFast(p->access, checklist);
    aclChecklistFree(checklist);
    return allowed;
}

// Combines TCP liveness, a known address and query liveness. It is not a pure test: for a peer
// whose tcp_up has reached 0 it may open a probe connection, so even a caller that merely reports
// the status can cause network traffic.
int peerIsUp(peer *p)
{
    if (p->tcp_up == 0) {
        bool passed = false;
        peerProbeConnect(p, &passed);
        if (!passed)
            return 0;
    }
    // Without an address nothing can reach it, queried or not.
    if (p->n_addresses == 0)
        return 0;
    // A peer that is not queried has no replies to judge it by, so the TCP result and the address
    // are enough.
    if (p->options & PEER_NO_QUERY)
        return 1;
    // probe_start is the time of the earliest query since the last reply, and 0 when none is
    // outstanding. With a dead_peer_timeout of 10 and a first unanswered query at second 100, the
    // peer counts as up through second 110 and as down from 111.
    if (p->stats.probe_start != 0 && curtime - p->stats.probe_start > Config.dead_peer_timeout)
        return 0;
    return 1;
}

// Says whether a query should go out to this peer, which is broader than being up: a silent peer
// passes here at intervals, and neighborsUdpPing then sends to it without waiting for its answer.
int peerWantsQuery(peer *p, request_t *request)
{
    if (!peerAllowedForRequest(p, request))
        return 0;
    // Multicast responders are reached through their group's query; asking them directly as well
    // would make them answer twice.
    if (p->options & (PEER_NO_QUERY | PEER_MCAST_RESPONDER))
        return 0;
    if (p->n_addresses == 0 || p->icp.port == 0)
        return 0;
    if (p->type == PEER_SIBLING && !(request->flags & REQ_HIERARCHICAL))
        return 0;
    // A dead peer is still asked once per time-out: its reply revives it.
    if (p->stats.last_query + Config.dead_peer_timeout < curtime)
        return 1;
    return peerIsUp(p);
}

// The test for actually fetching through a peer, where peerWantsQuery is the test for asking it.
// Here a dead peer gets no second chance.
int peerHTTPOkay(peer *p, request_t *request)
{
    if (!peerAllowedForRequest(p, request))
        return 0;
    if (!peerIsUp(p))
        return 0;
    // A max_conn of 0 means no limit; otherwise the peer is full as soon as conn_open equals it.
    if (p->max_conn && p->stats.conn_open >= p->max_conn)
        return 0;
    return 1;
}

int neighborsCount(request_t *request)
{
    int count = 0;
    for (peer *p = Config.cache_peer; p; p = p->next)
        if (peerWantsQuery(p, request))
            count++;
    debug(15, 3, "neighborsCount: %d\n", count);
    return count;
}

// Finds the configured peer behind a datagram. Address and source port must both match, so a peer
// answering from a port other than its configured ICP port is treated as a stranger.
peer *whichPeer(const struct sockaddr_in *from)
{
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (p->icp.port != ntohs(from->sin_port))
            continue;
        for (int j = 0; j < p->n_addresses; j++)
            if (from->sin_addr.s_addr == p->addresses[j].s_addr)
                return p;
    }
    return nullptr;
}

// ---- Parent choice ---------------------------------------------------------

static bool peerIsParentFor(peer *p, request_t *request)
{
    return peerTypeForRequest(p, request) == PEER_PARENT && peerHTTPOkay(p, request);
}

peer *getDefaultParent(request_t *request)
{
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if ((p->options & PEER_DEFAULT_PARENT) && peerIsParentFor(p, request)) {
            debug(15, 3, "getDefaultParent: returning %s\n", p->host);
            return p;
        }
    }
    debug(15, 3, "getDefaultParent: returning NULL\n");
    return nullptr;
}

// Picks the eligible parent with the lowest rr_count and charges it one use, so calling this has
// an effect even if the caller drops the result.
peer *getRoundRobinParent(request_t *request)
{
    peer *q = nullptr;
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (!(p->options & PEER_ROUNDROBIN) || !peerIsParentFor(p, request))
            continue;
        // The "<=" gives a tie to the later peer. With two parents at 3 and 3 the second is chosen
        // and becomes 4, and the next call takes the first.
        if (q == nullptr || p->rr_count <= q->rr_count)
            q = p;
    }
    if (q)
        q->rr_count++;
    debug(15, 3, "getRoundRobinParent: returning %s\n", q ? q->host : "NULL");
    return q;
}

peer *getFirstUpParent(request_t *request)
{
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (peerIsParentFor(p, request) && peerIsUp(p)) {
            debug(15, 3, "getFirstUpParent: returning %s\n", p->host);
            return p;
        }
    }
    debug(15, 3, "getFirstUpParent: returning NULL\n");
    return nullptr;
}

// "Any" still means any usable parent: peerIsParentFor includes peerHTTPOkay, so a parent that is
// down, forbidden for this request or at its connection limit is not returned.
peer *getAnyParent(request_t *request)
{
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (peerIsParentFor(p, request)) {
            debug(15, 3, "getAnyParent: returning %s\n", p->host);
            return p;
        }
    }
    debug(15, 3, "getAnyParent: returning NULL\n");
    return nullptr;
}

// Runs every five minutes and leaves in rr_count the choices of the interval just ended. With
// rr_lastcount 100 and 50 new choices, 150 - 100 gives 50, which becomes the next base. Old
// history thus fades, and a parent that was away for long is not flooded until its count catches
// up.
static void peerClearRR(void *data)
{
    peer *p = cbdataCast<peer>(data);
    p->rr_count -= p->rr_lastcount;
    if (p->rr_count < 0)
        p->rr_count = 0;
    p->rr_lastcount = p->rr_count;
    eventAdd("peerClearRR", peerClearRR, p, 5 * 60.0, 0);
}

// ---- Digest choice -------------------------------------------------------------

static const char *const lookup_t_str[] = {"LOOKUP_NONE", "LOOKUP_HIT", "LOOKUP_MISS"};

// Whether the peer's digest says it holds the request. A digest never
// needed so far is marked needed here: the first lookup starts its fetch.
static lookup_t peerDigestLookup(peer *p, request_t *request)
{
    PeerDigest *pd = p->digest;
    if (pd == nullptr) {
        debug(15, 5, "peerDigestLookup: gone!\n");
        return LOOKUP_NONE;
    }
    // Tested before the digest is marked as needed, so a peer this request could not use anyway
    // does not cause a digest fetch.
    if (!peerHTTPOkay(p, request)) {
        debug(15, 5, "peerDigestLookup: !peerHTTPOkay\n");
        return LOOKUP_NONE;
    }
    if (!(pd->flags & PD_NEEDED)) {
        debug(15, 5, "peerDigestLookup: note need\n");
        peerDigestMarkNeeded(pd);
        return LOOKUP_NONE;
    }
    if (!peerDigestUsable(pd)) {
        debug(15, 5, "peerDigestLookup: !ready && %srequested\n", (pd->flags & PD_REQUESTED) ? "" : "!");
        return LOOKUP_NONE;
    }
    StoreKey key = storeKeyPublicForRequest(request);
    if (cacheDigestContains(pd->cd, key.bytes)) {
        debug(15, 5, "peerDigestLookup: peer %s says HIT!\n", p->host);
        return LOOKUP_HIT;
    }
    return LOOKUP_MISS;
}

// Records the outcome in the request's hierarchy note. A null p stands for no chosen peer and
// leaves cd_host empty.
static void peerNoteDigestLookup(request_t *request, peer *p, lookup_t lookup)
{
    HierarchyNote *hier = &request->hier;
    snprintf(hier->cd_host, sizeof(hier->cd_host), "%s", p ? p->host : "");
    hier->cd_lookup = lookup;
    debug(15, 3, "peerNoteDigestLookup: peer %s, lookup: %s\n", p ? p->host : "<none>", lookup_t_str[lookup]);
}

// Chooses among the peers whose digest claims the object, preferring the lowest measured round
// trip, without sending a query. It begins at first_ping but does not advance it; neighborsUdpPing
// does that.
peer *neighborsDigestSelect(request_t *request)
{
    if (!(request->flags & REQ_HIERARCHICAL))
        return nullptr;
    if (first_ping == nullptr)
        first_ping = Config.cache_peer;
    peer *best = nullptr;
    int best_rtt = 0;
    int choices = 0, ichoices = 0;
    peer *p = first_ping;
    // The walk wraps from the tail to the head of the list, so npeers is what ends it. That
    // counter therefore has to agree with the list's length, or peers would be skipped or visited
    // twice.
    for (int i = 0; i < Config.npeers && p; i++, p = p->next ? p->next : Config.cache_peer) {
        lookup_t lookup = peerDigestLookup(p, request);
        if (lookup == LOOKUP_NONE)
            continue;
        // Counts the digests that gave an answer, hit or miss; peers without a usable digest are
        // left out.
        choices++;
        if (lookup != LOOKUP_HIT)
            continue;
        int p_rtt = netdbRttOfHost(p->host);
        debug(15, 5, "neighborsDigestSelect: peer %s rtt: %d\n", p->host, p_rtt);
        // The first hit is taken whatever its RTT; a later one replaces it only with a measured,
        // smaller value. Hits at 80 and then 30 ms end with the second, while 80 and then 0 (not
        // measured) keep the first.
        if (best == nullptr || (p_rtt && p_rtt < best_rtt)) {
            best = p;
            best_rtt = p_rtt;
            if (p_rtt)
                ichoices++;
        }
    }
    debug(15, 4, "neighborsDigestSelect: choices: %d (%d)\n", choices, ichoices);
    // LOOKUP_MISS means at least one digest was consulted and none had the object; LOOKUP_NONE
    // means no digest could be consulted at all.
    peerNoteDigestLookup(request, best, best ? LOOKUP_HIT : choices ? LOOKUP_MISS : LOOKUP_NONE);
    request->hier.n_choices = choices;
    request->hier.n_ichoices = ichoices;
    return best;
}

int neighborsDoPrivateKeys(void)
{
    return use_private_keys;
}

// ---- Liveness by TCP ---------------------------------------------------------

static void peerNoteTcpFailure(peer *p)
{
    // Stamped for a peer already dead too, so each failed probe restarts the waiting period that
    // peerProbeConnect measures.
    p->stats.last_connect_failure = curtime;
    if (p->tcp_up == 0) {
        debug(15, 2, "TCP connection to %s/%d dead\n", p->host, p->http_port);
        return;
    }
    // tcp_up is a countdown that a success sets to 10: ten failures without a success in between
    // take the peer down, and the message appears just once, at the step from 1 to 0.
    if (--p->tcp_up == 0) {
        debug(15, 1, "Detected DEAD %s: %s/%d/%d\n", peerTypeLabel(p), p->host, p->http_port, p->icp.port);
        p->stats.logged_state = 0;
    }
}

void peerNoteConnectFailure(peer *p)
{
    debug(15, 1, "TCP connection to %s/%d failed\n", p->host, p->http_port);
    peerNoteTcpFailure(p);
}

// One success restores the full allowance of ten failures, however many had been used up.
void peerNoteConnectSuccess(peer *p)
{
    if (p->tcp_up == 0) {
        debug(15, 2, "TCP connection to %s/%d succeded\n", p->host, p->http_port);
        debug(15, 1, "Detected REVIVED %s: %s/%d/%d\n", peerTypeLabel(p), p->host, p->http_port, p->icp.port);
        p->stats.logged_state = 1;
    }
    p->tcp_up = 10;
}

// The peer may have been freed while the probe ran, so it is touched only if still valid. The
// unlock is owed in both cases, for the lock taken in peerProbeConnect.
static void peerProbeClosed(int, void *data)
{
    peer *p = static_cast<peer *>(data);
    if (cbdataValid(p))
        p->test_fd = -1;
    cbdataUnlock(p);
}

// The result is noted while the descriptor is still open, since closing it runs peerProbeClosed,
// which gives up the probe's hold on the peer.
static void peerProbeDone(int fd, int status, void *data)
{
    peer *p = cbdataCast<peer>(data);
    if (status == COMM_SUCCESS)
        peerNoteConnectSuccess(p);
    else
        peerNoteTcpFailure(p);
    comm_close(fd);
}

static void peerProbeTimeout(int fd, void *data)
{
    peer *p = cbdataCast<peer>(data);
    comm_close(fd);
    peerNoteTcpFailure(p);
}

// A peer's own connect_timeout takes precedence; zero or a negative value falls back to the global
// setting.
static int peerConnectTimeout(const peer *p)
{
    return p->connect_timeout > 0 ? p->connect_timeout : Config.peer_connect_timeout;
}

// *passed: whether ten connect time-outs went by since the last failure.
// Also starts one probe connection, unless one runs or started this second.
static void peerProbeConnect(peer *p, bool *passed)
{
    // With a time-out of 30 seconds, *passed becomes true once more than 300 seconds have gone by
    // since the last failure. The answer rests on earlier results, because the probe started below
    // finishes later.
    int ctimeout = peerConnectTimeout(p);
    *passed = curtime - p->stats.last_connect_failure > ctimeout * 10;
    if (p->test_fd != -1 || p->stats.last_connect_probe == curtime)
        return;
    struct in_addr outgoing;
    outgoing.s_addr = INADDR_ANY;
    if (neighborsHooks.outgoingAddress)
        outgoing = neighborsHooks.outgoingAddress();
    // When no socket can be had, neither test_fd nor last_connect_probe has been touched, so the
    // next call may try again within the same second.
    int fd = comm_open(SOCK_STREAM, 0, outgoing, 0, COMM_OPEN_NONBLOCK, 0, p->host);
    if (fd < 0)
        return;
    p->test_fd = fd;
    p->stats.last_connect_probe = curtime;
    // The peer may be freed by a reconfigure while the probe runs: the
    // close handler holds a lock so that it can tell.
    cbdataLock(p);
    // The close handler and the time-out are set before connecting, because both ways a probe can
    // end close the descriptor and rely on that handler to set test_fd back to -1.
    comm_add_close_handler(fd, peerProbeClosed, p);
    commSetTimeout(fd, ctimeout, peerProbeTimeout, p);
    commConnectStart(fd, p->host, p->http_port, peerProbeDone, p);
}

// ---- Multicast group counts ----------------------------------------------------
// A group is asked about a URL nobody holds every 15 minutes; the replies
// of its configured members within mcast_icp_query_timeout say how many
// replies a query to the group should wait for.

#define PEER_COUNT_EVENT_PENDING 1
// A round is running. It can be set along with PEER_COUNT_EVENT_PENDING, since the next round is
// scheduled as soon as the current query has left.
#define PEER_COUNTING 2

// One running count: a throw-away entry whose queries the replies name.
struct McastCount {
    request_t *request; // one link
    StoreEntry *entry;  // locked
    peer *group;        // locked
    // Replies seen since the query left; at the end of the round this is the new sample for the
    // group's average.
    int n_recv;
    // Base for the round-trip times of the members that answer.
    struct timeval start;
};
CBDATA_TYPE(McastCount);

static void peerCountMcastPeersStart(void *data);

// The pending flag keeps at most one start event per group. Without it, each address refresh would
// add another chain of rounds that reschedule themselves.
static void peerScheduleMcastCount(peer *p, double seconds)
{
    if (p->mcast.flags & PEER_COUNT_EVENT_PENDING)
        return;
    eventAdd("peerCountMcastPeersStart", peerCountMcastPeersStart, p, seconds, 1);
    p->mcast.flags |= PEER_COUNT_EVENT_PENDING;
}

// Stands in for the selection callback, so that replies to the counting query travel the ordinary
// path through neighborsUdpAck. The round trip goes to the member that answered, not to the group.
static void peerCountMcastReply(peer *p, int, int protocol, void *, void *data)
{
    McastCount *count = cbdataCast<McastCount>(data);
    if (protocol != PROTO_ICP)
        return;
    count->n_recv++;
    if (p) {
        int rtt = static_cast<int>(tvDiffMsec(count->start, current_time));
        p->stats.rtt = runningAverageInt(p->stats.rtt, rtt, count->n_recv, 50);
    }
}

// Ends a round: folds the count into the group's average, then takes the throw-away entry apart.
static void peerCountMcastPeersDone(void *data)
{
    McastCount *count = cbdataCast<McastCount>(data);
    // A reconfigure may have freed the group during the round. Its numbers are then skipped, but
    // the entry, the request links and the lock still have to be released below.
    if (cbdataValid(count->group)) {
        peer *p = count->group;
        p->mcast.flags &= ~PEER_COUNTING;
        p->mcast.avg_n_members =
            runningAverageDouble(p->mcast.avg_n_members, count->n_recv, ++p->mcast.n_times_counted, 10);
        debug(15, 1, "Group %s: %d replies, %4.1f average, RTT %d\n", p->host, count->n_recv, p->mcast.avg_n_members,
              p->stats.rtt);
        // The fraction is cut off, so an average of 3.7 members makes later queries wait for 3
        // replies, which errs towards not waiting for one that never comes.
        p->mcast.n_replies_expected = static_cast<int>(p->mcast.avg_n_members);
    }
    StoreEntry *fake = count->entry;
    // Leaving PING_WAITING and clearing the callback make neighborsUdpAck count stragglers as
    // late, so they cannot reach count after it is freed.
    fake->ping_status = PING_DONE;
    if (fake->mem_obj) {
        fake->mem_obj->ping_reply_callback = nullptr;
        requestLinkDrop(fake->mem_obj->request);
        fake->mem_obj->request = nullptr;
    }
    storeReleaseRequest(fake);
    storeAbort(fake);
    storeUnlockObject(fake);
    requestLinkDrop(count->request);
    cbdataUnlock(count->group);
    cbdataFree(count);
}

// Starts one round by building an entry that satisfies the checks in neighborsUdpAck: locked,
// waiting, with a request and a callback. The early returns schedule no further round; the next
// successful address lookup does.
static void peerCountMcastPeersStart(void *data)
{
    peer *p = cbdataCast<peer>(data);
    assert(p->type == PEER_MULTICAST);
    p->mcast.flags &= ~PEER_COUNT_EVENT_PENDING;
    if (theOutIcpConnection < 0)
        return;
    char url[4096];
    snprintf(url, sizeof(url), "http://%s/", inet_ntoa(p->in_addr.sin_addr));
    request_t *request = urlParse(METHOD_GET, url);
    if (request == nullptr)
        return;
    if (!CBDATA_McastCount)
        CBDATA_INIT_TYPE(McastCount);
    McastCount *count = cbdataAlloc(McastCount);
    // Two links are taken on the request, one for count and one for the MemObject, and
    // peerCountMcastPeersDone drops both.
    count->request = requestLinkAdd(request);
    count->entry = storeCreateEntry(url, url, 0, METHOD_GET);
    count->group = p;
    cbdataLock(p);
    count->start = current_time;
    MemObject *mem = count->entry->mem_obj;
    mem->request = requestLinkAdd(request);
    mem->start_ping = current_time;
    mem->ping_reply_callback = peerCountMcastReply;
    mem->ping_reply_data = count;
    comm_set_mcast_ttl(theOutIcpConnection, p->mcast.ttl);
    p->mcast.id = mem->id;
    // The reply carries just this number; the ring turns it back into the fake entry's key.
    int reqnum = icpSetCacheKey(storeEntryKey(count->entry));
    icpUdpSend(theOutIcpConnection, &p->in_addr, icpCreateMessage(ICP_QUERY, 0, url, reqnum, 0), LOG_ICP_QUERY, 0);
    // Without this state neighborsUdpAck would discard the replies as late. Setting it after the
    // send is early enough, since replies are read by a handler that runs later.
    count->entry->ping_status = PING_WAITING;
    eventAdd("peerCountMcastPeersDone", peerCountMcastPeersDone, count, Config.mcast_icp_query_timeout / 1000.0, 1);
    p->mcast.flags |= PEER_COUNTING;
    peerScheduleMcastCount(p, 900);
}

// ---- Addresses ---------------------------------------------------------------

static void peerConfigureAddresses(const ipcache_addrs *ia, void *data)
{
    peer *p = cbdataCast<peer>(data);
    // No addresses means a first lookup or one following a failure, so the periodic refreshes of a
    // working peer do not repeat the announcement.
    if (p->n_addresses == 0) {
        debug(15, 1, "Configuring %s %s/%d/%d\n", peerTypeLabel(p), p->host, p->http_port, p->icp.port);
        if (p->type == PEER_MULTICAST)
            debug(15, 1, "    Multicast TTL = %d\n", p->mcast.ttl);
    }
    // Cleared before the result is examined, so a failed lookup leaves the peer without addresses
    // and peerIsUp turns it down until a later lookup succeeds.
    p->n_addresses = 0;
    if (ia == nullptr) {
        debug(0, 0, "WARNING: DNS lookup for '%s' failed!\n", p->host);
        return;
    }
    if (ia->count == 0) {
        debug(0, 0, "WARNING: No IP address found for '%s'!\n", p->host);
        return;
    }
    // Addresses beyond PEER_MAX_ADDRESSES are dropped; replies coming from one of those would not
    // be recognised by whichPeer.
    for (int j = 0; j < ia->count && j < PEER_MAX_ADDRESSES; j++) {
        p->addresses[j] = ia->in_addrs[j];
        debug(15, 2, "--> IP address #%d: %s\n", j, inet_ntoa(p->addresses[j]));
        p->n_addresses++;
    }
    // Queries go to the first address alone, while whichPeer accepts replies from any stored one.
    memset(&p->in_addr, 0, sizeof(p->in_addr));
    p->in_addr.sin_family = AF_INET;
    p->in_addr.sin_addr = p->addresses[0];
    p->in_addr.sin_port = htons(p->icp.port);
    if (p->type == PEER_MULTICAST)
        peerScheduleMcastCount(p, 10);
    else if (!(p->options & PEER_NO_NETDB_EXCHANGE))
        eventAddJittered("netdbExchangeStart", netdbExchangeStart, p, 30.0, 1);
}

// Looks up every peer's address again and schedules its own next run. Non-null data forces the
// lookups; the scheduled runs pass null and may be put off.
void peerRefreshDNS(void *data)
{
    bool forced = data != nullptr;
    // A forced call can arrive while a timed one is queued. Removing that one keeps a single chain
    // of refreshes.
    if (eventIsScheduled(peerRefreshDNS, nullptr))
        eventDelete(peerRefreshDNS, nullptr);
    // Without recent client requests the lookups are put off and the question is asked again after
    // about three minutes instead of an hour. A missing hook counts as activity.
    if (!forced && neighborsHooks.recentClientRequests && neighborsHooks.recentClientRequests() == 0) {
        eventAddJittered("peerRefreshDNS", peerRefreshDNS, nullptr, 180.0, 1);
        return;
    }
    for (peer *p = Config.cache_peer; p; p = p->next)
        ipcache_nbgethostbyname(p->host, peerConfigureAddresses, p);
    eventAddJittered("peerRefreshDNS", peerRefreshDNS, nullptr, 3600.0, 1);
}

// Unlinks one peer and frees it, so the caller must not use p afterwards. A peer that is not in
// the list is left alone.
void peerRemove(peer *p)
{
    peer **pp = &Config.cache_peer;
    while (*pp && *pp != p)
        pp = &(*pp)->next;
    if (*pp == nullptr)
        return;
    *pp = p->next;
    p->next = nullptr;
    // The configuration's free routine frees one list; this is a list of one.
    int npeers = Config.npeers;
    // npeers is saved before this call and written after it, so the result is exactly one less
    // whatever the free routine does to the counter.
    free_peer(&p);
    Config.npeers = npeers - 1;
    // The old value may have been the peer just freed, so the rotation starts again from the head.
    first_ping = Config.cache_peer;
}

// Runs for a newly configured peer: starts the five-minute round-robin ageing and, unless digests
// are turned off for it, attaches a digest record.
static void neighborsPeerCreated(peer *p)
{
    eventAdd("peerClearRR", peerClearRR, p, 5 * 60.0, 0);
    if (!(p->options & PEER_NO_DIGEST))
        p->digest = peerDigestNew(p);
}

// A running digest fetch keeps its record until it ends; the peer lets go now.
static void neighborsPeerGone(peer *p)
{
    // The pointer is cleared before the digest record is told, so the peer no longer refers to a
    // record that may go away.
    if (PeerDigest *pd = p->digest) {
        p->digest = nullptr;
        peerDigestPeerGone(pd);
    }
}

const CfPeerHooks neighborsConfigHooks = {neighborsPeerCreated, neighborsPeerGone};

// Removes a configured peer that is this very process, which would otherwise forward requests to
// itself. The host name must match exactly, case included, and the port must be one we listen on.
static void neighborsRemoveSelf(void)
{
    const char *me = getMyHostname();
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (strcmp(p->host, me) != 0)
            continue;
        for (http_port_list *s = Config.http_port; s; s = s->next) {
            if (p->http_port != ntohs(s->s.sin_port))
                continue;
            debug(15, 1, "WARNING: Peer looks like this host\n");
            debug(15, 1, "         Ignoring %s %s/%d/%d\n", peerTypeLabel(p), p->host, p->http_port, p->icp.port);
            peerRemove(p);
            // Returning at once is necessary: p has been freed, so the loop could not read
            // p->next. At most one peer is removed per call.
            return;
        }
    }
}

// Removing ourselves comes first, so that no lookup is started for that peer. The non-null
// argument forces the first lookups, as there may have been no client requests yet.
void neighborsStart(void)
{
    neighborsRemoveSelf();
    peerRefreshDNS(reinterpret_cast<void *>(1));
    if (echo_port == 0) {
        struct servent *sep = getservbyname("echo", "udp");
        // 7 is the standard echo port, used when the services database has no entry.
        echo_port = sep ? ntohs(static_cast<uint16_t>(sep->s_port)) : 7;
    }
    first_ping = Config.cache_peer;
    cachemgrRegister("server_list", "Peer Cache Statistics", neighborDumpPeers, 0, 1);
    cachemgrRegister("non_peers", "List of Unknown sites sending ICP messages", neighborDumpNonPeers, 0, 1);
}

// ---- Queries -----------------------------------------------------------------

int neighborsQueryTimeout(int parents, int parent_rtt, int siblings, int sibling_rtt, int mcast_expected, int mcast_rtt)
{
    // A configured icp_query_timeout is returned as it is, without the cap applied further down.
    if (Config.icp_query_timeout)
        return Config.icp_query_timeout;
    int timeout = 2000;
    // The RTT arguments are sums, so dividing by the count gives a mean, and the wait is twice
    // that. Two parents at 40 and 50 ms give 2 * 90 / 2 = 90 ms. Parents take precedence over
    // multicast groups, and those over siblings; with nothing expected the 2000 ms stand.
    if (parents + siblings + mcast_expected > 0) {
        if (parents)
            timeout = 2 * parent_rtt / parents;
        else if (mcast_expected)
            timeout = 2 * mcast_rtt / mcast_expected;
        else
            timeout = 2 * sibling_rtt / siblings;
        // No RTT measured yet (or replies within a millisecond): waiting
        // 0 ms would give every reply up as late.
        if (timeout == 0)
            timeout = 2000;
    }
    if (Config.maximum_icp_query_timeout && timeout > Config.maximum_icp_query_timeout)
        timeout = Config.maximum_icp_query_timeout;
    return timeout;
}

// Sends the query round for one request and returns how many peers were asked. *exprep is the
// number of replies worth waiting for, which can be lower, since silent peers are asked but not
// awaited, or higher, since a group may answer several times. With no peers configured both
// outputs are 0 and the callback is not stored.
int neighborsUdpPing(request_t *request, StoreEntry *entry, IRCB *callback, void *callback_data, int *exprep,
                     int *timeout)
{
    const char *url = storeEntryUrl(entry);
    MemObject *mem = entry->mem_obj;
    *exprep = 0;
    *timeout = 0;
    if (Config.cache_peer == nullptr)
        return 0;
    if (theOutIcpConnection < 0)
        fatalExit("neighborsUdpPing: There is no ICP socket!");
    assert(entry->swap_status != SWAPOUT_WRITING);
    mem->start_ping = current_time;
    mem->ping_reply_callback = callback;
    mem->ping_reply_data = callback_data;
    // One number serves the whole round: all replies lead to the same entry, and the sender's
    // address tells the peers apart.
    int reqnum = icpSetCacheKey(storeEntryKey(entry));
    int peers_pinged = 0, parent_exprep = 0, sibling_exprep = 0, mcast_exprep = 0;
    int parent_rtt = 0, sibling_rtt = 0, mcast_rtt = 0;
    if (first_ping == nullptr)
        first_ping = Config.cache_peer;
    peer *p = first_ping;
    for (int i = 0; i < Config.npeers && p; i++, p = p->next ? p->next : Config.cache_peer) {
        if (!peerWantsQuery(p, request))
            continue;
        debug(15, 5, "neighborsUdpPing: Peer %s\n", p->host);
        if (p->type == PEER_MULTICAST)
            comm_set_mcast_ttl(theOutIcpConnection, p->mcast.ttl);
        icpHeader *query = nullptr;
        if (p->options & PEER_HTCP) {
            debug(15, 3, "neighborsUdpPing: sending HTCP query\n");
            // A query that did not leave is never answered: no reply is awaited.
            if (!htcpQuery(entry, request, p))
                continue;
        } else if (p->icp.port == echo_port) {
            // An echo service returns the datagram unread, so it gets the opcode DECHO, which
            // neighborsUdpAck can tell from a real cache's answer when it comes back.
            debug(15, 4, "neighborsUdpPing: Looks like a dumb cache, send DECHO ping\n");
            query = icpCreateMessage(ICP_DECHO, 0, url, reqnum, 0);
        } else {
            // The RTT flag is set only for peers last seen speaking version 2; peerNoteIcpReply
            // updates that version from each reply.
            uint32_t flags = Config.query_icmp && p->icp.version == ICP_VERSION_2 ? ICP_FLAG_SRC_RTT : 0;
            query = icpCreateMessage(ICP_QUERY, flags, url, reqnum, 0);
        }
        if (query)
            icpUdpSend(theOutIcpConnection, &p->in_addr, query, LOG_ICP_QUERY, 0);
        p->stats.pings_sent++;
        if (p->type == PEER_MULTICAST) {
            // A group never goes dead.
            p->stats.last_reply = curtime;
            mcast_exprep += p->mcast.n_replies_expected;
            // Weighted by the expected replies so that the later division gives a mean: a group
            // with RTT 20 and 3 replies adds 60, and 2 * 60 / 3 makes a wait of 40 ms.
            mcast_rtt += p->stats.rtt * p->mcast.n_replies_expected;
        } else if (peerIsUp(p)) {
            // The type for this request decides, not the configured one, so a domain-specific
            // override also shifts which RTT sum sets the time-out.
            if (peerTypeForRequest(p, request) == PEER_PARENT) {
                parent_exprep++;
                parent_rtt += p->stats.rtt;
            } else {
                sibling_exprep++;
                sibling_rtt += p->stats.rtt;
            }
        } else if (p->stats.logged_state == 1) {
            // Reached by a peer that is asked although it is down. logged_state makes the message
            // appear once per outage, until a reply or a connection sets it back to 1.
            debug(15, 1, "Detected DEAD %s: %s/%d/%d\n", peerTypeLabel(p), p->host, p->http_port, p->icp.port);
            p->stats.logged_state = 0;
        }
        p->stats.last_query = curtime;
        // Kept at the first unanswered query. Moving it with each query would keep a busy but
        // silent peer from ever reaching dead_peer_timeout.
        if (p->stats.probe_start == 0)
            p->stats.probe_start = curtime;
        peers_pinged++;
    }
    // The start moves on by one peer per round, so no peer is permanently asked first or favoured
    // in a digest tie.
    if (first_ping)
        first_ping = first_ping->next ? first_ping->next : Config.cache_peer;
    *exprep = parent_exprep + sibling_exprep + mcast_exprep;
    *timeout = neighborsQueryTimeout(parent_exprep, parent_rtt, sibling_exprep, sibling_rtt, mcast_exprep, mcast_rtt);
    debug(15, 3, "neighborsUdpPing: Queried %d peers, expecting %d replies, time-out %d msec\n", peers_pinged, *exprep,
          *timeout);
    return peers_pinged;
}

// ---- Replies -----------------------------------------------------------------

static void peerCountIgnored(peer *p)
{
    if (p)
        p->stats.ignored_replies++;
    NLateReplies++;
}

static void peerNoteIcpReply(peer *p, const icpHeader *header)
{
    // A reply alone does not announce a revival while TCP to the peer is considered dead, since
    // peerIsUp would still look at TCP first.
    if (p->stats.logged_state == 0 && p->tcp_up) {
        debug(15, 1, "Detected REVIVED %s: %s/%d/%d\n", peerTypeLabel(p), p->host, p->http_port, p->icp.port);
        p->stats.logged_state = 1;
    }
    p->stats.last_reply = curtime;
    // Any reply ends the silence that peerIsUp measures, even one too late for its request.
    p->stats.probe_start = 0;
    p->stats.pings_acked++;
    if (header->opcode < ICP_END)
        p->icp.counts[header->opcode]++;
    p->icp.version = header->version;
}

// Updates the peer's average RTT from the time the round began. pings_acked is the sample count,
// so the caller has to increment it for this reply first.
static void peerUpdateRtt(peer *p, const MemObject *mem)
{
    if (mem == nullptr || mem->start_ping.tv_sec == 0)
        return;
    int rtt = static_cast<int>(tvDiffMsec(mem->start_ping, current_time));
    // Values under 1 ms or over 10 seconds are discarded, so a very late reply or a clock step
    // does not distort the average.
    if (rtt < 1 || rtt > 10000)
        return;
    p->stats.rtt = runningAverageInt(p->stats.rtt, rtt, p->stats.pings_acked, 50);
}

// True for 1, 10, 100 and so on, which thins out repeated warnings. 100 divides down to exactly
// 1.0, whereas 20 goes to 2 and then 0.2 and fails.
static bool isPowTen(int count)
{
    double x = count;
    if (x < 1.0)
        return false;
    while (x > 1.0)
        x /= 10.0;
    return x == 1.0;
}

// Books a reply from an unconfigured sender without letting it near any request. Senders are told
// apart by address and port together, so one host using two ports takes two records.
static void nonPeerNoteReply(const struct sockaddr_in *from, int opcode)
{
    peer *np = non_peers;
    for (; np; np = np->next)
        if (np->in_addr.sin_addr.s_addr == from->sin_addr.s_addr && np->in_addr.sin_port == from->sin_port)
            break;
    if (np == nullptr) {
        if (n_non_peers >= MAX_NON_PEERS) {
            non_peer_overflow++;
            NLateReplies++;
            return;
        }
        // The zero fill matters to the report: without addresses peerIsUp answers Down, and a
        // test_fd of 0 rather than -1 keeps peerProbeConnect from opening a connection to the
        // stranger.
        np = static_cast<peer *>(xcalloc(1, sizeof(peer)));
        np->in_addr = *from;
        np->icp.port = ntohs(from->sin_port);
        np->type = PEER_NONE;
        np->host = xstrdup(inet_ntoa(from->sin_addr));
        np->next = non_peers;
        non_peers = np;
        n_non_peers++;
    }
    if (opcode >= 0 && opcode < ICP_END)
        np->icp.counts[opcode]++;
    // Warns at the 1st, 10th, 100th reply and so on from one sender, so a steady stream cannot
    // fill the log.
    if (isPowTen(++np->stats.ignored_replies))
        debug(15, 1, "WARNING: Ignored %d replies from non-peer %s\n", np->stats.ignored_replies, np->host);
}

void neighborsFreeNonPeers(void)
{
    while (peer *np = non_peers) {
        // The list moves on before the record is freed, because the next pointer lives inside it.
        non_peers = np->next;
        xrelease(np->host);
        xrelease(np);
    }
    n_non_peers = 0;
    non_peer_overflow = 0;
}

// A peer denying nearly everything is misconfigured on one side or the
// other; asking it on would only slow every request down.
static void neighborIgnoreDenied(peer *p)
{
    if (p->stats.pings_acked > 100) {
        // Integer division makes the limit slightly stricter than 95%: out of 101 replies, 96
        // denials give 95 and the peer stays, 97 give 96 and it is removed. The peer is freed
        // then, so the caller must not touch p afterwards.
        if (100 * p->icp.counts[ICP_DENIED] / p->stats.pings_acked > 95) {
            debug(15, 0, "95%% of replies from '%s' are UDP_DENIED\n", p->host);
            debug(15, 0, "Disabling '%s', please check your configuration.\n", p->host);
            peerRemove(p);
            return;
        }
        peerCountIgnored(p);
    }
}

// Handles one ICP reply in two stages: the peer's liveness and counters are updated first,
// whatever became of the request, then a chain of checks finds out whether anyone still waits. A
// null key means the request number has been reused, so the reply can no longer be tied to an
// entry.
void neighborsUdpAck(const StoreKey *key, icpHeader *header, const struct sockaddr_in *from)
{
    int opcode = header->opcode;
    StoreEntry *entry = key ? storeGet(*key) : nullptr;
    MemObject *mem = entry ? entry->mem_obj : nullptr;
    peer *p = whichPeer(from);
    debug(15, 6, "neighborsUdpAck: opcode %d '%s'\n", opcode, key ? storeKeyToHex(*key) : "(late)");
    if (p)
        peerNoteIcpReply(p, header);
    if (opcode > ICP_END)
        return;
    const char *opcode_d = icpOpcodeNames[opcode];
    if (p)
        peerUpdateRtt(p, mem);
    if (entry == nullptr) {
        debug(12, 3, "neighborsUdpAck: Cache key '%s' not found\n",
              key ? storeKeyToHex(*key) : "(reused request number)");
        peerCountIgnored(p);
        return;
    }
    // The fetch has already begun, so the source has been chosen and further answers cannot change
    // it.
    if (EBIT_TEST(entry->flags, ENTRY_DISPATCHED)) {
        debug(15, 3, "neighborsUdpAck: '%s' already being fetched.\n", storeKeyToHex(*key));
        peerCountIgnored(p);
        return;
    }
    if (mem == nullptr) {
        debug(15, 2, "Ignoring %s for missing mem_obj: %s\n", opcode_d, storeKeyToHex(*key));
        peerCountIgnored(p);
        return;
    }
    // The callback and its data are valid only while the entry is in PING_WAITING, so this check
    // must stay ahead of the calls below.
    if (entry->ping_status != PING_WAITING || mem->ping_reply_callback == nullptr || mem->request == nullptr) {
        debug(15, 2, "neighborsUdpAck: Late %s for %s\n", opcode_d, storeKeyToHex(*key));
        peerCountIgnored(p);
        return;
    }
    if (entry->lock_count == 0) {
        debug(12, 1, "neighborsUdpAck: '%s' has no locks\n", storeKeyToHex(*key));
        peerCountIgnored(p);
        return;
    }
    debug(15, 3, "neighborsUdpAck: %s for '%s' from %s \n", opcode_d, storeKeyToHex(*key), p ? p->host : "source");
    int ntype = p ? peerTypeForRequest(p, mem->request) : PEER_NONE;
    // A responder was reached through its group, so peerWantsQuery did not check it for this
    // request. Access rules, liveness and connection limit are therefore applied now.
    if (p && (p->options & PEER_MCAST_RESPONDER) && !peerHTTPOkay(p, mem->request)) {
        peerCountIgnored(p);
        return;
    }
    switch (opcode) {
    case ICP_HIT:
    case ICP_MISS:
    case ICP_MISS_NOFETCH:
        // Only configured peers reach selection: a stranger's answer must
        // not steer a request anywhere, never_direct included.
        if (p == nullptr)
            nonPeerNoteReply(from, opcode);
        else
            mem->ping_reply_callback(p, ntype, PROTO_ICP, header, mem->ping_reply_data);
        break;
    case ICP_DECHO:
        if (p == nullptr) {
            nonPeerNoteReply(from, opcode);
        } else if (ntype == PEER_SIBLING) {
            // An echoed datagram shows that the host is alive, not that it holds the object. That
            // is enough to choose a parent, which can fetch it, but not a sibling.
            debug(15, 0, "WARNING: neighborsUdpAck: Found non-ICP cache as SIBLING\n");
            debug(15, 0, "WARNING: neighborsUdpAck: non-ICP neighbors must be a PARENT\n");
        } else {
            mem->ping_reply_callback(p, ntype, PROTO_ICP, header, mem->ping_reply_data);
        }
        break;
    case ICP_DENIED:
        if (p == nullptr)
            nonPeerNoteReply(from, opcode);
        else
            neighborIgnoreDenied(p);
        break;
    default:
        debug(15, 0, "neighborsUdpAck: Unexpected ICP reply: %s\n", opcode_d);
        break;
    }
}

// The HTCP counterpart of neighborsUdpAck, with the same order of statistics first and checks
// afterwards. The key arrives as raw bytes and is converted for the store lookup.
void neighborsHtcpReply(peer *p, const cache_key *key, htcpTstResult *htcp, const struct sockaddr_in *)
{
    StoreEntry *entry = storeGet(storeKeyFromBytes(key));
    MemObject *mem = entry ? entry->mem_obj : nullptr;
    if (p) {
        if (p->stats.logged_state == 0 && p->tcp_up) {
            debug(15, 1, "Detected REVIVED %s: %s/%d/%d\n", peerTypeLabel(p), p->host, p->http_port, p->icp.port);
            p->stats.logged_state = 1;
        }
        p->stats.last_reply = curtime;
        p->stats.probe_start = 0;
        p->stats.pings_acked++;
        // Index 1 counts hits and index 0 misses, the order in which peerListDump reads them.
        p->htcp.counts[htcp->hit ? 1 : 0]++;
        p->htcp.version = htcp->version;
    }
    if (entry == nullptr) {
        debug(12, 3, "neighyborsHtcpReply: Cache key '%s' not found\n", storeKeyToHex(key));
        peerCountIgnored(p);
        return;
    }
    if (EBIT_TEST(entry->flags, ENTRY_DISPATCHED)) {
        debug(15, 3, "neighborsUdpAck: '%s' already being fetched.\n", storeKeyToHex(key));
        peerCountIgnored(p);
        return;
    }
    if (mem == nullptr) {
        debug(15, 2, "Ignoring reply for missing mem_obj: %s\n", storeKeyToHex(key));
        peerCountIgnored(p);
        return;
    }
    if (entry->ping_status != PING_WAITING || mem->ping_reply_callback == nullptr || mem->request == nullptr) {
        debug(15, 2, "neighborsUdpAck: Entry %s is not PING_WAITING\n", storeKeyToHex(key));
        peerCountIgnored(p);
        return;
    }
    if (entry->lock_count == 0) {
        debug(12, 1, "neighborsUdpAck: '%s' has no locks\n", storeKeyToHex(key));
        peerCountIgnored(p);
        return;
    }
    // Only configured peers reach selection, as with ICP.
    if (p == nullptr) {
        peerCountIgnored(p);
        return;
    }
    // The type comes from the waiting request, so this has to follow the check that mem->request
    // is set.
    int ntype = peerTypeForRequest(p, mem->request);
    peerUpdateRtt(p, mem);
    if ((p->options & PEER_MCAST_RESPONDER) && !peerHTTPOkay(p, mem->request)) {
        peerCountIgnored(p);
        return;
    }
    debug(15, 3, "neighborsHtcpReply: e = %p\n", static_cast<void *>(entry));
    mem->ping_reply_callback(p, ntype, PROTO_HTCP, htcp, mem->ping_reply_data);
}

// ---- Reports -----------------------------------------------------------------

void peerDumpOptions(Packer *p, const peer *e)
{
    static const struct {
        unsigned int bit;
        const char *word;
    } words[] = {
        {PEER_PROXY_ONLY, " proxy-only"},
        {PEER_NO_QUERY, " no-query"},
        {PEER_NO_DIGEST, " no-digest"},
        {PEER_DEFAULT_PARENT, " default"},
        {PEER_ROUNDROBIN, " round-robin"},
        {PEER_MCAST_RESPONDER, " multicast-responder"},
        {PEER_CLOSEST_ONLY, " closest-only"},
        {PEER_HTCP, " htcp"},
        {PEER_NO_NETDB_EXCHANGE, " no-netdb-exchange"},
        {PEER_NO_DELAY, " no-delay"},
    };
    // Each set option is printed as the word used to configure it; the leading blanks in the table
    // separate them.
    for (const auto &w : words)
        if (e->options & w.bit)
            packerAppendf(p, "%s", w.word);
    // The report is readable by anyone allowed the cache manager: no password.
    if (e->login)
        packerAppendf(p, " login=%s", configMaskLogin(e->login).c_str());
    if (e->mcast.ttl > 0)
        packerAppendf(p, " ttl=%d", e->mcast.ttl);
    packerAppendf(p, "\n");
}

// Prints configured peers and unknown senders alike, so it must cope with records whose fields are
// mostly zero.
static void peerListDump(Packer *sentry, peer *head)
{
    if (head == nullptr)
        packerAppendf(sentry, "There are no neighbors installed.\n");
    for (peer *e = head; e; e = e->next) {
        packerAppendf(sentry, "\n%-11.11s: %s/%d/%d\n", peerTypeLabel(e), e->host, e->http_port, e->icp.port);
        packerAppendf(sentry, "Flags      :");
        peerDumpOptions(sentry, e);
        for (int i = 0; i < e->n_addresses; i++)
            packerAppendf(sentry, "Address[%d] : %s\n", i, inet_ntoa(e->addresses[i]));
        packerAppendf(sentry, "Status     : %s\n", peerIsUp(e) ? "Up" : "Down");
        packerAppendf(sentry, "AVG RTT    : %d msec\n", e->stats.rtt);
        packerAppendf(sentry, "OPEN CONNS : %d\n", e->stats.conn_open);
        packerAppendf(sentry, "LAST QUERY : %8d seconds ago\n", static_cast<int>(curtime - e->stats.last_query));
        packerAppendf(sentry, "LAST REPLY : %8d seconds ago\n", static_cast<int>(curtime - e->stats.last_reply));
        packerAppendf(sentry, "PINGS SENT : %8d\n", e->stats.pings_sent);
        // Acknowledged pings are a share of those sent; the percentages that follow are shares of
        // the acknowledged ones, so fetches can exceed 100% for a peer that is used without being
        // queried much.
        packerAppendf(sentry, "PINGS ACKED: %8d %3d%%\n", e->stats.pings_acked,
                      percentRounded(e->stats.pings_acked, e->stats.pings_sent));
        packerAppendf(sentry, "FETCHES    : %8d %3d%%\n", e->stats.fetches,
                      percentRounded(e->stats.fetches, e->stats.pings_acked));
        packerAppendf(sentry, "IGNORED    : %8d %3d%%\n", e->stats.ignored_replies,
                      percentRounded(e->stats.ignored_replies, e->stats.pings_acked));
        packerAppendf(sentry, "Histogram of PINGS ACKED:\n");
        if (e->options & PEER_HTCP) {
            packerAppendf(sentry, "\tMisses\t%8d %3d%%\n", e->htcp.counts[0],
                          percentRounded(e->htcp.counts[0], e->stats.pings_acked));
            packerAppendf(sentry, "\tHits\t%8d %3d%%\n", e->htcp.counts[1],
                          percentRounded(e->htcp.counts[1], e->stats.pings_acked));
        } else {
            // Opcodes that were not received are left out to keep the histogram short.
            for (int op = ICP_INVALID; op < ICP_END; op++) {
                if (e->icp.counts[op] == 0)
                    continue;
                packerAppendf(sentry, "    %12.12s : %8d %3d%%\n", icpOpcodeNames[op], e->icp.counts[op],
                              percentRounded(e->icp.counts[op], e->stats.pings_acked));
            }
        }
        if (e->stats.last_connect_failure)
            packerAppendf(sentry, "Last failed connect() at: %s\n", httpdLogTimeFormat(e->stats.last_connect_failure));
        if (e->peer_domain) {
            packerAppendf(sentry, "DOMAIN LIST: ");
            // Printed in configuration order, with "!" for exclusions, because
            // peerAllowedForRequest stops at the first match and the order therefore carries
            // meaning.
            for (peer_domain_entry *d = e->peer_domain; d; d = d->next)
                packerAppendf(sentry, "%s%s ", d->do_ping ? "" : "!", d->domain);
            packerAppendf(sentry, "\n");
        }
        packerAppendf(sentry, "keep-alive ratio: %d%%\n",
                      percentRounded(e->stats.n_keepalives_recv, e->stats.n_keepalives_sent));
    }
}

void neighborDumpPeers(Packer *p)
{
    peerListDump(p, Config.cache_peer);
}

void neighborDumpNonPeers(Packer *p)
{
    peerListDump(p, non_peers);
}
