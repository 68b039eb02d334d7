// Server-side HTTP: the request sent to an origin server or a neighbour
// cache (line, forwarded header, relayed body), the reply read into the
// store entry with its header parsed as soon as it is complete, the
// cachability and Vary decisions, and the hand-over of a clean keep-alive
// connection to the idle pool. The forwarder connects and retries; this
// module only reports to it.
#include "http.h"

#include "HttpHdrCc.h"
#include "HttpHdrRange.h"
#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "acl.h"
#include "Packer.h"
#include "authenticate.h"
#include "base64.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "delay_pools.h"
#include "errorpage.h"
#include "event.h"
#include "forward.h"
#include "http_framing.h"
#include "globals.h"
#include "pconn.h"
#include "neighbors.h"
#include "peer.h"
#include "peer_select.h"
#include "refresh.h"
#include "rfc1738.h"
#include "stat_counters.h"
#include "store.h"
#include "store_client.h"
#include "url.h"
#include "util.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

// Reads of a reply take up to 64 KB at once: a large reply then costs a few
// reads, appends and client writes instead of one per 8 KB.
#define HTTP_READ_SZ 262144

// The reply bytes of every read land here first: one fetch reads at a time.
static char httpReadBuf[HTTP_READ_SZ];

static void httpReadReply(int fd, void *data);
static void httpSendRequestEntry(int fd, char *buf, size_t size, int status, void *data);
static void httpSendComplete(int fd, char *buf, size_t size, int status, void *data);

int httpMethodCachable(int method)
{
    return method == METHOD_GET || method == METHOD_HEAD;
}

// ---- State ------------------------------------------------------------------

static void httpFetchStateFree(int fd, void *data)
{
    HttpStateData *state = cbdataCast<HttpStateData>(data);
    if (fd >= 0)
        delayFdUnexempt(fd);
    if (char *chunk = state->body_chunk) {
        // The client side answers the abort of a pending body read with -1
        // to its handler, which frees the chunk; free it here only when the
        // reader did not call back.
        requestAbortBody(state->client_request);
        if (state->body_chunk == chunk)
            memTypeFree(chunk, MEM_8K_BUF);
        state->body_chunk = nullptr;
    }
    storeUnlockObject(state->entry);
    state->entry = nullptr;
    if (!memBufIsNull(&state->reply_hdr_buf))
        memBufRelease(&state->reply_hdr_buf);
    requestLinkDrop(state->request);
    requestLinkDrop(state->client_request);
    state->request = state->client_request = nullptr;
    cbdataFree(state);
}

static void httpEndServerConnection(HttpStateData *state, int fd);

static void httpTimeout(int fd, void *data)
{
    HttpStateData *state = cbdataCast<HttpStateData>(data);
    StoreEntry *entry = state->entry;
    debug(11, 4, "httpTimeout: FD %d: '%s'\n", fd, storeEntryLogUrl(entry));
    // A server that announced keep-alive for a reply it gave no length
    // (detect_broken_pconn) ends that reply by falling silent: the silence
    // is its end, as a close would be, not a failure that cuts it. But a
    // server that stalled mid-body looks the same, so it is not kept.
    if (state->flags.broken_keepalive && !state->flags.chunked && entry->store_status == STORE_PENDING) {
        storeReleaseRequest(entry);
        httpEndServerConnection(state, fd);
        return;
    }
    fwdServerFailed(state->fwd, fd, ERR_READ_TIMEOUT, 0);
}

// ---- Cachability and Vary ---------------------------------------------------------------

// Whether the reply's Cache-Control holds a no-cache without field names.
static bool httpReplyPlainNoCache(const HttpReply *rep)
{
    String cc = httpHeaderJoinList(&rep->header, HDR_CACHE_CONTROL);
    const bool plain = httpListHasItem(&cc, "no-cache", ',');
    stringRelease(&cc);
    return plain;
}

int httpReplyCachability(HttpStateData *state)
{
    const HttpReply *rep = state->entry->mem_obj->reply;
    const HttpHdrCc *cc = rep->cache_control;
    if (cc) {
        if (EBIT_TEST_CC(cc, CC_PRIVATE) || EBIT_TEST_CC(cc, CC_NO_STORE))
            return 0;
        // A plain no-cache may be kept, as it is revalidated at every use;
        // one naming fields would need those fields left out of hits.
        if (EBIT_TEST_CC(cc, CC_NO_CACHE) && !httpReplyPlainNoCache(rep))
            return 0;
        if ((state->request->flags & REQ_AUTH) && !EBIT_TEST_CC(cc, CC_PUBLIC))
            return 0;
    } else if (state->request->flags & REQ_AUTH) {
        return 0;
    }
    if (httpHeaderContains(&rep->header, HDR_PRAGMA)) {
        String s = httpHeaderJoinList(&rep->header, HDR_PRAGMA);
        int no_cache = httpListHasItem(&s, "no-cache", ',');
        stringRelease(&s);
        if (no_cache)
            return 0;
    }
    const char *ctype = httpHeaderStrValue(&rep->header, HDR_CONTENT_TYPE);
    if (ctype && strncasecmp(ctype, "multipart/x-mixed-replace", 25) == 0)
        return 0;
    switch (rep->sline.status) {
    case HTTP_OK:
    case HTTP_NON_AUTHORITATIVE_INFORMATION:
    case HTTP_MULTIPLE_CHOICES:
    case HTTP_MOVED_PERMANENTLY:
    case HTTP_GONE:
        if (!refreshWorthStoring(state->entry))
            return 0;
        if (rep->date > -1 || rep->last_modified > -1 || state->_peer == nullptr)
            return 1;
        return rep->expires > -1 ? 1 : 0;
    case HTTP_MOVED_TEMPORARILY:
        return rep->expires > -1 ? 1 : 0;
    case HTTP_NO_CONTENT:
    case HTTP_USE_PROXY:
    case HTTP_BAD_REQUEST:
    case HTTP_FORBIDDEN:
    case HTTP_NOT_FOUND:
    case HTTP_METHOD_NOT_ALLOWED:
    case HTTP_REQUEST_URI_TOO_LARGE:
    case HTTP_INTERNAL_SERVER_ERROR:
    case HTTP_NOT_IMPLEMENTED:
    case HTTP_BAD_GATEWAY:
    case HTTP_SERVICE_UNAVAILABLE:
    case HTTP_GATEWAY_TIMEOUT:
        return -1;
    default:
        return 0;
    }
}

