// NetBIOS session client (see rfcnb.h). Sockets are non-blocking under the
// hood so that every wait goes through one poll() with the call's deadline;
// to the callers the layer still behaves as a blocking one.
#include "rfcnb.h"

#include "safe_inet_addr.h"
#include "util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

// One error state serves all connections of the process. A successful call does not reset it, so
// it means something only right after a call that reported failure.
static int rfcnbErrno = RFCNBE_OK;
static int rfcnbSavedErrno = 0; // 0: the last failure was no system call's
// 0 means no limit: rfcnbStartCall then sets no deadline and rfcnbWait polls for as long as it
// takes.
static int rfcnbTimeoutMsec = 0;

// Indexed directly by error code, so the order must match the numbering of the RFCNBE_ codes.
// RFCNBE_Timeout has to stay the highest, because rfcnbCodeText ends its range check there.
static const char *const rfcnbErrorTexts[] = {
    "RFCNBE_OK: Routine completed successfully.",
    "RFCNBE_NoSpace: No space available for a malloc call.",
    "RFCNBE_BadName: NetBIOS name could not be translated to IP address.",
    "RFCNBE_BadRead: Read system call returned an error. Check errno.",
    "RFCNBE_BadWrite: Write system call returned an error. Check errno.",
    "RFCNBE_ProtErr: A protocol error has occurred.",
    "RFCNBE_ConGone: Connection dropped during a read or write system call.",
    "RFCNBE_BadHandle: Bad connection handle passed.",
    "RFCNBE_BadSocket: Problems creating socket.",
    "RFCNBE_ConnectFailed: Connection failed. See errno.",
    "RFCNBE_CallRejNLOCN: Call rejected. Not listening on called name.",
    "RFCNBE_CallRejNLFCN: Call rejected. Not listening for called name.",
    "RFCNBE_CallRejCNNP: Call rejected. Called name not present.",
    "RFCNBE_CallRejInfRes: Call rejected. Name present, but insufficient resources.",
    "RFCNBE_CallRejUnSpec: Call rejected. Unspecified error.",
    "RFCNBE_BadParam: Bad parameters passed to a routine.",
    "RFCNBE_Timeout: IO Operation timed out ...",
};

static void rfcnbFail(int code, int sysErrno)
{
    rfcnbErrno = code;
    rfcnbSavedErrno = sysErrno;
}

int rfcnbLastError(void)
{
    return rfcnbErrno;
}

const char *rfcnbCodeText(int code)
{
    // A code outside the table is reported as a protocol error instead of being used as an index.
    if (code < 0 || code > RFCNBE_Timeout)
        code = RFCNBE_ProtErr;
    return rfcnbErrorTexts[code];
}

// The text lives in a static buffer that the next call overwrites.
const char *rfcnbErrorText(void)
{
    static char text[512];
    if (rfcnbSavedErrno)
        snprintf(text, sizeof(text), "%s\n\terrno:%s", rfcnbCodeText(rfcnbErrno), strerror(rfcnbSavedErrno));
    else
        snprintf(text, sizeof(text), "%s", rfcnbCodeText(rfcnbErrno));
    return text;
}

// Zero and negative values both switch the limit off. A new value counts from the next call on,
// since each deadline is computed when its call starts.
void rfcnbSetTimeout(int msec)
{
    rfcnbTimeoutMsec = msec > 0 ? msec : 0;
}

// The fragment comes back zeroed, so next is null and the caller can link it into a chain. A len
// of 0 or less gives a fragment without data. Release it with rfcnbFreeFragments.
rfcnbFragment *rfcnbAllocFragment(int len)
{
    rfcnbFragment *f = (rfcnbFragment *)xcalloc(1, sizeof(rfcnbFragment));
    if (len > 0)
        f->data = (unsigned char *)xcalloc(1, (size_t)len);
    f->len = len > 0 ? len : 0;
    return f;
}

void rfcnbFreeFragments(rfcnbFragment *chain)
{
    while (chain) {
        // Has to be read before the fragment that holds it is released.
        rfcnbFragment *next = chain->next;
        xrelease(chain->data);
        xrelease(chain);
        chain = next;
    }
}

// The end of one call's time, or none.
struct rfcnbDeadline {
    bool set = false;
    struct timespec at = {};
};

