// Fetching, checking and keeping neighbours' digests: scheduling with the
// minimum gaps and the back-off, the fetch read back in stages from its
// store entry, and the per-peer report. Deliberately not here: deciding to
// look a peer up and using the copy for a lookup (peer selection and the
// neighbour module).
#include "peer_digest.h"

#include <arpa/inet.h>
#include <cstring>

#include "CacheDigest.h"
#include "HttpMsg.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "Packer.h"
#include "cbdata.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "neighbors.h"
#include "peer.h"
#include "store.h"
#include "store_client.h"
#include "url.h"
#include "util.h"

// Each peer's record moves through a cycle: a check event waits out the request gaps, starts a
// fetch, and the end of that fetch queues the next check. A running fetch is a chain of store
// callbacks, and each one first calls peerDigestFetchedEnough, which either lets the step go on or
// ends the fetch and frees its state. Normal ends, aborts and early stops all meet in
// peerDigestFetchEnd, which sets the next delay, then records the result, then drops the store
// entries. PD_REQUESTED ties the two lifetimes together: while it is set, the record of a vanished
// peer is kept until the fetch ends.
static const int PeerDigestReqMinGap = 300; // s between two requests to one peer
static const int GlobDigestReqMinGap = 60;  // s between any two digest requests
// Also the largest reply header accepted, because the header has to fit in the buffer whole before
// it is parsed.
static const size_t DigestReadSize = 4096;
// Exactly 65 still passes; 66 is refused.
static const int DigestUsefulPercent = 65;

// Shared by all peers and moved only when a fetch really starts. The initial 0 lies so far back
// that the first request is not held up.
static time_t pd_last_req_time = 0;

CBDATA_TYPE(PeerDigest);

// One running fetch (callback data "DigestFetchState").
struct DigestFetchState {
    PeerDigest *pd;        // locked; NULL once the fetch reported to it
    StoreEntry *entry;     // locked
    StoreEntry *old_entry; // locked, or NULL
    // The fetch's registration as a reader of entry; old_sc is the same for old_entry. Each pair
    // must be unregistered together, before its entry is unlocked.
    store_client *sc;
    store_client *old_sc;
    request_t *request;   // one link
    int64_t offset;       // stored bytes consumed
    uint64_t mask_offset; // mask bytes received
    time_t start_time;
    int resp_time;
    time_t expires;
    struct {
        int msg;
        int64_t bytes;
    } sent, recv;
    // buf[0] corresponds to stored position offset, so the next byte to ask for is at offset +
    // have. The mask stage bypasses buf and leaves this at 0.
    size_t have; // bytes at hand in buf
    char buf[DigestReadSize];
};
CBDATA_TYPE(DigestFetchState);

static void peerDigestSetCheck(PeerDigest *pd, time_t delay);
static void peerDigestRequest(PeerDigest *pd);
static void peerDigestFetchReply(void *data, char *buf, ssize_t size);
static void peerDigestSwapInHeaders(void *data, char *buf, ssize_t size);
static void peerDigestSwapInCBlock(void *data, char *buf, ssize_t size);
static void peerDigestSwapInMask(void *data, char *buf, ssize_t size);
static void peerDigestFetchAbort(DigestFetchState *fetch, const char *reason);
static void peerDigestFetchStop(DigestFetchState *fetch, const char *reason);

// A zero type id means not yet registered, so this can run on every peerDigestNew and registers
// each type once.
static void peerDigestTypesInit(void)
{
    // PeerDigest has std::string members and is not plain memory, unlike DigestFetchState, so the
    // two go through different macros.
    if (!CBDATA_PeerDigest)
        CBDATA_INIT_TYPE_CXX(PeerDigest);
    if (!CBDATA_DigestFetchState)
        CBDATA_INIT_TYPE(DigestFetchState);
}

PeerDigest *peerDigestNew(peer *p)
{
    peerDigestTypesInit();
    PeerDigest *pd = cbdataNew<PeerDigest>(CBDATA_PeerDigest);
    pd->p = p;
    pd->host = p->host;
    // Baseline for the "secs from init" column of the report.
    pd->times.initialized = curtime;
    cbdataLock(p);
    return pd;
}

// Reached only through peerDigestPeerGone, and only with no fetch running, since a running fetch
// still points at the record.
static void peerDigestFree(PeerDigest *pd)
{
    peer *p = pd->p;
    if (p) {
        // The back pointer is cleared only if the peer is still valid and still refers to this
        // record; our lock keeps the peer's memory readable for the test until the unlock below.
        if (cbdataValid(p) && p->digest == pd)
            p->digest = nullptr;
        cbdataUnlock(p);
        pd->p = nullptr;
    }
    if (pd->cd)
        cacheDigestRelease(pd->cd);
    pd->cd = nullptr;
    // No check may stay queued with a record that is about to be freed as its argument.
    if (eventIsScheduled(peerDigestCheck, pd))
        eventDelete(peerDigestCheck, pd);
    cbdataFree(pd);
}