static void httpEntryNoStore(StoreEntry *e)
{
    storeExpireNow(e);
    storeReleaseRequest(e);
}

static void httpEntryPublish(StoreEntry *e)
{
    if (EBIT_TEST(e->flags, ENTRY_CACHABLE))
        storeSetPublicKey(e);
}

// An error reply kept for a while: for the lifetime it states itself, else
// for negative_ttl; one already stale is not kept at all.
static void httpEntryNegativeCache(StoreEntry *e)
{
    const time_t stated = e->expires;
    storeMarkNegativeCached(e);
    if (stated >= 0)
        e->expires = stated;
    if (e->expires <= curtime)
        httpEntryNoStore(e);
    else
        httpEntryPublish(e);
}

static void httpReleaseGetAndHead(request_t *target)
{
    for (int method : {METHOD_GET, METHOD_HEAD}) {
        if (StoreEntry *pe = storeFindPublicByRequestMethod(target, method)) {
            debug(11, 3, "httpInvalidateChangedUrl: releasing '%s'\n", storeEntryLogUrl(pe));
            storeRelease(pe);
        }
    }
}

// A change made through us (a successful POST, PUT or DELETE) makes the
// stored GET and HEAD replies of its URL out of date, and those of the URLs
// the reply names as changed or created (Location, Content-Location). Only
// the request's own host may have its copies released that way: a server
// must not empty the cache of another's.
static void httpInvalidateChangedUrl(request_t *request, const HttpReply *reply)
{
    const int status = reply->sline.status;
    if (status < HTTP_OK || status >= HTTP_BAD_REQUEST)
        return;
    if (request->method != METHOD_POST && request->method != METHOD_PUT && request->method != METHOD_DELETE)
        return;
    httpReleaseGetAndHead(request);
    for (HttpHeaderId id : {HDR_LOCATION, HDR_CONTENT_LOCATION}) {
        const char *ref = httpHeaderStrValue(&reply->header, id);
        if (ref == nullptr)
            continue;
        char *url = urlResolveReference(request, ref);
        request_t *target = url ? urlParse(METHOD_GET, url) : nullptr;
        xrelease(url);
        if (target == nullptr)
            continue;
        requestLinkAdd(target);
        if (strcmp(target->host, request->host) == 0)
            httpReleaseGetAndHead(target);
        else
            debug(11, 3, "httpInvalidateChangedUrl: not releasing '%s': another host\n", urlFormatForLog(target));
        requestLinkDrop(target);
    }
}

// While new entries get private keys, a fresh reply makes the public copies
// of the same URL obsolete: they would otherwise keep being served.
static void httpPurgeOldPublic(StoreEntry *e, request_t *request, http_status status)
{
    if (!EBIT_TEST(e->flags, KEY_PRIVATE))
        return;
    int full;
    switch (status) {
    case HTTP_OK:
    case HTTP_NON_AUTHORITATIVE_INFORMATION:
    case HTTP_MULTIPLE_CHOICES:
    case HTTP_MOVED_PERMANENTLY:
    case HTTP_MOVED_TEMPORARILY:
    case HTTP_NOT_FOUND:
    case HTTP_GONE:
        full = 1;
        break;
    case HTTP_FORBIDDEN:
    case HTTP_METHOD_NOT_ALLOWED:
        full = 0;
        break;
    default:
        return;
    }
    const char *url = storeEntryUrl(e);
    int method = request ? request->method : e->mem_obj->method;
    StoreEntry *pe = request ? storeFindPublicByRequestMethod(request, method) : storeFindPublicByUrl(url, method);
    if (pe) {
        assert(pe != e);
        storeRelease(pe);
    }
    pe = request ? storeFindPublicByRequestMethod(request, METHOD_HEAD) : storeFindPublicByUrl(url, METHOD_HEAD);
    if (pe) {
        assert(pe != e);
        storeRelease(pe);
    }
    if (!full)
        return;
    switch (method) {
    case METHOD_PUT:
    case METHOD_DELETE:
    case METHOD_PROPPATCH:
    case METHOD_MKCOL:
    case METHOD_MOVE:
    case METHOD_BMOVE:
    case METHOD_BDELETE:
        pe = request ? storeFindPublicByRequestMethod(request, METHOD_GET) : storeFindPublicByUrl(url, METHOD_GET);
        if (pe) {
            assert(pe != e);
            storeRelease(pe);
        }
        break;
    default:
        break;
    }
}

// ---- The reply header -------------------------------------------------------------

// An interim reply (1xx but 101), sent by servers that ignore the HTTP/1.0
// of the request, says nothing about the object: the real reply follows it.
static bool httpReplyIsInterim(const HttpReply *reply)
{
    const int status = reply->sline.status;
    return status >= HTTP_CONTINUE && status < HTTP_OK && status != HTTP_SWITCHING_PROTOCOLS;
}

// Forgets an interim reply whose header ended hdr_len bytes into the reply
// text, prior of them from earlier reads (already in the entry): the
// header of the real reply is looked for from scratch. Returns the bytes
// of the current read that the interim reply took.
static int httpDropInterimReply(HttpStateData *state, size_t hdr_len, size_t prior)
{
    StoreEntry *entry = state->entry;
    debug(11, 3, "httpProcessReplyHeader: skipping interim reply %d\n", (int)entry->mem_obj->reply->sline.status);
    if (prior > 0)
        storeEntryReset(entry);
    else
        httpReplyReinit(entry->mem_obj->reply);
    state->reply_hdr_state = 0;
    return (int)(hdr_len - prior);
}

