// Peer selection for the requests that must be fetched: decides whether
// going direct is required, forbidden or open, picks a neighbour by digest,
// CARP or network measurements, else asks them by ICP or HTCP when that may
// help, waits for their replies up to a time-out, and hands the caller its
// ordered candidates.
// Deliberately not here: sending queries and accounting replies
// (neighbors.cc), the digest lookups (neighbors.cc, peer_digest.cc), the
// CARP hash (carp.cc) and the network measurements (net_db.cc).
#include "peer_select.h"

#include "HttpRequest.h"
#include "MemObject.h"
#include "acl.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "carp.h"
#include "comm.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "htcp.h"
#include "icp.h"
#include "neighbors.h"
#include "net_db.h"
#include "peer.h"
#include "stat_counters.h"
#include "store.h"
#include "util.h"

#include <arpa/inet.h>
#include <cmath>
#include <cstdio>
#include <cstring>

// Collects the places a request may be fetched from, in order of preference, and passes the list
// to a callback. peerSelect sets up a ps_state and enters peerSelectFoo, which is written to be
// run again: it returns when it must wait for an access list or for replies, and the answer or the
// time-out calls it anew. always_direct, never_direct, direct and the entry's ping_status tell it
// how far it got. The last run ends in peerSelectCallback, which hands over the list and frees the
// state.
static const char *const DirectStr[] = {"DIRECT_UNKNOWN", "DIRECT_NO", "DIRECT_MAYBE", "DIRECT_YES"};

// The request, entry, hit and servers are released in peerSelectStateFree; callback_data is
// unlocked by whoever ends the selection, before that call.
struct ps_state {
    request_t *request; // one link
    StoreEntry *entry;  // locked, or NULL
    int always_direct;  // 0 not checked, 1 allowed, -1 denied
    int never_direct;
    directDecision direct;
    PSC *callback;
    void *callback_data; // locked
    FwdServer *servers;
    // Parents that missed are kept by address, not by pointer, and looked up again when needed, so
    // a peer removed during the wait is not touched.
    struct sockaddr_in first_parent_miss;   // 0.0.0.0: none
    struct sockaddr_in closest_parent_miss; // 0.0.0.0: none
    peer *hit;                              // locked, or NULL
    peer_type hit_type;
    PingRecord ping;
};

static int peerSelectTimeouts = 0;

// Walks to the null link at the tail, so an empty list works and earlier candidates keep their
// precedence. next is not written here, so memTypeAlloc has to supply zeroed records. A peer
// already on the list is added again without a check.
void peerAddFwdServer(FwdServer **list, peer *p, hier_code code)
{
    debug(44, 5, "peerAddFwdServer: adding %s %s\n", p ? p->host : "DIRECT", hierarchyCodeNames[code]);
    FwdServer *fs = static_cast<FwdServer *>(memTypeAlloc(MEM_FWD_SERVER));
    fs->_peer = p;
    if (p)
        cbdataLock(p);
    fs->code = code;
    while (*list)
        list = &(*list)->next;
    *list = fs;
}

// The caller unlinks fs first, since next is lost with the record.
void fwdCandidateFree(FwdServer *fs)
{
    cbdataUnlock(fs->_peer);
    memTypeFree(fs, MEM_FWD_SERVER);
}

void fwdCandidatesFree(FwdServer **list)
{
    while (FwdServer *fs = *list) {
        *list = fs->next;
        fwdCandidateFree(fs);
    }
}

static void peerSelectStateFree(ps_state *ps)
{
    requestLinkDrop(ps->request);
    if (ps->entry) {
        // The query round has ps as its callback data, so ps must not go while replies may still
        // reach it: whoever frees it sets PING_DONE first.
        assert(ps->entry->ping_status != PING_WAITING);
        storeUnlockObject(ps->entry);
    }
    if (ps->hit)
        cbdataUnlock(ps->hit);
    fwdCandidatesFree(&ps->servers);
    cbdataFree(ps);
}

static void peerAddDirect(ps_state *ps, hier_code code)
{
    if (ps->direct == DIRECT_NO)
        return;
    peer *p = ps->request->protocol == PROTO_WAIS ? Config.waisRelayPeer : nullptr;
    peerAddFwdServer(&ps->servers, p, code);
}

static void peerPingTimeout(void *data);

