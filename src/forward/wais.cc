// The WAIS relay: the client's request re-sent as "METHOD URL HTTP/1.0"
// with its end-to-end fields, and whatever comes back stored unchanged.
#include "wais.h"

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "MemObject.h"
#include "Packer.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "errorpage.h"
#include "fd.h"
#include "forward.h"
#include "globals.h"
#include "stat_counters.h"
#include "store.h"
#include "url.h"
#include "util.h"

#include <cerrno>
#include <cstring>
#include <strings.h>

#define WAIS_READ_SZ 4096

// Callback data of type WaisStateData.
struct WaisStateData {
    int fd;
    StoreEntry *entry; // locked
    int method;
    // Points into request, so it stays valid only while the link on that request is held.
    const HttpHeader *request_hdr; // the request's (not owned)
    char url[MAX_URL];
    request_t *request; // linked
    FwdState *fwd;
};

CBDATA_TYPE(WaisStateData);

// Shared by all relays. This works because waisReadReply passes the bytes on before it returns and
// keeps nothing here between calls.
static char waisReadBuf[WAIS_READ_SZ];

// Fields of one hop: they describe the client's connection to us, not a
// request the WAIS host should act on.
static bool waisHopByHop(const HttpHeaderEntry *e)
{
    switch (e->id) {
    case HDR_CONNECTION:
    case HDR_PROXY_CONNECTION:
    case HDR_PROXY_AUTHORIZATION:
    case HDR_PROXY_AUTHENTICATE:
    case HDR_TRANSFER_ENCODING:
    case HDR_UPGRADE:
        return true;
    // These fields come without an id of their own, so they are told by name, in whatever case the
    // client wrote them.
    case HDR_OTHER: {
        const char *name = strBuf(e->name) ? strBuf(e->name) : "";
        return strcasecmp(name, "Keep-Alive") == 0 || strcasecmp(name, "TE") == 0 || strcasecmp(name, "Trailer") == 0;
    }
    default:
        return false;
    }
}

// The fields that go on to the WAIS host: none that holds the client's
// proxy credentials or belongs to the client's hop only.
static void waisPackRequestFields(const HttpHeader *hdr, MemBuf *mb)
{
    // In HTTP the Connection field can name further fields meant for this hop only, so the joined
    // list goes along to the test of each field.
    String strConnection = httpHeaderJoinList(hdr, HDR_CONNECTION);
    HttpListIndex connection;
    httpListIndexInit(&connection, &strConnection, ',');
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (const HttpHeaderEntry *e = httpHeaderNextEntry(hdr, &pos)) {
        if (waisHopByHop(e) || !requestHeaderForwardable(e, &connection))
            continue;
        memBufAppendf(mb, "%s: %s\r\n", strBuf(e->name), strBuf(e->value) ? strBuf(e->value) : "");
    }
    // Released only after the loop, as the list index was set up on this string.
    stringRelease(&strConnection);
}

// The request for the debug log: credentials and cookies masked.
static void waisLogRequest(const WaisStateData *state, const char *line)
{
    MemBuf text;
    memBufInitDefault(&text);
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (const HttpHeaderEntry *e = httpHeaderNextEntry(state->request_hdr, &pos)) {
        if (waisHopByHop(e))
            continue;
        // Just waisHopByHop filters here, so the log can show a field that waisPackRequestFields
        // leaves out.
        memBufAppendf(&text, "%s: %s\r\n", strBuf(e->name),
                      httpHeaderIdIsSecret(e->id) ? "****" : (strBuf(e->value) ? strBuf(e->value) : ""));
    }
    debug(24, 6, "waisSendRequest: buf: %s%.*s\n", line, text.size, text.buf);
    memBufRelease(&text);
}

// The close handler, and the one place where the state is freed. After comm_close no other handler
// may use its state pointer.
static void waisStateRelease(int, void *data)
{
    WaisStateData *state = cbdataCast<WaisStateData>(data);
    storeUnlockObject(state->entry);
    state->entry = nullptr;
    requestLinkDrop(state->request);
    state->request = nullptr;
    cbdataFree(state);
}

// Runs when the descriptor has been quiet for read_timeout, before the request is sent as well as
// during the answer.
static void waisTimeout(int fd, void *data)
{
    WaisStateData *state = cbdataCast<WaisStateData>(data);
    debug(24, 4, "waisTimeout: FD %d: '%s'\n", fd, storeEntryLogUrl(state->entry));
    fwdServerFailed(state->fwd, fd, ERR_READ_TIMEOUT, 0);
}

