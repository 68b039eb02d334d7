// Reply building and sending: the first store copy's reply header is
// rebuilt for the client, the rest of the entry is written as it comes
// (body pages straight from the store-copy buffer, one copy per byte) or
// cut into byte ranges; then the request is logged and the connection kept
// or closed.
// Deliberately not here: choosing the entry (client_side_request.cc),
// reading requests, and the request record's life (client_side.cc).
#include "client_side_reply.h"
#include "hostname.h"

#include "ETag.h"
#include "HttpHdrContRange.h"
#include "HttpHdrRange.h"
#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "HttpStatusLine.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "MemObject.h"
#include "Packer.h"
#include "cache_cf.h"
#include "errorpage.h"
#include "forward.h"
#include "http.h"
#include "internal.h"
#include "pconn.h"
#include "stat_counters.h"
#include "authenticate.h"
#include "cbdata.h"
#include "client_db.h"
#include "client_side.h"
#include "client_side_request.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "mem.h"
#include "store.h"
#include "store_client.h"
#include "store_pipe.h"
#include "store_io.h"
#include "url.h"
#include "util.h"

#include <arpa/inet.h>
#include <cinttypes>
#include <algorithm>
#include <string>
#include <initializer_list>
#include <climits>
#include <cstring>

// Every store copy of a request lands in one pooled buffer of
// CLIENT_BUF_SZ bytes, which the write then owns. From memory the first
// copy asks for CLIENT_SOCK_SZ (the reply header is looked for there; the
// body then goes from the pages) and body copies for CLIENT_COPY_SZ; a
// cache-file reader asks for the whole buffer (clientCopySize), since each
// of its copies costs a file read, unless the body is to go from the file
// (clientSendFile): its first read then needs only the metadata and head.
char *clientSocketBuffer(clientHttpRequest *)
{
    return static_cast<char *>(memTypeAlloc(MEM_CLIENT_SOCK_BUF));
}

void clientSocketBufferFree(void *buf)
{
    if (buf)
        memTypeFree(buf, MEM_CLIENT_SOCK_BUF);
}

// The smallest cache file whose body goes from the file: below it, one
// read and one write of the whole object cost less than a small read, the
// head and the send from the file.
#define CLIENT_FILE_MIN (32 * 1024)
// The most one write sends from a cache file: bytes are counted, and the
// request seen to progress, per write. Kept well below what a write from
// the pages takes, since a file out of the page cache is read while the
// write blocks the whole server.
#define CLIENT_FILE_SZ (112 * 1024)

// Whether http's reply body is to go straight from its cache file.
static bool clientFileWanted(const clientHttpRequest *http)
{
    const StoreEntry *e = http->entry;
    return e && e->store_status == STORE_OK && e->swap_status == SWAPOUT_DONE && e->swap_file_sz >= CLIENT_FILE_MIN &&
           !http->request->range && !(http->request->flags & REQ_RESET) && commCanSendFile(http->conn->fd);
}

size_t clientCopySize(const clientHttpRequest *http, size_t from_memory)
{
    // Under a reply size limit, which is checked after each write, a copy
    // goes at most one byte past what the limit lets through (a header's
    // worth over it): the check then closes the connection, and the client
    // never gets a whole copy more.
    if (http->maxBodySize > 0) {
        const int64_t allowed = http->maxBodySize + CLIENT_SOCK_SZ - http->out.offset + 1;
        return (size_t)std::clamp<int64_t>(allowed, 1, (int64_t)from_memory);
    }
    if (!http->sc || http->sc->type != STORE_DISK_CLIENT)
        return from_memory;
    if (http->out.offset == 0 && clientFileWanted(http))
        return CLIENT_SOCK_SZ;
    return CLIENT_BUF_SZ;
}

static int clientPlainHead(const clientHttpRequest *http);

size_t clientFirstCopySize(const clientHttpRequest *http)
{
    // A memory hit whose head is kept (clientHitHead) reads nothing of its
    // first copy but the stored header's length: the head is packed from
    // the kept one and the body goes from the pages. A copy of the usual
    // size would only move body bytes that no write takes.
    const StoreEntry *e = http->entry;
    const MemObject *mem = e ? e->mem_obj : nullptr;
    if (http->sc && http->sc->type == STORE_MEM_CLIENT && mem && mem->hit_head.reply &&
        mem->hit_head.relaxed_parser == httpHeaderRelaxedParser && http->maxBodySize == 0 &&
        !EBIT_TEST(e->flags, KEY_PRIVATE) && clientPlainHead(http))
        return (size_t)mem->hit_head.hdr_sz;
    return clientCopySize(http, CLIENT_SOCK_SZ);
}

// The most pages one write sends straight from the store: a whole 1 MB
// object in one call, which the socket takes as far as its buffer goes (the
// rest waits for the poll loop). Measured with 1 MB hits on loopback, one
// call for the object cost a tenth less CPU than calls of 112 KB: fewer
// calls, fewer wake-ups, fewer trips through the poll loop.
#define CLIENT_PAGES_MAX 256
#define CLIENT_PAGES_SZ (CLIENT_PAGES_MAX * SM_PAGE_SIZE)
static_assert(CLIENT_PAGES_MAX < COMM_WRITEV_MAX, "a reply head and the pages fit one vectored write");

static void clientMarkLastWrite(const clientHttpRequest *http);

// The request answered most recently heads the active list (its report).
static void clientMarkActive(clientHttpRequest *http)
{
    if (clientActiveRequestList.head != &http->active) {
        dlinkUnlink(&http->active, &clientActiveRequestList);
        dlinkPushHead(http, &http->active, &clientActiveRequestList);
    }
}

// Writes the head in mb (NULL: none), then the sz bytes of the lent cache
// file fd from offset on (sio, given back when the write ends).
static void clientWriteFromFile(clientHttpRequest *http, MemBuf *mb, int fd, int64_t offset, ssize_t sz,
                                storeIOState *sio)
{
    CommFilePiece file = {fd, offset, (size_t)sz, storeIOReturnFile, sio};
    CommIoVec head[1];
    int count = 0;
    if (mb)
        head[count++] = CommIoVec{mb->buf, (size_t)mb->size, memBufTakeFreeFunc(mb), mb->buf};
    http->out.offset += sz;
    clientMarkLastWrite(http);
    comm_writev_file(http->conn->fd, head, count, &file, clientWriteComplete, http);
}

// The least body left to send for which a memory hit goes from the
// object's cache file when the file's bytes are in the page cache: the
// kernel then sends the cached pages and the server copies nothing, which
// saved a quarter of the CPU time of a 1 MB hit. Below it the copy saved
// is small against what the file costs: four more system calls (open, its
// size, the page-cache question, close) and a splice through the kernel's
// pipe; 64 KB hits sent from the file took a third more CPU than copied.
#define CLIENT_CACHED_FILE_MIN (256 * 1024)

// Sends the head in mb (NULL: none) and the body from http->out.offset on
// from the cache file of a memory hit whose bytes there are in the page
// cache (storeClientLendCachedFile). False, with nothing done, when it
// cannot: the caller then sends the pages.
static bool clientSendCachedFile(clientHttpRequest *http, MemBuf *mb)
{
    StoreEntry *e = http->entry;
    const int fd = http->conn->fd;
    if (storeObjectLength(e) - http->out.offset < CLIENT_CACHED_FILE_MIN || !commCanSendFile(fd))
        return false;
    int file_fd = -1;
    int64_t at = 0;
    storeIOState *sio = nullptr;
    const ssize_t sz = storeClientLendCachedFile(http->sc, e, http->out.offset, CLIENT_PAGES_SZ, &file_fd, &at, &sio);
    if (sz <= 0)
        return false;
    clientWriteFromFile(http, mb, file_fd, at, sz, sio);
    return true;
}