static void peerSelectCallback(ps_state *ps)
{
    StoreEntry *entry = ps->entry;
    if (entry) {
        debug(44, 3, "peerSelectCallback: %s\n", storeEntryLogUrl(entry));
        entry->ping_status = PING_DONE;
    }
    // Still scheduled when replies ended the round early; left in the queue, it would fire on the
    // freed ps.
    if (eventIsScheduled(peerPingTimeout, ps))
        eventDelete(peerPingTimeout, ps);
    if (ps->servers == nullptr) {
        debug(44, 1, "Failed to select source for '%s'\n",
              entry ? storeEntryLogUrl(entry) : urlFormatForLog(ps->request));
        debug(44, 1, "  always_direct = %d\n", ps->always_direct);
        debug(44, 1, "   never_direct = %d\n", ps->never_direct);
        debug(44, 1, "       timedout = %d\n", ps->ping.timedout);
    }
    ps->ping.stop = current_time;
    ps->request->hier.ping = ps->ping;
    void *data = ps->callback_data;
    ps->callback_data = nullptr;
    if (cbdataValid(data)) {
        FwdServer *servers = ps->servers;
        // The list now belongs to the caller; clearing servers keeps peerSelectStateFree from
        // freeing it as well. If the caller is gone, the list stays in ps and is freed there.
        ps->servers = nullptr;
        ps->callback(servers, data);
    }
    cbdataUnlock(data);
    peerSelectStateFree(ps);
}

// Whether this cache is close enough to the origin to go there itself.
static int peerCheckNetdbDirect(ps_state *ps)
{
    if (ps->direct == DIRECT_NO)
        return 0;
    int myrtt = netdbRttOfHost(ps->request->host);
    debug(44, 3, "peerCheckNetdbDirect: MY RTT = %d msec\n", myrtt);
    debug(44, 3, "peerCheckNetdbDirect: minimum_direct_rtt = %d msec\n", Config.minimum_direct_rtt);
    int myhops = netdbHopsOfHost(ps->request->host);
    debug(44, 3, "peerCheckNetdbDirect: MY hops = %d\n", myhops);
    debug(44, 3, "peerCheckNetdbDirect: minimum_direct_hops = %d\n", Config.minimum_direct_hops);
    // 0 means no measurement, here and for the hops, so it must not pass as very near.
    if (myrtt && myrtt <= Config.minimum_direct_rtt)
        return 1;
    if (myhops && myhops <= Config.minimum_direct_hops)
        return 1;
    if (whichPeer(&ps->closest_parent_miss) == nullptr)
        return 0;
    debug(44, 3, "peerCheckNetdbDirect: closest_parent_miss RTT = %d msec\n", ps->ping.p_rtt);
    // A tie goes direct: with 80 ms here and 80 ms at the parent the answer is 1, with 81 ms here
    // it is 0.
    return myrtt && myrtt <= ps->ping.p_rtt;
}

// Returns how many neighbours to ask, 0 for no query round. DIRECT_NO overrides the first two
// refusals, because the origin is then out of reach and only a neighbour can supply the object; a
// missing socket cannot be overridden.
int peerSelectIcpPing(request_t *request, int direct, StoreEntry *entry)
{
    assert(entry);
    assert(entry->ping_status == PING_NONE);
    assert(direct != DIRECT_YES);
    debug(44, 3, "peerSelectIcpPing: %s\n", storeEntryLogUrl(entry));
    if (!(request->flags & REQ_HIERARCHICAL) && direct != DIRECT_NO)
        return 0;
    if (EBIT_TEST(entry->flags, KEY_PRIVATE) && !neighborsDoPrivateKeys() && direct != DIRECT_NO)
        return 0;
    // Without an ICP socket (icp_port 0) no query can go out.
    if (theOutIcpConnection < 0)
        return 0;
    int n = neighborsCount(request);
    debug(44, 3, "peerSelectIcpPing: counted %d neighbors\n", n);
    return n;
}

static void peerHandlePingReply(peer *p, int type, int protocol, void *header, void *data);

// The parents CARP and the network measurements may name.
static int peerParentUsable(peer *p, request_t *request)
{
    return peerHTTPOkay(p, request);
}