static void waisReadReply(int fd, void *data)
{
    WaisStateData *state = cbdataCast<WaisStateData>(data);
    StoreEntry *entry = state->entry;
    // Nobody can use further data, so the descriptor is closed, which also releases the state.
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    // Cleared so that a value left by an earlier call is not taken for this read's error.
    errno = 0;
    // Starts at the buffer's full size; the delay check gets its address to adjust it, and the
    // result must never exceed WAIS_READ_SZ.
    int read_sz = WAIS_READ_SZ;
    const DelayId delay_id = fwdServerReadDelay(fd, entry, &read_sz);
    int len = fd_table[fd].read_method(fd, waisReadBuf, read_sz);
    statCounter.syscalls.sock.reads++;
    debug(24, 5, "waisReadReply: FD %d read len:%d\n", fd, len);
    if (len > 0) {
        delayChargeBytes(delay_id, len);
        fwdCountServerBytes(fd, FD_READ, PROTO_WAIS, len);
        // Set anew after each successful read, so the limit applies to a silence and not to the
        // whole transfer.
        commSetTimeout(fd, Config.read_timeout, waisTimeout, state);
        ioStatsCountRead(&IOStats.Wais, len);
    }
    if (len < 0) {
        debug(50, 1, "waisReadReply: FD %d: read failure: %s.\n", fd, xerrnoText());
        // A transient error is no failure: the handler is set again and the entry is left as it
        // was.
        if (commErrnoIsTransient(errno)) {
            commSetSelect(fd, COMM_WANT_READ, waisReadReply, state, 0);
            return;
        }
        fwdServerFailed(state->fwd, fd, ERR_READ_ERROR, errno);
        return;
    }
    // The end came before a single byte was stored. This has to be tested ahead of the normal end
    // below, or an empty answer would be completed as a success.
    if (len == 0 && entry->mem_obj->inmem_hi == 0) {
        fwdServerFailed(state->fwd, fd, ERR_ZERO_SIZE_OBJECT, 0);
        return;
    }
    if (len == 0) {
        // Expires at the moment it is complete, so the answer gets no fresh lifetime from the
        // relay.
        entry->expires = curtime;
        // Must precede comm_close, whose close handler frees the state that fwd is read from.
        fwdComplete(state->fwd);
        comm_close(fd);
        return;
    }
    storeAppend(entry, waisReadBuf, len);
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED))
        return; // the abort closes the descriptor
    commSetSelect(fd, COMM_WANT_READ, waisReadReply, state, 0);
}

static void waisSendComplete(int fd, char *, size_t size, int status, void *data)
{
    WaisStateData *state = cbdataCast<WaisStateData>(data);
    debug(24, 5, "waisSendComplete: FD %d size: %d errflag: %d\n", fd, (int)size, status);
    if (size > 0) {
        fwdCountServerBytes(fd, FD_WRITE, PROTO_WAIS, size);
    }
    // The descriptor is already closing and the close handler does the cleanup, so neither an
    // error nor a read is started.
    if (status == COMM_CLOSING_DOWN)
        return;
    if (status != COMM_SUCCESS) {
        fwdServerFailed(state->fwd, fd, ERR_WRITE_ERROR, errno);
        return;
    }
    // Reading begins only once the request has been written.
    commSetSelect(fd, COMM_WANT_READ, waisReadReply, state, 0);
    commSetDeferCheck(fd, fwdDeferServerRead, state->entry);
}

static void waisSendRequest(int fd, void *data)
{
    WaisStateData *state = cbdataCast<WaisStateData>(data);
    debug(24, 5, "waisSendRequest: FD %d\n", fd);
    MemBuf mb;
    memBufInitDefault(&mb);
    memBufAppendf(&mb, "%s %s HTTP/1.0\r\n", MethodNames[state->method], state->url);
    // Has to come before the fields are packed: mb then holds just the request line, and the log
    // gets its fields masked. Later, mb.buf would carry the credentials in clear.
    if (debugLevels[24] >= 6)
        waisLogRequest(state, mb.buf);
    if (state->request_hdr)
        waisPackRequestFields(state->request_hdr, &mb);
    // The empty line ends the header; no request body is sent after it.
    memBufAppendBytes(&mb, "\r\n", 2);
    comm_send_membuf(fd, &mb, waisSendComplete, state);
    StoreEntry *e = state->entry;
    // An entry that may be cached becomes findable by other requests now, before the answer has
    // arrived.
    if (EBIT_TEST(e->flags, ENTRY_CACHABLE) && !EBIT_TEST(e->flags, RELEASE_REQUEST))
        storeSetPublicKey(e);
    // The host answers in HTTP: readers may follow it as it arrives.
    EBIT_CLR(state->entry->flags, ENTRY_FWD_HDR_WAIT);
}

void waisStart(FwdState *fwd)
{
    int fd = fwd->server_fd;
    StoreEntry *entry = fwd->entry;
    request_t *request = fwd->request;
    debug(24, 3, "waisStart: \"%s %s\"\n", MethodNames[request->method], storeEntryLogUrl(entry));
    statCounter.server.all.requests++;
    statCounter.server.other.requests++;
    CBDATA_INIT_TYPE(WaisStateData);
    WaisStateData *state = cbdataAlloc(WaisStateData);
    state->method = request->method;
    state->request_hdr = &request->header;
    state->fd = fd;
    state->entry = entry;
    // The state keeps its own copy, limited to the array's size.
    xstrcopy(state->url, storeEntryUrl(entry), sizeof(state->url));
    state->request = requestLinkAdd(request);
    state->fwd = fwd;
    comm_add_close_handler(fd, waisStateRelease, state);
    storeLockObject(entry);
    commSetSelect(fd, COMM_WANT_WRITE, waisSendRequest, state, 0);
    // Set already here, so a host that never becomes writable also runs into the timeout.
    commSetTimeout(fd, Config.read_timeout, waisTimeout, state);
}
