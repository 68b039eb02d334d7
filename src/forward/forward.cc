// The forwarding state of a cache miss: candidates from peer selection,
// connection attempts (fresh or taken from the idle pool), dispatch to the
// protocol module, retries and re-forwarding, the last error as the entry's
// reply, the read-defer test of server descriptors and the "forward"
// report. The protocol modules themselves write the reply into the entry.
//
// Not here: the cache-manager services and neighbour-cache bookkeeping.
#include "forward.h"

#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "acl.h"
#include "asn.h"
#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "delay_pools.h"
#include "errorpage.h"
#include "event.h"
#include "globals.h"
#include "ftp.h"
#include "gopher.h"
#include "http.h"
#include "internal.h"
#include "ipcache.h"
#include "net_db.h"
#include "pconn.h"
#include "neighbors.h"
#include "peer.h"
#include "peer_select.h"
#include "stat_counters.h"
#include "store.h"
#include "store_swapout.h"
#include "store_client.h"
#include "store_pipe.h"
#include "urn.h"
#include "util.h"
#include "wais.h"
#include "whois.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>

void (*fwdCacheManagerStart)(int fd, request_t *request, StoreEntry *entry) = nullptr;

static int fwdStatusCounts[FWD_MAX_TRIES + 1][FWD_STATUS_MAX + 1];
static int fwdStatesLive = 0;
// The state whose connect completion is being handled: the callback must
// never be entered again for the same fetch.
static FwdState *fwdConnectDoneMarker = nullptr;

static void fwdStateFree(FwdState *fwd);
// The head candidate's peer while it is still configured, else NULL.
static peer *fwdCandidatePeer(FwdState *fwd)
{
    FwdServer *fs = fwd->candidates;
    return fs && fs->_peer && cbdataValid(fs->_peer) ? fs->_peer : nullptr;
}

static void fwdStartFail(FwdState *fwd);

static void fwdServerClosed(int fd, void *data);
static void fwdConnectStart(void *data);
static void fwdStartComplete(FwdServer *candidates, void *data);

// The last error becomes the entry's reply when nothing arrived; a partial
// reply is served to the readers it has and never kept.
static void fwdStateFree(FwdState *fwd)
{
    debug(17, 3, "fwdStateFree: %p\n", static_cast<void *>(fwd));
    StoreEntry *e = fwd->entry;
    assert(e->mem_obj);
    if (e->store_status == STORE_PENDING) {
        if (e->mem_obj->inmem_hi == 0) {
            assert(fwd->err);
            ErrorState *err = fwd->err;
            fwd->err = nullptr;
            errorStoreReply(e, err);
        } else {
            // The fetch ended before the reply did (the server failed or
            // was given up on after part of it came): whatever length it
            // has, it is not the reply's, even one without a length, and
            // its readers end in an error too. Released first, so that no
            // file and no swap-log record of it is ever finished.
            EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
            storeReleaseRequest(e);
            EBIT_SET(e->flags, ENTRY_BAD_LENGTH);
            storeComplete(e);
        }
    }
    if (storePendingNClients(e) > 0)
        assert(!EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT));
    fwdCandidatesFree(&fwd->candidates);
    requestLinkDrop(fwd->request);
    fwd->request = nullptr;
    if (fwd->err)
        errorStateDestroy(fwd->err);
    fwd->err = nullptr;
    storeClearAbortCallback(e);
    fwd->entry = nullptr;
    int sfd = fwd->server_fd;
    if (sfd > -1) {
        comm_remove_close_handler(sfd, fwdServerClosed, fwd);
        fwd->server_fd = -1;
        debug(17, 3, "fwdStateFree: closing FD %d\n", sfd);
        comm_close(sfd);
    }
    fwdStatesLive--;
    cbdataFree(fwd);
    storeUnlockObject(e);
}

static int fwdRequestBodySent(const request_t *request)
{
    return (request->flags & REQ_BODY_STARTED) != 0;
}

// Methods whose repetition does no more than the first request did.
static int fwdMethodIdempotent(int method)
{
    switch (method) {
    case METHOD_GET:
    case METHOD_PUT:
    case METHOD_HEAD:
    case METHOD_TRACE:
    case METHOD_OPTIONS:
    case METHOD_DELETE:
        return 1;
    default:
        return 0;
    }
}