void peerDigestPeerGone(PeerDigest *pd)
{
    // The running fetch will find the peer invalid, end with "peer disappeared" and call this
    // again from peerDigestNoteResult, by then with PD_REQUESTED cleared, so the second call frees
    // the record.
    if (pd->flags & PD_REQUESTED) {
        debug(72, 2, "peerDigest: peer %s gone, will destroy after fetch.\n", pd->host.c_str());
        return;
    }
    debug(72, 2, "peerDigest: peer %s is gone, destroying now.\n", pd->host.c_str());
    peerDigestFree(pd);
}

void peerDigestMarkNeeded(PeerDigest *pd)
{
    // Nothing here clears PD_NEEDED, so a second call for the same record fails this assertion;
    // callers must test the flag first.
    assert(!(pd->flags & PD_NEEDED));
    assert(!pd->cd);
    pd->flags |= PD_NEEDED;
    pd->times.needed = curtime;
    // Delay 0 still goes through the event queue and through the gap tests in peerDigestCheck, so
    // marking a digest needed does not by itself guarantee an immediate request.
    peerDigestSetCheck(pd, 0);
    debug(72, 2, "peerDigestMarkNeeded: peer %s\n", pd->host.c_str());
}

int peerDigestUsable(const PeerDigest *pd)
{
    // A null record is accepted and gives 0. The flag alone is not enough: the copy must exist
    // too.
    return pd && (pd->flags & PD_USABLE) && pd->cd;
}

// ---- Scheduling ------------------------------------------------------------

static void peerDigestSetCheck(PeerDigest *pd, time_t delay)
{
    // An expiry that passed long ago gives a negative delay from peerDigestFetchEnd. It becomes a
    // check at once, which the gap tests then postpone as needed.
    if (delay < 0)
        delay = 0;
    eventAdd("peerDigestCheck", peerDigestCheck, pd, static_cast<double>(delay), 1);
    pd->times.next_check = curtime + delay;
    debug(72, 3, "peerDigestSetCheck: will check peer %s in %d secs\n", pd->host.c_str(), static_cast<int>(delay));
}

void peerDigestCheck(void *data)
{
    PeerDigest *pd = cbdataCast<PeerDigest>(data);
    // Holds because checks are queued only while no fetch runs: by the first need, by a postponed
    // check, by a refused URL and by the end of a fetch, the last two after clearing PD_REQUESTED.
    assert(!(pd->flags & PD_REQUESTED));
    pd->times.next_check = 0;
    // With no fetch running, peerDigestPeerGone frees the record right here, so pd must not be
    // touched afterwards.
    if (!pd->p || !cbdataValid(pd->p)) {
        peerDigestPeerGone(pd);
        return;
    }
    debug(72, 3, "peerDigestCheck: peer %s:%d\n", pd->host.c_str(), static_cast<int>(pd->p->http_port));
    debug(72, 3, "peerDigestCheck: time: %ld, last received: %ld (%+d)\n", static_cast<long>(curtime),
          static_cast<long>(pd->times.received), static_cast<int>(curtime - pd->times.received));
    time_t req_time = curtime;
    // The gap runs from the end of the last fetch, failed ones included, not from its start. If it
    // ended 100 s ago, req_time becomes 200 s from now. A peer never fetched from has received at
    // 0 and passes.
    if (req_time - pd->times.received < PeerDigestReqMinGap) {
        debug(72, 2, "peerDigestCheck: %s, avoiding close peer requests (%d < %d secs).\n", pd->host.c_str(),
              static_cast<int>(req_time - pd->times.received), PeerDigestReqMinGap);
        req_time = pd->times.received + PeerDigestReqMinGap;
    }
    // This can only move req_time later, so the per-peer gap stays kept. If this peer is due now
    // but another was asked 10 s ago, req_time becomes 50 s from now, and the check is queued
    // again for then.
    if (req_time - pd_last_req_time < GlobDigestReqMinGap) {
        debug(72, 2, "peerDigestCheck: %s, avoiding close requests (%d < %d secs).\n", pd->host.c_str(),
              static_cast<int>(req_time - pd_last_req_time), GlobDigestReqMinGap);
        req_time = pd_last_req_time + GlobDigestReqMinGap;
    }
    if (req_time <= curtime)
        peerDigestRequest(pd);
    else
        peerDigestSetCheck(pd, req_time - curtime);
}

// ---- The fetch -------------------------------------------------------------

static void peerDigestRead(DigestFetchState *fetch, int64_t offset, char *buf, size_t size, STCB *callback)
{
    // The fetch itself is the callback data, which is why each callback has to test that it is
    // still valid before using it.
    storeClientCopy(fetch->sc, fetch->entry, offset, offset, size, buf, callback, fetch);
}

// More of the stored object into the buffer, after what is at hand.
static void peerDigestReadMore(DigestFetchState *fetch, STCB *callback)
{
    // A partial header or control block stays at the front of buf and the new bytes are appended.
    // Callers make sure there is room left, as a full buffer would ask for 0 bytes.
    peerDigestRead(fetch, fetch->offset + static_cast<int64_t>(fetch->have), fetch->buf + fetch->have,
                   sizeof(fetch->buf) - fetch->have, callback);
}