// Taken once per call and passed down to every wait, so a server that sends a byte now and then
// cannot stretch the time. With 2500 ms at 10.7 s, the sum is 12 s and 1200000000 ns, which the
// carry turns into 13.2 s.
static rfcnbDeadline rfcnbStartCall(void)
{
    rfcnbDeadline d;
    if (rfcnbTimeoutMsec > 0) {
        d.set = true;
        // The monotonic clock keeps deadlines right when the system time is changed.
        clock_gettime(CLOCK_MONOTONIC, &d.at);
        d.at.tv_sec += rfcnbTimeoutMsec / 1000;
        d.at.tv_nsec += (long)(rfcnbTimeoutMsec % 1000) * 1000000L;
        if (d.at.tv_nsec >= 1000000000L) {
            d.at.tv_sec += 1;
            d.at.tv_nsec -= 1000000000L;
        }
    }
    return d;
}

// Waits until fd is ready for events. 0 when it is; RFCNBE_Timeout when the
// deadline passed or a signal came; otherwise errno tells.
static int rfcnbWait(int fd, short events, const rfcnbDeadline &d)
{
    // A negative timeout makes poll() wait without limit.
    int msec = -1;
    if (d.set) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond difference may be negative and then corrects the seconds: from 12.9 s to
        // 13.2 s it is 1000 - 700 = 300 ms. Less than one millisecond left counts as expired.
        long long left = (long long)(d.at.tv_sec - now.tv_sec) * 1000 + (d.at.tv_nsec - now.tv_nsec) / 1000000;
        if (left <= 0) {
            errno = ETIMEDOUT;
            return RFCNBE_Timeout;
        }
        msec = (int)left;
    }
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, msec);
    // poll() also returns here for an error or hangup on the socket; the caller's next read, write
    // or SO_ERROR query brings that to light.
    if (n > 0)
        return 0;
    if (n == 0)
        errno = ETIMEDOUT;
    return RFCNBE_Timeout;
}

// After a read or write that returned -1: waits for the socket when it only
// had nothing to give or take, and says whether to try again. Otherwise
// fails with ioErr, or with RFCNBE_Timeout for a signal or the deadline.
static bool rfcnbAwait(int fd, short events, int ioErr, const rfcnbDeadline &d)
{
    // Relies on errno as the failed read or write left it, so callers must make no other call in
    // between. A signal ends the whole operation instead of restarting it.
    if (errno == EINTR) {
        rfcnbFail(RFCNBE_Timeout, EINTR);
        return false;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        rfcnbFail(ioErr, errno);
        return false;
    }
    if (rfcnbWait(fd, events, d) != 0) {
        // An expired deadline is recorded without an errno, so the error text does not add a
        // second timeout message; a signal keeps its EINTR.
        rfcnbFail(RFCNBE_Timeout, errno == ETIMEDOUT ? 0 : errno);
        return false;
    }
    return true;
}

// Reads exactly len bytes. Errors: readErr for a failing read, ConGone at end
// of file, Timeout when interrupted or out of time.
static bool rfcnbReadFully(int fd, unsigned char *buf, size_t len, int readErr, const rfcnbDeadline &d)
{
    // Reads first and waits only when the socket is empty. A len of 0 succeeds without touching
    // the socket, which lets callers pass an empty body. After a failure some bytes may already be
    // consumed, so the stream is no longer at a message boundary.
    size_t got = 0;
    while (got < len) {
        ssize_t n = read(fd, buf + got, len - got);
        if (n > 0) {
            got += (size_t)n;
            continue;
        }
        if (n == 0) {
            rfcnbFail(RFCNBE_ConGone, 0);
            return false;
        }
        if (!rfcnbAwait(fd, POLLIN, readErr, d))
            return false;
    }
    return true;
}