// Sends the head in mb (NULL: none) and the body that follows from
// http->out.offset on in one vectored write, straight from the entry's pages
// instead of through a copy (a large body from the cache file when the page
// cache holds it, clientSendCachedFile). False, with nothing done, when the
// entry does not hold those bytes in memory for this reader
// (storeClientReferPages): the caller then copies as before.
static bool clientSendPages(clientHttpRequest *http, MemBuf *mb)
{
    // A reply body limit is checked after each write: writes keep the
    // size of the copies there, so that a client gets no more past it.
    if (http->maxBodySize > 0 || !http->sc)
        return false;
    if (clientSendCachedFile(http, mb))
        return true;
    mem_span spans[CLIENT_PAGES_MAX];
    int nspans = 0;
    const ssize_t sz = storeClientReferPages(http->sc, http->entry, http->out.offset, CLIENT_PAGES_SZ, spans,
                                             CLIENT_PAGES_MAX, &nspans);
    if (sz <= 0)
        return false;
    CommIoVec vec[COMM_WRITEV_MAX];
    int count = 0;
    if (mb)
        vec[count++] = CommIoVec{mb->buf, (size_t)mb->size, memBufTakeFreeFunc(mb), mb->buf};
    for (int i = 0; i < nspans; i++)
        vec[count++] = CommIoVec{spans[i].bytes, spans[i].len, memNodeRelease, spans[i].node};
    http->out.offset += sz;
    clientMarkLastWrite(http);
    comm_writev(http->conn->fd, vec, count, clientWriteComplete, http);
    return true;
}

// Sends the head in mb (NULL: none) and the body from http->out.offset on
// straight from the cache file, never copied through our memory. False,
// with nothing done, when the file cannot be lent for it
// (storeClientLendFile): the caller then copies as before.
static bool clientSendFile(clientHttpRequest *http, MemBuf *mb)
{
    if (http->maxBodySize > 0 || !http->sc || !clientFileWanted(http))
        return false;
    int file_fd = -1;
    int64_t at = 0;
    storeIOState *sio = nullptr;
    const ssize_t sz =
        storeClientLendFile(http->sc, http->entry, http->out.offset, CLIENT_FILE_SZ, &file_fd, &at, &sio);
    if (sz <= 0)
        return false;
    clientWriteFromFile(http, mb, file_fd, at, sz, sio);
    return true;
}

// Sends the body from http->out.offset on straight from the entry's pipe
// (store_pipe.h), spliced by the kernel. False, with nothing done, when the
// pipe cannot be lent for it (storeClientLendPipe): the caller then copies
// as before.
// What one write may take from a pipe: less than the pipe holds, so that
// the server refills it while the write runs.
#define CLIENT_PIPE_SZ (256 * 1024)

static bool clientSendPipe(clientHttpRequest *http)
{
    const int fd = http->conn->fd;
    if (http->maxBodySize > 0 || !http->sc || !commCanSendFile(fd))
        return false;
    StorePipe *pipe = nullptr;
    CommFilePiece piece = {-1, -1, 0, storePipeReturn, nullptr};
    const ssize_t sz = storeClientLendPipe(http->sc, http->entry, http->out.offset, CLIENT_PIPE_SZ, &piece.fd, &pipe);
    if (sz <= 0)
        return false;
    piece.len = (size_t)sz;
    piece.free_data = pipe;
    http->out.offset += sz;
    clientMarkLastWrite(http);
    comm_writev_file(fd, nullptr, 0, &piece, clientWriteComplete, http);
    return true;
}

// Whether the body after the first write may go from the pages.
static bool clientPagesWanted(const clientHttpRequest *http)
{
    return http->out.offset > 0 && !http->request->range && !(http->request->flags & REQ_RESET) &&
           http->conn->chr == http && http->maxBodySize == 0;
}

static STCB clientSendMorePages;

static void clientCopyMore(clientHttpRequest *http)
{
    if (clientPagesWanted(http)) {
        if (clientSendPages(http, nullptr) || clientSendPipe(http) || clientSendFile(http, nullptr)) {
            clientMarkActive(http);
            return;
        }
        // Not in memory yet: be told when it is, without a copy.
        if (http->sc->type == STORE_MEM_CLIENT) {
            storeClientCopy(http->sc, http->entry, http->out.offset, http->out.offset, CLIENT_PAGES_SZ, nullptr,
                            clientSendMorePages, http);
            return;
        }
    }
    storeClientCopy(http->sc, http->entry, http->out.offset, http->out.offset, clientCopySize(http, CLIENT_COPY_SZ),
                    clientSocketBuffer(http), clientSendMoreData, http);
}

// The bytes clientCopyMore waited for are in memory (size > 0), or the
// object ended (0) or failed (-1).
static void clientSendMorePages(void *data, char *, ssize_t size)
{
    clientHttpRequest *http = cbdataCast<clientHttpRequest>(data);
    if (size > 0 && http->entry && !EBIT_TEST(http->entry->flags, ENTRY_ABORTED) && clientPagesWanted(http) &&
        (clientSendPages(http, nullptr) || clientSendPipe(http))) {
        clientMarkActive(http);
        return;
    }
    if (size > 0 && http->entry && !EBIT_TEST(http->entry->flags, ENTRY_ABORTED)) {
        // Things changed meanwhile (another request's turn, a reset): ask
        // again the way that copies, which sorts them out.
        storeClientCopy(http->sc, http->entry, http->out.offset, http->out.offset, CLIENT_COPY_SZ,
                        clientSocketBuffer(http), clientSendMoreData, http);
        return;
    }
    clientSendMoreData(http, nullptr, size);
}

static int clientHttpPort(void)
{
    return Config.http_port ? ntohs(Config.http_port->s.sin_port) : 0;
}

// ---- Ranges ---------------------------------------------------------------

String httpHdrRangeBoundary(const clientHttpRequest *http)
{
    return httpHdrRangeBoundaryFromKey(storeEntryKey(http->entry).bytes);
}

static int clientIfRangeMatch(clientHttpRequest *http, const HttpReply *rep)
{
    const DateOrETag spec = httpHeaderTimeOrETag(&http->request->header, HDR_IF_RANGE);
    if (!spec.valid)
        return 0;
    if (spec.tag.str) {
        const ETag rep_tag = httpHeaderETagValue(&rep->header, HDR_ETAG);
        debug(33, 3, "clientIfRangeMatch: ETags: %s and %s\n", spec.tag.str, rep_tag.str ? rep_tag.str : "<none>");
        if (!rep_tag.str)
            return 0;
        if (!spec.tag.weak && !rep_tag.weak)
            return etagStrongEqual(&spec.tag, &rep_tag);
        debug(33, 1, "clientIfRangeMatch: Weak ETags are not allowed in If-Range: %s ? %s\n", spec.tag.str,
              rep_tag.str);
        return 0;
    }
    // An entry of unknown age cannot be said to be unchanged since then.
    return http->entry->lastmod >= 0 && http->entry->lastmod <= spec.time;
}

// The part header of one spec of a multipart reply.
static void clientPackRangeHdr(const clientHttpRequest *http, const HttpHdrRangeSpec *spec, MemBuf *mb)
{
    const HttpReply *stored = http->entry->mem_obj->reply;
    debug(33, 5, "clientPackRangeHdr: appending boundary: %s\n", strBuf(http->range_iter.boundary));
    memBufAppendf(mb, "\r\n--%s\r\n", strBuf(http->range_iter.boundary));
    if (const char *ctype = httpHeaderStrValue(&stored->header, HDR_CONTENT_TYPE))
        memBufAppendf(mb, "Content-Type: %s\r\n", ctype);
    memBufAppendf(mb, "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n", spec->offset,
                  spec->offset + spec->length - 1, stored->content_length);
    memBufAppendBytes(mb, "\r\n", 2);
}