static int fwdRetryAllowed(const FwdState *fwd)
{
    const StoreEntry *e = fwd->entry;
    if (shutting_down)
        return 0;
    if (e->store_status != STORE_PENDING)
        return 0;
    if (e->mem_obj->inmem_hi > 0)
        return 0;
    if (fwd->tries > FWD_MAX_TRIES)
        return 0;
    if (fwd->direct_tries > 2)
        return 0;
    if (curtime - fwd->created_at > Config.forward_timeout)
        return 0;
    if (fwd->flags.no_retry)
        return 0;
    if (fwdRequestBodySent(fwd->request))
        return 0;
    // A server that took such a request may have acted on it before it
    // closed: a POST without a body is not sent again either.
    if (EBIT_TEST(e->flags, ENTRY_DISPATCHED) && !fwdMethodIdempotent(fwd->request->method))
        return 0;
    return 1;
}

static void fwdServerClosed(int fd, void *data)
{
    FwdState *fwd = cbdataCast<FwdState>(data);
    debug(17, 2, "fwdServerClosed: FD %d %s\n", fd, storeEntryLogUrl(fwd->entry));
    assert(fd == fwd->server_fd);
    fwd->server_fd = -1;
    if (!fwdRetryAllowed(fwd)) {
        if (fwd->err == nullptr && shutting_down)
            fwdFail(fwd, errorStateCreate(ERR_SHUTTING_DOWN, HTTP_SERVICE_UNAVAILABLE));
        fwdStateFree(fwd);
        return;
    }
    debug(17, 3, "fwdServerClosed: re-forwarding (%d tries, %d secs)\n", fwd->tries, (int)(curtime - fwd->created_at));
    FwdServer *fs = fwd->candidates;
    bool direct = fs->_peer == nullptr;
    if (fs->next) {
        // Candidates rotate while the last one is a peer; a direct
        // candidate that failed gives way for good.
        fwd->candidates = fs->next;
        fs->next = nullptr;
        FwdServer *last = fwd->candidates;
        while (last->next)
            last = last->next;
        if (last->_peer) {
            last->next = fs;
        } else {
            fwdCandidateFree(fs);
            direct = false;
        }
    }
    eventAdd("fwdConnectStart", fwdConnectStart, fwd, direct ? 0.05 : 0.005, 0);
}

// The server being tried, for the error page: the peer, or the origin.
static void fwdNameServer(FwdState *fwd, ErrorState *err)
{
    if (peer *p = fwdCandidatePeer(fwd)) {
        err->host = xstrdup(p->host);
        err->port = p->http_port;
    } else {
        err->host = xstrdup(fwd->request->host);
        err->port = fwd->request->port;
    }
}

// The candidate tried goes into the request's hierarchy note when its
// connect ends, failed or not: a failure is then counted (by the failure
// ratio) and logged under the peer or server that failed. A peer that a
// reconfigure freed meanwhile leaves the note as it was.
static void fwdNoteHierarchy(FwdState *fwd, int fd)
{
    FwdServer *fs = fwd->candidates;
    request_t *request = fwd->request;
    if (fs->_peer) {
        if (peer *p = fwdCandidatePeer(fwd))
            hierarchyNoteSet(&request->hier, fs->code, p->host);
    } else if (Config.log_ip_on_direct && fd_table[fd].ipaddr[0]) {
        hierarchyNoteSet(&request->hier, fs->code, fd_table[fd].ipaddr);
    } else {
        hierarchyNoteSet(&request->hier, fs->code, request->host);
    }
}

static void fwdConnectTimeout(int fd, void *data)
{
    FwdState *fwd = cbdataCast<FwdState>(data);
    StoreEntry *e = fwd->entry;
    debug(17, 2, "fwdConnectTimeout: FD %d: '%s'\n", fd, storeEntryLogUrl(e));
    assert(fd == fwd->server_fd);
    fwdNoteHierarchy(fwd, fd);
    if (e->mem_obj->inmem_hi == 0) {
        ErrorState *err = errorStateCreate(ERR_CONNECT_FAIL, HTTP_GATEWAY_TIMEOUT);
        err->xerrno = ETIMEDOUT;
        fwdFail(fwd, err);
        if (peer *p = fwdCandidatePeer(fwd))
            peerNoteConnectFailure(p);
    }
    comm_close(fd);
}