static void peerDigestRequest(PeerDigest *pd)
{
    peer *p = pd->p;
    pd->req_result.clear();
    // Set before anything else, so that a peer vanishing from now on leaves the record to the
    // fetch.
    pd->flags |= PD_REQUESTED;
    const char *url = p->digest_url;
    if (!url)
        url = internalMakeRemoteUri(p->host, p->http_port, "/quarn-internal-periodic/", "store_digest");
    // Without a fetch hook there is no way to forward the request, so that case shares the failure
    // path of a URL that does not parse.
    request_t *req = neighborsHooks.fetch ? urlParse(METHOD_GET, url) : nullptr;
    if (!req) {
        // A digest-url that does not parse fails like a fetch that failed.
        debug(72, 1, "peerDigestRequest: cannot fetch the digest of %s\n", pd->host.c_str());
        pd->flags &= ~PD_REQUESTED;
        pd->req_result = "bad digest URL";
        // Successive failures wait 300, 600, 1200 s and so on; only a successful fetch resets the
        // delay. No request was sent here, so the received and last-request times stay as they
        // were.
        pd->times.retry_delay = pd->times.retry_delay ? 2 * pd->times.retry_delay : PeerDigestReqMinGap;
        peerDigestSetCheck(pd, pd->times.retry_delay);
        return;
    }
    const StoreKey key = storeKeyPublicForUrl(url, METHOD_GET);
    debug(72, 2, "peerDigestRequest: %s key: %s\n", storeUrlForLog(url), storeKeyToHex(key));
    // The fetch's own link to the request, dropped in peerDigestFetchFinish.
    requestLinkAdd(req);
    httpHeaderAddStr(&req->header, HDR_ACCEPT, "application/cache-digest");
    httpHeaderAddStr(&req->header, HDR_ACCEPT, "text/html");
    if (p->login)
        xstrcopy(req->login, p->login, sizeof(req->login) < 128 ? sizeof(req->login) : 128);
    // old_entry, offset, have and mask_offset are read later without being set here, so the code
    // counts on the record starting out zeroed.
    DigestFetchState *fetch = cbdataAlloc(DigestFetchState);
    fetch->request = req;
    fetch->pd = pd;
    fetch->start_time = curtime;
    pd->times.requested = curtime;
    // Counted from the start of a request, unlike the per-peer gap, so one slow peer does not hold
    // back the others for longer than 60 s.
    pd_last_req_time = curtime;
    req->flags |= REQ_CACHABLE | REQ_REVALIDATION;
    // Looked up before the new entry is created under the same URL, so what is found can only be
    // an earlier copy.
    if (StoreEntry *old = storeGet(key)) {
        debug(72, 5, "peerDigestRequest: found old entry\n");
        storeLockObject(old);
        // peerDigestFetchReply reads old->mem_obj without a test when a 304 arrives, so the object
        // must exist from here on.
        storeEnsureMemObject(old, url, url);
        fetch->old_entry = old;
        fetch->old_sc = storeClientAttach(old, fetch);
    }
    StoreEntry *e = storeCreateEntry(url, url, req->flags, req->method);
    fetch->entry = e;
    fetch->sc = storeClientAttach(e, fetch);
    // Gives the new entry the earlier copy's modification time before the hook sees it, alongside
    // REQ_REVALIDATION.
    if (fetch->old_entry)
        e->lastmod = fetch->old_entry->lastmod;
    // Keeps the fetch's memory readable across the hook and the first read, even if the fetch ends
    // inside either of them; the matching unlock is at the end of this function.
    cbdataLock(fetch);
    // Held for the whole fetch and released by peerDigestNoteResult, or by peerDigestFetchEnd when
    // the record has become invalid.
    cbdataLock(pd);
    debug(72, 3, "peerDigestRequest: forwarding to fwdStart...\n");
    neighborsHooks.fetch(e, req);
    if (cbdataValid(fetch) && fetch->pd)
        peerDigestReadMore(fetch, peerDigestFetchReply);
    cbdataUnlock(fetch);
}

static int peerDigestFetchedEnough(DigestFetchState *fetch, ssize_t size, const char *step);