static void clientPackTermBound(const String *boundary, MemBuf *mb)
{
    memBufAppendf(mb, "\r\n--%s--\r\n", strBuf(*boundary));
    debug(33, 6, "clientPackTermBound: buf offset: %ld\n", (long)mb->size);
}

// What a multipart reply of the request's specs weighs.
static int64_t clientMRangeCLen(const clientHttpRequest *http)
{
    int64_t clen = 0;
    MemBuf mb;
    memBufInitDefault(&mb);
    HttpHdrRangePos pos = HttpHeaderInitPos;
    while (const HttpHdrRangeSpec *spec = httpHdrRangeNextSpec(http->request->range, &pos)) {
        memBufEmpty(&mb);
        clientPackRangeHdr(http, spec, &mb);
        clen += mb.size + spec->length;
    }
    memBufEmpty(&mb);
    clientPackTermBound(&http->range_iter.boundary, &mb);
    clen += mb.size;
    memBufRelease(&mb);
    return clen;
}

void clientBuildRangeHeader(clientHttpRequest *http, HttpReply *rep)
{
    request_t *r = http->request;
    const char *range_err = nullptr;
    if (!rep)
        range_err = "no [parse-able] reply";
    else if (rep->sline.status != HTTP_OK)
        range_err = "wrong status code";
    else if (httpHeaderContains(&rep->header, HDR_CONTENT_RANGE))
        range_err = "origin server does ranges";
    else if (rep->content_length < 0)
        range_err = "unknown length";
    else if (rep->content_length != http->entry->mem_obj->reply->content_length)
        range_err = "INCONSISTENT length";
    else if (httpHeaderContains(&r->header, HDR_IF_RANGE) && !clientIfRangeMatch(http, rep))
        range_err = "If-Range match failed";
    else if (!httpHdrRangeCanonize(r->range, rep->content_length))
        range_err = "canonization failed";
    else if (httpHdrRangeIsOutOfOrder(r->range))
        range_err = "too complex range header";
    else if (!(r->flags & REQ_CACHABLE))
        range_err = "non-cachable request";
    else if (!http->flags.hit && httpHdrRangeBeyondOffsetLimit(r->range))
        range_err = "range outside range_offset_limit";
    if (range_err) {
        debug(33, 3, "clientBuildRangeHeader: will not do ranges: %s.\n", range_err);
        httpHdrRangeFree(r->range);
        r->range = nullptr;
        r->flags &= ~REQ_RANGE;
        return;
    }
    const int spec_count = r->range->specs.count;
    debug(33, 3, "clientBuildRangeHeader: range spec count: %d virgin clen: %" PRId64 "\n", spec_count,
          rep->content_length);
    assert(spec_count > 0);
    int64_t actual_clen;
    httpHeaderRemoveById(&rep->header, HDR_ETAG);
    if (spec_count == 1) {
        HttpHdrRangePos pos = HttpHeaderInitPos;
        const HttpHdrRangeSpec *spec = httpHdrRangeNextSpec(r->range, &pos);
        httpHeaderSetContentRange(&rep->header, spec->offset, spec->length, rep->content_length);
        actual_clen = spec->length;
    } else {
        stringRelease(&http->range_iter.boundary);
        http->range_iter.boundary = httpHdrRangeBoundary(http);
        httpHeaderRemoveById(&rep->header, HDR_CONTENT_TYPE);
        httpHeaderAddStrf(&rep->header, HDR_CONTENT_TYPE, "multipart/byteranges; boundary=\"%s\"",
                          strBuf(http->range_iter.boundary));
        actual_clen = clientMRangeCLen(http);
    }
    httpHeaderRemoveById(&rep->header, HDR_CONTENT_LENGTH);
    httpHeaderAddSize(&rep->header, HDR_CONTENT_LENGTH, actual_clen);
    rep->content_length = actual_clen;
    debug(33, 3, "clientBuildRangeHeader: actual content length: %" PRId64 "\n", actual_clen);
}

// Appends the wanted bytes of buf (size bytes at out.offset of the entry)
// to mb and moves out.offset to where the next copy must start, skipping
// what no spec wants. Returns whether more data is needed.
static int clientPackMoreRanges(clientHttpRequest *http, const char *buf, ssize_t size, MemBuf *mb)
{
    HttpHdrRangeIter *i = &http->range_iter;
    const bool multipart = strLen(i->boundary) > 0;
    int64_t body_off = http->out.offset - i->prefix_size;
    debug(33, 3, "clientPackMoreRanges: in:  offset: %ld size: %ld\n", (long)body_off, (long)size);
    if (!i->debt_size) {
        i->spec = httpHdrRangeNextSpec(http->request->range, &i->pos);
        i->debt_size = i->spec ? i->spec->length : 0;
    }
    while (i->spec && size > 0) {
        const int64_t start = i->spec->offset + i->spec->length - i->debt_size;
        debug(33, 3, "clientPackMoreRanges: out: start: %ld spec[%ld]: [%ld, %ld), len: %ld debt: %ld\n", (long)start,
              (long)i->pos, (long)i->spec->offset, (long)(i->spec->offset + i->spec->length), (long)i->spec->length,
              (long)i->debt_size);
        if (body_off + size <= start) {
            body_off += size;
            size = 0;
            break;
        }
        if (body_off < start) {
            const int64_t skip = start - body_off;
            body_off += skip;
            buf += skip;
            size -= (ssize_t)skip;
        }
        http->out.offset = body_off + i->prefix_size;
        if (multipart && start == i->spec->offset)
            clientPackRangeHdr(http, i->spec, mb);
        const int64_t copy_sz = size < i->debt_size ? size : i->debt_size;
        debug(33, 3, "clientPackRange: appending %ld bytes\n", (long)copy_sz);
        memBufAppendBytes(mb, buf, (int)copy_sz);
        buf += copy_sz;
        size -= (ssize_t)copy_sz;
        body_off += copy_sz;
        i->debt_size -= copy_sz;
        if (!i->debt_size) {
            i->spec = httpHdrRangeNextSpec(http->request->range, &i->pos);
            i->debt_size = i->spec ? i->spec->length : 0;
        }
    }
    if (i->debt_size) {
        debug(33, 3, "clientPackMoreRanges: buf exhausted: in:  offset: %ld size: %ld need_more: %ld\n", (long)body_off,
              (long)size, (long)i->debt_size);
        if (i->debt_size == i->spec->length)
            body_off = i->spec->offset;
        debug(33, 3, "clientPackMoreRanges: need more: spec[%ld]: [%ld, %ld), len: %ld\n", (long)i->pos,
              (long)i->spec->offset, (long)(i->spec->offset + i->spec->length), (long)i->spec->length);
    } else if (multipart) {
        clientPackTermBound(&i->boundary, mb);
    }
    http->out.offset = body_off + i->prefix_size;
    return i->debt_size > 0;
}

// ---- Reply header ---------------------------------------------------------

// A challenge of a connection-bound scheme only means something on the
// connection it was made for, which a cached or proxied reply is not.
static int clientIsConnectionChallenge(const String *value)
{
    for (const char *scheme : {"NTLM", "Negotiate"}) {
        const size_t n = strlen(scheme);
        if (strLen(*value) >= (int)n && strncasecmp(strBuf(*value), scheme, n) == 0 &&
            (strBuf(*value)[n] == '\0' || strBuf(*value)[n] == ' '))
            return 1;
    }
    return 0;
}