static void fwdDispatch(FwdState *fwd)
{
    request_t *request = fwd->request;
    StoreEntry *entry = fwd->entry;
    debug(17, 3, "fwdDispatch: FD %d: Fetching '%s %s'\n", fwd->client_sock, MethodNames[request->method],
          storeEntryLogUrl(entry));
    assert(entry->ping_status != PING_WAITING);
    assert(entry->lock_count);
    EBIT_SET(entry->flags, ENTRY_DISPATCHED);
    netdbPingHost(request->host);
    assert(fwd->server_fd > -1);
    FwdServer *fs = fwd->candidates;
    if (fs->_peer) {
        fs->_peer->stats.fetches++;
        request->peer_login = fs->_peer->login;
        httpStart(fwd);
        return;
    }
    request->peer_login = nullptr;
    switch (request->protocol) {
    case PROTO_HTTP:
        httpStart(fwd);
        break;
    case PROTO_FTP:
        ftpStart(fwd);
        break;
    case PROTO_GOPHER:
        gopherStart(fwd);
        break;
    case PROTO_WAIS:
        waisStart(fwd);
        break;
    case PROTO_WHOIS:
        whoisFetchStart(fwd);
        break;
    case PROTO_CACHEOBJ:
    case PROTO_URN:
    case PROTO_INTERNAL:
        fatalCoreDump("Should never get here");
    default: {
        debug(17, 1, "fwdDispatch: Cannot retrieve '%s'\n", storeEntryLogUrl(entry));
        fwdFail(fwd, errorStateCreate(ERR_UNSUP_REQ, HTTP_BAD_REQUEST));
        request->flags |= REQ_CLOSE_CONNECTION;
        fwd->flags.no_retry = 1;
        comm_close(fwd->server_fd);
        break;
    }
    }
}

static void fwdConnectDone(int fd, int status, void *data)
{
    FwdState *fwd = cbdataCast<FwdState>(data);
    FwdServer *fs = fwd->candidates;
    request_t *request = fwd->request;
    assert(fd == fwd->server_fd);
    assert(fwdConnectDoneMarker != fwd);
    fwdConnectDoneMarker = fwd;
    fwdNoteHierarchy(fwd, fd);
    if (status == COMM_DNS_FAILED) {
        if (fs->_peer == nullptr)
            fwd->flags.no_retry = 1;
        debug(17, 4, "fwdConnectDone: Unknown host: %s\n", request->host);
        ErrorState *err = errorStateCreate(ERR_DNS_FAIL, HTTP_SERVICE_UNAVAILABLE);
        if (dns_error_message)
            err->dnsserver_msg = xstrdup(dns_error_message);
        fwdFail(fwd, err);
        comm_close(fd);
    } else if (status != COMM_SUCCESS) {
        ErrorState *err = errorStateCreate(ERR_CONNECT_FAIL, HTTP_SERVICE_UNAVAILABLE);
        err->xerrno = errno;
        fwdNameServer(fwd, err);
        if (peer *p = fwdCandidatePeer(fwd))
            peerNoteConnectFailure(p);
        fwdFail(fwd, err);
        comm_close(fd);
    } else if (fs->_peer && !fwdCandidatePeer(fwd)) {
        // A reconfigure freed the peer while connecting: the next candidate.
        fwdFail(fwd, errorStateCreate(ERR_CONNECT_FAIL, HTTP_SERVICE_UNAVAILABLE));
        comm_close(fd);
    } else {
        debug(17, 3, "fwdConnectDone: FD %d: '%s'\n", fd, storeEntryLogUrl(fwd->entry));
        if (fs->_peer)
            peerNoteConnectSuccess(fs->_peer);
        // Descriptions show in the "filedescriptors" report: no password.
        fd_describe(fd, storeEntryLogUrl(fwd->entry));
        fd_table[fd].uses++;
        fwdDispatch(fwd);
    }
    fwdConnectDoneMarker = nullptr;
}