static void peerDigestFetchReply(void *data, char *, ssize_t size)
{
    DigestFetchState *fetch = cbdataCast<DigestFetchState>(data);
    if (peerDigestFetchedEnough(fetch, size, "peerDigestFetchReply"))
        return;
    assert(fetch->offset == 0);
    fetch->have += static_cast<size_t>(size);
    // 0 means the end of the header has not arrived yet. The header is only measured here; offset
    // stays 0 and peerDigestSwapInHeaders reads it again.
    const size_t hdr_len = httpMsgHeadersEnd(fetch->buf, fetch->have);
    if (!hdr_len) {
        if (fetch->have >= sizeof(fetch->buf))
            peerDigestFetchAbort(fetch, "reply header too big");
        else
            peerDigestReadMore(fetch, peerDigestFetchReply);
        return;
    }
    HttpReply *reply = fetch->entry->mem_obj->reply;
    // Status 0 marks a reply that has not been parsed yet; one already filled in is left alone.
    if (reply->sline.status == 0)
        httpReplyParseBuffer(reply, fetch->buf, hdr_len);
    const int status = reply->sline.status;
    debug(72, 3, "peerDigestFetchReply: %s status: %d, expires: %ld (%+d)\n", fetch->pd->host.c_str(), status,
          static_cast<long>(reply->expires), static_cast<int>(reply->expires - curtime));
    if (status == HTTP_NOT_MODIFIED) {
        // A 304 refreshes the copy we asked about; without one there is
        // nothing it could refer to.
        if (!fetch->old_entry) {
            peerDigestFetchAbort(fetch, "304 without an old digest");
            return;
        }
        StoreEntry *old = fetch->old_entry;
        // The old entry gets a link of its own, because the fetch gives up its link when it ends.
        if (!old->mem_obj->request)
            old->mem_obj->request = requestLinkAdd(fetch->request);
        httpReplyRefreshFrom304(old->mem_obj->reply, reply);
        storeSetTimesFromReply(old);
        storeUnregister(fetch->sc, fetch->entry, fetch);
        storeUnlockObject(fetch->entry);
        // The lock and the reader registration pass from old_entry to entry. Clearing old_entry
        // below matters: peerDigestFetchFinish releases whatever is still there, which would throw
        // away the copy just confirmed.
        fetch->entry = old;
        fetch->sc = fetch->old_sc;
        fetch->old_entry = nullptr;
        fetch->old_sc = nullptr;
    } else if (status == HTTP_OK) {
        if (StoreEntry *old = fetch->old_entry) {
            debug(72, 3, "peerDigestFetchReply: got new digest, releasing old one\n");
            storeUnregister(fetch->old_sc, old, fetch);
            fetch->old_sc = nullptr;
            fetch->old_entry = nullptr;
            storeRelease(old);
            storeUnlockObject(old);
        }
    } else {
        peerDigestFetchAbort(fetch, httpStatusLineReasonText(&reply->sline));
        return;
    }
    // The mask in memory already matches the confirmed entry. If it was dropped, for instance
    // after an earlier failure, reading goes on and rebuilds it from the old stored entry.
    if (status == HTTP_NOT_MODIFIED && fetch->pd->cd) {
        peerDigestFetchStop(fetch, "Not modified");
        return;
    }
    // Reading restarts at stored offset 0, now from whichever entry was kept; after a 304 that is
    // the old one, whose header may have a different length.
    fetch->have = 0;
    peerDigestReadMore(fetch, peerDigestSwapInHeaders);
}

// The control block and what follows it, once 128 bytes are at hand.
static void peerDigestTakeCBlock(DigestFetchState *fetch)
{
    // Loops through peerDigestSwapInCBlock until the block is complete, however small the pieces
    // arrive.
    if (fetch->have < sizeof(DigestCBlock)) {
        peerDigestReadMore(fetch, peerDigestSwapInCBlock);
        return;
    }
    DigestCBlock cblock;
    memcpy(&cblock, fetch->buf, sizeof(cblock));
    if (!peerDigestCheckCBlock(fetch->pd, &cblock, fetch->entry->mem_obj->reply->content_length)) {
        peerDigestFetchAbort(fetch, "invalid digest cblock");
        return;
    }
    fetch->offset += sizeof(cblock);
    // Read only after the check, which may have replaced the copy and which guarantees one when it
    // returns 1.
    CacheDigest *cd = fetch->pd->cd;
    const size_t extra = fetch->have - sizeof(cblock);
    // Bytes beyond the mask are ignored, so the copy stays within its allocation. Example: a
    // 200-byte header and a full first read leave 3896 bytes; the control block takes 128, so 3768
    // go to the mask. For a 10000-byte mask the next read asks for 6232 bytes at offset 4096.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(extra, cd->mask_size));
    memcpy(cd->mask, fetch->buf + sizeof(cblock), take);
    fetch->have = 0;
    // Must be 0 before the direct call below, which adds take to it. That call is made only for
    // take > 0, because a size of 0 would be read as the end of the object.
    fetch->mask_offset = 0;
    // The bytes already read count as the mask's first arrival.
    if (take > 0)
        peerDigestSwapInMask(fetch, nullptr, static_cast<ssize_t>(take));
    else
        peerDigestRead(fetch, fetch->offset, reinterpret_cast<char *>(cd->mask), static_cast<size_t>(cd->mask_size),
                       peerDigestSwapInMask);
}