// Returns the bytes at the front of buf that belonged to an interim reply
// (to be dropped; the header is then still to come), else 0.
static int httpProcessReplyHeader(HttpStateData *state, const char *buf, int size)
{
    StoreEntry *entry = state->entry;
    HttpReply *reply = entry->mem_obj->reply;
    if (memBufIsNull(&state->reply_hdr_buf))
        memBufInitDefault(&state->reply_hdr_buf);
    assert(state->reply_hdr_state == 0);
    const size_t prior = (size_t)state->reply_hdr_buf.size;
    // A header that ends inside the first read is kept alone, not with the
    // body bytes that came with it (up to a whole read buffer to copy).
    size_t take = (size_t)size;
    size_t known_end = 0;
    if (state->reply_hdr_buf.size == 0) {
        const size_t end = httpMsgHeadersEnd(buf, (size_t)size);
        if (end >= 5)
            take = known_end = end;
    }
    memBufAppendBytes(&state->reply_hdr_buf, buf, (int)take);
    MemBuf *mb = &state->reply_hdr_buf;
    if (mb->size > 4 && strncmp(mb->buf, "HTTP/", 5) != 0) {
        // The server's text: escaped, so that it cannot forge log lines.
        debug(11, 3, "httpProcessReplyHeader: Non-HTTP-compliant header: '%s'\n",
              httpHeaderDebugText(mb->buf, mb->buf + mb->size));
        state->reply_hdr_state = 2;
        memBufRelease(mb);
        httpReplyReinit(reply);
        httpSetVersion(&reply->sline.version, 0, 9);
        reply->sline.status = HTTP_INVALID_HEADER;
        return 0;
    }
    size_t hdr_len = known_end ? known_end : httpMsgHeadersEnd(mb->buf, mb->size);
    if (hdr_len == 0 && !state->server_eof && (int64_t)mb->size <= Config.reply_header_max_size)
        return 0;
    if (hdr_len == 0)
        hdr_len = mb->size;
    if ((int64_t)hdr_len > Config.reply_header_max_size) {
        debug(11, 1, "httpProcessReplyHeader: Too large reply header\n");
        memBufRelease(mb);
        httpReplyReinit(reply);
        reply->sline.status = HTTP_HEADER_TOO_LARGE;
        state->reply_hdr_state = 2;
        return 0;
    }
    state->reply_hdr_state = 2;
    // The server's text: escaped, its cookies hidden.
    debug(11, 9, "GOT HTTP REPLY HDR:\n---------\n%s\n----------\n", httpHeaderDebugText(mb->buf, mb->buf + hdr_len));
    // The parser may rewrite the text in place and needs it NUL-terminated.
    memBufAppendBytes(mb, "", 1);
    mb->buf[hdr_len] = '\0';
    httpReplyReinit(reply);
    if (httpReplyParseMore(reply, mb->buf, hdr_len, 1) != 1 && reply->sline.status < HTTP_INVALID_HEADER)
        reply->sline.status = HTTP_INVALID_HEADER;
    memBufRelease(mb);
    if (reply->sline.status >= HTTP_INVALID_HEADER) {
        debug(11, 3, "httpProcessReplyHeader: Non-HTTP-compliant header\n");
        return 0;
    }
    const bool asked_upgrade = httpHeaderContains(&state->client_request->header, HDR_UPGRADE);
    if (const char *fault = httpReplyFramingFault(reply, asked_upgrade)) {
        debug(11, 2, "httpProcessReplyHeader: invalid reply from '%s': %s\n", storeEntryLogUrl(entry), fault);
        reply->sline.status = HTTP_INVALID_HEADER;
        return 0;
    }
    // At the end of the data no reply follows it, and an entry the disk
    // writer has taken up cannot be emptied: then it stands as the reply.
    if (httpReplyIsInterim(reply) && !state->server_eof && prior < hdr_len && entry->mem_obj->swapout.sio == nullptr)
        return httpDropInterimReply(state, hdr_len, prior);
    state->flags.chunked = httpReplyIsChunked(state->request->method, reply);
    httpChunkScanInit(&state->chunks);
    // The header bytes just parsed are the ones the pages start with: the
    // stray line ends before them were dropped, and the body follows.
    entry->mem_obj->reply_parsed_from_data = 1;
    storeSetTimesFromReply(entry);
    debug(11, 3, "httpProcessReplyHeader: HTTP CODE: %d\n", (int)reply->sline.status);
    if (use_private_keys)
        httpPurgeOldPublic(entry, state->client_request, reply->sline.status);
    httpInvalidateChangedUrl(state->client_request, reply);
    bool cachable_checked = false;
    if (httpHeaderContains(&reply->header, HDR_VARY)) {
        const char *mark = httpMakeVaryMark(state->client_request, reply);
        if (mark == nullptr) {
            httpEntryNoStore(entry);
            cachable_checked = true;
        } else {
            xrelease(entry->mem_obj->vary_headers);
            entry->mem_obj->vary_headers = xstrdup(mark);
        }
    }
    if (!cachable_checked) {
        switch (httpReplyCachability(state)) {
        case 1:
            httpEntryPublish(entry);
            break;
        case 0:
            httpEntryNoStore(entry);
            break;
        case -1:
            if (StoreConfig.negative_ttl > 0) {
                httpEntryNegativeCache(entry);
            } else {
                httpEntryNoStore(entry);
            }
            break;
        default:
            assert(0);
        }
    }
    // Once stale, such a reply is never served without the origin's word.
    if (const HttpHdrCc *cc = reply->cache_control) {
        if (EBIT_TEST_CC(cc, CC_PROXY_REVALIDATE) || EBIT_TEST_CC(cc, CC_MUST_REVALIDATE) ||
            EBIT_TEST_CC(cc, CC_S_MAXAGE) || EBIT_TEST_CC(cc, CC_NO_CACHE))
            EBIT_SET(entry->flags, ENTRY_REVALIDATE);
    }
    if (state->_peer) {
        if (state->flags.keepalive)
            state->_peer->stats.n_keepalives_sent++;
        if (reply->keep_alive)
            state->_peer->stats.n_keepalives_recv++;
    }
    if (reply->keep_alive && Config.detect_broken_pconn &&
        httpReplyExpectedBodySize(state->request->method, reply) < 0) {
        debug(11, 1, "httpProcessReplyHeader: Impossible keep-alive header from '%s'\n", storeEntryLogUrl(entry));
        debug(11, 2, "GOT HTTP REPLY HDR (status %d)\n", (int)reply->sline.status);
        state->flags.broken_keepalive = 1;
    }
    if (state->_peer == nullptr && reply->date > -1) {
        time_t skew = reply->date - curtime;
        if (skew > 86400 || skew < -86400)
            debug(11, 3, "%s's clock is skewed by %d seconds!\n", state->request->host, (int)skew);
    }
    return 0;
}

