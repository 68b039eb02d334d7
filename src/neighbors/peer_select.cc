// Peer selection for the requests that must be fetched: decides whether
// going direct is required, forbidden or open, and hands the caller its
// ordered candidates. Neighbour caches (queries, digests, CARP, network
// measurements, parents) are not here: a selection ends with the direct
// candidate alone, or with none when never_direct forbids going direct.
#include "peer_select.h"

#include "HttpRequest.h"
#include "acl.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "store.h"
#include "util.h"

#include <cstdio>
#include <cstring>

static const char *const DirectStr[] = {"DIRECT_UNKNOWN", "DIRECT_NO", "DIRECT_MAYBE", "DIRECT_YES"};

struct ps_state {
    request_t *request;      // one link
    StoreEntry *entry;       // locked, or NULL
    int always_direct;       // 0 not checked, 1 allowed, -1 denied
    int never_direct;
    directDecision direct;
    PSC *callback;
    void *callback_data;     // locked
    FwdServer *servers;
    PingRecord ping;
};

static int peerSelectTimeouts = 0;

void peerAddFwdServer(FwdServer **list, peer *p, hier_code code)
{
    debug(44, 5, "peerAddFwdServer: adding %s %s\n", p ? "peer" : "DIRECT", hierarchyCodeNames[code]);
    FwdServer *fs = static_cast<FwdServer *>(memTypeAlloc(MEM_FWD_SERVER));
    fs->_peer = p;
    if (p)
        cbdataLock(p);
    fs->code = code;
    while (*list)
        list = &(*list)->next;
    *list = fs;
}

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
        assert(ps->entry->ping_status != PING_WAITING);
        storeUnlockObject(ps->entry);
    }
    fwdCandidatesFree(&ps->servers);
    cbdataFree(ps);
}

static void peerAddDirect(ps_state *ps)
{
    if (ps->direct == DIRECT_NO)
        return;
    peer *p = ps->request->protocol == PROTO_WAIS ? Config.waisRelayPeer : nullptr;
    peerAddFwdServer(&ps->servers, p, HIER_DIRECT);
}

static void peerSelectCallback(ps_state *ps)
{
    StoreEntry *entry = ps->entry;
    if (entry) {
        debug(44, 3, "peerSelectCallback: %s\n", storeEntryLogUrl(entry));
        entry->ping_status = PING_DONE;
    }
    if (ps->servers == nullptr) {
        debug(44, 1, "Failed to select source for '%s'\n", entry ? storeEntryLogUrl(entry) : urlFormatForLog(ps->request));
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
        ps->servers = nullptr;
        ps->callback(servers, data);
    }
    cbdataUnlock(data);
    peerSelectStateFree(ps);
}

static void peerSelectFoo(ps_state *ps);

static void peerCheckAlwaysDirectDone(int answer, void *data)
{
    ps_state *ps = cbdataCast<ps_state>(data);
    ps->always_direct = answer == ACCESS_DENIED ? -1 : 1;
    debug(44, 3, "peerCheckAlwaysDirectDone: %d\n", ps->always_direct);
    peerSelectFoo(ps);
}

static void peerCheckNeverDirectDone(int answer, void *data)
{
    ps_state *ps = cbdataCast<ps_state>(data);
    ps->never_direct = answer == ACCESS_DENIED ? -1 : 1;
    debug(44, 3, "peerCheckNeverDirectDone: %d\n", ps->never_direct);
    peerSelectFoo(ps);
}

static void peerSelectFoo(ps_state *ps)
{
    request_t *request = ps->request;
    debug(44, 3, "peerSelectFoo: '%s %s'\n", MethodNames[request->method], request->host);
    if (ps->direct == DIRECT_UNKNOWN) {
        if (ps->always_direct == 0 && Config.always_direct) {
            aclCheckAsync(aclChecklistNew(Config.always_direct, request, nullptr), peerCheckAlwaysDirectDone, ps);
            return;
        } else if (ps->always_direct > 0) {
            ps->direct = DIRECT_YES;
        } else if (ps->never_direct == 0 && Config.never_direct) {
            aclCheckAsync(aclChecklistNew(Config.never_direct, request, nullptr), peerCheckNeverDirectDone, ps);
            return;
        } else if (ps->never_direct > 0) {
            ps->direct = DIRECT_NO;
        } else if (request->flags & REQ_LOOP) {
            ps->direct = DIRECT_YES;
        } else {
            // Without network measurements nothing is known to be close.
            ps->direct = DIRECT_MAYBE;
        }
        debug(44, 3, "peerSelectFoo: direct = %s\n", DirectStr[ps->direct]);
    }
    if (ps->entry && ps->entry->ping_status == PING_NONE)
        ps->entry->ping_status = PING_DONE;
    // No neighbours: whatever the decision allows of going direct is all.
    peerAddDirect(ps);
    peerSelectCallback(ps);
}

void peerSelect(request_t *request, StoreEntry *entry, PSC *callback, void *callback_data)
{
    if (entry)
        debug(44, 3, "peerSelect: %s\n", storeEntryLogUrl(entry));
    else
        debug(44, 3, "peerSelect: %s\n", MethodNames[request->method]);
    ps_state *ps = cbdataAlloc(ps_state);
    ps->request = requestLinkAdd(request);
    ps->entry = entry;
    if (entry)
        storeLockObject(entry);
    ps->callback = callback;
    ps->callback_data = callback_data;
    cbdataLock(callback_data);
    ps->direct = DIRECT_UNKNOWN;
    request->hier.peer_select_start = current_time;
    peerSelectFoo(ps);
}

void peerSelectStatsReset(void)
{
    peerSelectTimeouts = 0;
}