static bool clientIsChallengeField(const HttpHeaderEntry *e)
{
    return (e->id == HDR_WWW_AUTHENTICATE || e->id == HDR_PROXY_AUTHENTICATE) && clientIsConnectionChallenge(&e->value);
}

// Whether e is a hop-by-hop field: Proxy-Connection, Connection, Keep-Alive
// or one that the Connection list (conn: the header's joined Connection
// values) names.
static bool clientIsHopByHopField(const HttpHeaderEntry *e, const HttpListIndex *conn)
{
    if (e->id == HDR_PROXY_CONNECTION || e->id == HDR_CONNECTION)
        return true;
    const char *name = strBuf(e->name);
    return name && (strcasecmp(name, "Keep-Alive") == 0 || httpListIndexHasItem(conn, name, strLen(e->name)));
}

// The one list of the fields a reply to the client leaves out of its
// source, for every way a head is built: hop-by-hop ones (conn: the
// source's joined Connection values), on a hit the stored copy's cookie and
// Age (a fresh one is added), and a challenge of a connection-bound scheme
// unless the reply is our own denial. The same for every plain hit on an
// object, so the object's hit head keeps the result (clientHitHead).
static bool clientLeavesOut(const clientHttpRequest *http, const HttpHeaderEntry *e, const HttpListIndex *conn)
{
    if (clientIsHopByHopField(e, conn))
        return true;
    if (http->flags.hit && (e->id == HDR_SET_COOKIE || e->id == HDR_AGE))
        return true;
    return http->log_type != LOG_TCP_DENIED && clientIsChallengeField(e);
}

static void clientStripReplyHeader(const clientHttpRequest *http, HttpHeader *hdr)
{
    String conn = httpHeaderJoinList(hdr, HDR_CONNECTION);
    HttpListIndex connIndex;
    httpListIndexInit(&connIndex, &conn, ',');
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (HttpHeaderEntry *e = httpHeaderNextEntry(hdr, &pos)) {
        if (clientLeavesOut(http, e, &connIndex))
            httpHeaderRemoveAt(hdr, pos);
    }
    stringRelease(&conn);
}

// The status line (at HTTP/1.0) and the fields of rep that a reply to the
// client keeps, packed without copying or changing rep.
static void clientPackKeptHead(const clientHttpRequest *http, const HttpReply *rep, MemBuf *mb)
{
    HttpStatusLine sline = rep->sline;
    httpSetVersion(&sline.version, 1, 0);
    Packer p;
    packerToMemBufInit(&p, mb);
    httpStatusLinePack(&sline, &p);
    String conn = httpHeaderJoinList(&rep->header, HDR_CONNECTION);
    HttpListIndex connIndex;
    httpListIndexInit(&connIndex, &conn, ',');
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (const HttpHeaderEntry *e = httpHeaderNextEntry(&rep->header, &pos))
        if (!clientLeavesOut(http, e, &connIndex))
            httpHeaderEntryPack(e, &p);
    stringRelease(&conn);
    packerRelease(&p);
}

// Whether this reply must end the connection (rep: its head; NULL when
// none parsed, so that nothing says where the reply ends).
static bool clientReplyEndsConnection(const request_t *request, const HttpReply *rep)
{
    if (!rep || (request->flags & REQ_CLOSE_CONNECTION))
        return true;
    if (httpReplyExpectedBodySize(request->method, rep) < 0) {
        debug(33, 3, "clientBuildReplyHeader: can't keep-alive, unknown body size\n");
        return true;
    }
    if (request->flags & REQ_KEEP_CONNECTION)
        return false;
    if (fdNearExhaustion()) {
        debug(33, 3, "clientBuildReplyHeader: Not many unused FDs, can't keep-alive\n");
        return true;
    }
    return !Config.client_persistent_connections;
}

// The one place that decides whether the connection is kept after this
// reply: REQ_KEEPALIVE, which the request asked for, is cleared when not.
// Other modules only state a need, REQ_CLOSE_CONNECTION or
// REQ_KEEP_CONNECTION, which nothing else reads.
static void clientDecideKeepalive(clientHttpRequest *http, const HttpReply *rep)
{
    request_t *request = http->request;
    if ((request->flags & REQ_KEEPALIVE) && clientReplyEndsConnection(request, rep))
        request->flags &= ~REQ_KEEPALIVE;
}

// ---- The fields every head ends with ----------------------------------------
//
// X-Cache, X-Cache-Lookup and the keep-alive answer end every reply head, in
// this order, whichever of the three ways builds it (clientBuildReplyHeader,
// the hit head, the miss head): their values are made here only. They stay
// the same while the host name and port do, so they are made when those
// change, not per reply.

struct ClientHeadField {
    HttpHeaderId id;
    const char *value;
};

struct ClientHeadEnd {
    ClientHeadField fields[3];
};

// The head end of http's reply (its keep-alive already decided). The
// values live until the host name or port changes.
static ClientHeadEnd clientHeadEnd(const clientHttpRequest *http)
{
    static std::string made_for_host;
    static int made_for_port = -1;
    static std::string x_cache[2], lookup[3]; // MISS, HIT; NONE, MISS, HIT
    const char *host = getMyHostname();
    const int port = clientHttpPort();
    if (port != made_for_port || made_for_host != host) {
        made_for_host = host;
        made_for_port = port;
        x_cache[0] = std::string("MISS from ") + host;
        x_cache[1] = std::string("HIT from ") + host;
        const std::string from = std::string(" from ") + host + ":" + xintToText(port);
        lookup[0] = "NONE" + from;
        lookup[1] = "MISS" + from;
        lookup[2] = "HIT" + from;
    }
    const char *type = http->lookup_type;
    const std::string &seen = !type ? lookup[0] : strcmp(type, "HIT") == 0 ? lookup[2] : lookup[1];
    ClientHeadEnd end = {{
        {HDR_X_CACHE, x_cache[http->flags.hit ? 1 : 0].c_str()},
        {HDR_X_CACHE_LOOKUP, seen.c_str()},
        {http->flags.accel ? HDR_CONNECTION : HDR_PROXY_CONNECTION,
         (http->request->flags & REQ_KEEPALIVE) ? "keep-alive" : "close"},
    }};
    return end;
}

void clientBuildReplyHeader(clientHttpRequest *http, HttpReply *rep)
{
    HttpHeader *hdr = &rep->header;
    request_t *request = http->request;
    const StoreEntry *e = http->entry;
    clientStripReplyHeader(http, hdr);
    if (request->range)
        clientBuildRangeHeader(http, rep);
    if (http->flags.hit) {
        if (EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
            httpHeaderRemoveById(hdr, HDR_DATE);
            httpHeaderInsertTimeAt(hdr, HDR_DATE, curtime, 0);
        } else if (e->timestamp >= 0 && e->timestamp < curtime) {
            httpHeaderAddInt(hdr, HDR_AGE, (int)std::min<time_t>(curtime - e->timestamp, INT32_MAX));
        }
    }
    if (request->auth_user_request)
        authenticateFixHeader(rep, request->auth_user_request, request, http->flags.accel, 0);
    clientDecideKeepalive(http, rep);
    const ClientHeadEnd end = clientHeadEnd(http);
    for (const ClientHeadField &f : end.fields)
        httpHeaderAddStr(hdr, f.id, f.value);
    httpHeaderFilterAll(hdr, request);
}

