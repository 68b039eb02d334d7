// CONNECT tunnels: the access check of a miss, peer selection (the head
// candidate only: a tunnel is never retried), the connect, the answer to
// the client (our own "200 Connection established", or the parent's), and
// the relay of bytes in both directions through one buffer per direction.
// A side that ends its stream ends only its direction: once its last bytes
// are written the other side is told (its sending half is shut), and the
// other direction goes on until it ends too or falls idle.
//
// Deliberately not here: anything that looks at the relayed bytes. They
// are the client's and the server's business (usually TLS); the tunnel
// neither parses nor stores them.
#include "tunnel.h"

#include "HttpHeader.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "acl.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "counters.h"
#include "debug.h"
#include "delay_pools.h"
#include "errorpage.h"
#include "forward.h"
#include "Packer.h"
#include "globals.h"
#include "http.h"
#include "ipcache.h"
#include "neighbors.h"
#include "peer.h"
#include "peer_select.h"
#include "stat_counters.h"
#include "stat_counters.h"
#include "util.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

// Bytes a direction holds before it stops reading from its source.
#define SSL_BUF_SZ 8192

// One direction's bytes: read from one side, waiting to go to the other.
struct SslBuffer {
    int fd;   // the side read from, -1 once closed
    int len;  // bytes held
    int size; // capacity (more than SSL_BUF_SZ only for early bytes)
    char *buf;
    int eof;    // the side read from has ended its stream: nothing more to read
    int passed; // that end has reached the other side (its sending half is shut)
};

struct SslStateData {
    char *url;
    char *dest_host; // the peer's host or the request's; a copy, as a reconfigure may free the peer
    unsigned short dest_port;
    request_t *request;      // linked
    FwdServer *candidates;   // the head is the one used
    SslBuffer client;        // read from the client, for the server
    SslBuffer server;        // read from the server, for the client
    int64_t *byte_count;     // the client side's logged size
    http_status *status_out; // the client side's logged status
    DelayId delay;           // tracked: a reconfigure may clear it
    int established;
    int await_parent_status; // the parent's answer line is still to be read for the log
};
CBDATA_TYPE(SslStateData);

static int sslTunnelsLive = 0;

static void sslRearm(SslStateData *ssl);
static void sslReadServer(int fd, void *data);
static void sslReadClient(int fd, void *data);
static void sslWriteServer(int fd, void *data);
static void sslWriteClient(int fd, void *data);

int sslTunnelsInUse(void)
{
    return sslTunnelsLive;
}

static void sslStateFree(SslStateData *ssl)
{
    debug(26, 3, "sslStateFree: sslState=%p\n", static_cast<void *>(ssl));
    assert(ssl->client.fd == -1 && ssl->server.fd == -1);
    xrelease(ssl->client.buf);
    xrelease(ssl->server.buf);
    xrelease(ssl->url);
    xrelease(ssl->dest_host);
    fwdCandidatesFree(&ssl->candidates);
    requestLinkDrop(ssl->request);
    ssl->request = nullptr;
    delayIdUntrack(&ssl->delay);
    sslTunnelsLive--;
    cbdataFree(ssl);
}

static void sslServerClosed(int fd, void *data)
{
    SslStateData *ssl = cbdataCast<SslStateData>(data);
    debug(26, 3, "sslServerClosed: FD %d\n", fd);
    assert(fd == ssl->server.fd);
    ssl->server.fd = -1;
    if (ssl->client.fd == -1)
        sslStateFree(ssl);
}

static void sslClientClosed(int fd, void *data)
{
    SslStateData *ssl = cbdataCast<SslStateData>(data);
    debug(26, 3, "sslClientClosed: FD %d\n", fd);
    assert(fd == ssl->client.fd);
    ssl->client.fd = -1;
    // The client side frees what these point into right after us.
    ssl->byte_count = nullptr;
    ssl->status_out = nullptr;
    if (ssl->server.fd == -1)
        sslStateFree(ssl);
    else if (!ssl->established)
        comm_close(ssl->server.fd);
}

static void sslAbort(SslStateData *ssl)
{
    debug(26, 3, "sslAbort: FD %d/%d\n", ssl->client.fd, ssl->server.fd);
    cbdataLock(ssl);
    if (ssl->client.fd > -1)
        comm_close(ssl->client.fd);
    if (ssl->server.fd > -1)
        comm_close(ssl->server.fd);
    cbdataUnlock(ssl);
}