// 1 the reply is complete, 0 more is to come, -1 more bytes arrived than
// the reply can have.
static int httpPconnTransferDone(HttpStateData *state)
{
    if (state->reply_hdr_state < 2)
        return 0;
    const MemObject *mem = state->entry->mem_obj;
    const HttpReply *reply = mem->reply;
    if (state->flags.chunked)
        return state->chunks.result == HTTP_CHUNK_DONE ? 1 : 0;
    int64_t clen = httpReplyExpectedBodySize(state->request->method, reply);
    if (clen < 0)
        return 0;
    if (mem->inmem_hi > clen + reply->hdr_sz)
        return -1;
    if (clen == 0)
        return 1;
    if (mem->inmem_hi == clen + reply->hdr_sz)
        return 1;
    return 0;
}

// How many of the len new bytes at buf still belong to the reply. Bytes
// past a known length or the last chunk are never stored with the object.
static int httpBytesOfReply(HttpStateData *state, const char *buf, int len)
{
    if (state->reply_hdr_state < 2)
        return len;
    const MemObject *mem = state->entry->mem_obj;
    const HttpReply *reply = mem->reply;
    if (reply->sline.status >= HTTP_INVALID_HEADER)
        return len;
    if (state->flags.chunked) {
        // The head's bytes in this read pass; the body's are followed.
        const int64_t head_left = reply->hdr_sz - mem->inmem_hi;
        const int skip = head_left <= 0 ? 0 : head_left < len ? (int)head_left : len;
        return skip + (int)httpChunkScanFeed(&state->chunks, buf + skip, (size_t)(len - skip));
    }
    int64_t clen = httpReplyExpectedBodySize(state->request->method, reply);
    if (clen < 0)
        return len;
    int64_t room = clen + reply->hdr_sz - mem->inmem_hi;
    if (room < 0)
        return 0;
    return room < len ? (int)room : len;
}

// Bytes of a reply whose header is not complete yet: no reader may have
// them before the header is, and the disk writer must not judge the entry
// while it still has the private key the header may change (it would
// refuse it for good).
static void httpStoreHeaderBytes(StoreEntry *e, const char *buf, int len)
{
    if (EBIT_TEST(e->flags, DELAY_SENDING)) {
        storeAppend(e, buf, len);
        return;
    }
    storeDelaySending(e);
    storeAppend(e, buf, len);
    EBIT_CLR(e->flags, DELAY_SENDING);
}

// The server ended the reply, or broke its chunked framing, before the
// framing said it was complete: the client keeps what came and sees the
// connection end early, as with a short Content-Length; the entry is never
// kept nor served as a hit.
static void httpReplyCutShort(HttpStateData *state)
{
    debug(11, 2, "httpReadReply: reply cut short: '%s'\n", storeEntryLogUrl(state->entry));
    EBIT_SET(state->entry->flags, ENTRY_BAD_LENGTH);
    storeReleaseRequest(state->entry);
}

// Whether the body's own framing ended; true for bodies framed otherwise
// (their length is judged when the entry completes).
static bool httpBodyFramingComplete(const HttpStateData *state)
{
    return !state->flags.chunked || state->chunks.result == HTTP_CHUNK_DONE;
}

static void httpFailReply(HttpStateData *state, int fd, int kind)
{
    storeEntryReset(state->entry);
    fwdFail(state->fwd, errorStateCreate(kind, HTTP_BAD_GATEWAY));
    state->fwd->flags.no_retry = 1;
    comm_close(fd);
}

static const char *httpReplyFault(HttpStateData *state)
{
    const HttpReply *reply = state->entry->mem_obj->reply;
    if (reply->sline.status == HTTP_HEADER_TOO_LARGE)
        return "too big";
    if (reply->sline.status == HTTP_INVALID_HEADER &&
        !(reply->sline.version.major == 0 && reply->sline.version.minor == 9))
        return "invalid";
    return nullptr;
}

// Ends a server connection whose reply is over (or to be cut off here):
// our FIN leaves before the forwarder's completion hands the object on, so
// that we, not the server, close first and keep the TIME_WAIT.
static void httpEndServerConnection(HttpStateData *state, int fd)
{
    commShutdownOutput(fd);
    fwdComplete(state->fwd);
    comm_close(fd);
}

static int httpExcessLevel(int keep)
{
    return (Config.relaxed_header_parser <= 0 || keep) ? 1 : 2;
}

// The reply ended cleanly: park the connection when both sides wanted it
// kept, else close it. filled: the last read took all it was offered.
static void httpReplyDone(HttpStateData *state, int fd, bool filled)
{
    StoreEntry *entry = state->entry;
    const HttpReply *reply = entry->mem_obj->reply;
    int keep = 1;
    if (!state->flags.keepalive)
        keep = 0;
    if (keep && !state->flags.request_written) {
        debug(11, 1, "httpReadReply: Request not yet fully sent \"%s %s\"\n", MethodNames[state->request->method],
              storeEntryLogUrl(entry));
        keep = 0;
    }
    if (keep && !reply->keep_alive)
        keep = 0;
    if (filled) {
        // A full read may hide bytes beyond the reply: look before reuse.
        int n = fd_table[fd].read_method(fd, httpReadBuf, HTTP_READ_SZ);
        if (n > 0) {
            debug(11, httpExcessLevel(keep), "httpReadReply: Excess data from \"%s %s\"\n",
                  MethodNames[state->request->method], storeEntryLogUrl(entry));
            keep = 0;
        } else if (n == 0 || !commErrnoIsTransient(errno)) {
            keep = 0;
        }
    }
    if (!keep) {
        httpEndServerConnection(state, fd);
        return;
    }
    commSetDeferCheck(fd, nullptr, nullptr);
    commSetTimeout(fd, -1, nullptr, nullptr);
    commSetSelect(fd, COMM_WANT_READ, nullptr, nullptr, 0);
    delayFdUnexempt(fd);
    comm_remove_close_handler(fd, httpFetchStateFree, state);
    fwdUnregister(fd, state->fwd);
    const request_t *request = state->request;
    // A reconfigure may have freed the peer during the fetch: its idle
    // connection is then of no use to anyone.
    if (state->_peer && !cbdataValid(state->_peer))
        comm_close(fd);
    else if (state->_peer)
        pconnPush(fd, state->_peer->host, state->_peer->http_port);
    else if ((request->flags & REQ_ACCELERATED) && Config.httpd_accel_single_host && Config.httpd_accel_host)
        pconnPush(fd, Config.httpd_accel_host, Config.httpd_accel_port);
    else
        pconnPush(fd, request->host, request->port);
    fwdComplete(state->fwd);
    state->fd = -1;
    httpFetchStateFree(-1, state);
}