// A POST's body cannot be sent twice, so only requests that are safe to
// replay after a silent close may go over a connection the server may
// already have given up on.
static int fwdMayReuseConnection(const request_t *request)
{
    if (request->content_length > 0 || request->body_reader)
        return 0;
    return fwdMethodIdempotent(request->method);
}

// The connection may outlive the peer (parked idle across a reconfigure):
// the lock taken with the handler keeps the record readable until then.
static void fwdPeerConnClosed(int, void *data)
{
    peer *p = cbdataCast<peer>(data);
    if (cbdataValid(p))
        p->stats.conn_open--;
    cbdataUnlock(p);
}

static void fwdConnectStart(void *data)
{
    FwdState *fwd = cbdataCast<FwdState>(data);
    // A reconfigure frees the peers: their candidates are gone with them.
    while (fwd->candidates && fwd->candidates->_peer && !cbdataValid(fwd->candidates->_peer)) {
        FwdServer *gone = fwd->candidates;
        fwd->candidates = gone->next;
        fwdCandidateFree(gone);
    }
    if (fwd->candidates == nullptr) {
        fwdStartFail(fwd);
        return;
    }
    FwdServer *fs = fwd->candidates;
    request_t *request = fwd->request;
    assert(fwd->server_fd == -1);
    debug(17, 3, "fwdConnectStart: %s\n", storeEntryLogUrl(fwd->entry));
    time_t ftimeout = Config.forward_timeout - (curtime - fwd->created_at);
    const char *host;
    unsigned short port;
    time_t ctimeout;
    if (fs->_peer) {
        host = fs->_peer->host;
        port = fs->_peer->http_port;
        ctimeout = fs->_peer->connect_timeout > 0 ? fs->_peer->connect_timeout : Config.peer_connect_timeout;
    } else if ((request->flags & REQ_ACCELERATED) && Config.httpd_accel_single_host && Config.httpd_accel_host) {
        host = Config.httpd_accel_host;
        port = Config.httpd_accel_port;
        ctimeout = Config.connect_timeout;
    } else {
        host = request->host;
        port = request->port;
        ctimeout = Config.connect_timeout;
    }
    if (ftimeout < 0)
        ftimeout = 5;
    if (ftimeout < ctimeout)
        ctimeout = ftimeout;
    // Idle connections in the pool spoke HTTP: a Gopher, WAIS or whois
    // server at the same address and port is another conversation.
    int fd = fs->_peer || request->protocol == PROTO_HTTP ? pconnTake(host, port) : -1;
    if (fd >= 0) {
        if (fwdMayReuseConnection(request)) {
            debug(17, 3, "fwdConnectStart: reusing pconn FD %d\n", fd);
            fwd->server_fd = fd;
            fwd->tries++;
            if (!fs->_peer)
                fwd->direct_tries++;
            comm_add_close_handler(fd, fwdServerClosed, fwd);
            fwdConnectDone(fd, COMM_SUCCESS, fwd);
            return;
        }
        comm_close(fd);
    }
    struct in_addr outgoing = fwdPickOutgoingAddress(request);
    unsigned char tos = fwdPickOutgoingTos(request);
    debug(17, 3, "fwdConnectStart: got addr %s, tos %d\n", inet_ntoa(outgoing), tos);
    fd = comm_open(SOCK_STREAM, 0, outgoing, 0, COMM_OPEN_NONBLOCK, tos, storeEntryLogUrl(fwd->entry));
    if (fd < 0) {
        debug(50, 4, "fwdConnectStart: %s\n", xerrnoText());
        ErrorState *err = errorStateCreate(ERR_SOCKET_FAILURE, HTTP_INTERNAL_SERVER_ERROR);
        err->xerrno = errno;
        fwdFail(fwd, err);
        fwdStateFree(fwd);
        return;
    }
    fwd->server_fd = fd;
    fwd->tries++;
    if (!fs->_peer)
        fwd->direct_tries++;
    if (fs->_peer) {
        fs->_peer->stats.conn_open++;
        cbdataLock(fs->_peer);
        comm_add_close_handler(fd, fwdPeerConnClosed, fs->_peer);
    }
    comm_add_close_handler(fd, fwdServerClosed, fwd);
    commSetTimeout(fd, (int)ctimeout, fwdConnectTimeout, fwd);
    commConnectStart(fd, host, port, fwdConnectDone, fwd);
}