// Adds the candidate the neighbours suggest before any query: digests,
// CARP and network measurements, else starts the query round. Returns with the entry in PING_WAITING when
// replies are awaited.
static void peerSelectNeighbours(ps_state *ps)
{
    request_t *request = ps->request;
    StoreEntry *entry = ps->entry;
    if (ps->direct == DIRECT_YES) {
        entry->ping_status = PING_DONE;
        return;
    }
    // The sources are tried in order and the first to name a peer ends the search, so at most one
    // candidate is added, and queries go out only when all three name none.
    if (peer *p = neighborsDigestSelect(request)) {
        hier_code code = peerTypeForRequest(p, request) == PEER_PARENT ? CD_PARENT_HIT : CD_SIBLING_HIT;
        peerAddFwdServer(&ps->servers, p, code);
        debug(44, 2, "peerSelect: %s/%s\n", hierarchyCodeNames[code], p->host);
    } else if (peer *p = carpSelectParent(request, peerParentUsable)) {
        peerAddFwdServer(&ps->servers, p, CARP);
        debug(44, 2, "peerSelect: %s/%s\n", hierarchyCodeNames[CARP], p->host);
    } else if (peer *p = netdbNearestParent(request, peerParentUsable)) {
        peerAddFwdServer(&ps->servers, p, CLOSEST_PARENT);
        debug(44, 2, "peerSelect: %s/%s\n", hierarchyCodeNames[CLOSEST_PARENT], p->host);
    } else if (peerSelectIcpPing(request, ps->direct, entry)) {
        debug(44, 3, "peerSelect: Doing ICP pings\n");
        ps->ping.start = current_time;
        ps->ping.n_sent =
            neighborsUdpPing(request, entry, peerHandlePingReply, ps, &ps->ping.n_replies_expected, &ps->ping.timeout);
        if (ps->ping.n_sent == 0)
            debug(44, 0, "WARNING: neighborsUdpPing returned 0\n");
        debug(44, 3, "peerSelect: %d ICP replies expected, RTT %d msec\n", ps->ping.n_replies_expected,
              ps->ping.timeout);
        // With no reply expected the code falls through to PING_DONE and the selection goes on in
        // the same call. The time-out is in ms while eventAdd takes seconds: 2000 becomes 2.0.
        if (ps->ping.n_replies_expected > 0) {
            entry->ping_status = PING_WAITING;
            eventAdd("peerPingTimeout", peerPingTimeout, ps, 0.001 * ps->ping.timeout, 0);
            return;
        }
    }
    entry->ping_status = PING_DONE;
}

// After the replies or the time-out: the best answer, if any.
static void peerSelectReplies(ps_state *ps)
{
    assert(ps->direct != DIRECT_YES);
    // Tested before the hit, so a near origin wins even over a neighbour that has the object.
    if (peerCheckNetdbDirect(ps)) {
        peerAddDirect(ps, CLOSEST_DIRECT);
        return;
    }
    peer *p = nullptr;
    hier_code code = HIER_NONE;
    // A hit whose peer is gone leaves p NULL, and the recorded misses are not looked at; the later
    // steps of peerSelectFoo can still supply candidates.
    if (ps->hit) {
        // A reconfigure may have freed the peer meanwhile.
        if (cbdataValid(ps->hit)) {
            p = ps->hit;
            code = ps->hit_type == PEER_PARENT ? PARENT_HIT : SIBLING_HIT;
        }
    } else if (ps->closest_parent_miss.sin_addr.s_addr != INADDR_ANY) {
        p = whichPeer(&ps->closest_parent_miss);
        code = CLOSEST_PARENT_MISS;
    } else if (ps->first_parent_miss.sin_addr.s_addr != INADDR_ANY) {
        p = whichPeer(&ps->first_parent_miss);
        code = FIRST_PARENT_MISS;
    }
    if (p && code != HIER_NONE) {
        peerAddFwdServer(&ps->servers, p, code);
        debug(44, 2, "peerSelect: %s/%s\n", hierarchyCodeNames[code], p->host);
    }
}

// Adds one parent at most: the first of the four methods to name one wins.
static void peerGetSomeParent(ps_state *ps)
{
    request_t *request = ps->request;
    if (ps->direct == DIRECT_YES)
        return;
    debug(44, 3, "peerGetSomeParent: %s %s\n", MethodNames[request->method], request->host);
    peer *p;
    hier_code code;
    if ((p = getDefaultParent(request)))
        code = DEFAULT_PARENT;
    else if ((p = getRoundRobinParent(request)))
        code = ROUNDROBIN_PARENT;
    else if ((p = getFirstUpParent(request)))
        code = FIRST_UP_PARENT;
    else if ((p = getAnyParent(request)))
        code = ANY_PARENT;
    else
        return;
    peerAddFwdServer(&ps->servers, p, code);
}

