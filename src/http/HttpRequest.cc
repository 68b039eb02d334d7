// The request record: creation, link counting, header-block parsing,
// packing for forwarding and tracing, and the body-reader hook.
#include "HttpRequest.h"

#include "HttpHdrCc.h"
#include "HttpHdrRange.h"
#include "HttpHeaderTools.h"
#include "HttpMsg.h"
#include "Packer.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "util.h"

#include <arpa/inet.h>
#include <cstring>

RequestAuthHooks requestAuthHooks = {};

MEM_TYPE_RECORD(request_t, MEM_REQUEST_T);

// The record starts with no links: the caller takes the first with requestLinkAdd, as
// requestLinkDrop asserts on a count of 0. Fields not set here, link_count among them, rely on the
// pool handing out zeroed memory.
request_t *requestNew(int method, int protocol, const char *urlpath)
{
    auto *req = static_cast<request_t *>(memTypeAlloc(MEM_REQUEST_T));
    req->method = method;
    req->protocol = protocol;
    if (urlpath)
        (void)stringFromCstr(&req->urlpath, urlpath);
    // Here -1 means absent, since 0 can be a real value, such as the content_length of an empty
    // body.
    req->max_forwards = -1;
    req->lastmod = -1;
    req->ims = -1;
    req->imslen = -1;
    req->content_length = -1;
    // the no-address value, whether or not the process set addrNone yet
    req->client_addr.s_addr = htonl(INADDR_NONE);
    req->my_addr.s_addr = htonl(INADDR_NONE);
    httpHeaderSetup(&req->header, hoRequest);
    return req;
}

request_t *requestLinkAdd(request_t *request)
{
    assert(request);
    request->link_count++;
    return request;
}

// With two links the first drop leaves 1 and returns, the second reaches 0 and frees the record,
// so a holder must not touch request after its own drop.
void requestLinkDrop(request_t *request)
{
    if (!request)
        return;
    assert(request->link_count > 0);
    if (--request->link_count > 0)
        return;
    requestDiscard(request);
}

void requestDiscard(request_t *req)
{
    assert(req->link_count == 0);
    if (req->body_reader) {
        // The reader runs while the record is still whole. If its data was no longer valid,
        // requestAbortBody has already cleared both fields and unlocked, and the test below
        // prevents a second unlock.
        requestAbortBody(req);
        // the request held the lock on the reader's data
        if (req->body_reader_data)
            cbdataUnlock(req->body_reader_data);
        req->body_reader = nullptr;
        req->body_reader_data = nullptr;
    }
    if (req->auth_user_request && requestAuthHooks.unlock)
        requestAuthHooks.unlock(req->auth_user_request);
    req->auth_user_request = nullptr;
    xrelease(req->vary_headers);
    stringRelease(&req->canonical);
    stringRelease(&req->urlpath);
    httpHeaderClean(&req->header);
    if (req->cache_control)
        httpHdrCcFree(req->cache_control);
    if (req->range)
        httpHdrRangeFree(req->range);
    memTypeFree(req, MEM_REQUEST_T);
}

// Works on a copy of the caller's cursor and stores it back after the block is found and parsed,
// so a failure leaves *parse_start unmoved.
int requestParseHeaderBlock(request_t *request, char **parse_start)
{
    const char *cursor = *parse_start;
    const char *blk_start, *blk_end;
    if (!httpMsgFindHeaderBlock(&cursor, &blk_start, &blk_end))
        return 0;
    // blk_start lies in the caller's writable buffer.
    if (!httpHeaderParseBlock(&request->header, const_cast<char *>(blk_start), blk_end))
        return 0;
    *parse_start = const_cast<char *>(cursor);
    return 1;
}

void requestPackTo(const request_t *req, Packer *p)
{
    assert(req && p);
    packerAppendf(p, "%s %s HTTP/1.0\r\n", MethodNames[req->method], strBuf(req->urlpath) ? strBuf(req->urlpath) : "");
    httpHeaderPackFields(&req->header, p);
    packerAppendBytes(p, "\r\n", 2);
}

// Must agree with requestPackTo byte for byte. The 14 is the blank after the method, the 11 bytes
// of " HTTP/1.0" with its CRLF, and the closing CRLF: GET, /path?q and no fields give 3 + 7 + 0 +
// 14 = 24.
int requestPrefixLength(const request_t *req)
{
    return (int)strlen(MethodNames[req->method]) + strLen(req->urlpath) + req->header.len + 14;
}

void requestDescribe(request_t *req, Packer *p)
{
    char addr[INET_ADDRSTRLEN], myaddr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &req->client_addr, addr, sizeof(addr));
    inet_ntop(AF_INET, &req->my_addr, myaddr, sizeof(myaddr));
    packerAppendf(p, "Client: %s ", addr);
    packerAppendf(p, "http_port: %s:%d", myaddr, (int)req->my_port);
    const char *user = requestAuthHooks.userName ? requestAuthHooks.userName(req->auth_user_request) : nullptr;
    if (user)
        packerAppendf(p, "user: %s", user);
    packerAppendf(p, "\n");
    // This text goes to logs: the URL without its password, secret
    // fields masked.
    packerAppendf(p, "%s %s HTTP/%d.%d\r\n", MethodNames[req->method], urlFormatForLog(req), req->http_ver.major,
                  req->http_ver.minor);
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(&req->header, &pos))) {
        if (httpHeaderIdIsSecret(e->id)) {
            packerAppendf(p, "%s: [hidden]\r\n", strBuf(e->name));
            continue;
        }
        httpHeaderEntryPack(e, p);
    }
    packerAppendBytes(p, "\r\n", 2);
}

// With the list "close, X-Private" the field X-Private is held back, while Connection itself
// passes because the list does not name it. An entry without a name passes too.
int requestHeaderForwardable(const HttpHeaderEntry *e, const HttpListIndex *connection)
{
    if (connection && strBuf(e->name) && httpListIndexHasItem(connection, strBuf(e->name), strLen(e->name)))
        return 0;
    return 1;
}

void requestReadBody(request_t *request, char *buf, size_t size, CBCB *callback, void *cbdata)
{
    if (request->body_reader) {
        if (cbdataValid(request->body_reader_data)) {
            request->body_reader(request, buf, (ssize_t)size, callback, cbdata);
            return;
        }
        debug(73, 1, "requestReadBody: Aborted\n");
        void *data = request->body_reader_data;
        // Cleared before the unlock, which may free the data, and before the callback, which then
        // finds no reader on the request.
        request->body_reader = nullptr;
        request->body_reader_data = nullptr;
        cbdataUnlock(data);
    }
    callback(buf, 0, cbdata);
}

// Returns 1 when a live reader was told to discard the rest. This function then leaves the fields
// and the lock as they are; requestDiscard releases them unless the reader did.
int requestAbortBody(request_t *request)
{
    if (!request->body_reader)
        return 0;
    if (cbdataValid(request->body_reader_data)) {
        request->body_reader(request, nullptr, -1, nullptr, nullptr);
        return 1;
    }
    debug(73, 2, "requestAbortBody: Aborted\n");
    void *data = request->body_reader_data;
    request->body_reader = nullptr;
    request->body_reader_data = nullptr;
    cbdataUnlock(data);
    return 0;
}