// Writes every byte of iov[0..count). MSG_NOSIGNAL: a server that hangs up
// must fail the call, not kill the helper with SIGPIPE.
static bool rfcnbWriteFully(int fd, struct iovec *iov, int count, const rfcnbDeadline &d)
{
    // Uses up the caller's iov array in place to remember progress; its entries cannot be used
    // again for a second write.
    while (count > 0) {
        struct msghdr mh = {};
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)count;
        ssize_t n = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (n < 0) {
            if (!rfcnbAwait(fd, POLLOUT, RFCNBE_BadWrite, d))
                return false;
            continue;
        }
        // Drops the entries that went out whole, then trims the one cut in the middle. With
        // entries of 4 and 100 bytes and n = 30, the first is dropped, n becomes 26, and the
        // second goes on at byte 26 with 74 left.
        while (count > 0 && (size_t)n >= iov->iov_len) {
            n -= (ssize_t)iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = (char *)iov->iov_base + n;
            iov->iov_len -= (size_t)n;
        }
    }
    return true;
}

static bool rfcnbResolve(const char *host, struct in_addr *addr)
{
    // A numeric address is settled here and needs no name lookup.
    if (strict_inet_addr(host, addr))
        return true;
    struct hostent *h = gethostbyname(host);
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0]) {
        rfcnbFail(RFCNBE_BadName, 0);
        return false;
    }
    // Takes the first address only, and copies it because gethostbyname() keeps its result in
    // storage that a later lookup reuses.
    memcpy(addr, h->h_addr_list[0], sizeof(*addr));
    return true;
}

// Returns a connected non-blocking socket that the caller must close, or -1 with the error
// recorded and the socket already closed.
static int rfcnbConnect(struct in_addr addr, int port, const rfcnbDeadline &d)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        rfcnbFail(RFCNBE_BadSocket, errno);
        return -1;
    }
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    sa.sin_port = htons((uint16_t)port);
    if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0)
        return fd;
    int err = errno;
    if (err == EINPROGRESS) {
        if (rfcnbWait(fd, POLLOUT, d) != 0) {
            rfcnbFail(RFCNBE_Timeout, errno == ETIMEDOUT ? 0 : errno);
            close(fd);
            return -1;
        }
        // Writable means only that the attempt is over, not that it worked. SO_ERROR gives the
        // outcome and replaces EINPROGRESS in err, so the failure below reports the real cause.
        socklen_t len = sizeof(err);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            return fd;
    }
    rfcnbFail(err == EINTR ? RFCNBE_Timeout : RFCNBE_ConnectFailed, err);
    close(fd);
    return -1;
}

// 32, the 32 letters of the first 16 bytes of name (blank-padded), and a 0.
static void rfcnbEncodeName(const char *name, unsigned char out[34])
{
    // Each byte becomes two letters, high half first, counted from 'A': 'F' is 0x46 and gives
    // "EG", a padding blank is 0x20 and gives "CA". Case is kept as passed in.
    out[0] = 32;
    size_t n = strnlen(name, 16);
    for (size_t i = 0; i < 16; ++i) {
        unsigned char b = i < n ? (unsigned char)name[i] : ' ';
        out[1 + 2 * i] = (unsigned char)('A' + (b >> 4));
        out[2 + 2 * i] = (unsigned char)('A' + (b & 0x0F));
    }
    out[33] = 0;
}

static int rfcnbRejectCode(int errorByte)
{
    switch (errorByte) {
    case 0x80:
        return RFCNBE_CallRejNLOCN;
    case 0x81:
        return RFCNBE_CallRejNLFCN;
    case 0x82:
        return RFCNBE_CallRejCNNP;
    case 0x83:
        return RFCNBE_CallRejInfRes;
    case 0x8F:
        return RFCNBE_CallRejUnSpec;
    default:
        return RFCNBE_ProtErr;
    }
}

// Address and port must both match, so another port on a host already tried still counts as new.
static bool rfcnbTried(const rfcnbConnection *con, struct in_addr addr, int port)
{
    for (const rfcnbAddress &a : con->tried)
        if (a.addr.s_addr == addr.s_addr && a.port == port)
            return true;
    return false;
}

// One session request on a fresh socket to (addr, port). Returns 1 when
// established, 0 when retargeted (*addr and *port updated), -1 on failure.
static int rfcnbSessionRequest(rfcnbConnection *con, const char *calledName, const char *callingName,
                               struct in_addr *addr, int *port, const rfcnbDeadline &d)
{
    // Stored in con at once, so that rfcnbCall's hangup closes the socket on each failure below.
    con->fd = rfcnbConnect(*addr, *port, d);
    if (con->fd < 0)
        return -1;
    // The body is two encoded names of 34 bytes, 68 in all, placed at offsets 4 and 38 behind the
    // 4-byte header.
    unsigned char req[72] = {RFCNB_SESSION_REQUEST, 0, 0, 68};
    rfcnbEncodeName(calledName, req + 4);
    rfcnbEncodeName(callingName, req + 38);
    struct iovec iov = {req, sizeof(req)};
    if (!rfcnbWriteFully(con->fd, &iov, 1, d))
        return -1;