static void fwdStartFail(FwdState *fwd)
{
    ErrorState *err = errorStateCreate(ERR_CANNOT_FORWARD, HTTP_SERVICE_UNAVAILABLE);
    err->xerrno = errno;
    fwdFail(fwd, err);
    fwdStateFree(fwd);
}

static void fwdStartComplete(FwdServer *candidates, void *data)
{
    FwdState *fwd = cbdataCast<FwdState>(data);
    debug(17, 3, "fwdStartComplete: %s\n", storeEntryLogUrl(fwd->entry));
    if (candidates == nullptr) {
        fwdStartFail(fwd);
        return;
    }
    fwd->candidates = candidates;
    fwdConnectStart(fwd);
}

static void fwdAbort(void *data)
{
    FwdState *fwd = cbdataCast<FwdState>(data);
    debug(17, 2, "fwdAbort: %s\n", storeEntryLogUrl(fwd->entry));
    fwdStateFree(fwd);
}

// Requests that never reach a FwdState still get a reply in their entry.
static void fwdStoreError(StoreEntry *entry, request_t *request, int kind, http_status status)
{
    ErrorState *err = errorStateCreate(kind, status);
    err->request = requestLinkAdd(request);
    err->src_addr = request->client_addr;
    errorStoreReply(entry, err);
}

void fwdStart(int client_sock, StoreEntry *entry, request_t *request)
{
    // Internal fetches (no client address), cache-manager and internal
    // URLs are the cache's own business, not misses of a client.
    if (request->client_addr.s_addr != htonl(INADDR_NONE) && request->protocol != PROTO_CACHEOBJ &&
        request->protocol != PROTO_INTERNAL && Config.miss_access) {
        aclCheck_t *ch = aclChecklistNew(Config.miss_access, request, nullptr);
        const char *matched_name = nullptr;
        int answer = aclCheckFast(Config.miss_access, ch, &matched_name);
        aclChecklistFree(ch);
        if (!answer) {
            int page_id = aclDenyInfoPageFor(Config.deny_info, matched_name);
            if (page_id == 0)
                page_id = ERR_FORWARDING_DENIED;
            fwdStoreError(entry, request, page_id, HTTP_FORBIDDEN);
            return;
        }
    }
    debug(17, 3, "fwdStart: '%s'\n", storeEntryLogUrl(entry));
    MemObject *mem = entry->mem_obj;
    if (mem->request == nullptr)
        mem->request = requestLinkAdd(request);
    if (shutting_down) {
        fwdStoreError(entry, request, ERR_SHUTTING_DOWN, HTTP_SERVICE_UNAVAILABLE);
        return;
    }
    switch (request->protocol) {
    case PROTO_INTERNAL:
        internalStart(request, entry);
        return;
    case PROTO_CACHEOBJ:
        assert(fwdCacheManagerStart);
        fwdCacheManagerStart(client_sock, request, entry);
        return;
    case PROTO_URN:
        urnStart(request, entry);
        return;
    default:
        break;
    }
    FwdState *fwd = cbdataAlloc(FwdState);
    fwdStatesLive++;
    fwd->entry = entry;
    fwd->client_sock = client_sock;
    fwd->server_fd = -1;
    fwd->request = requestLinkAdd(request);
    fwd->created_at = curtime;
    storeLockObject(entry);
    EBIT_SET(entry->flags, ENTRY_FWD_HDR_WAIT);
    storeSetAbortCallback(entry, fwdAbort, fwd);
    peerSelect(request, entry, fwdStartComplete, fwd);
}

void fwdFail(FwdState *fwd, ErrorState *err)
{
    debug(17, 3, "fwdFail: %s \"%s\"\n\t%s\n", errorPageNameOf(err->type), httpStatusReasonPhrase(err->httpStatus),
          storeEntryLogUrl(fwd->entry));
    // Every failed attempt counts, also one that a retry makes good.
    statCounter.server.all.errors++;
    statServerCounters(fwd->request->protocol)->errors++;
    if (fwd->err)
        errorStateDestroy(fwd->err);
    fwd->err = err;
    if (err->request == nullptr)
        err->request = requestLinkAdd(fwd->request);
}