// How many bytes of the body to read straight into the object's pages
// (saving a copy of each through httpReadBuf); 0 to read into httpReadBuf.
// Only a body of known length on a plain socket: the room offered is then
// sized to what is still to come.
static int httpDirectReadSize(const HttpStateData *state, int fd)
{
    if (state->reply_hdr_state < 2 || fd_table[fd].read_method != fdDefaultRead)
        return 0;
    const MemObject *mem = state->entry->mem_obj;
    const HttpReply *reply = mem->reply;
    if (reply->sline.status >= HTTP_INVALID_HEADER)
        return 0;
    const int64_t clen = httpReplyExpectedBodySize(state->request->method, reply);
    if (clen < 0)
        return 0;
    const int64_t left = clen + reply->hdr_sz - mem->inmem_hi;
    if (left <= 0)
        return 0;
    return left < HTTP_READ_SZ ? (int)left : HTTP_READ_SZ;
}

static void httpReadReply(int fd, void *data)
{
    HttpStateData *state = cbdataCast<HttpStateData>(data);
    StoreEntry *entry = state->entry;
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    errno = 0;
    mem_room room;
    const int direct = httpDirectReadSize(state, fd);
    int read_sz = direct > 0 ? direct : HTTP_READ_SZ;
    const DelayId delay_id = fwdServerReadDelay(fd, entry, &read_sz);
    int len;
    bool filled;
    if (direct > 0) {
        storePrepareAppend(entry, read_sz, &room);
        len = (int)readv(fd, room.iov, room.iovcnt);
        size_t offered = 0;
        for (int i = 0; i < room.iovcnt; i++)
            offered += room.iov[i].iov_len;
        filled = len > 0 && (size_t)len == offered;
        if (len <= 0) {
            const int saved = errno;
            storeAppendRoom(entry, &room, 0);
            errno = saved;
        }
    } else {
        len = fd_table[fd].read_method(fd, httpReadBuf, read_sz);
        filled = len == read_sz;
    }
    statCounter.syscalls.sock.reads++;
    debug(11, 5, "httpReadReply: FD %d: len %d.\n", fd, len);
    char *buf = httpReadBuf;
    if (len > 0) {
        delayChargeBytes(delay_id, len);
        fwdCountServerBytes(fd, FD_READ, PROTO_HTTP, len);
        ioStatsCountRead(&IOStats.Http, len);
        // Between replies on a reused connection some servers send stray
        // line ends; they belong to no reply.
        if (fd_table[fd].uses > 1 && entry->mem_obj->inmem_hi == 0 && state->reply_hdr_state == 0 &&
            memBufIsNull(&state->reply_hdr_buf)) {
            while (len > 0 && isspace((unsigned char)*buf)) {
                buf++;
                len--;
            }
            if (len == 0) {
                commSetSelect(fd, COMM_WANT_READ, httpReadReply, state, 0);
                return;
            }
        }
    }
    if (len < 0) {
        debug(50, 2, "httpReadReply: FD %d: read failure: %s.\n", fd, xerrnoText());
        if (commErrnoIsTransient(errno)) {
            commSetSelect(fd, COMM_WANT_READ, httpReadReply, state, 0);
            return;
        }
        const int xerrno = errno;
        if (state->reply_hdr_state < 2 && (entry->mem_obj->inmem_hi > 0 || !memBufIsNull(&state->reply_hdr_buf)) &&
            entry->mem_obj->swapout.sio == nullptr) {
            // Part of a head is no reply: the client gets the error, never
            // the bytes that came.
            storeEntryReset(entry);
            state->fwd->flags.no_retry = 1;
        }
        fwdServerFailed(state->fwd, fd, ERR_READ_ERROR, xerrno);
        return;
    }
    if (len == 0 && entry->mem_obj->inmem_hi == 0 && state->reply_hdr_state == 0 &&
        memBufIsNull(&state->reply_hdr_buf)) {
        state->server_eof = 1;
        fwdServerFailed(state->fwd, fd, ERR_ZERO_SIZE_OBJECT, 0);
        return;
    }
    if (len == 0) {
        state->server_eof = 1;
        if (state->reply_hdr_state < 2) {
            httpProcessReplyHeader(state, buf, 0);
            if (state->reply_hdr_state == 2) {
                const char *fault = httpReplyFault(state);
                if (fault) {
                    httpFailReply(state, fd, fault[0] == 't' ? ERR_TOO_BIG : ERR_INVALID_RESP);
                    return;
                }
                if (!fwdReforwardableReply(entry->mem_obj->reply->sline.status))
                    EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
            }
        }
        if (!httpBodyFramingComplete(state))
            httpReplyCutShort(state);
        fwdComplete(state->fwd);
        comm_close(fd);
        return;
    }
    if (state->reply_hdr_state < 2) {
        // Interim replies ahead of the real one are dropped from the data.
        while (const int interim = httpProcessReplyHeader(state, buf, len)) {
            buf += interim;
            len -= interim;
            if (len == 0) {
                commSetTimeout(fd, Config.read_timeout, httpTimeout, state);
                commSetSelect(fd, COMM_WANT_READ, httpReadReply, state, 0);
                return;
            }
        }
        if (state->reply_hdr_state == 2) {
            const char *fault = httpReplyFault(state);
            if (fault) {
                if (fault[0] == 't') {
                    debug(11, 1, "WARNING: %s:%d: HTTP header too large\n", __FILE__, __LINE__);
                    httpFailReply(state, fd, ERR_TOO_BIG);
                } else {
                    httpFailReply(state, fd, ERR_INVALID_RESP);
                }
                return;
            }
            if (!fwdReforwardableReply(entry->mem_obj->reply->sline.status))
                EBIT_CLR(entry->flags, ENTRY_FWD_HDR_WAIT);
        }
    }
    int keep_len = httpBytesOfReply(state, buf, len);
    if (direct > 0)
        storeAppendRoom(entry, &room, keep_len);
    else if (keep_len > 0 && state->reply_hdr_state < 2)
        httpStoreHeaderBytes(entry, buf, keep_len);
    else if (keep_len > 0)
        storeAppend(entry, buf, keep_len);
    if (keep_len > 0 && EBIT_TEST(entry->flags, ENTRY_ABORTED))
        return; // the abort closed the descriptor or will
    if (state->flags.chunked && state->chunks.result == HTTP_CHUNK_ERROR) {
        httpReplyCutShort(state);
        httpEndServerConnection(state, fd);
        return;
    }
    int done = keep_len < len ? -1 : httpPconnTransferDone(state);
    switch (done) {
    case -1:
        debug(11, httpExcessLevel(entry->mem_obj->reply->keep_alive), "httpReadReply: Excess data from \"%s %s\"\n",
              MethodNames[state->request->method], storeEntryLogUrl(entry));
        httpEndServerConnection(state, fd);
        break;
    case 0:
        commSetTimeout(fd, state->flags.broken_keepalive ? 10 : Config.read_timeout, httpTimeout, state);
        commSetSelect(fd, COMM_WANT_READ, httpReadReply, state, 0);
        break;
    case 1:
        httpReplyDone(state, fd, filled);
        break;
    default:
        fatalExit("Unexpected httpPconnTransferDone() status\n");
    }
}

