// Fuzz target: the client's request parser over a connection's input, as
// the request loop runs it: heads cut out one after another (pipelining),
// each URL parsed, its header block parsed into the request and the
// request's flags derived. The first byte picks the accelerator settings,
// the second where the input is split into two reads; a head split anywhere
// must parse exactly as it does whole.
#include "http_fuzz_common.h"

#include "HttpRequest.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "client_side.h"
#include "client_side_reply.h"
#include "client_side_request.h"
#include "errorpage.h"
#include "globals.h"
#include "util.h"

#include <arpa/inet.h>
#include <cstring>

static void fuzzClientSetup(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fuzzHttpSetup();
    configApplyDefaults();
    Config.visible_hostname = xstrdup("fuzz.test");
    auto *port = static_cast<http_port_list *>(xcalloc(1, sizeof(http_port_list)));
    port->s.sin_family = AF_INET;
    port->s.sin_port = htons(3128);
    Config.http_port = port;
    Config.httpd_accel_host = xstrdup("backend.test");
    Config2.accelPrefix = xstrdup("http://backend.test:80");
}

// One parse of whatever conn holds, as the request loop runs it: 1 a head
// cut from the input (parsed whole or refused), -1 input that did not
// parse (a placeholder that consumed it all), 0 more input needed.
static int fuzzParseOne(ConnStateData *conn, size_t *req_sz)
{
    const size_t before = conn->in.offset;
    ClientParseError error;
    clientHttpRequest *http = parseHttpRequest(conn, &error);
    if (!http) {
        FUZZ_CHECK(conn->in.offset == before);
        return 0;
    }
    FUZZ_CHECK(conn->chr == http && !http->next);
    *req_sz = http->req_sz;
    FUZZ_CHECK(http->req_sz <= before && conn->in.offset == before - http->req_sz);
    FUZZ_CHECK(strLen(http->log_uri) <= MAX_URL && !strpbrk(strBuf(http->log_uri) ?: "", "\r\n"));
    const bool placeholder = error.raw_text || error.head_incomplete;
    if (placeholder) {
        FUZZ_CHECK(conn->in.offset == 0 && !http->request);
        FUZZ_CHECK(strncmp(strBuf(http->uri), "error:", 6) == 0);
    } else if (error.page == ERR_NONE) {
        FUZZ_CHECK(http->request != nullptr);
        clientInterpretRequestHeaders(http);
        FUZZ_CHECK(!strpbrk(urlFormatForLog(http->request), "\r\n"));
    }
    requestLinkDrop(error.request);
    xrelease(error.raw_text);
    httpRequestFree(http);
    FUZZ_CHECK(conn->chr == nullptr);
    return placeholder ? -1 : 1;
}

static ConnStateData *fuzzConn(const char *text, size_t n, size_t capacity)
{
    ConnStateData *conn = cbdataAlloc(ConnStateData);
    conn->fd = -1;
    conn->in.size = capacity + 1;
    conn->in.buf = static_cast<char *>(xmalloc(conn->in.size));
    memcpy(conn->in.buf, text, n);
    conn->in.offset = n;
    conn->in.buf[n] = '\0';
    return conn;
}

static void fuzzConnFree(ConnStateData *conn)
{
    xrelease(conn->in.buf);
    cbdataFree(conn);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzClientSetup();
    if (size < 2)
        return 0;
    Config2.accelOn = data[0] & 1;
    Config.httpd_accel_uses_host_header = (data[0] >> 1) & 1;
    opt_accel_vhost = (data[0] >> 2) & 1;
    opt_accel_vport = (data[0] >> 3) & 1;
    Config.global_internal_static = (data[0] >> 4) & 1;
    Config.request_header_max_size = (data[0] & 0x20) ? 64 : 20 * 1024;
    const size_t len = size - 2;
    const size_t split = len ? data[1] % (len + 1) : 0;
    const char *text = reinterpret_cast<const char *>(data + 2);

    // The first request of the whole input, read at once.
    ConnStateData *whole = fuzzConn(text, len, len);
    size_t whole_sz = 0;
    const int whole_status = fuzzParseOne(whole, &whole_sz);
    fuzzConnFree(whole);

    // The same input in two reads: what the first read completes, and what
    // the second one does, must cut the first request exactly alike.
    ConnStateData *conn = fuzzConn(text, split, len);
    size_t sz = 0;
    int status = fuzzParseOne(conn, &sz);
    if (status == 1)
        FUZZ_CHECK(whole_status == 1 && sz == whole_sz);
    if (status == 0) {
        memcpy(conn->in.buf + conn->in.offset, text + split, len - split);
        conn->in.offset += len - split;
        conn->in.buf[conn->in.offset] = '\0';
        status = fuzzParseOne(conn, &sz);
        FUZZ_CHECK(status == whole_status);
        if (status == 1)
            FUZZ_CHECK(sz == whole_sz);
    } else {
        memcpy(conn->in.buf + conn->in.offset, text + split, len - split);
        conn->in.offset += len - split;
        conn->in.buf[conn->in.offset] = '\0';
    }
    // The pipelined rest, each request after its leading blanks.
    for (int i = 0; i < 64 && status == 1; i++) {
        size_t ws = 0;
        while (ws < conn->in.offset && strchr(" \t\r\n\v\f", conn->in.buf[ws]) && conn->in.buf[ws])
            ws++;
        if (ws) {
            conn->in.offset -= ws;
            memmove(conn->in.buf, conn->in.buf + ws, conn->in.offset);
            conn->in.buf[conn->in.offset] = '\0';
            conn->in.scanned = 0;
            conn->in.scan_state = 0;
        }
        status = fuzzParseOne(conn, &sz);
    }
    fuzzConnFree(conn);
    return 0;
}