static void sslTimeout(int fd, void *data)
{
    SslStateData *ssl = cbdataCast<SslStateData>(data);
    debug(26, 3, "sslTimeout: FD %d\n", fd);
    sslAbort(ssl);
}

static void sslErrorDone(int fd, void *data, size_t size)
{
    SslStateData *ssl = cbdataCast<SslStateData>(data);
    if (ssl->byte_count)
        *ssl->byte_count += (int64_t)size;
    comm_close(fd);
}

// The error page is the client's answer; the client descriptor closes
// once it is written.
static void sslSendError(SslStateData *ssl, ErrorState *err)
{
    if (ssl->status_out)
        *ssl->status_out = err->httpStatus;
    err->request = requestLinkAdd(ssl->request);
    err->callback = sslErrorDone;
    err->callback_data = ssl;
    errorSend(ssl->client.fd, err);
}

// Whether the direction may take more bytes from its source.
static bool sslBufferHasRoom(const SslBuffer *b)
{
    return b->len < SSL_BUF_SZ && !b->eof;
}

static void sslPassEndAgain(int fd, void *data);

// Once a direction's source has ended and its last bytes are written, the
// other side hears the end. False when the tunnel ended meanwhile.
static bool sslPassEnd(SslStateData *ssl, SslBuffer *b, int to)
{
    if (!b->eof || b->passed || b->len > 0 || to < 0)
        return true;
    const int r = commShutdownWrite(to);
    if (r == 1) {
        // The session's end waits for room, like any byte would.
        commSetSelect(to, COMM_WANT_WRITE, sslPassEndAgain, ssl, Config.read_timeout);
        return true;
    }
    if (r < 0) {
        debug(50, 2, "sslPassEnd: FD %d: %s\n", to, xerrnoText());
        sslAbort(ssl);
        return false;
    }
    debug(26, 3, "sslPassEnd: FD %d/%d: end passed to FD %d\n", ssl->client.fd, ssl->server.fd, to);
    b->passed = 1;
    return true;
}

// The write time-out of a side that no longer sends: its reads kept the
// descriptor's time-out fresh until then, so its writes do now.
static time_t sslWriteTimeout(const SslBuffer *from_it)
{
    return from_it->eof ? Config.read_timeout : 0;
}

static void sslRearm(SslStateData *ssl)
{
    if (ssl->established) {
        if (!sslPassEnd(ssl, &ssl->client, ssl->server.fd) || !sslPassEnd(ssl, &ssl->server, ssl->client.fd))
            return;
        if (ssl->client.passed && ssl->server.passed) {
            // Both streams ended and were delivered: the tunnel is done.
            sslAbort(ssl);
            return;
        }
    }
    if (ssl->client.fd > -1) {
        if (ssl->server.len > 0)
            commSetSelect(ssl->client.fd, COMM_WANT_WRITE, sslWriteClient, ssl, sslWriteTimeout(&ssl->client));
        if (sslBufferHasRoom(&ssl->client))
            commSetSelect(ssl->client.fd, COMM_WANT_READ, sslReadClient, ssl, Config.read_timeout);
    } else if (ssl->client.len == 0 && ssl->server.fd > -1) {
        // Nothing left for the server: it has heard all it will.
        comm_close(ssl->server.fd);
        return;
    }
    if (!ssl->established)
        return;
    if (ssl->server.fd > -1) {
        if (ssl->client.len > 0)
            commSetSelect(ssl->server.fd, COMM_WANT_WRITE, sslWriteServer, ssl, sslWriteTimeout(&ssl->server));
        if (!ssl->server.eof && ssl->server.len < delayBytesWanted(ssl->delay, 1, SSL_BUF_SZ))
            commSetSelect(ssl->server.fd, COMM_WANT_READ, sslReadServer, ssl, Config.read_timeout);
    } else if (ssl->server.len == 0 && ssl->client.fd > -1) {
        comm_close(ssl->client.fd);
    }
}

static void sslPassEndAgain(int, void *data)
{
    SslStateData *ssl = cbdataCast<SslStateData>(data);
    cbdataLock(ssl);
    sslRearm(ssl);
    cbdataUnlock(ssl);
}

