// The whois client: one query line out, the whole answer in, stored after a
// "200 Gatewaying" text/plain header made when the first byte arrives.
// Not here: parsing the answer (the AS-number ACLs read it themselves).
#include "whois.h"

#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "errorpage.h"
#include "fd.h"
#include "forward.h"
#include "globals.h"
#include "mem.h"
#include "stat_counters.h"
#include "store.h"
#include "util.h"

#include <cerrno>
#include <cstring>

// Callback data of type WhoisState.
struct WhoisState {
    StoreEntry *entry;  // locked
    request_t *request; // linked
    FwdState *fwd;
    char *buf;          // read buffer from the 4K pool
    bool header_stored; // the reply header is in the entry
};

CBDATA_TYPE(WhoisState);

static void whoisReadReply(int fd, void *data);

static void whoisClose(int fd, void *data)
{
    WhoisState *p = cbdataCast<WhoisState>(data);
    debug(75, 3, "whoisClose: FD %d\n", fd);
    storeUnlockObject(p->entry);
    p->entry = nullptr;
    requestLinkDrop(p->request);
    p->request = nullptr;
    memTypeFree(p->buf, MEM_4K_BUF);
    p->buf = nullptr;
    cbdataFree(p);
}

static void whoisTimeout(int fd, void *data)
{
    WhoisState *p = cbdataCast<WhoisState>(data);
    debug(75, 1, "whoisTimeout: %s\n", storeEntryLogUrl(p->entry));
    fwdServerFailed(p->fwd, fd, ERR_READ_TIMEOUT, 0);
}

static void whoisWriteDone(int fd, char *, size_t size, int, void *)
{
    // A failed write shows on the read that follows; only the bytes count.
    if (size > 0) {
        fwdCountServerBytes(fd, FD_WRITE, PROTO_WHOIS, size);
    }
}

// Readers are held back while the header goes in: the forwarder keeps the
// whole reply from them until it completes the entry anyway.
static void whoisStoreHeader(StoreEntry *entry)
{
    storeDelaySending(entry);
    HttpReply *reply = entry->mem_obj->reply;
    httpReplyReinit(reply);
    httpReplyComposeHeaders(reply, 1, 0, HTTP_OK, "Gatewaying", "text/plain", -1, -1, -2);
    httpReplyWriteToEntry(reply, entry);
}

static void whoisReadReply(int fd, void *data)
{
    WhoisState *p = cbdataCast<WhoisState>(data);
    StoreEntry *entry = p->entry;
    if (EBIT_TEST(entry->flags, ENTRY_ABORTED)) {
        comm_close(fd);
        return;
    }
    errno = 0;
    int read_sz = 4095;
    const DelayId delay_id = fwdServerReadDelay(fd, entry, &read_sz);
    int len = fd_table[fd].read_method(fd, p->buf, read_sz);
    statCounter.syscalls.sock.reads++;
    debug(75, 3, "whoisReadReply: FD %d read %d bytes\n", fd, len);
    if (len > 0) {
        p->buf[len] = '\0';
        debug(75, 5, "{%s}\n", p->buf);
        if (!p->header_stored) {
            whoisStoreHeader(entry);
            p->header_stored = true;
        }
        delayChargeBytes(delay_id, len);
        fwdCountServerBytes(fd, FD_READ, PROTO_WHOIS, len);
        storeAppend(entry, p->buf, len);
        storeResumeSending(entry);
        if (EBIT_TEST(entry->flags, ENTRY_ABORTED))
            return; // the abort closes the descriptor
        commSetTimeout(fd, Config.read_timeout, whoisTimeout, p);
        commSetSelect(fd, COMM_WANT_READ, whoisReadReply, p, 0);
        return;
    }
    if (len < 0) {
        debug(50, 2, "whoisReadReply: FD %d: read failure: %s.\n", fd, xerrnoText());
        if (commErrnoIsTransient(errno)) {
            commSetSelect(fd, COMM_WANT_READ, whoisReadReply, p, 0);
            return;
        }
        fwdServerFailed(p->fwd, fd, ERR_READ_ERROR, errno);
        return;
    }
    if (!p->header_stored) {
        // An empty success would read as "no routes" to an AS lookup.
        fwdServerFailed(p->fwd, fd, ERR_ZERO_SIZE_OBJECT, 0);
        return;
    }
    fwdComplete(p->fwd);
    debug(75, 3, "whoisReadReply: Done: %s\n", storeEntryLogUrl(entry));
    comm_close(fd);
}

// The query is the URL path without its leading '/'; a path that would
// add lines to the query is refused before anything is sent.
static const char *whoisQuery(const request_t *request)
{
    const char *path = strBuf(request->urlpath) ? strBuf(request->urlpath) : "";
    size_t len = strLen(request->urlpath);
    if (memchr(path, '\r', len) || memchr(path, '\n', len) || strlen(path) != len)
        return nullptr;
    return *path ? path + 1 : path;
}

void whoisFetchStart(FwdState *fwd)
{
    int fd = fwd->server_fd;
    StoreEntry *entry = fwd->entry;
    const char *query = whoisQuery(fwd->request);
    if (query == nullptr) {
        fwd->flags.no_retry = 1;
        fwdFail(fwd, errorStateCreate(ERR_INVALID_URL, HTTP_BAD_REQUEST));
        comm_close(fd);
        return;
    }
    CBDATA_INIT_TYPE(WhoisState);
    WhoisState *p = cbdataAlloc(WhoisState);
    p->entry = entry;
    p->request = requestLinkAdd(fwd->request);
    p->fwd = fwd;
    p->buf = static_cast<char *>(memTypeAlloc(MEM_4K_BUF));
    storeLockObject(entry);
    comm_add_close_handler(fd, whoisClose, p);
    statCounter.server.all.requests++;
    statCounter.server.other.requests++;
    size_t l = strlen(query) + 3;
    char *line = static_cast<char *>(xmalloc(l));
    snprintf(line, l, "%s\r\n", query);
    comm_write(fd, line, l - 1, whoisWriteDone, p, xrelease);
    commSetSelect(fd, COMM_WANT_READ, whoisReadReply, p, 0);
    // An empty bucket waits for its refill rather than a read per pass.
    commSetDeferCheck(fd, fwdDeferServerRead, entry);
    commSetTimeout(fd, Config.read_timeout, whoisTimeout, p);
}