static void peerDigestSwapInHeaders(void *data, char *, ssize_t size)
{
    DigestFetchState *fetch = cbdataCast<DigestFetchState>(data);
    if (peerDigestFetchedEnough(fetch, size, "peerDigestSwapInHeaders"))
        return;
    fetch->have += static_cast<size_t>(size);
    const size_t hdr_len = httpMsgHeadersEnd(fetch->buf, fetch->have);
    if (!hdr_len) {
        if (fetch->have >= sizeof(fetch->buf))
            peerDigestFetchAbort(fetch, "stored header too big");
        else
            peerDigestReadMore(fetch, peerDigestSwapInHeaders);
        return;
    }
    HttpReply *reply = fetch->entry->mem_obj->reply;
    if (reply->sline.status == 0)
        httpReplyParseBuffer(reply, fetch->buf, hdr_len);
    // A stored entry must be a 200 here, since a 304 was replaced by the old entry a stage
    // earlier.
    if (reply->sline.status != HTTP_OK) {
        debug(72, 1, "peerDigestSwapInHeaders: %s status %d got cached!\n", fetch->pd->host.c_str(),
              static_cast<int>(reply->sline.status));
        peerDigestFetchAbort(fetch, "internal status error");
        return;
    }
    // From here offset points past the header, and the body bytes read along with it move to the
    // front of buf.
    fetch->offset += static_cast<int64_t>(hdr_len);
    fetch->have -= hdr_len;
    memmove(fetch->buf, fetch->buf + hdr_len, fetch->have);
    peerDigestTakeCBlock(fetch);
}

static void peerDigestSwapInCBlock(void *data, char *, ssize_t size)
{
    DigestFetchState *fetch = cbdataCast<DigestFetchState>(data);
    if (peerDigestFetchedEnough(fetch, size, "peerDigestSwapInCBlock"))
        return;
    fetch->have += static_cast<size_t>(size);
    peerDigestTakeCBlock(fetch);
}

static void peerDigestSwapInMask(void *data, char *, ssize_t size)
{
    DigestFetchState *fetch = cbdataCast<DigestFetchState>(data);
    if (peerDigestFetchedEnough(fetch, size, "peerDigestSwapInMask"))
        return;
    CacheDigest *cd = fetch->pd->cd;
    fetch->offset += size;
    fetch->mask_offset += static_cast<uint64_t>(size);
    if (fetch->mask_offset >= cd->mask_size) {
        debug(72, 2, "peerDigestSwapInMask: Done! Got %lld, expected %d\n", static_cast<long long>(fetch->mask_offset),
              static_cast<int>(cd->mask_size));
        // Cannot overshoot, as each read asks for no more than the bytes still missing.
        assert(fetch->mask_offset == cd->mask_size);
        // Size 0 stands for the end of the object. With the mask complete, this always finds a
        // reason to finish, either "success" or "useless digest", or an error if the entry was
        // aborted meanwhile.
        const int ended = peerDigestFetchedEnough(fetch, 0, "peerDigestSwapInMask");
        assert(ended);
        return;
    }
    // Later pieces go straight into the mask, so its size is not limited by the buffer.
    peerDigestRead(fetch, fetch->offset, reinterpret_cast<char *>(cd->mask) + fetch->mask_offset,
                   static_cast<size_t>(cd->mask_size - fetch->mask_offset), peerDigestSwapInMask);
}

// ---- The end of a fetch ----------------------------------------------------

static void peerDigestFetchFinish(DigestFetchState *fetch)
{
    // Still set only if the fetch ended before a 200 or a usable 304 decided about the old entry,
    // as with an error status. The old entry is then discarded too.
    if (StoreEntry *old = fetch->old_entry) {
        debug(72, 2, "peerDigestFetchFinish: deleting old entry\n");
        storeUnregister(fetch->old_sc, old, fetch);
        fetch->old_entry = nullptr;
        storeRelease(old);
        storeUnlockObject(old);
    }
    // Totals over all peers; peerDigestNoteResult adds the same amounts to the peer's own
    // counters.
    kbCounterAdd(&statCounter.cd.kbytes_sent, fetch->sent.bytes);
    kbCounterAdd(&statCounter.cd.kbytes_recv, fetch->recv.bytes);
    statCounter.cd.msgs_sent += fetch->sent.msg;
    statCounter.cd.msgs_recv += fetch->recv.msg;
    StoreEntry *e = fetch->entry;
    fetch->entry = nullptr;
    storeUnregister(fetch->sc, e, fetch);
    storeUnlockObject(e);
    requestLinkDrop(fetch->request);
    fetch->request = nullptr;
    // The record must have been detached and unlocked before the fetch is freed, or its lock would
    // be lost.
    assert(fetch->pd == nullptr);
    cbdataFree(fetch);
}