// ---- The request ------------------------------------------------------------------

// The Host field the client's request names, the port only when it is not
// the scheme's own.
static void httpHeaderPutHost(HttpHeader *hdr, const request_t *r)
{
    if (r->port == urlProtocolDefaultPort(r->protocol)) {
        httpHeaderAddStr(hdr, HDR_HOST, r->host);
        return;
    }
    char host[sizeof(r->host) + 16];
    TextBuilder text(host, sizeof(host));
    text.add(r->host, strnlen(r->host, sizeof(r->host)));
    text.add(':');
    text.addNumber(r->port);
    httpHeaderAddStr(hdr, HDR_HOST, host);
}

void httpBuildRequestHeader(request_t *request, request_t *client_request, StoreEntry *entry, HttpHeader *hdr_out,
                            int flags)
{
    const HttpHeader *hdr_in = &client_request->header;
    if (request->lastmod > -1)
        httpHeaderAddTime(hdr_out, HDR_IF_MODIFIED_SINCE, request->lastmod);
    int we_do_ranges = client_request->range && (client_request->flags & REQ_CACHABLE) &&
                       !httpHdrRangeBeyondOffsetLimit(client_request->range);
    debug(11, 8, "httpBuildRequestHeader: range specs: %p, cachable: %d; we_do_ranges: %d\n",
          static_cast<void *>(client_request->range), (client_request->flags & REQ_CACHABLE) != 0, we_do_ranges);
    String strConnection = httpHeaderJoinList(hdr_in, HDR_CONNECTION);
    HttpListIndex connection;
    httpListIndexInit(&connection, &strConnection, ',');
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(hdr_in, &pos))) {
        debug(11, 5, "httpBuildRequestHeader: %s: %s\n", strBuf(e->name),
              httpHeaderIdIsSecret(e->id) ? "****" : strBuf(e->value));
        if (!requestHeaderForwardable(e, &connection)) {
            debug(11, 2, "'%s' header denied by Connection\n", strBuf(e->name));
            continue;
        }
        switch (e->id) {
        case HDR_PROXY_AUTHORIZATION:
            if ((flags & HTTP_FLAG_VIA_PEER) && request->peer_login && strcmp(request->peer_login, "PASS") == 0)
                httpHeaderAppendEntry(hdr_out, httpHeaderEntryCopy(e));
            break;
        case HDR_HOST:
            if ((client_request->flags & REQ_REDIRECTED) && !Config.redirect_rewrites_host_header)
                httpHeaderAppendEntry(hdr_out, httpHeaderEntryCopy(e));
            else if (!httpHeaderContains(hdr_out, HDR_HOST))
                httpHeaderPutHost(hdr_out, client_request);
            break;
        case HDR_IF_MODIFIED_SINCE:
            if (!httpHeaderContains(hdr_out, HDR_IF_MODIFIED_SINCE))
                httpHeaderAppendEntry(hdr_out, httpHeaderEntryCopy(e));
            break;
        case HDR_MAX_FORWARDS:
            if (client_request->method == METHOD_TRACE) {
                int hops = httpHeaderIntValue(hdr_in, HDR_MAX_FORWARDS);
                if (hops > 0)
                    httpHeaderAddInt(hdr_out, HDR_MAX_FORWARDS, hops - 1);
            }
            break;
        case HDR_RANGE:
        case HDR_IF_RANGE:
        case HDR_REQUEST_RANGE:
            if (!we_do_ranges)
                httpHeaderAppendEntry(hdr_out, httpHeaderEntryCopy(e));
            break;
        case HDR_PROXY_CONNECTION:
        case HDR_CONNECTION:
        case HDR_VIA:
        case HDR_X_FORWARDED_FOR:
        case HDR_CACHE_CONTROL:
            break;
        default:
            httpHeaderAppendEntry(hdr_out, httpHeaderEntryCopy(e));
            break;
        }
    }
    stringRelease(&strConnection);

    {
        String via = httpHeaderJoinList(hdr_in, HDR_VIA);
        char bbuf[sizeof(cacheViaLabel) + 32];
        TextBuilder text(bbuf, sizeof(bbuf));
        text.addNumber(client_request->http_ver.major);
        text.add('.');
        text.addNumber(client_request->http_ver.minor);
        text.add(' ');
        text.add(cacheViaLabel);
        (void)httpListAppend(&via, bbuf, ',');
        httpHeaderAddStr(hdr_out, HDR_VIA, strBuf(via));
        stringRelease(&via);
    }
    {
        String xff = httpHeaderJoinList(hdr_in, HDR_X_FORWARDED_FOR);
        if (forwardedForEnabled && client_request->client_addr.s_addr != htonl(INADDR_NONE))
            (void)httpListAppend(&xff, xinetNtoa(client_request->client_addr), ',');
        else
            (void)httpListAppend(&xff, "unknown", ',');
        httpHeaderAddStr(hdr_out, HDR_X_FORWARDED_FOR, strBuf(xff));
        stringRelease(&xff);
    }
    if (!httpHeaderContains(hdr_out, HDR_HOST))
        httpHeaderPutHost(hdr_out, client_request);
    if (!httpHeaderContains(hdr_out, HDR_AUTHORIZATION) && !(flags & HTTP_FLAG_VIA_PEER) && request->login[0])
        httpHeaderAddStrf(hdr_out, HDR_AUTHORIZATION, "Basic %s", base64Encode(request->login));
    if ((flags & HTTP_FLAG_VIA_PEER) && client_request->peer_login &&
        !httpHeaderContains(hdr_out, HDR_PROXY_AUTHORIZATION) && strcmp(client_request->peer_login, "PASS") != 0) {
        const char *login = client_request->peer_login;
        if (*login == '*') {
            char loginbuf[256];
            const char *user = authenticateRequestUserName(client_request->auth_user_request);
            snprintf(loginbuf, sizeof(loginbuf), "%s%s", user ? user : "-", login + 1);
            httpHeaderAddStrf(hdr_out, HDR_PROXY_AUTHORIZATION, "Basic %s", base64Encode(loginbuf));
        } else {
            httpHeaderAddStrf(hdr_out, HDR_PROXY_AUTHORIZATION, "Basic %s", base64Encode(login));
        }
    }
    {
        HttpHdrCc *cc = client_request->cache_control ? httpHdrCcCopy(client_request->cache_control) : httpHdrCcNew();
        if (!EBIT_TEST_CC(cc, CC_MAX_AGE)) {
            const char *url = entry ? storeEntryUrl(entry) : urlFormatFull(client_request);
            httpHdrCcPutMaxAge(cc, getMaxAge(url));
        }
        if ((client_request->flags & REQ_NOCACHE) && !httpHeaderContains(hdr_in, HDR_PRAGMA))
            cc->mask |= 1 << CC_NO_CACHE;
        if (flags & HTTP_FLAG_ONLY_IF_CACHED)
            cc->mask |= 1 << CC_ONLY_IF_CACHED;
        httpHeaderReplaceCc(hdr_out, cc);
        httpHdrCcFree(cc);
    }
    if (flags & HTTP_FLAG_KEEPALIVE)
        httpHeaderAddStr(hdr_out, (flags & HTTP_FLAG_VIA_PEER) ? HDR_PROXY_CONNECTION : HDR_CONNECTION, "keep-alive");
    httpHeaderFilterAll(hdr_out, client_request);
}