    unsigned char resp[16];
    if (!rfcnbReadFully(con->fd, resp, 4, RFCNBE_BadRead, d))
        return -1;
    // The length has 17 bits, the top one being the low bit of the flags byte: 01 00 10 means
    // 65536 + 16 = 65552.
    size_t bodyLen = ((size_t)(resp[1] & 1) << 16) | (size_t)resp[2] << 8 | resp[3];
    // Checked before the body is read, since the length comes from the server and resp has room
    // for only 12 more bytes.
    if (bodyLen > sizeof(resp) - 4) {
        rfcnbFail(RFCNBE_ProtErr, 0);
        return -1;
    }
    if (!rfcnbReadFully(con->fd, resp + 4, bodyLen, RFCNBE_BadRead, d))
        return -1;
    switch (resp[0]) {
    case RFCNB_POSITIVE_RESPONSE:
        return 1;
    case RFCNB_NEGATIVE_RESPONSE:
        rfcnbFail(bodyLen >= 1 ? rfcnbRejectCode(resp[4]) : RFCNBE_ProtErr, 0);
        return -1;
    case RFCNB_RETARGET_RESPONSE:
        if (bodyLen < 6) {
            rfcnbFail(RFCNBE_ProtErr, 0);
            return -1;
        }
        // The address stays in network order, as in_addr wants it. The port is turned into a plain
        // number because rfcnbConnect applies htons() itself: bytes 00 8B give 139.
        memcpy(&addr->s_addr, resp + 4, 4);
        *port = resp[8] << 8 | resp[9];
        close(con->fd);
        // Without this, a retarget that rfcnbCall turns down would make rfcnbHangup close the same
        // descriptor twice.
        con->fd = -1;
        return 0;
    default:
        rfcnbFail(RFCNBE_ProtErr, 0);
        return -1;
    }
}

// Connects to calledAddress when one is given and to calledName otherwise; calledName goes into
// the session request either way. The caller owns the returned connection and ends it with
// rfcnbHangup. Null means failure, with the reason in rfcnbLastError.
rfcnbConnection *rfcnbCall(const char *calledName, const char *callingName, const char *calledAddress, int port)
{
    const char *host = (calledAddress && *calledAddress) ? calledAddress : calledName;
    if (!host || !callingName) {
        rfcnbFail(RFCNBE_BadParam, 0);
        return nullptr;
    }
    struct in_addr addr;
    if (!rfcnbResolve(host, &addr))
        return nullptr;
    if (port == 0)
        port = RFCNB_DEFAULT_PORT;

    // Starts after the name lookup, whose time is therefore not limited, and covers all retargets
    // together.
    rfcnbDeadline d = rfcnbStartCall();
    rfcnbConnection *con = new rfcnbConnection;
    for (;;) {
        // Recorded before the attempt, so a server that retargets to itself is caught the first
        // time.
        con->tried.push_back({addr, port});
        int r = rfcnbSessionRequest(con, calledName, callingName, &addr, &port, d);
        if (r > 0)
            return con;
        if (r < 0)
            break;
        ++con->retargets;
        // Retargets go round in circles when two servers point at each other.
        if (con->retargets > RFCNB_MAX_RETARGETS || rfcnbTried(con, addr, port)) {
            rfcnbFail(RFCNBE_ProtErr, 0);
            break;
        }
    }
    // Leaves the recorded error alone, so the caller still finds the reason for the failure.
    rfcnbHangup(con);
    return nullptr;
}