int fwdServerFailureStatus(int kind)
{
    // A server that times out is a gateway time-out; one that breaks the
    // connection or closes it without a byte gave no usable answer, which
    // is a bad gateway: neither the proxy's own fault (500) nor a server
    // that is merely busy (503).
    return kind == ERR_READ_TIMEOUT ? HTTP_GATEWAY_TIMEOUT : HTTP_BAD_GATEWAY;
}

void fwdServerFailed(FwdState *fwd, int fd, int kind, int xerrno)
{
    if (fwd->entry->store_status == STORE_PENDING) {
        ErrorState *err = errorStateCreate(kind, fwdServerFailureStatus(kind));
        err->xerrno = xerrno;
        fwdNameServer(fwd, err);
        fwdFail(fwd, err);
    }
    comm_close(fd);
}

void fwdUnregister(int fd, FwdState *fwd)
{
    debug(17, 3, "fwdUnregister: %s\n", storeEntryLogUrl(fwd->entry));
    assert(fd == fwd->server_fd);
    assert(fd > -1);
    comm_remove_close_handler(fd, fwdServerClosed, fwd);
    fwd->server_fd = -1;
}

static int fwdReforwardableStatus(http_status s)
{
    switch (s) {
    case HTTP_BAD_GATEWAY:
    case HTTP_GATEWAY_TIMEOUT:
        return 1;
    case HTTP_FORBIDDEN:
    case HTTP_INTERNAL_SERVER_ERROR:
    case HTTP_NOT_IMPLEMENTED:
    case HTTP_SERVICE_UNAVAILABLE:
        return Config.retry_on_error;
    default:
        return 0;
    }
}

int fwdReforwardableReply(int s)
{
    return fwdReforwardableStatus((http_status)s);
}

static int fwdReforward(FwdState *fwd)
{
    StoreEntry *e = fwd->entry;
    assert(e->store_status == STORE_PENDING);
    assert(e->mem_obj);
    debug(17, 3, "fwdReforward: %s?\n", storeEntryLogUrl(e));
    if (!EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT)) {
        debug(17, 3, "fwdReforward: No, ENTRY_FWD_HDR_WAIT isn't set\n");
        return 0;
    }
    if (fwd->tries > 9 || fwd->direct_tries > 1 || fwdRequestBodySent(fwd->request))
        return 0;
    FwdServer *fs = fwd->candidates;
    fwd->candidates = fs->next;
    fwdCandidateFree(fs);
    if (fwd->candidates == nullptr) {
        debug(17, 3, "fwdReforward: No forward-servers left\n");
        return 0;
    }
    http_status s = e->mem_obj->reply->sline.status;
    debug(17, 3, "fwdReforward: status %d\n", (int)s);
    return fwdReforwardableStatus(s);
}

static void fwdLogReplyStatus(int tries, http_status status)
{
    if ((int)status > FWD_STATUS_MAX || (int)status < 0)
        return;
    if (tries > FWD_MAX_TRIES)
        tries = FWD_MAX_TRIES;
    if (tries < 1)
        tries = 1;
    fwdStatusCounts[tries][status]++;
}

void fwdComplete(FwdState *fwd)
{
    StoreEntry *e = fwd->entry;
    assert(e->store_status == STORE_PENDING);
    http_status status = e->mem_obj->reply->sline.status;
    debug(17, 3, "fwdComplete: %s\n\tstatus %d\n", storeEntryLogUrl(e), (int)status);
    fwdLogReplyStatus(fwd->tries, status);
    if (fwdReforward(fwd)) {
        debug(17, 3, "fwdComplete: re-forwarding %d %s\n", (int)status, storeEntryLogUrl(e));
        if (fwd->server_fd > -1)
            fwdUnregister(fwd->server_fd, fwd);
        storeEntryReset(e);
        FwdServer *rest = fwd->candidates;
        fwd->candidates = nullptr;
        fwdStartComplete(rest, fwd);
        return;
    }
    debug(17, 3, "fwdComplete: not re-forwarding status %d\n", (int)status);
    EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
    storeComplete(e);
    if (fwd->server_fd < 0)
        fwdStateFree(fwd);
}

DelayId fwdServerReadDelay(int fd, const StoreEntry *e, int *read_sz)
{
    return delayFdIsExempt(fd) ? 0 : delayObjectPickId(e->mem_obj, read_sz);
}