// Drops n written bytes from the front of the buffer.
static void sslBufferConsume(SslBuffer *b, int n)
{
    b->len -= n;
    if (b->len > 0)
        memmove(b->buf, b->buf + n, (size_t)b->len);
}

// ---- Moving bytes without copying them ----------------------------------
// Between two plain sockets the bytes go through a pipe (splice), never
// through this process's memory. One pipe serves every tunnel: each move
// empties it before the handler returns, and what the receiving socket did
// not take is read out of it into the direction's buffer, to be written as
// if it had been read there.

// Bytes one move takes at most: the pipe's size.
#define SSL_SPLICE_SZ (256 * 1024)

static int sslPipe[2] = {-1, -1};
static bool sslPipeUnavailable = false;

static bool sslSpliceReady(void)
{
    if (sslPipe[0] >= 0)
        return true;
    if (sslPipeUnavailable)
        return false;
    if (pipe2(sslPipe, O_NONBLOCK | O_CLOEXEC) < 0) {
        debug(50, 1, "sslSpliceReady: pipe: %s\n", xerrnoText());
        sslPipeUnavailable = true;
        return false;
    }
    (void)fcntl(sslPipe[1], F_SETPIPE_SZ, SSL_SPLICE_SZ);
    fd_open(sslPipe[0], FD_PIPE, "tunnel splice pipe");
    fd_open(sslPipe[1], FD_PIPE, "tunnel splice pipe");
    return true;
}

// Whether bytes from `from` may be spliced to `to` now: both are plain
// sockets and no byte read earlier still waits in the buffer.
static bool sslMaySplice(int from, int to, const SslBuffer *b)
{
    return to >= 0 && b->len == 0 && fd_table[from].read_method == fdDefaultRead &&
           fd_table[to].write_method == fdDefaultWrite && sslSpliceReady();
}