static void peerGetAllParents(ps_state *ps)
{
    request_t *request = ps->request;
    // Peers already listed are not skipped. With parents A (the default) and B both up,
    // peerGetSomeParent adds A, this loop A and B, and the last step A, giving A, A, B, A.
    for (peer *p = peerListFirst(); p; p = peerListNext(p)) {
        if (peerTypeForRequest(p, request) != PEER_PARENT || !peerHTTPOkay(p, request))
            continue;
        debug(15, 3, "peerGetAllParents: adding alive parent %s\n", p->host);
        peerAddFwdServer(&ps->servers, p, ANY_PARENT);
    }
    // The default parent goes last again: when all else failed, it is the
    // one the operator said to fall back to.
    if (peer *p = getDefaultParent(request))
        peerAddFwdServer(&ps->servers, p, DEFAULT_PARENT);
}

static void peerSelectFoo(ps_state *ps);

static void peerCheckAlwaysDirectDone(int answer, const char *, void *data)
{
    ps_state *ps = cbdataCast<ps_state>(data);
    // Any answer but a denial counts as allowed. The value is never 0 afterwards, so peerSelectFoo
    // does not ask this list twice.
    ps->always_direct = answer == ACCESS_DENIED ? -1 : 1;
    debug(44, 3, "peerCheckAlwaysDirectDone: %d\n", ps->always_direct);
    peerSelectFoo(ps);
}

static void peerCheckNeverDirectDone(int answer, const char *, void *data)
{
    ps_state *ps = cbdataCast<ps_state>(data);
    // Allowed here means that going direct is forbidden: 1 leads to DIRECT_NO.
    ps->never_direct = answer == ACCESS_DENIED ? -1 : 1;
    debug(44, 3, "peerCheckNeverDirectDone: %d\n", ps->never_direct);
    peerSelectFoo(ps);
}

// always_direct and never_direct: a reconfigure that replaces the list
// while the check waits for a lookup has the new one decide.
static void peerCheckDirectList(acl_access *const *slot, request_t *request, ACLCB *done, ps_state *ps)
{
    aclCheck_t *checklist = aclChecklistNew(*slot, request, nullptr);
    aclChecklistFollow(checklist, slot);
    // The answer re-enters peerSelectFoo, which may free ps, so the callers return at once without
    // touching it.
    aclCheckAsync(checklist, done, ps);
}

static void peerSelectFoo(ps_state *ps)
{
    request_t *request = ps->request;
    debug(44, 3, "peerSelectFoo: '%s %s'\n", MethodNames[request->method], request->host);
    // Takes one list per pass until direct is settled. If always_direct denies and never_direct
    // allows, pass one asks the first list, pass two finds -1 and asks the second, and pass three
    // finds 1 and sets DIRECT_NO. A list that is not configured is skipped, its value staying 0.
    if (ps->direct == DIRECT_UNKNOWN) {
        if (ps->always_direct == 0 && Config.always_direct) {
            peerCheckDirectList(&Config.always_direct, request, peerCheckAlwaysDirectDone, ps);
            return;
        } else if (ps->always_direct > 0) {
            ps->direct = DIRECT_YES;
        } else if (ps->never_direct == 0 && Config.never_direct) {
            peerCheckDirectList(&Config.never_direct, request, peerCheckNeverDirectDone, ps);
            return;
        } else if (ps->never_direct > 0) {
            ps->direct = DIRECT_NO;
        } else if (request->flags & REQ_LOOP) {
            ps->direct = DIRECT_YES;
        } else if (peerCheckNetdbDirect(ps)) {
            ps->direct = DIRECT_YES;
        } else {
            ps->direct = DIRECT_MAYBE;
        }
        // DirectStr is indexed by the enum value, so its order has to follow directDecision.
        debug(44, 3, "peerSelectFoo: direct = %s\n", DirectStr[ps->direct]);
    }
    // Without an entry neither digests nor queries are tried. PING_NONE marks the first pass here,
    // PING_WAITING the pass after the replies or the time-out.
    if (StoreEntry *entry = ps->entry) {
        if (entry->ping_status == PING_NONE) {
            peerSelectNeighbours(ps);
            if (entry->ping_status == PING_WAITING)
                return;
        } else if (entry->ping_status == PING_WAITING) {
            peerSelectReplies(ps);
            entry->ping_status = PING_DONE;
        }
    }
    switch (ps->direct) {
    case DIRECT_YES:
        peerAddDirect(ps, HIER_DIRECT);
        break;
    case DIRECT_NO:
        peerGetSomeParent(ps);
        peerGetAllParents(ps);
        break;
    // Candidates go behind the one the neighbours gave, if any. With a sibling digest hit S, a
    // parent A and prefer_direct off, a hierarchical request gets S, A, direct; with it on, S,
    // direct, A.
    default:
        if (Config.prefer_direct)
            peerAddDirect(ps, HIER_DIRECT);
        if ((request->flags & REQ_HIERARCHICAL) || !Config.nonhierarchical_direct)
            peerGetSomeParent(ps);
        if (!Config.prefer_direct)
            peerAddDirect(ps, HIER_DIRECT);
        break;
    }
    peerSelectCallback(ps);
}