// ---- The head of a hit ----------------------------------------------------
//
// A plain hit (no range, no scheme reply headers, no header rules, no reply check
// that reads fields a hit adds) gets the head clientBuildReplyHeader would
// build, put together from the object's kept hit head and the few fields
// that change from one request to the next: the stored header is parsed
// once per object instead of once per hit.

// What a plain hit and a plain miss have in common: nothing but the strip
// and the fields of every reply changes their head.
static int clientPlainHead(const clientHttpRequest *http)
{
    const request_t *request = http->request;
    if (request->range || Config.log_mime_hdrs)
        return 0;
    if (request->auth_user_request && authenticateReplyHeaderWanted(request->auth_user_request))
        return 0;
    if (http->log_type == LOG_TCP_DENIED || httpHeaderMangleRules)
        return 0;
    if (EBIT_TEST(http->entry->flags, ENTRY_SPECIAL))
        return 0;
    if (aclAccessReadsReplyFields(Config.http_reply_access))
        return 0;
    for (const body_size *bs = Config.reply_body_max_size; bs; bs = bs->next)
        if (aclAccessReadsReplyFields(bs->access_list))
            return 0;
    return 1;
}

static int clientHitHeadUsable(const clientHttpRequest *http)
{
    return http->flags.hit && !EBIT_TEST(http->entry->flags, KEY_PRIVATE) && clientPlainHead(http);
}

// The reply header of hdr bytes at buf, parsed from a NUL-terminated copy
// (the parser writes into its text; the store's bytes stay as they are for
// the body that follows) and set to HTTP/1.0 for the client; NULL when it
// does not parse. text_out, when given, gets a copy of the text.
static HttpReply *clientParseHeadCopy(const char *buf, size_t hdr, char **text_out)
{
    MemBuf text;
    memBufInitSized(&text, hdr < 2048 ? 2048 : 4096 + 1, std::max(8192, (int)hdr + 1));
    memBufAppendBytes(&text, buf, (int)hdr);
    HttpReply *rep = httpReplyNew();
    const int rc = httpReplyParseMore(rep, text.buf, hdr, 1);
    if (rc == 1 && text_out) {
        xrelease(*text_out);
        *text_out = xstrdup(text.buf);
    }
    memBufRelease(&text);
    if (rc != 1) {
        httpReplyFree(rep);
        return nullptr;
    }
    rep->sline.version.major = 1;
    rep->sline.version.minor = 0;
    return rep;
}

// The object's hit head, made from the stored header at the front of buf on
// the first hit. NULL when that header is not whole in buf or does not
// parse: the general path then answers as it always did.
static HttpReply *clientHitHead(clientHttpRequest *http, const char *buf, size_t size)
{
    MemObject *mem = http->entry->mem_obj;
    if (mem->hit_head.reply && mem->hit_head.relaxed_parser == httpHeaderRelaxedParser)
        return (size_t)mem->hit_head.hdr_sz <= size ? mem->hit_head.reply : nullptr;
    if (mem->hit_head.reply) {
        // Made before a reconfiguration changed how headers parse.
        httpReplyFree(mem->hit_head.reply);
        mem->hit_head.reply = nullptr;
        xrelease(mem->hit_head.text);
        mem->hit_head.text = nullptr;
    }
    const size_t hdr = httpMsgHeadersEnd(buf, size);
    if (hdr == 0)
        return nullptr;
    HttpReply *rep = clientParseHeadCopy(buf, hdr, nullptr);
    if (!rep)
        return nullptr;
    MemBuf packed;
    memBufInitDefault(&packed);
    clientPackKeptHead(http, rep, &packed);
    mem->hit_head.text = static_cast<char *>(xmalloc((size_t)packed.size));
    memcpy(mem->hit_head.text, packed.buf, (size_t)packed.size);
    mem->hit_head.text_len = packed.size;
    mem->hit_head.hdr_sz = (int)hdr;
    mem->hit_head.relaxed_parser = httpHeaderRelaxedParser;
    mem->hit_head.reply = rep;
    memBufRelease(&packed);
    return rep;
}

// One field as httpHeaderEntryPack packs it, its value given in pieces.
static void clientPackField(MemBuf *mb, HttpHeaderId id, std::initializer_list<const char *> value)
{
    const char *name = httpHeaderNameOfId(id);
    memBufAppendBytes(mb, name, (int)strlen(name));
    memBufAppendBytes(mb, ": ", 2);
    for (const char *piece : value)
        memBufAppendBytes(mb, piece, (int)strlen(piece));
    memBufAppendBytes(mb, "\r\n", 2);
}

static void clientPackHeadEnd(const clientHttpRequest *http, MemBuf *mb);

// The hit head and this request's fields, in the order and form
// clientBuildReplyHeader gives them (keep-alive already decided).
static void clientPackHitHead(const clientHttpRequest *http, MemBuf *mb)
{
    const StoreEntry *e = http->entry;
    memBufAppendBytes(mb, e->mem_obj->hit_head.text, e->mem_obj->hit_head.text_len);
    if (e->timestamp >= 0 && e->timestamp < curtime)
        clientPackField(mb, HDR_AGE, {xintToText((int)std::min<time_t>(curtime - e->timestamp, INT32_MAX))});
    clientPackHeadEnd(http, mb);
}

// The fields every reply ends with, and the empty line.
static void clientPackHeadEnd(const clientHttpRequest *http, MemBuf *mb)
{
    const ClientHeadEnd end = clientHeadEnd(http);
    for (const ClientHeadField &f : end.fields)
        clientPackField(mb, f.id, {f.value});
    memBufAppendBytes(mb, "\r\n", 2);
}

// ---- The head of a miss ---------------------------------------------------
//
// A plain miss gets the head clientBuildReplyHeader would build, packed
// straight from the reply the server side parsed, without the fields the
// strip removes: no copy of the reply to strip, pack and free per request.

// Whether this miss's object is still being fetched and its reply is what
// the server side parsed from the header at the front of its pages: then
// that reply stands for a parse of those bytes.
static bool clientReplyFromServerSide(const clientHttpRequest *http)
{
    const StoreEntry *e = http->entry;
    return !http->flags.hit && e->store_status == STORE_PENDING && e->mem_obj->reply_parsed_from_data;
}

// The server side's reply when this miss can be answered with it: the
// header at the front of buf is the one it was parsed from.
static HttpReply *clientMissHead(const clientHttpRequest *http, const char *buf, size_t size)
{
    const MemObject *mem = http->entry->mem_obj;
    if (!clientReplyFromServerSide(http) || (size_t)mem->reply->hdr_sz > size)
        return nullptr;
    if (httpMsgHeadersEnd(buf, size) != (size_t)mem->reply->hdr_sz || !clientPlainHead(http))
        return nullptr;
    return mem->reply;
}

// The miss's head as clientBuildReplyHeader and httpReplyPackTo would put
// it (keep-alive already decided).
static void clientPackMissHead(const clientHttpRequest *http, const HttpReply *rep, MemBuf *mb)
{
    clientPackKeptHead(http, rep, mb);
    clientPackHeadEnd(http, mb);
}

// The reply header at the front of buf, rebuilt for the client; NULL when
// it is not complete there or does not parse. *hdr_size: its bytes in buf.
static HttpReply *clientParseReplyHeaders(clientHttpRequest *http, const char *buf, size_t size, size_t *hdr_size)
{
    const size_t hdr = httpMsgHeadersEnd(buf, size);
    if (hdr == 0)
        return nullptr;
    const MemObject *mem = http->entry->mem_obj;
    HttpReply *rep;
    if (!Config.log_mime_hdrs && clientReplyFromServerSide(http) && (size_t)mem->reply->hdr_sz == hdr) {
        // The server side parsed these very bytes (every miss): copying its
        // result costs less than a second parse.
        rep = httpReplyCopyParsed(mem->reply);
        httpSetVersion(&rep->sline.version, 1, 0);
    } else {
        rep = clientParseHeadCopy(buf, hdr, Config.log_mime_hdrs ? &http->reply_hdrs : nullptr);
    }
    if (!rep)
        return nullptr;
    *hdr_size = hdr;
    clientBuildReplyHeader(http, rep);
    if (http->request->range)
        rep->sline.status = HTTP_PARTIAL_CONTENT;
    return rep;
}