// Moves up to want bytes from `from` to `to` through the pipe. Returns the
// bytes taken from `from` (0 at its end, -1 with errno), *written of them
// went to `to`; the rest is in b, which was empty.
static int sslSplice(int from, int to, SslBuffer *b, int want, int *written)
{
    *written = 0;
    const ssize_t n = splice(from, nullptr, sslPipe[1], nullptr, (size_t)want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n <= 0)
        return (int)n;
    ssize_t m = splice(sslPipe[0], nullptr, to, nullptr, (size_t)n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    // A receiver that failed finds out at its next write, from the buffer.
    if (m < 0)
        m = 0;
    const int rest = (int)(n - m);
    if (rest > b->size) {
        b->buf = static_cast<char *>(xrealloc(b->buf, (size_t)rest));
        b->size = rest;
    }
    int got = 0;
    while (got < rest) {
        const ssize_t r = read(sslPipe[0], b->buf + got, (size_t)(rest - got));
        // The bytes are in the pipe: only a broken invariant fails here.
        assert(r > 0);
        got += (int)r;
    }
    b->len = rest;
    *written = (int)m;
    return (int)n;
}

// Accounting of bytes written to the server and to the client.
static void sslCountServerWrite(SslStateData *ssl, int fd, int len)
{
    fwdCountServerBytes(fd, FD_WRITE, PROTO_HTTPS, len);
    if (ssl->byte_count)
        *ssl->byte_count += len;
}

static void sslCountClientWrite(SslStateData *ssl, int fd, int len)
{
    fd_count_bytes(fd, len, FD_WRITE);
    kbCounterAdd(&statCounter.client_http.kbytes_out, len);
    if (ssl->byte_count)
        *ssl->byte_count += len;
}

// Through a parent the client's logged status is the parent's answer to
// our CONNECT, taken from its status line as it passes by unchanged.
static void sslNoteParentStatus(SslStateData *ssl)
{
    if (!ssl->await_parent_status)
        return;
    const char *buf = ssl->server.buf;
    const int len = ssl->server.len;
    if (len < 12 && memchr(buf, '\n', (size_t)len) == nullptr)
        return;
    ssl->await_parent_status = 0;
    if (len >= 12 && strncmp(buf, "HTTP/", 5) == 0) {
        const char *sp = static_cast<const char *>(memchr(buf, ' ', (size_t)len));
        if (sp && buf + len - sp >= 4 && isdigit((unsigned char)sp[1]) && isdigit((unsigned char)sp[2]) &&
            isdigit((unsigned char)sp[3]) && ssl->status_out)
            *ssl->status_out = static_cast<http_status>((sp[1] - '0') * 100 + (sp[2] - '0') * 10 + (sp[3] - '0'));
    }
}

static void sslReadServer(int fd, void *data)
{
    SslStateData *ssl = cbdataCast<SslStateData>(data);
    assert(fd == ssl->server.fd);
    const bool splicing = !ssl->await_parent_status && sslMaySplice(fd, ssl->client.fd, &ssl->server);
    const int want = delayBytesWanted(ssl->delay, 1, splicing ? SSL_SPLICE_SZ : SSL_BUF_SZ - ssl->server.len);
    debug(26, 3, "sslReadServer: FD %d, reading %d bytes at offset %d\n", fd, want, ssl->server.len);
    cbdataLock(ssl);
    errno = 0;
    int written = 0;
    const int len = splicing ? sslSplice(fd, ssl->client.fd, &ssl->server, want, &written)
                             : fd_table[fd].read_method(fd, ssl->server.buf + ssl->server.len, want);
    statCounter.syscalls.sock.reads++;
    debug(26, 3, "sslReadServer: FD %d, read %d bytes\n", fd, len);
    if (len > 0) {
        delayChargeBytes(ssl->delay, len);
        fwdCountServerBytes(fd, FD_READ, PROTO_HTTPS, len);
        if (splicing) {
            if (written > 0)
                sslCountClientWrite(ssl, ssl->client.fd, written);
        } else {
            ssl->server.len += len;
            sslNoteParentStatus(ssl);
        }
    } else if (len < 0) {
        const int level = commErrnoIsTransient(errno) ? 3 : 1;
        debug(50, level, "sslReadServer: FD %d: read failure: %s\n", fd, xerrnoText());
        if (!commErrnoIsTransient(errno))
            comm_close(fd);
    } else {
        // The client may still be sending: only this direction has ended.
        ssl->server.eof = 1;
    }
    if (cbdataValid(ssl))
        sslRearm(ssl);
    cbdataUnlock(ssl);
}

static void sslReadClient(int fd, void *data)
{
    SslStateData *ssl = cbdataCast<SslStateData>(data);
    assert(fd == ssl->client.fd);
    // The server descriptor is only written to once it is connected.
    const bool splicing = ssl->established && sslMaySplice(fd, ssl->server.fd, &ssl->client);
    const int want = splicing ? SSL_SPLICE_SZ : SSL_BUF_SZ - ssl->client.len;
    debug(26, 3, "sslReadClient: FD %d, reading %d bytes at offset %d\n", fd, want, ssl->client.len);
    cbdataLock(ssl);
    errno = 0;
    int written = 0;
    const int len = splicing ? sslSplice(fd, ssl->server.fd, &ssl->client, want, &written)
                             : fd_table[fd].read_method(fd, ssl->client.buf + ssl->client.len, want);
    statCounter.syscalls.sock.reads++;
    debug(26, 3, "sslReadClient: FD %d, read %d bytes\n", fd, len);
    if (len > 0) {
        fd_count_bytes(fd, len, FD_READ);
        kbCounterAdd(&statCounter.client_http.kbytes_in, len);
        if (splicing) {
            if (written > 0)
                sslCountServerWrite(ssl, ssl->server.fd, written);
        } else {
            ssl->client.len += len;
        }
    } else if (len < 0) {
        const int transient = commErrnoIsTransient(errno);
        const int level = transient ? 3 : errno == ECONNRESET ? 2 : 1;
        debug(50, level, "sslReadClient: FD %d: read failure: %s\n", fd, xerrnoText());
        if (!transient)
            sslAbort(ssl);
    } else if (ssl->established) {
        ssl->client.eof = 1;
    } else {
        // No tunnel yet for an end to travel through: a client gone before
        // the connect finished takes the server connection with it.
        comm_close(fd);
    }
    if (cbdataValid(ssl))
        sslRearm(ssl);
    cbdataUnlock(ssl);
}

// A side that ended its stream may have closed altogether rather than
// half: bytes for it then meet a reset, which is its leaving, not a fault.
static int sslWriteFailureLevel(const SslBuffer *from_it)
{
    return from_it->eof && (errno == EPIPE || errno == ECONNRESET) ? 2 : 1;
}

static void sslWriteServer(int fd, void *data)
{
    SslStateData *ssl = cbdataCast<SslStateData>(data);
    assert(fd == ssl->server.fd);
    debug(26, 3, "sslWriteServer: FD %d, %d bytes\n", fd, ssl->client.len);
    cbdataLock(ssl);
    errno = 0;
    const int len = fd_table[fd].write_method(fd, ssl->client.buf, ssl->client.len);
    statCounter.syscalls.sock.writes++;
    debug(26, 3, "sslWriteServer: FD %d, %d bytes written\n", fd, len);
    if (len > 0) {
        sslCountServerWrite(ssl, fd, len);
        sslBufferConsume(&ssl->client, len);
    } else if (len < 0 && !commErrnoIsTransient(errno)) {
        debug(50, sslWriteFailureLevel(&ssl->server), "sslWriteServer: FD %d: write failure: %s.\n", fd, xerrnoText());
        sslAbort(ssl);
    }
    if (cbdataValid(ssl))
        sslRearm(ssl);
    cbdataUnlock(ssl);
}

static void sslWriteClient(int fd, void *data)
{
    SslStateData *ssl = cbdataCast<SslStateData>(data);
    assert(fd == ssl->client.fd);
    debug(26, 3, "sslWriteClient: FD %d, %d bytes\n", fd, ssl->server.len);
    cbdataLock(ssl);
    errno = 0;
    const int len = fd_table[fd].write_method(fd, ssl->server.buf, ssl->server.len);
    statCounter.syscalls.sock.writes++;
    debug(26, 3, "sslWriteClient: FD %d, %d bytes written\n", fd, len);
    if (len > 0) {
        sslCountClientWrite(ssl, fd, len);
        sslBufferConsume(&ssl->server, len);
    } else if (len < 0 && !commErrnoIsTransient(errno)) {
        debug(50, sslWriteFailureLevel(&ssl->client), "sslWriteClient: FD %d: write failure: %s.\n", fd, xerrnoText());
        sslAbort(ssl);
    }
    if (cbdataValid(ssl))
        sslRearm(ssl);
    cbdataUnlock(ssl);
}

// 0 read now, 1 defer, -1 read as much as the pools grant.
static int sslServerReadDefer(int, void *data)
{
    const SslStateData *ssl = static_cast<const SslStateData *>(data);
    const int wanted = delayBytesWanted(ssl->delay, 0, INT_MAX);
    if (wanted == INT_MAX)
        return 0;
    return wanted == 0 ? 1 : -1;
}

static void sslConnected(SslStateData *ssl)
{
    static const char established[] = "HTTP/1.0 200 Connection established\r\n\r\n";
    debug(26, 3, "sslConnected: FD %d sslState=%p\n", ssl->server.fd, static_cast<void *>(ssl));
    if (ssl->status_out)
        *ssl->status_out = HTTP_OK;
    memcpy(ssl->server.buf, established, sizeof(established) - 1);
    ssl->server.len = (int)sizeof(established) - 1;
}

// The parent answers the client itself: it gets our CONNECT request, and
// the bytes the client sent early follow it rather than being lost.
static void sslProxyConnected(SslStateData *ssl)
{
    debug(26, 3, "sslProxyConnected: FD %d sslState=%p\n", ssl->server.fd, static_cast<void *>(ssl));
    MemBuf mb;
    // The client's header fields go along, as large as
    // request_header_max_size lets them be: no bound of our own.
    memBufInitSized(&mb, SSL_BUF_SZ, MEMBUF_DEFAULT_MAX);
    memBufAppendf(&mb, "CONNECT %s HTTP/1.0\r\n", ssl->url);
    const size_t line_len = mb.size;
    HttpHeader hdr_out;
    httpHeaderSetup(&hdr_out, hoRequest);
    httpBuildRequestHeader(ssl->request, ssl->request, nullptr, &hdr_out, HTTP_FLAG_VIA_PEER);
    Packer p;
    packerToMemBufInit(&p, &mb);
    httpHeaderPackFields(&hdr_out, &p);
    packerRelease(&p);
    httpHeaderClean(&hdr_out);
    memBufAppendBytes(&mb, "\r\n", 2);
    // Credentials of the parent's login= option stay out of the log.
    debug(26, 3, "sslProxyConnected: Sending {%.*s%s}\n", (int)line_len, mb.buf,
          httpHeaderDebugText(mb.buf + line_len, mb.buf + mb.size));
    const int total = (int)mb.size + ssl->client.len;
    if (total > ssl->client.size) {
        ssl->client.buf = static_cast<char *>(xrealloc(ssl->client.buf, (size_t)total));
        ssl->client.size = total;
    }
    memmove(ssl->client.buf + mb.size, ssl->client.buf, (size_t)ssl->client.len);
    memcpy(ssl->client.buf, mb.buf, mb.size);
    ssl->client.len = total;
    memBufRelease(&mb);
    ssl->await_parent_status = 1;
}

static void sslNoteHierarchy(SslStateData *ssl, int fd)
{
    FwdServer *fs = ssl->candidates;
    if (fs->_peer)
        hierarchyNoteSet(&ssl->request->hier, fs->code, ssl->dest_host);
    else if (Config.log_ip_on_direct && fd_table[fd].ipaddr[0])
        hierarchyNoteSet(&ssl->request->hier, fs->code, fd_table[fd].ipaddr);
    else
        hierarchyNoteSet(&ssl->request->hier, fs->code, ssl->dest_host);
}

static void sslConnectFailed(SslStateData *ssl, int xerrno)
{
    ErrorState *err = errorStateCreate(ERR_CONNECT_FAIL, HTTP_SERVICE_UNAVAILABLE);
    err->xerrno = xerrno;
    err->host = xstrdup(ssl->dest_host);
    err->port = ssl->dest_port;
    sslSendError(ssl, err);
}

static void sslConnectTimedOut(int fd, void *data)
{
    SslStateData *ssl = cbdataCast<SslStateData>(data);
    sslNoteHierarchy(ssl, fd);
    if (peer *p = ssl->candidates->_peer; p && cbdataValid(p))
        peerNoteConnectFailure(p);
    cbdataLock(ssl);
    comm_close(fd);
    if (cbdataValid(ssl) && ssl->client.fd > -1)
        sslConnectFailed(ssl, ETIMEDOUT);
    cbdataUnlock(ssl);
}

static void sslConnectFinished(int fd, int status, void *data)
{
    SslStateData *ssl = cbdataCast<SslStateData>(data);
    assert(fd == ssl->server.fd);
    sslNoteHierarchy(ssl, fd);
    if (status == COMM_DNS_FAILED) {
        debug(26, 4, "sslConnect: Unknown host: %s\n", ssl->dest_host);
        ErrorState *err = errorStateCreate(ERR_DNS_FAIL, HTTP_SERVICE_UNAVAILABLE);
        if (dns_error_message)
            err->dnsserver_msg = xstrdup(dns_error_message);
        cbdataLock(ssl);
        comm_close(fd);
        if (cbdataValid(ssl) && ssl->client.fd > -1)
            sslSendError(ssl, err);
        else
            errorStateDestroy(err);
        cbdataUnlock(ssl);
        return;
    }
    peer *p = ssl->candidates->_peer && cbdataValid(ssl->candidates->_peer) ? ssl->candidates->_peer : nullptr;
    if (status != COMM_SUCCESS) {
        const int xerrno = errno;
        if (p)
            peerNoteConnectFailure(p);
        cbdataLock(ssl);
        comm_close(fd);
        if (cbdataValid(ssl) && ssl->client.fd > -1)
            sslConnectFailed(ssl, xerrno);
        cbdataUnlock(ssl);
        return;
    }
    ssl->established = 1;
    if (p)
        peerNoteConnectSuccess(p);
    if (ssl->candidates->_peer)
        sslProxyConnected(ssl);
    else
        sslConnected(ssl);
    commSetTimeout(fd, Config.read_timeout, sslTimeout, ssl);
    commSetDeferCheck(fd, sslServerReadDefer, ssl);
    sslRearm(ssl);
}

static void sslPeersSelected(FwdServer *candidates, void *data)
{
    SslStateData *ssl = cbdataCast<SslStateData>(data);
    if (candidates == nullptr) {
        sslSendError(ssl, errorStateCreate(ERR_CANNOT_FORWARD, HTTP_SERVICE_UNAVAILABLE));
        return;
    }
    ssl->candidates = candidates;
    request_t *request = ssl->request;
    if (peer *p = candidates->_peer) {
        ssl->dest_host = xstrdup(p->host);
        ssl->dest_port = p->http_port;
        p->stats.fetches++;
        if ((p->options & PEER_NO_DELAY) && ssl->delay) {
            delayIdUntrack(&ssl->delay);
            ssl->delay = 0;
        }
        request->peer_login = p->login;
        request->flags |= REQ_FORWARDED;
    } else {
        ssl->dest_host = xstrdup(request->host);
        ssl->dest_port = request->port;
        request->peer_login = nullptr;
        request->flags &= ~REQ_FORWARDED;
    }
    commSetTimeout(ssl->server.fd, Config.connect_timeout, sslConnectTimedOut, ssl);
    commConnectStart(ssl->server.fd, ssl->dest_host, ssl->dest_port, sslConnectFinished, ssl);
}

// miss_access denies: the client is answered and its descriptor closes.
static bool sslMissAccessDenied(int fd, request_t *request, http_status *status_ptr)
{
    if (request->client_addr.s_addr == htonl(INADDR_NONE) || !Config.miss_access)
        return false;
    aclCheck_t *ch = aclChecklistNew(Config.miss_access, request, nullptr);
    const int answer = aclCheckFast(Config.miss_access, ch);
    aclChecklistFree(ch);
    if (answer)
        return false;
    ErrorState *err = errorStateCreate(ERR_FORWARDING_DENIED, HTTP_FORBIDDEN);
    *status_ptr = HTTP_FORBIDDEN;
    err->request = requestLinkAdd(request);
    err->src_addr = request->client_addr;
    errorSend(fd, err);
    return true;
}

static void sslBufferInit(SslBuffer *b, int fd, int size)
{
    b->fd = fd;
    b->len = 0;
    b->size = size;
    b->buf = static_cast<char *>(xmalloc((size_t)size));
    b->eof = 0;
    b->passed = 0;
}

void sslStart(int fd, const char *url, request_t *request, int64_t *size_ptr, http_status *status_ptr,
              const char *early, size_t early_len)
{
    if (sslMissAccessDenied(fd, request, status_ptr))
        return;
    debug(26, 3, "sslStart: '%s %s'\n", MethodNames[request->method], url);
    statCounter.server.all.requests++;
    statCounter.server.other.requests++;
    const struct in_addr outgoing = fwdPickOutgoingAddress(request);
    const unsigned char tos = fwdPickOutgoingTos(request);
    const int sock = comm_open(SOCK_STREAM, 0, outgoing, 0, COMM_OPEN_NONBLOCK, tos, url);
    if (sock < 0) {
        debug(26, 4, "sslStart: Failed because we're out of sockets.\n");
        ErrorState *err = errorStateCreate(ERR_SOCKET_FAILURE, HTTP_INTERNAL_SERVER_ERROR);
        err->xerrno = errno;
        err->request = requestLinkAdd(request);
        *status_ptr = HTTP_INTERNAL_SERVER_ERROR;
        errorSend(fd, err);
        return;
    }
    CBDATA_INIT_TYPE(SslStateData);
    SslStateData *ssl = cbdataAlloc(SslStateData);
    sslTunnelsLive++;
    ssl->delay = delayClient(request);
    delayIdTrack(&ssl->delay);
    ssl->url = xstrdup(url);
    ssl->request = requestLinkAdd(request);
    ssl->byte_count = size_ptr;
    ssl->status_out = status_ptr;
    const int client_size = early_len > SSL_BUF_SZ ? (int)early_len : SSL_BUF_SZ;
    sslBufferInit(&ssl->client, fd, client_size);
    sslBufferInit(&ssl->server, sock, SSL_BUF_SZ);
    if (early_len) {
        memcpy(ssl->client.buf, early, early_len);
        ssl->client.len = (int)early_len;
    }
    comm_add_close_handler(sock, sslServerClosed, ssl);
    comm_add_close_handler(fd, sslClientClosed, ssl);
    // The client side's deferral belongs to its request parser.
    commSetDeferCheck(fd, nullptr, nullptr);
    commSetTimeout(fd, Config.client_lifetime, sslTimeout, ssl);
    sslRearm(ssl);
    peerSelect(request, nullptr, sslPeersSelected, ssl);
}