// The request as it goes out, for the debug log: credentials and cookies
// never reach the log, only a credential's scheme does.
static void httpLogRequest(int fd, const char *line, const HttpHeader *hdr)
{
    MemBuf text;
    memBufInitDefault(&text);
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (const HttpHeaderEntry *e = httpHeaderNextEntry(hdr, &pos)) {
        const char *value = strBuf(e->value) ? strBuf(e->value) : "";
        // A credential without a scheme word is all secret.
        const bool has_scheme = e->id == HDR_AUTHORIZATION || e->id == HDR_PROXY_AUTHORIZATION;
        const char *blank = has_scheme ? strchr(value, ' ') : nullptr;
        if (httpHeaderIdIsSecret(e->id))
            memBufAppendf(&text, "%s: %.*s%s****\n", strBuf(e->name), blank ? (int)(blank - value) : 0, value,
                          blank ? " " : "");
        else
            memBufAppendf(&text, "%s: %s\n", strBuf(e->name), value);
    }
    debug(11, 6, "httpSendRequest: FD %d:\n%s%.*s\n", fd, line, text.size, text.buf);
    memBufRelease(&text);
}

static void httpComposeRequest(HttpStateData *state, MemBuf *mb)
{
    request_t *request = state->request;
    int flags = (state->flags.via_peer ? HTTP_FLAG_VIA_PEER : 0) | (state->flags.keepalive ? HTTP_FLAG_KEEPALIVE : 0) |
                (state->flags.only_if_cached ? HTTP_FLAG_ONLY_IF_CACHED : 0);
    const char *path = strLen(request->urlpath) ? strBuf(request->urlpath) : "/";
    const char *method = MethodNames[request->method];
    memBufAppendBytes(mb, method, (int)strlen(method));
    memBufAppendBytes(mb, " ", 1);
    memBufAppendBytes(mb, path, (int)strlen(path));
    memBufAppendBytes(mb, " HTTP/1.0\r\n", 11);
    HttpHeader hdr;
    httpHeaderSetup(&hdr, hoRequest);
    httpBuildRequestHeader(request, state->client_request, state->entry, &hdr, flags);
    if (debugLevels[11] >= 6)
        httpLogRequest(state->fd, mb->buf, &hdr);
    Packer p;
    packerToMemBufInit(&p, mb);
    httpHeaderPackFields(&hdr, &p);
    packerRelease(&p);
    httpHeaderClean(&hdr);
    memBufAppendBytes(mb, "\r\n", 2);
}

static void httpSendRequest(HttpStateData *state)
{
    int fd = state->fd;
    peer *p = state->_peer;
    debug(11, 5, "httpSendRequest: FD %d: state %p.\n", fd, static_cast<void *>(state));
    state->entry->mem_obj->request_time = curtime;
    commSetTimeout(fd, Config.client_lifetime, httpTimeout, state);
    commSetSelect(fd, COMM_WANT_READ, httpReadReply, state, 0);
    CWCB *sendHeaderDone = state->client_request->body_reader ? httpSendRequestEntry : httpSendComplete;
    state->flags.via_peer = p != nullptr;
    if (!Config.server_persistent_connections)
        state->flags.keepalive = 0;
    else if (p == nullptr)
        state->flags.keepalive = 1;
    else if (p->stats.n_keepalives_sent < 10)
        state->flags.keepalive = 1;
    else if ((double)p->stats.n_keepalives_recv / (double)p->stats.n_keepalives_sent > 0.50)
        state->flags.keepalive = 1;
    if (p && peerTypeForRequest(p, state->client_request) == PEER_SIBLING && !(p->options & PEER_ALLOW_MISS))
        state->flags.only_if_cached = 1;
    MemBuf mb;
    memBufInitDefault(&mb);
    httpComposeRequest(state, &mb);
    comm_send_membuf(fd, &mb, sendHeaderDone, state);
}