// ---- Access of a reply ----------------------------------------------------

static int64_t httpReplyBodyBuildSize(clientHttpRequest *http, HttpReply *rep)
{
    if (http->log_type == LOG_TCP_DENIED)
        return 0;
    for (const body_size *bs = Config.reply_body_max_size; bs; bs = bs->next) {
        aclCheck_t *ch = clientChecklistFor(bs->access_list, http);
        ch->reply = rep;
        const int allowed = aclCheckFast(bs->access_list, ch);
        aclChecklistFree(ch);
        if (allowed) {
            debug(58, 3, "httpReplyBodyBuildSize: Setting maxBodySize to %ld\n", (long)bs->maxsize);
            return bs->maxsize;
        }
    }
    return 0;
}

static int clientReplyStatusSkipsAccess(int status)
{
    return status == 100 || status == 101 || status == 102 || status == 204 || status == 304;
}

// Answers http with a 403 page in place of the reply it was going to get.
static void clientReplyDenied(clientHttpRequest *http, int page_id)
{
    http->log_type = LOG_TCP_DENIED;
    clientAnswerError(http, http->request->method, clientErrorState(http, page_id, HTTP_FORBIDDEN));
}

// ---- Sending --------------------------------------------------------------

static void clientDirectWriteDone(int fd, char *buf, size_t size, int errflag, void *data)
{
    clientWriteComplete(fd, buf, size, errflag, data);
}

// Whether the first copy (size bytes) ended inside a reply head that the
// stored reply says is longer and that a whole buffer holds. Sent as it
// is, such a head would reach the client unbuilt: hop-by-hop fields kept,
// a stored Set-Cookie on every hit, ranges ignored. An entry that cannot
// grow past size is never asked again.
static bool clientHeadLongerThanCopy(const clientHttpRequest *http, ssize_t size)
{
    const StoreEntry *e = http->entry;
    const HttpReply *stored = e->mem_obj->reply;
    if (!http->sc || size >= CLIENT_BUF_SZ || stored->sline.status == 0)
        return false;
    if (stored->hdr_sz <= size || stored->hdr_sz > CLIENT_BUF_SZ)
        return false;
    return e->store_status == STORE_PENDING || storeObjectLength(e) > size;
}

void clientSendMoreData(void *data, char *buf, ssize_t size)
{
    ClientBufferHeld held(buf);
    clientHttpRequest *http = cbdataCast<clientHttpRequest>(data);
    StoreEntry *entry = http->entry;
    ConnStateData *conn = http->conn;
    const int fd = conn->fd;
    debug(33, 5, "clientSendMoreData: %s, %d bytes\n", strBuf(http->log_uri), (int)size);
    clientMarkActive(http);
    if (conn->chr != http) {
        debug(33, 2, "clientSendMoreData: Deferring %s\n", strBuf(http->log_uri));
        return;
    }
    if (http->request->flags & REQ_RESET) {
        commResetTCPClose(fd);
        return;
    }
    if (!entry || EBIT_TEST(entry->flags, ENTRY_ABORTED) || size <= 0) {
        // The next request on the connection may copy at once.
        held.release();
        clientWriteComplete(fd, nullptr, 0, COMM_SUCCESS, http);
        return;
    }
    if (http->out.offset == 0 && clientHeadLongerThanCopy(http, size)) {
        // Seen up to size: a pending entry answers once it holds more.
        storeClientCopy(http->sc, entry, size, 0, CLIENT_BUF_SZ, held.handOn(), clientSendMoreData, http);
        return;
    }
    HttpReply *rep = nullptr;
    bool rep_kept = false; // the object's hit head or the server's reply: packed from, never freed here
    bool miss_head = false;
    size_t body_off = 0;
    if (http->out.offset == 0) {
        size_t hdr_size = 0;
        if (clientHitHeadUsable(http) && (rep = clientHitHead(http, buf, (size_t)size))) {
            rep_kept = true;
            hdr_size = (size_t)entry->mem_obj->hit_head.hdr_sz;
            // Decided where the general path decides it: before the checks.
            clientDecideKeepalive(http, rep);
        } else if ((rep = clientMissHead(http, buf, (size_t)size))) {
            rep_kept = miss_head = true;
            hdr_size = (size_t)rep->hdr_sz;
            clientDecideKeepalive(http, rep);
        } else {
            rep = clientParseReplyHeaders(http, buf, (size_t)size, &hdr_size);
        }
        // What authenticateFixHeader does to a plain head's credentials.
        if (rep_kept)
            authenticateReplyStarted(http->request->auth_user_request);
        if (rep) {
            http->maxBodySize = httpReplyBodyBuildSize(http, rep);
            if (http->log_type != LOG_TCP_DENIED && http->maxBodySize > 0 && rep->content_length >= 0 &&
                rep->content_length > http->maxBodySize) {
                if (!rep_kept)
                    httpReplyFree(rep);
                held.release();
                clientReplyDenied(http, ERR_TOO_BIG);
                return;
            }
            body_off = hdr_size;
            http->range_iter.prefix_size = (int64_t)hdr_size;
            debug(33, 3, "clientSendMoreData: Appending %d bytes after %d bytes of headers\n",
                  (int)(size - (ssize_t)hdr_size), (int)hdr_size);
            // The default "allow all" needs no checklist per reply.
            if (!aclAccessAllowsAll(Config.http_reply_access) && http->log_type != LOG_TCP_DENIED &&
                !clientReplyStatusSkipsAccess(rep->sline.status)) {
                aclCheck_t *ch = clientChecklistFor(Config.http_reply_access, http);
                ch->reply = rep;
                const char *matched_name = nullptr;
                const int allowed = aclCheckFast(Config.http_reply_access, ch, &matched_name);
                aclChecklistFree(ch);
                debug(33, 2, "The reply for %s %s is %s, because it matched '%s'\n", MethodNames[http->request->method],
                      strBuf(http->log_uri), allowed ? "ALLOWED" : "DENIED", matched_name ? matched_name : "NO ACL's");
                if (!allowed) {
                    int page_id = aclDenyInfoPageFor(Config.deny_info, matched_name);
                    if (!rep_kept)
                        httpReplyFree(rep);
                    held.release();
                    clientReplyDenied(http, page_id > 0 ? page_id : ERR_ACCESS_DENIED);
                    return;
                }
            }
            http->range_iter.pos = HttpHeaderInitPos;
            http->range_iter.spec = nullptr;
            http->range_iter.debt_size = 0;
        } else if (http->request->range) {
            clientBuildRangeHeader(http, nullptr);
        }
    } else if (!http->request->range) {
        // The body as the store copied it: no second copy.
        http->out.offset += size;
        clientMarkLastWrite(http);
        comm_write(fd, held.handOn(), (size_t)size, clientDirectWriteDone, http, clientSocketBufferFree);
        return;
    }
    const bool has_head = rep != nullptr;
    // The log shows the status the client got (206 for a range of a 200).
    if (has_head)
        http->al.http.code = rep->sline.status;
    MemBuf mb;
    memBufInitDefault(&mb);
    if (miss_head) {
        clientPackMissHead(http, rep, &mb);
        http->out.offset += (int64_t)body_off;
    } else if (rep_kept) {
        clientPackHitHead(http, &mb);
        http->out.offset += (int64_t)body_off;
    } else if (rep) {
        Packer p;
        packerToMemBufInit(&p, &mb);
        httpReplyPackTo(rep, &p);
        packerRelease(&p);
        http->out.offset += (int64_t)body_off;
        httpReplyFree(rep);
        rep = nullptr;
    }
    if (has_head)
        http->out.head_size = mb.size;
    const char *body = buf + body_off;
    ssize_t body_size = size - (ssize_t)body_off;
    if (http->request->method == METHOD_HEAD) {
        http->flags.done_copying = 1;
        if (!has_head)
            clientDecideKeepalive(http, nullptr);
        else
            body_size = 0;
    }
    if (http->request->range) {
        if (!clientPackMoreRanges(http, body, body_size, &mb))
            http->flags.done_copying = 1;
    } else if ((body_size > 0 || rep_kept) && has_head && !http->flags.done_copying && clientSendPages(http, &mb)) {
        // The head and the body from the pages: this copy is not needed (a
        // kept head's copy may hold no body at all, clientFirstCopySize).
        return;
    } else if (body_size > 0 && has_head && http->out.offset + body_size < storeObjectLength(entry) &&
               clientSendFile(http, &mb)) {
        // The copy holds only the start of the body: all of it goes from
        // the file.
        return;
    } else if (body_size > 0 && has_head) {
        // Under a reply size limit the first write carries no more of the
        // body than a first copy from memory would: the limit is checked
        // per write. The rest follows from out.offset.
        if (http->maxBodySize > 0)
            body_size = std::min<ssize_t>(body_size, std::max<ssize_t>(0, CLIENT_SOCK_SZ - (ssize_t)body_off));
        if (body_size > 0) {
            // The head and the body as the store copied it, in one write.
            http->out.offset += body_size;
            clientMarkLastWrite(http);
            const CommIoVec vec[2] = {{mb.buf, (size_t)mb.size, memBufTakeFreeFunc(&mb), mb.buf},
                                      {body, (size_t)body_size, clientSocketBufferFree, held.handOn()}};
            comm_writev(fd, vec, 2, clientWriteComplete, http);
            return;
        }
    } else if (body_size > 0) {
        memBufAppendBytes(&mb, body, (int)body_size);
        http->out.offset += body_size;
    }
    held.release();
    clientMarkLastWrite(http);
    comm_send_membuf(fd, &mb, clientWriteComplete, http);
}