static void peerDigestNoteResult(DigestFetchState *fetch, PeerDigest *pd, bool peer_valid, const char *reason, bool err,
                                 bool was_pending)
{
    // Set for failures too, so the 300 s gap also applies after a failed fetch.
    pd->times.received = curtime;
    pd->times.req_delay = fetch->resp_time;
    kbCounterAdd(&pd->sent.kbytes, fetch->sent.bytes);
    kbCounterAdd(&pd->recv.kbytes, fetch->recv.bytes);
    pd->sent.msgs += fetch->sent.msg;
    pd->recv.msgs += fetch->recv.msg;
    fetch->pd = nullptr;
    if (err) {
        debug(72, 1, "%sdisabling (%s) digest from %s\n", peer_valid ? "temporary " : "", reason, pd->host.c_str());
        // A failed fetch costs the earlier copy as well, even if it was usable until now; lookups
        // do without one until a later fetch succeeds.
        if (pd->cd)
            cacheDigestRelease(pd->cd);
        pd->cd = nullptr;
        pd->flags &= ~PD_USABLE;
        // The fetch's lock goes first, because peerDigestPeerGone may free the record in the next
        // step.
        cbdataUnlock(pd);
        if (!peer_valid)
            peerDigestPeerGone(pd);
        return;
    }
    assert(peer_valid);
    pd->flags |= PD_USABLE;
    if (was_pending)
        debug(72, 2, "received valid digest from %s\n", pd->host.c_str());
    else
        debug(72, 2, "re-used old digest from %s\n", pd->host.c_str());
    cbdataUnlock(pd);
}

static void peerDigestFetchEnd(DigestFetchState *fetch, bool pd_valid, bool peer_valid, const char *reason, bool err)
{
    PeerDigest *pd = fetch->pd;
    if (pd_valid) {
        // Has to be cleared before peerDigestNoteResult: with the flag still set,
        // peerDigestPeerGone would put off the freeing again, with no fetch left to do it.
        pd->flags &= ~PD_REQUESTED;
        pd->req_result = reason;
    }
    StoreEntry *e = fetch->entry;
    // No check is queued for a peer that is gone, as its record is about to be freed.
    if (pd_valid && peer_valid) {
        if (err) {
            pd->times.retry_delay = pd->times.retry_delay ? 2 * pd->times.retry_delay : PeerDigestReqMinGap;
            peerDigestSetCheck(pd, pd->times.retry_delay);
        } else {
            // An entry expiring in 1000 s is checked again in 1300 s; one without an expiry time,
            // in 300 s.
            pd->times.retry_delay = 0;
            peerDigestSetCheck(pd,
                               e && e->expires > 0 ? e->expires + PeerDigestReqMinGap - curtime : PeerDigestReqMinGap);
        }
    }
    const bool was_pending = e && e->store_status == STORE_PENDING;
    fetch->sent.bytes = requestPrefixLength(fetch->request);
    // An entry still being received has no final length yet, so the bytes that have reached memory
    // are counted.
    fetch->recv.bytes = e ? (was_pending ? e->mem_obj->inmem_hi : storeObjectLength(e)) : 0;
    fetch->sent.msg = fetch->recv.msg = 1;
    fetch->expires = e ? e->expires : -1;
    fetch->resp_time = static_cast<int>(curtime - fetch->start_time);
    debug(72, 3, "peerDigestFetchFinish: recv %d bytes in %d secs\n", static_cast<int>(fetch->recv.bytes),
          fetch->resp_time);
    debug(72, 3, "peerDigestFetchFinish: expires: %ld (%+d), lmt: %ld (%+d)\n", static_cast<long>(fetch->expires),
          static_cast<int>(fetch->expires - curtime), static_cast<long>(e ? e->lastmod : -1),
          static_cast<int>((e ? e->lastmod : -1) - curtime));
    if (pd_valid)
        peerDigestNoteResult(fetch, pd, peer_valid, reason, err, was_pending);
    else if (pd) {
        // The record is no longer valid, so nothing in it is read or written; only the lock is
        // given back.
        fetch->pd = nullptr;
        cbdataUnlock(pd);
    }
    peerDigestFetchFinish(fetch);
}

// Returns 0 if the step may go on with size new bytes. On 1 the fetch is over and usually already
// freed, so callers must return without touching it.
static int peerDigestFetchedEnough(DigestFetchState *fetch, ssize_t size, const char *step)
{
    const bool fcb_valid = cbdataValid(fetch);
    // Each test relies on the one before it: the fetch must be valid before its record is read,
    // and the record before its peer. The chain of reasons below follows the same order.
    const bool pd_valid = fcb_valid && fetch->pd && cbdataValid(fetch->pd);
    const bool peer_valid = pd_valid && fetch->pd->p && cbdataValid(fetch->pd->p);
    const char *host = pd_valid ? fetch->pd->host.c_str() : "<unknown>";
    const char *reason = nullptr;
    if (!fcb_valid)
        reason = "fetch aborted?!";
    else if (!pd_valid)
        reason = "peer digest disappeared?!";
    else if (!peer_valid)
        reason = "peer disappeared";
    else if (size < 0)
        reason = "swap failure";
    else if (!fetch->entry)
        reason = "swap aborted?!";
    else if (EBIT_TEST(fetch->entry->flags, ENTRY_ABORTED))
        reason = "swap aborted";
    // The end of the object counts as success only with a full mask. If it comes during the header
    // while an older copy exists, mask_offset is still 0 and differs from mask_size, so the end is
    // premature.
    if (!reason && size == 0) {
        const CacheDigest *cd = fetch->pd->cd;
        if (!cd)
            reason = "null digest?!";
        else if (fetch->mask_offset != cd->mask_size)
            reason = "premature end of digest?!";
        else if (!peerDigestUseful(fetch->pd))
            reason = "useless digest";
        else
            reason = "success";
    }
    debug(72, 6, "%s: peer %s, offset: %lld size: %d.\n", step, host,
          fcb_valid ? static_cast<long long>(fetch->offset) : -1LL, static_cast<int>(size));
    if (!reason)
        return 0;
    // Reasons containing "?!" mark unexpected states and are logged at level 1, the others at
    // level 3.
    debug(72, strstr(reason, "?!") ? 1 : 3, "%s: peer %s, exiting after '%s'\n", step, host, reason);
    // The exact text "success" is what separates a good end from an error, so changing that string
    // in one place only would turn every completed fetch into a failure.
    if (fcb_valid)
        peerDigestFetchEnd(fetch, pd_valid, peer_valid, reason, strcmp(reason, "success") != 0);
    return 1;
}