static void peerPingTimeout(void *data)
{
    ps_state *ps = cbdataCast<ps_state>(data);
    StoreEntry *entry = ps->entry;
    debug(44, 3, "peerPingTimeout: '%s'\n", entry ? storeEntryLogUrl(entry) : "");
    if (!cbdataValid(ps->callback_data)) {
        // The caller went away while the queries were out.
        entry->ping_status = PING_DONE;
        cbdataUnlock(ps->callback_data);
        ps->callback_data = nullptr;
        peerSelectStateFree(ps);
        return;
    }
    peerSelectTimeouts++;
    statCounter.icp.query_timeouts++;
    ps->ping.timedout = 1;
    // The entry is still in PING_WAITING, so this pass judges the replies that did arrive.
    peerSelectFoo(ps);
}

// A miss from a parent: the closest by the origin RTT it reports (rtt 0:
// none), else the fastest to answer, weighted.
static void peerNoteParentMiss(peer *p, int rtt, int hops, ps_state *ps)
{
    // 0xffff, the largest value the 16-bit ICP field can hold, is refused like 0.
    if (rtt > 0 && rtt < 0xffff) {
        netdbUpdatePeer(ps->request, p, rtt, hops);
        if (ps->ping.p_rtt == 0 || rtt < ps->ping.p_rtt) {
            ps->closest_parent_miss = p->in_addr;
            ps->ping.p_rtt = rtt;
        }
    }
    // Such a parent counts only through the RTT it reports, never for answering fast.
    if (p->options & PEER_CLOSEST_ONLY)
        return;
    // peerSelectReplies prefers a known closest parent, so timing the others is no longer needed.
    if (ps->closest_parent_miss.sin_addr.s_addr != INADDR_ANY)
        return;
    // A higher weight makes a parent look faster: 120 ms at weight 2 counts as 60 and beats 80 ms
    // at weight 1. weight must not be 0.
    int w_rtt = static_cast<int>(tvDiffMsec(ps->ping.start, current_time)) / p->weight;
    if (ps->first_parent_miss.sin_addr.s_addr == INADDR_ANY || w_rtt < ps->ping.w_rtt) {
        ps->first_parent_miss = p->in_addr;
        ps->ping.w_rtt = w_rtt;
    }
}

static void peerIcpParentMiss(peer *p, const icpHeader *header, ps_state *ps)
{
    int rtt = 0, hops = 0;
    // The low 16 bits of pad hold the RTT, the high 16 the hops: 0x0005002a gives 42 ms and 5
    // hops. Without the flag both stay 0, meaning no report.
    if (Config.query_icmp && (header->flags & ICP_FLAG_SRC_RTT)) {
        rtt = static_cast<int>(header->pad & 0xffff);
        hops = static_cast<int>((header->pad >> 16) & 0xffff);
    }
    peerNoteParentMiss(p, rtt, hops, ps);
}

// The origin RTT (ms) a parent's HTCP reply reports from its Cache-to-Origin
// field, 0 when it reports none or query_icmp leaves reports unused.
static int peerHtcpOriginRtt(const htcpTstResult *htcp)
{
    if (!Config.query_icmp || !(htcp->cto.rtt > 0))
        return 0;
    // The field is in seconds: 0.042 becomes 42. Anything below half a millisecond rounds to 0 and
    // counts as no report.
    return static_cast<int>(std::lround(htcp->cto.rtt * 1000));
}