// ---- Completion -----------------------------------------------------------

int clientTransferDone(const clientHttpRequest *http)
{
    const StoreEntry *entry = http->entry;
    if (!entry)
        return 0;
    if (http->flags.done_copying)
        return 1;
    if (entry->store_status == STORE_OK)
        return http->out.offset >= storeObjectLength(entry);
    const HttpReply *rep = entry->mem_obj->reply;
    if (rep->sline.status == 0)
        return 0;
    const int status = rep->sline.status;
    if (status != HTTP_OK && (status == HTTP_NO_CONTENT || status == HTTP_NOT_MODIFIED || status < HTTP_OK ||
                              http->request->method == METHOD_HEAD))
        return http->out.offset >= rep->hdr_sz;
    if (rep->content_length < 0)
        return 0;
    return http->out.offset >= rep->hdr_sz + rep->content_length;
}

// Whether the client got fewer bytes than the entry's header and length
// promise.
static int clientGotLessThanExpected(const clientHttpRequest *http)
{
    const HttpReply *rep = http->entry->mem_obj->reply;
    const int64_t body = httpReplyExpectedBodySize(http->request->method, rep);
    if (body < 0 || http->request->range)
        return 0;
    return http->out.offset < rep->hdr_sz + body;
}

// Whether the entry's object is not the reply its server meant: the fetch
// failed after part of it came (a read error, a reset, a time-out, a data
// connection cut), or it ended short of its framing (a Content-Length not
// reached, a chunked body without its last chunk). The entry was
// completed with ENTRY_BAD_LENGTH then.
static bool clientEntryCutShort(const StoreEntry *entry)
{
    return EBIT_TEST(entry->flags, ENTRY_ABORTED) ||
           (entry->store_status == STORE_OK && EBIT_TEST(entry->flags, ENTRY_BAD_LENGTH));
}

// What follows a reply all of whose bytes went out (done), or whose sending
// stopped short: the end of its entry, a copy that ended early, the reply
// body limit. A reply that reached the client cut short ends in a reset:
// a close would pass a body without a length for a whole one, and keep a
// connection whose client still waits for the rest. why: the reason of a
// close other than the request's own (no keep-alive), for the log; else
// NULL.
enum ClientReplyEnd { CLIENT_END_KEEP, CLIENT_END_DISCARD_BODY, CLIENT_END_CLOSE, CLIENT_END_RESET };

static ClientReplyEnd clientReplyEnd(const clientHttpRequest *http, bool done, const char **why)
{
    const StoreEntry *entry = http->entry;
    *why = nullptr;
    if (!entry) {
        *why = "clientWriteComplete: closing, entry aborted\n";
        return CLIENT_END_CLOSE;
    }
    // A HEAD's head, or all of a range, is whole whatever the rest became.
    if (clientEntryCutShort(entry) && !http->flags.done_copying)
        *why = "clientWriteComplete: resetting, the reply was cut short\n";
    else if (!done)
        *why = "clientWriteComplete: closing, !done\n";
    else if (clientGotLessThanExpected(http))
        *why = "clientWriteComplete: client didn't get all it expected\n";
    if (*why)
        return CLIENT_END_RESET;
    if (httpReplyExpectedBodySize(http->request->method, entry->mem_obj->reply) < 0)
        *why = "clientWriteComplete: closing, content_length < 0\n";
    else if (http->request->body_reader && http->conn->body.size_left > 0)
        // Read and dropped first, then asked again: the body's last byte
        // takes the reader with it.
        return CLIENT_END_DISCARD_BODY;
    else if ((http->request->flags & REQ_KEEPALIVE) && !fd_table[http->conn->fd].flags.output_shut)
        return CLIENT_END_KEEP;
    return CLIENT_END_CLOSE;
}

// Called with out.offset and the copy-done flag already past the write
// about to start: when that write completes the reply and the connection
// then closes, the write sends our FIN after its last byte, so that the
// client, which closes once it has the whole reply, never closes first.
static void clientMarkLastWrite(const clientHttpRequest *http)
{
    const char *why;
    if (http->entry && clientTransferDone(http) && clientReplyEnd(http, true, &why) == CLIENT_END_CLOSE)
        commShutdownAfterWrite(http->conn->fd);
}

// Closes a connection whose reply ended: lingering when the client may
// still be sending, or when our FIN already left with the reply (the
// client's late bytes must not reset what it has yet to read).
static void clientCloseAfterReply(ConnStateData *conn)
{
    if (conn->flags.linger || fd_table[conn->fd].flags.output_shut)
        clientLingeringClose(conn);
    else
        comm_close(conn->fd);
}

// Whether more of the reply than its body limit went out (4096 bytes allow
// for the head): the rest is not sent.
static bool clientReplyBodyLimitPassed(const clientHttpRequest *http)
{
    return http->maxBodySize > 0 && http->out.offset - 4096 > http->maxBodySize;
}