int fwdDeferServerRead(int fd, void *data)
{
    StoreEntry *e = static_cast<StoreEntry *>(data);
    MemObject *mem = e->mem_obj;
    if (mem == nullptr)
        return 0;
    int rc = 0;
    if (fd >= 0 && !delayFdIsExempt(fd)) {
        const int wanted = delayObjectBytesWanted(mem, INT_MAX);
        if (wanted == 0)
            return 1;
        rc = wanted == INT_MAX ? 0 : -1;
    }
    if (EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT))
        return rc;
    // Bytes going through a pipe wait for room in it, not for the pages;
    // the next read of a broken pipe or an aborted entry ends the fetch.
    if (mem->pipe)
        return storePipeRoom(mem) > 0 || mem->pipe->broken || EBIT_TEST(e->flags, ENTRY_ABORTED) ? rc : 1;
    const int64_t keep = StoreConfig.maximum_object_size_in_memory + 20480;
    if (EBIT_TEST(e->flags, RELEASE_REQUEST) && mem->inmem_hi - mem->inmem_lo > keep) {
        // Pages go only when something is appended; a read that waits for
        // them would wait for ever once one read fills more than the limit.
        // Let the readers' progress free them here.
        storeSwapOutTrimMemory(e);
        if (mem->inmem_hi - mem->inmem_lo > keep)
            return 1;
    }
    if (mem->inmem_hi - storeLowestNeededOffset(e) > 16384)
        return 1;
    return rc;
}

// 1 when the ACL list matches request, with a fast check (no lookups).
static int fwdAclListMatches(const acl_list *list, request_t *request)
{
    aclCheck_t *ch = aclChecklistNew(nullptr, request, nullptr);
    int match = aclMatchAclList(list, ch) == 1;
    aclChecklistFree(ch);
    return match;
}

struct in_addr fwdPickOutgoingAddress(request_t *request)
{
    for (const acl_address *a = Config.tcp_outgoing_address; a; a = a->next) {
        if (fwdAclListMatches(a->aclList, request))
            return a->addr;
    }
    struct in_addr any;
    any.s_addr = INADDR_ANY;
    return any;
}

unsigned char fwdPickOutgoingTos(request_t *request)
{
    for (const acl_tos *t = Config.tcp_outgoing_tos; t; t = t->next) {
        if (fwdAclListMatches(t->aclList, request))
            return (unsigned char)t->tos;
    }
    return 0;
}

void fwdReportStatuses(Packer *p)
{
    packerAppendf(p, "Status");
    for (int i = 1; i <= FWD_MAX_TRIES; i++)
        packerAppendf(p, "\ttry#%d", i);
    packerAppendf(p, "\n");
    for (int s = 0; s <= FWD_STATUS_MAX; s++) {
        if (fwdStatusCounts[1][s] == 0)
            continue;
        packerAppendf(p, "%3d", s);
        for (int i = 1; i <= FWD_MAX_TRIES; i++)
            packerAppendf(p, "\t%d", fwdStatusCounts[i][s]);
        packerAppendf(p, "\n");
    }
}

void fwdRegisterStats(void)
{
    cachemgrRegister("forward", "Request Forwarding Statistics", fwdReportStatuses, 0, 1);
}

int fwdStatusCount(int attempt, int status)
{
    return fwdStatusCounts[attempt][status];
}

int fwdStatesInUse(void)
{
    return fwdStatesLive;
}

ServerCounters *statServerCounters(int protocol)
{
    switch (protocol) {
    case PROTO_HTTP:
        return &statCounter.server.http;
    case PROTO_FTP:
        return &statCounter.server.ftp;
    default:
        return &statCounter.server.other;
    }
}

void fwdCountServerBytes(int fd, int direction, int protocol, int64_t len)
{
    fd_count_bytes(fd, (int)len, direction);
    ServerCounters *s = statServerCounters(protocol);
    if (direction == FD_READ) {
        kbCounterAdd(&statCounter.server.all.kbytes_in, len);
        kbCounterAdd(&s->kbytes_in, len);
    } else {
        kbCounterAdd(&statCounter.server.all.kbytes_out, len);
        kbCounterAdd(&s->kbytes_out, len);
    }
}