static void peerHtcpParentMiss(peer *p, const htcpTstResult *htcp, ps_state *ps)
{
    const int rtt = peerHtcpOriginRtt(htcp);
    peerNoteParentMiss(p, rtt, rtt ? htcp->cto.hops : 0, ps);
}

// A hit ends the wait at once; other replies are counted until the expected number is in. A miss
// matters for the choice only when it comes from a parent.
static void peerHandleIcpReply(peer *p, peer_type type, const icpHeader *header, ps_state *ps)
{
    int op = header->opcode;
    debug(44, 3, "peerHandleIcpReply: %s %s\n", icpOpcodeNames[op], storeEntryLogUrl(ps->entry));
    ps->ping.n_recv++;
    if (op == ICP_HIT) {
        if (ps->hit == nullptr) {
            ps->hit = p;
            cbdataLock(p);
            ps->hit_type = type;
        }
        peerSelectFoo(ps);
        return;
    }
    if ((op == ICP_MISS || op == ICP_DECHO) && type == PEER_PARENT)
        peerIcpParentMiss(p, header, ps);
    if (ps->ping.n_recv < ps->ping.n_replies_expected)
        return;
    peerSelectFoo(ps);
}

// Follows peerHandleIcpReply, except that a parent's RTT is recorded on a hit as well as on a
// miss.
static void peerHandleHtcpReply(peer *p, peer_type type, const htcpTstResult *htcp, ps_state *ps)
{
    debug(44, 3, "peerHandleIcpReply: %s %s\n", htcp->hit ? "HIT" : "MISS", storeEntryLogUrl(ps->entry));
    ps->ping.n_recv++;
    if (htcp->hit) {
        // A hit still tells how far the parent is from the origin: the next
        // request to that network may go to the closest parent unasked.
        const int rtt = peerHtcpOriginRtt(htcp);
        if (type == PEER_PARENT && rtt > 0 && rtt < 0xffff)
            netdbUpdatePeer(ps->request, p, rtt, htcp->cto.hops);
        if (ps->hit == nullptr) {
            ps->hit = p;
            cbdataLock(p);
            ps->hit_type = type;
        }
        peerSelectFoo(ps);
        return;
    }
    if (type == PEER_PARENT)
        peerHtcpParentMiss(p, htcp, ps);
    if (ps->ping.n_recv < ps->ping.n_replies_expected)
        return;
    peerSelectFoo(ps);
}

static void peerHandlePingReply(peer *p, int type, int protocol, void *header, void *data)
{
    ps_state *ps = cbdataCast<ps_state>(data);
    // protocol decides which type header points to. A reply with an unknown one is logged but not
    // counted, so it does not shorten the wait.
    if (protocol == PROTO_ICP)
        peerHandleIcpReply(p, static_cast<peer_type>(type), static_cast<const icpHeader *>(header), ps);
    else if (protocol == PROTO_HTCP)
        peerHandleHtcpReply(p, static_cast<peer_type>(type), static_cast<const htcpTstResult *>(header), ps);
    else
        debug(44, 1, "peerHandlePingReply: unknown protocol_t %d\n", protocol);
}

void peerSelect(request_t *request, StoreEntry *entry, PSC *callback, void *callback_data)
{
    if (entry)
        debug(44, 3, "peerSelect: %s\n", storeEntryLogUrl(entry));
    else
        debug(44, 3, "peerSelect: %s\n", MethodNames[request->method]);
    // always_direct, never_direct, hit, servers and ping are not set below and are read as 0, so
    // the record has to come zeroed.
    ps_state *ps = cbdataAlloc(ps_state);
    ps->request = requestLinkAdd(request);
    ps->entry = entry;
    if (entry)
        storeLockObject(entry);
    ps->callback = callback;
    ps->callback_data = callback_data;
    cbdataLock(callback_data);
    ps->direct = DIRECT_UNKNOWN;
    ps->first_parent_miss.sin_addr.s_addr = INADDR_ANY;
    ps->closest_parent_miss.sin_addr.s_addr = INADDR_ANY;
    // Set before peerSelectFoo, which may finish the selection and free ps before it returns.
    request->hier.peer_select_start = current_time;
    peerSelectFoo(ps);
}

void peerSelectStatsReset(void)
{
    peerSelectTimeouts = 0;
}