// Ends the fetch early but as a success, so the copy stays and the back-off is reset. Frees the
// fetch.
static void peerDigestFetchStop(DigestFetchState *fetch, const char *reason)
{
    debug(72, 2, "peerDigestFetchStop: peer %s, reason: %s\n", fetch->pd->host.c_str(), reason);
    peerDigestFetchEnd(fetch, true, fetch->pd->p && cbdataValid(fetch->pd->p), reason, false);
}

static void peerDigestFetchAbort(DigestFetchState *fetch, const char *reason)
{
    debug(72, 2, "peerDigestFetchAbort: peer %s, reason: %s\n", fetch->pd->host.c_str(), reason);
    // Passing true for the record's validity rests on the caller having passed
    // peerDigestFetchedEnough in the same callback. The fetch is freed on return.
    peerDigestFetchEnd(fetch, true, fetch->pd->p && cbdataValid(fetch->pd->p), reason, true);
}

// ---- The control block -----------------------------------------------------

// A percentage of a zero base is 0: the block is refused just after.
static int peerDigestPercent(double part, double whole)
{
    return whole > 0 ? xsafePercentInt(part, whole) : 0;
}

int peerDigestCheckCBlock(PeerDigest *pd, const DigestCBlock *block, int64_t content_length)
{
    const char *host = pd->host.c_str();
    const int ver_current = ntohs(block->ver_current);
    const int ver_required = ntohs(block->ver_required);
    // The 32-bit fields are widened to 64 bits, so that adding the block size to mask_size further
    // down cannot wrap.
    const uint64_t capacity = ntohl(block->capacity);
    const uint64_t count = ntohl(block->count);
    const uint64_t del_count = ntohl(block->del_count);
    const uint64_t mask_size = ntohl(block->mask_size);
    const int bpe = block->bits_per_entry;
    const int hashes = block->hash_func_count;
    debug(72, 2, "got digest cblock from %s; ver: %d (req: %d)\n", host, ver_current, ver_required);
    debug(72, 2, "\t size: %d bytes, e-cnt: %d, e-util: %d%%\n", static_cast<int>(mask_size), static_cast<int>(count),
          peerDigestPercent(static_cast<double>(count), static_cast<double>(capacity)));
    // The block is refused if it needs a newer version than ours, and below if it is older than
    // the oldest we accept.
    if (ver_required > CACHE_DIGEST_VERSION) {
        debug(72, 1, "%s digest requires version %d; have: %d\n", host, ver_required, CACHE_DIGEST_VERSION);
        return 0;
    }
    if (ver_current < CACHE_DIGEST_REQ_VERSION) {
        debug(72, 1, "%s digest is version %d; we require: %d\n", host, ver_current, CACHE_DIGEST_REQ_VERSION);
        return 0;
    }
    // The upper limit on capacity keeps the cast to int in the allocation below from overflowing.
    if (ver_required > ver_current || mask_size == 0 || capacity == 0 || bpe == 0 || hashes == 0 ||
        capacity > INT32_MAX) {
        debug(72, 0, "%s digest cblock is corrupted.\n", host);
        return 0;
    }
    // The mask size is recomputed from capacity and bits per entry, so a block whose fields
    // contradict each other never decides how much is allocated.
    const uint64_t expected = cacheDigestMaskSize(capacity, static_cast<uint64_t>(bpe));
    if (mask_size != expected) {
        debug(72, 0, "%s digest cblock is corrupted (mask size mismatch: %lld ? %lld).\n", host,
              static_cast<long long>(mask_size), static_cast<long long>(expected));
        return 0;
    }
    if (hashes != CACHE_DIGEST_HASH_COUNT) {
        debug(72, 0, "%s digest: unsupported #hash functions: %d ? %d.\n", host, hashes, CACHE_DIGEST_HASH_COUNT);
        return 0;
    }
    // The peer's reply must hold the whole mask it announces.
    if (content_length >= 0 && mask_size + sizeof(DigestCBlock) > static_cast<uint64_t>(content_length)) {
        debug(72, 0, "%s digest cblock is corrupted (mask size %lld beyond the reply's %lld bytes).\n", host,
              static_cast<long long>(mask_size), static_cast<long long>(content_length));
        return 0;
    }
    uint64_t freed_size = 0;
    // A copy of the same size is kept and its mask overwritten in place; only a different size
    // forces a new allocation.
    if (pd->cd && pd->cd->mask_size != mask_size) {
        debug(72, 2, "%s digest changed size: %d -> %d\n", host, static_cast<int>(pd->cd->mask_size),
              static_cast<int>(mask_size));
        freed_size = pd->cd->mask_size;
        cacheDigestRelease(pd->cd);
        pd->cd = nullptr;
        pd->flags &= ~PD_USABLE;
    }
    if (!pd->cd) {
        debug(72, 2, "creating %s digest; size: %d (%+d) bytes\n", host, static_cast<int>(mask_size),
              static_cast<int>(mask_size - freed_size));
        pd->cd = cacheDigestNewSized(static_cast<int>(capacity), bpe, mask_size);
        if (!pd->cd) {
            debug(72, 0, "%s digest: cannot allocate %lld bytes\n", host, static_cast<long long>(mask_size));
            pd->flags &= ~PD_USABLE;
            return 0;
        }
        // Replacing a 1000-byte mask by a 1500-byte one adds 500; a first copy adds its full size,
        // since freed_size is then 0.
        if (mask_size >= freed_size)
            kbCounterAdd(&statCounter.cd.memory, static_cast<int64_t>(mask_size - freed_size));
    }
    // Set for a kept copy too, because a block with the same mask size still brings new counts.
    pd->cd->count = static_cast<int>(count);
    pd->cd->del_count = static_cast<int>(del_count);
    return 1;
}