void clientWriteComplete(int fd, char *, size_t size, int errflag, void *data)
{
    clientHttpRequest *http = cbdataCast<clientHttpRequest>(data);
    StoreEntry *entry = http->entry;
    http->out.size += (int64_t)size;
    debug(33, 5, "clientWriteComplete: FD %d, sz %d, err %d, off %" PRId64 ", len %" PRId64 "\n", fd, (int)size,
          errflag, http->out.offset, entry ? storeObjectLength(entry) : (int64_t)-1);
    if (size > 0) {
        kbCounterAdd(&statCounter.client_http.kbytes_out, (int64_t)size);
        if (logTypeIsHit(http->log_type))
            kbCounterAdd(&statCounter.client_http.hit_kbytes_out, (int64_t)size);
    }
    if (errflag) {
        // The connection failed under the write: nothing more reaches the
        // client, and nobody is left to linger for.
        comm_close(fd);
        return;
    }
    if (!entry || EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        clientKeepaliveOrClose(http);
        return;
    }
    if (clientTransferDone(http) || size == 0) {
        debug(33, 5, "clientWriteComplete: FD %d transfer is DONE\n", fd);
        clientKeepaliveOrClose(http);
        return;
    }
    if (clientReplyBodyLimitPassed(http)) {
        clientKeepaliveOrClose(http);
        return;
    }
    clientCopyMore(http);
}

void clientKeepaliveOrClose(clientHttpRequest *http)
{
    ConnStateData *conn = http->conn;
    const char *why;
    switch (clientReplyEnd(http, clientTransferDone(http), &why)) {
    case CLIENT_END_DISCARD_BODY:
        debug(33, 5, "clientWriteComplete: closing, but first we need to read the rest of the request\n");
        clientDiscardRequestBody(http->request);
        break;
    case CLIENT_END_KEEP:
        debug(33, 5, "clientWriteComplete: FD %d Keeping Alive\n", conn->fd);
        clientKeepaliveNextRequest(http);
        break;
    case CLIENT_END_CLOSE:
        if (why)
            debug(33, 5, "%s", why);
        clientCloseAfterReply(conn);
        break;
    case CLIENT_END_RESET:
        debug(33, 5, "%s", why);
        clientResetCutReply(http);
        break;
    }
}

bool clientReplyUnfinished(const clientHttpRequest *http)
{
    return !clientTransferDone(http) || commWritePending(http->conn->fd);
}

void clientResetCutReply(clientHttpRequest *http)
{
    const int fd = http->conn->fd;
    http->flags.cut_short = 1;
    // A write still pending adds what it handed to the kernel when the
    // close ends it, so the count may dip below zero only until then.
    http->out.size -= commUnsentBytes(fd);
    commResetTCPClose(fd);
}

void clientKeepaliveNextRequest(clientHttpRequest *http)
{
    ConnStateData *conn = http->conn;
    const int fd = conn->fd;
    debug(33, 3, "clientKeepaliveNextRequest: FD %d\n", fd);
    conn->defer.until = 0;
    httpRequestFree(http);
    http = conn->chr;
    if (!http) {
        debug(33, 5, "clientKeepaliveNextRequest: FD %d reading next req\n", fd);
        fd_describe(fd, "Waiting for next request");
        commSetTimeout(fd, Config.persistent_request_timeout, requestTimeout, conn);
        clientProcessInput(conn);
        return;
    }
    if (!http->entry) {
        if (http->request && http->request->method == METHOD_CONNECT)
            clientAccessCheck(http);
        return;
    }
    debug(33, 2, "clientKeepaliveNextRequest: FD %d Sending next\n", fd);
    if (!storeClientCopyIsPending(http->sc, http->entry, http)) {
        if (EBIT_TEST(http->entry->flags, ENTRY_ABORTED))
            debug(33, 0, "clientKeepaliveNextRequest: ENTRY_ABORTED\n");
        clientCopyMore(http);
    }
}

// ---- The access-log line of a request --------------------------------------

static void clientCountRequest(const clientHttpRequest *http)
{
    const int svc_time =
        (int)((current_time.tv_sec - http->start.tv_sec) * 1000 + (current_time.tv_usec - http->start.tv_usec) / 1000);
    statCounter.client_http.requests++;
    if (logTypeIsHit(http->log_type))
        statCounter.client_http.hits++;
    if (http->log_type == LOG_TCP_HIT)
        statCounter.client_http.disk_hits++;
    else if (http->log_type == LOG_TCP_MEM_HIT)
        statCounter.client_http.mem_hits++;
    if (http->request && http->request->err_type)
        statCounter.client_http.errors++;
    statHistTally(&statCounter.client_http.all_svc_time, svc_time);
    switch (http->log_type) {
    case LOG_TCP_REFRESH_HIT:
        statHistTally(&statCounter.client_http.nh_svc_time, svc_time);
        break;
    case LOG_TCP_IMS_HIT:
        statHistTally(&statCounter.client_http.nm_svc_time, svc_time);
        break;
    case LOG_TCP_HIT:
    case LOG_TCP_MEM_HIT:
    case LOG_TCP_OFFLINE_HIT:
        statHistTally(&statCounter.client_http.hit_svc_time, svc_time);
        break;
    case LOG_TCP_MISS:
    case LOG_TCP_CLIENT_REFRESH_MISS:
        statHistTally(&statCounter.client_http.miss_svc_time, svc_time);
        break;
    default:
        break;
    }
    if (http->request == nullptr)
        return;
    // Which peer-selection algorithm decided the forwarding.
    const HierarchyNote *H = &http->request->hier;
    switch (H->code) {
    case SIBLING_HIT:
    case PARENT_HIT:
    case FIRST_PARENT_MISS:
    case CLOSEST_PARENT_MISS:
        statCounter.icp.times_used++;
        if (H->ping.stop.tv_sec != 0 && H->ping.start.tv_sec != 0)
            statHistTally(&statCounter.icp.query_svc_time, tvDiffUsec(H->ping.start, H->ping.stop));
        if (H->ping.timedout)
            statCounter.icp.query_timeouts++;
        break;
    case CLOSEST_PARENT:
    case CLOSEST_DIRECT:
        statCounter.netdb.times_used++;
        break;
    case CD_PARENT_HIT:
    case CD_SIBLING_HIT:
        statCounter.cd.times_used++;
        break;
    default:
        break;
    }
}

void clientLogRequest(clientHttpRequest *http)
{
    AccessLogRecord *al = &http->al;
    request_t *request = http->request;
    al->url = strBuf(http->log_uri);
    al->icp.opcode = 0;
    if (http->entry && http->entry->mem_obj) {
        const HttpReply *rep = http->entry->mem_obj->reply;
        if (rep->sline.status && !http->out.head_size)
            al->http.code = rep->sline.status;
        al->http.content_type = strBuf(rep->content_type);
    }
    al->cache.caddr = http->conn->log_addr;
    al->cache.size = http->out.size;
    al->cache.body_size = std::max<int64_t>(0, http->out.size - http->out.head_size);
    al->cache.code = http->log_type;
    al->cache.aborted = http->flags.cut_short;
    al->cache.msec =
        (int)((current_time.tv_sec - http->start.tv_sec) * 1000 + (current_time.tv_usec - http->start.tv_usec) / 1000);
    if (request) {
        al->headers.request = http->request_hdrs;
        al->headers.reply = http->reply_hdrs;
        al->http.method = request->method;
        al->http.version = request->http_ver;
        al->hier = request->hier;
        if (request->auth_user_request)
            al->cache.authuser = authenticateRequestUserName(request->auth_user_request);
    }
    if (http->conn->rfc931[0])
        al->cache.rfc931 = http->conn->rfc931;
    accessLogWriteEntry(al);
    clientCountRequest(http);
    clientdbUpdate(http->conn->log_addr, http->log_type, PROTO_HTTP, http->out.size);
}