// Sends the first len bytes of the chain as one session message and returns len. Bytes of the
// chain beyond len are ignored.
int rfcnbSend(rfcnbConnection *con, rfcnbFragment *chain, int len)
{
    if (!con || con->fd < 0) {
        rfcnbFail(RFCNBE_BadHandle, 0);
        return -1;
    }
    if (len < 0 || len > RFCNB_MAX_LENGTH) {
        rfcnbFail(RFCNBE_BadParam, 0);
        return -1;
    }
    // The length goes out high bit first, its 17th bit in the flags byte: 300 is 0x12C and becomes
    // 00 01 2C.
    unsigned char header[4] = {RFCNB_SESSION_MESSAGE, (unsigned char)((len >> 16) & 1), (unsigned char)(len >> 8),
                               (unsigned char)len};
    enum { MAX_GATHER = 10 };
    struct iovec iov[MAX_GATHER + 1] = {{header, sizeof(header)}};
    int count = 1, left = len;
    // Slot 0 holds the header, which leaves room for ten pieces. Empty fragments take no slot.
    for (rfcnbFragment *f = chain; f && left > 0 && count <= MAX_GATHER; f = f->next) {
        int take = f->len < left ? f->len : left;
        if (take == 0)
            continue;
        iov[count].iov_base = f->data;
        iov[count].iov_len = (size_t)take;
        ++count;
        left -= take;
    }
    // Catches both a chain shorter than len and one that needs more than ten pieces, before a
    // single byte is sent.
    if (left > 0) {
        rfcnbFail(RFCNBE_BadParam, 0);
        return -1;
    }
    rfcnbDeadline d = rfcnbStartCall();
    // A failure here may leave part of a message on the wire, after which the server would take
    // the next header for data.
    if (!rfcnbWriteFully(con->fd, iov, count, d))
        return -1;
    return len;
}

// len counts the 4-byte header although it is not stored: 104 allows at most 100 bytes of message.
// Returns the number of bytes stored, which does not show whether the message was longer.
int rfcnbRecv(rfcnbConnection *con, rfcnbFragment *chain, int len)
{
    if (!con || con->fd < 0) {
        rfcnbFail(RFCNBE_BadHandle, 0);
        return -1;
    }
    if (len < 4) {
        rfcnbFail(RFCNBE_BadParam, 0);
        return -1;
    }
    rfcnbDeadline d = rfcnbStartCall();
    unsigned char header[4];
    // Keep-alives are skipped under the same deadline, so a server that sends nothing else cannot
    // hold the call past its limit.
    do {
        if (!rfcnbReadFully(con->fd, header, sizeof(header), RFCNBE_BadRead, d))
            return -1;
    } while (header[0] == RFCNB_KEEP_ALIVE);
    if (header[0] != RFCNB_SESSION_MESSAGE) {
        rfcnbFail(RFCNBE_ProtErr, 0);
        return -1;
    }
    size_t msgLen = ((size_t)(header[1] & 1) << 16) | (size_t)header[2] << 8 | header[3];

    // The room is the smaller of the fragments' total and len - 4. For a 300-byte message,
    // fragments of 64 and 100 and len 204, it is 164; those are stored and the other 136 are
    // dropped in reads of 100 and 36.
    size_t room = 0;
    for (rfcnbFragment *f = chain; f; f = f->next)
        room += (size_t)f->len;
    if (room > (size_t)len - 4)
        room = (size_t)len - 4;
    size_t want = msgLen < room ? msgLen : room, stored = 0;
    for (rfcnbFragment *f = chain; f && stored < want; f = f->next) {
        size_t take = want - stored < (size_t)f->len ? want - stored : (size_t)f->len;
        if (!rfcnbReadFully(con->fd, f->data, take, RFCNBE_BadRead, d))
            return -1;
        stored += take;
    }
    // Keep the stream in step: the rest of a message too long for the
    // caller's buffers is read and dropped.
    for (size_t rest = msgLen - stored; rest > 0;) {
        unsigned char junk[100];
        size_t take = rest < sizeof(junk) ? rest : sizeof(junk);
        if (!rfcnbReadFully(con->fd, junk, take, RFCNBE_BadRead, d))
            return -1;
        rest -= take;
    }
    // 0 means that nothing was stored, as for an empty message; a closed connection gives -1.
    return (int)stored;
}

// Accepts null, and a connection without an open socket, as rfcnbCall leaves behind when
// connecting fails. The pointer is invalid afterwards.
void rfcnbHangup(rfcnbConnection *con)
{
    if (!con)
        return;
    if (con->fd >= 0)
        close(con->fd);
    delete con;
}