static void httpCountBytesSent(int fd, size_t size)
{
    if (size == 0)
        return;
    fwdCountServerBytes(fd, FD_WRITE, PROTO_HTTP, size);
}

// Counts a finished write of the request; false when the fetch cannot go
// on (the descriptor is closing, or was closed here after a write error).
static bool httpWriteOk(HttpStateData *state, int fd, size_t size, int status)
{
    httpCountBytesSent(fd, size);
    if (status == COMM_CLOSING_DOWN)
        return false;
    if (status != COMM_SUCCESS) {
        fwdServerFailed(state->fwd, fd, ERR_WRITE_ERROR, errno);
        return false;
    }
    return true;
}

static void httpSendComplete(int fd, char *, size_t size, int status, void *data)
{
    HttpStateData *state = cbdataCast<HttpStateData>(data);
    debug(11, 5, "httpSendComplete: FD %d: size %d: status %d.\n", fd, (int)size, status);
    if (!httpWriteOk(state, fd, size, status))
        return;
    commSetTimeout(fd, Config.read_timeout, httpTimeout, state);
    commSetDeferCheck(fd, fwdDeferServerRead, state->entry);
    state->flags.request_written = 1;
}

static void httpSendRequestEntryDone(HttpStateData *state)
{
    if (Config.broken_posts == nullptr) {
        debug(11, 5, "httpSendRequestEntryDone: No brokenPosts list\n");
        httpSendComplete(state->fd, nullptr, 0, COMM_SUCCESS, state);
        return;
    }
    aclCheck_t *ch = aclChecklistNew(Config.broken_posts, state->request, nullptr);
    int broken = aclCheckFast(Config.broken_posts, ch);
    aclChecklistFree(ch);
    if (!broken) {
        debug(11, 5, "httpSendRequestEntryDone: didn't match brokenPosts\n");
        httpSendComplete(state->fd, nullptr, 0, COMM_SUCCESS, state);
        return;
    }
    // Servers that read a body line by line wait for a line end after it.
    debug(11, 2, "httpSendRequestEntryDone: matched brokenPosts\n");
    comm_write(state->fd, const_cast<char *>("\r\n"), 2, httpSendComplete, state, nullptr);
}

static void httpBodyChunkDelayed(void *data)
{
    HttpStateData *state = cbdataCast<HttpStateData>(data);
    char *chunk = state->body_chunk;
    state->body_chunk = nullptr;
    comm_write(state->fd, chunk, state->body_chunk_len, httpSendRequestEntry, state, memReleaseBuf8K);
}

static void httpBodyChunkRead(char *buf, ssize_t size, void *data)
{
    HttpStateData *state = cbdataCast<HttpStateData>(data);
    state->body_chunk = nullptr;
    if (size > 0) {
        if (state->reply_hdr_state >= 2 && !state->flags.abuse_noted) {
            state->flags.abuse_noted = 1;
            debug(11, 1, "httpSendRequestEntryDone: Likely proxy abuse detected '%s' -> '%s'\n",
                  inet_ntoa(state->client_request->client_addr), storeEntryLogUrl(state->entry));
            if (state->entry->mem_obj->reply->sline.status == HTTP_INVALID_HEADER) {
                memTypeFree(buf, MEM_8K_BUF);
                comm_close(state->fd);
                return;
            }
            // A server that answered before taking the body rarely wants
            // the rest: give it a moment before pushing more.
            state->body_chunk = buf;
            state->body_chunk_len = (int)size;
            eventAdd("POST delay on response", httpBodyChunkDelayed, state, 2.0, 1);
            return;
        }
        comm_write(state->fd, buf, size, httpSendRequestEntry, state, memReleaseBuf8K);
    } else if (size == 0) {
        memTypeFree(buf, MEM_8K_BUF);
        httpSendRequestEntryDone(state);
    } else {
        memTypeFree(buf, MEM_8K_BUF);
        httpSendComplete(state->fd, nullptr, 0, COMM_CLOSING_DOWN, state);
    }
}

static void httpSendRequestEntry(int fd, char *, size_t size, int status, void *data)
{
    HttpStateData *state = cbdataCast<HttpStateData>(data);
    debug(11, 5, "httpSendRequestEntry: FD %d: size %d: status %d.\n", fd, (int)size, status);
    if (!httpWriteOk(state, fd, size, status))
        return;
    if (EBIT_TEST(state->entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    state->body_chunk = static_cast<char *>(memTypeAlloc(MEM_8K_BUF));
    requestReadBody(state->client_request, state->body_chunk, 8192, httpBodyChunkRead, state);
}

void httpStart(FwdState *fwd)
{
    int fd = fwd->server_fd;
    request_t *orig_req = fwd->request;
    StoreEntry *entry = fwd->entry;
    debug(11, 3, "httpStart: \"%s %s\"\n", MethodNames[orig_req->method], storeEntryLogUrl(entry));
    HttpStateData *state = cbdataAlloc(HttpStateData);
    storeLockObject(entry);
    state->fwd = fwd;
    state->entry = entry;
    state->fd = fd;
    state->_peer = fwd->candidates ? fwd->candidates->_peer : nullptr;
    if (state->_peer) {
        peer *p = state->_peer;
        request_t *proxy_req = requestNew(orig_req->method, PROTO_NONE, storeEntryUrl(entry));
        snprintf(proxy_req->host, sizeof(proxy_req->host), "%s", p->host);
        proxy_req->port = p->http_port;
        proxy_req->flags = orig_req->flags | REQ_FORWARDED;
        proxy_req->lastmod = orig_req->lastmod;
        proxy_req->peer_login = orig_req->peer_login;
        state->request = requestLinkAdd(proxy_req);
        state->client_request = requestLinkAdd(orig_req);
        if (p->options & PEER_PROXY_ONLY)
            storeReleaseRequest(entry);
        if (p->options & PEER_NO_DELAY)
            delayFdExempt(fd);
    } else {
        state->request = requestLinkAdd(orig_req);
        state->client_request = requestLinkAdd(orig_req);
    }
    comm_add_close_handler(fd, httpFetchStateFree, state);
    statCounter.server.all.requests++;
    statCounter.server.http.requests++;
    httpSendRequest(state);
}