int peerDigestUseful(const PeerDigest *pd)
{
    // Needs an existing copy; peerDigestFetchedEnough tests for one before calling. The more bits
    // are on, the more lookups match by chance, until a hit says little about what the peer holds.
    const int on = cacheDigestOnPercent(pd->cd);
    if (on > DigestUsefulPercent) {
        debug(72, 0, "Warning: %s peer digest has too many bits on (%d%%).\n", pd->host.c_str(), on);
        return 0;
    }
    return 1;
}

// ---- Report ----------------------------------------------------------------

static void peerDigestTimeRow(Packer *p, const char *name, time_t t, time_t init)
{
    // Unset times (0) would show as decades: shown as 0 like them.
    auto diff = [](time_t d) { return static_cast<int>(d > curtime / 2 || -d > curtime / 2 ? 0 : d); };
    // The first offset is negative for past events. On a record created 1000 s ago, a digest
    // received 40 s ago shows -40 and +960.
    packerAppendf(p, "%s\t %10ld\t %+d\t %+d\n", name, static_cast<long>(t), diff(t - curtime), diff(t - init));
}

void peerDigestStatsPage(const PeerDigest *pd, Packer *p)
{
    const char *host = pd->host.c_str();
    packerAppendf(p, "\npeer digest from %s\n", host);
    cacheDigestGuessReport(&pd->stats_guess, p, host);
    packerAppendf(p, "\nevent\t timestamp\t secs from now\t secs from init\n");
    peerDigestTimeRow(p, "initialized", pd->times.initialized, pd->times.initialized);
    peerDigestTimeRow(p, "needed", pd->times.needed, pd->times.initialized);
    peerDigestTimeRow(p, "requested", pd->times.requested, pd->times.initialized);
    peerDigestTimeRow(p, "received", pd->times.received, pd->times.initialized);
    peerDigestTimeRow(p, "next_check", pd->times.next_check, pd->times.initialized);
    packerAppendf(p, "peer digest state:\n");
    auto yes = [](unsigned int f) { return f ? "yes" : "no"; };
    packerAppendf(p, "\tneeded: %3s, usable: %3s, requested: %3s\n", yes(pd->flags & PD_NEEDED),
                  yes(pd->flags & PD_USABLE), yes(pd->flags & PD_REQUESTED));
    packerAppendf(p, "\n\tlast retry delay: %d secs\n", pd->times.retry_delay);
    packerAppendf(p, "\tlast request response time: %d secs\n", pd->times.req_delay);
    // Empty before the first fetch and while one is running, as peerDigestRequest clears it.
    packerAppendf(p, "\tlast request result: %s\n", pd->req_result.empty() ? "(none)" : pd->req_result.c_str());
    packerAppendf(p, "\npeer digest traffic:\n");
    packerAppendf(p, "\trequests sent: %d, volume: %d KB\n", pd->sent.msgs, static_cast<int>(pd->sent.kbytes.kb));
    packerAppendf(p, "\treplies recv:  %d, volume: %d KB\n", pd->recv.msgs, static_cast<int>(pd->recv.kbytes.kb));
    packerAppendf(p, "\npeer digest structure:\n");
    if (pd->cd)
        cacheDigestWriteReport(pd->cd, host, p);
    else
        packerAppendf(p, "\tno in-memory copy\n");
}
