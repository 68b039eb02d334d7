// The socket layer: opening, binding, accepting and connecting non-blocking
// IPv4 sockets, registering handlers for the poll loop, whole-buffer writes
// and closing with close handlers. The loop itself is in comm_poll.cc.
//
// Follow one descriptor: comm_open/comm_accept enter it in fd_table (an
// accepted socket is born non-blocking and close-on-exec); commSetSelect
// registers a one-shot handler, which the poll loop adds to its epoll set
// before its next wait and calls when the socket is ready; comm_write
// writes at once and keeps one CommWriteStateData in rwstate until its
// handler has run (from the loop, never inside comm_write); comm_close ends
// that write, runs the close handlers (newest first), takes the socket out
// of the epoll set and leaves the entry zeroed.
#include "comm.h"

#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "MemBuf.h"
#include "stat_counters.h"
#include "tools.h"
#include "util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <string>
#include <sys/sendfile.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

// One outgoing connect, from commConnectStart until it finishes or the
// socket closes (whichever comes first frees it).
struct ConnectStateData {
    char *host; // owned copy
    unsigned short port;
    struct sockaddr_in S; // the address being connected
    CNCB *callback;
    void *data;             // locked while the connect runs
    struct in_addr in_addr; // chosen by the latest lookup
    int fd;
    int tries;        // failed attempts so far
    int addrcount;    // addresses the host has
    time_t connstart; // start of the current attempt (loop_time)
};

CBDATA_TYPE(ConnectStateData);
static MemPool *comm_write_pool = nullptr;
static MemPool *conn_close_pool = nullptr;

static IPH commConnectDnsHandle;
static PF commConnectHandle;
static PF commConnectFree;
static EVH commReconnect;

void commModuleInit(void)
{
    fd_table = static_cast<fd_entry *>(xcalloc(Quarn_MaxFD, sizeof(fd_entry)));
    biggest_fd = -1;
    open_fd_count = 0;
    reserved_fd = Quarn_MaxFD / 4 < 100 ? Quarn_MaxFD / 4 : 100;
    CBDATA_INIT_TYPE(ConnectStateData);
    if (!comm_write_pool) {
        comm_write_pool = memPoolNew("CommWriteStateData", sizeof(CommWriteStateData));
        // Most of it is the piece table, of which a write uses what it
        // fills: commWriteStateNew sets every other field.
        memPoolSetBuffers(comm_write_pool);
    }
    if (!conn_close_pool)
        conn_close_pool = memPoolNew("close_handler", sizeof(close_handler));
}

int commErrnoIsTransient(int error)
{
    switch (error) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
#ifdef ERESTART
    case ERESTART:
#endif
    case EALREADY:
    case EINPROGRESS:
        return 1;
    default:
        return 0;
    }
}

// ---- Opening, binding, listening, accepting ----

int commBind(int s, struct in_addr in_addr, unsigned short port)
{
    struct sockaddr_in S;
    memset(&S, 0, sizeof(S));
    S.sin_family = AF_INET;
    S.sin_port = htons(port);
    S.sin_addr = in_addr;
    statCounter.syscalls.sock.binds++;
    if (bind(s, reinterpret_cast<struct sockaddr *>(&S), sizeof(S)) == 0)
        return COMM_SUCCESS;
    debug(50, 0, "commBind: Cannot bind socket FD %d to %s:%d: %s\n", s,
          in_addr.s_addr == INADDR_ANY ? "*" : inet_ntoa(in_addr), (int)port, xerrnoText());
    return COMM_FAILURE;
}

// Gives a new socket its local address. A stream socket for the
// any-address and no port stays unbound: connect (or listen) picks the port
// then, and connect picks it for the whole four-tuple, so a port that
// another connection left in TIME_WAIT is used again for a different peer.
// Binding it to port 0 first would make the kernel find a port free of
// every connection, walking all of TIME_WAIT at each call, and run out of
// ports once TIME_WAIT holds them all. A stream socket with an address but
// no port is bound without taking a port (IP_BIND_ADDRESS_NO_PORT), for the
// same reason. Other sockets are bound as asked.
static int commBindLocal(int fd, int sock_type, struct in_addr addr, unsigned short port)
{
    if (addr.s_addr == addrNone.s_addr)
        return COMM_SUCCESS;
    if (sock_type == SOCK_STREAM && port == 0) {
        if (addr.s_addr == INADDR_ANY)
            return COMM_SUCCESS;
        int on = 1;
        if (setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on)) < 0)
            debug(50, 1, "commBindLocal: FD %d: IP_BIND_ADDRESS_NO_PORT: %s\n", fd, xerrnoText());
    }
    return commBind(fd, addr, port);
}

int comm_open(int sock_type, int proto, struct in_addr addr, unsigned short port, int flags, unsigned char tos,
              const char *note)
{
    statCounter.syscalls.sock.sockets++;
    // Born close-on-exec and non-blocking as asked: a miss on a fresh server
    // connection spends no fcntl calls on them.
    const int keep_on_exec = flags & COMM_OPEN_KEEP_ON_EXEC;
    const int nonblocking = flags & COMM_OPEN_NONBLOCK;
    int new_socket =
        socket(AF_INET, sock_type | (keep_on_exec ? 0 : SOCK_CLOEXEC) | (nonblocking ? SOCK_NONBLOCK : 0), proto);
    if (new_socket < 0) {
        if (errno == ENFILE || errno == EMFILE) {
            debug(50, 1, "comm_open: socket failure: %s\n", xerrnoText());
            fdRaiseReserve();
        } else {
            debug(50, 0, "comm_open: socket failure: %s\n", xerrnoText());
        }
        return -1;
    }
    if (tos) {
        int x = tos;
        if (setsockopt(new_socket, IPPROTO_IP, IP_TOS, &x, sizeof(x)) < 0)
            debug(50, 1, "comm_open: setsockopt(IP_TOS) on FD %d: %s\n", new_socket, xerrnoText());
    }
    debug(5, 5, "comm_open: FD %d is a new socket\n", new_socket);
    fd_open(new_socket, FD_SOCKET, note);
    fd_entry *F = &fd_table[new_socket];
    F->local_addr = addr;
    F->tos = tos;
    F->flags.close_on_exec = !keep_on_exec;
    F->flags.nonblocking = nonblocking ? 1 : 0;
    if (flags & COMM_OPEN_REUSEADDR)
        commSetReuseAddr(new_socket);
    if (port > 0) {
        commSetNoLinger(new_socket);
        // Only for listening streams: two datagram sockets with reuse on the
        // same port would split the queries between them without a word.
        if (opt_reuseaddr && sock_type == SOCK_STREAM)
            commSetReuseAddr(new_socket);
    }
    if (commBindLocal(new_socket, sock_type, addr, port) != COMM_SUCCESS) {
        // The caller tells the operator why its port could not be had.
        const int why = errno;
        comm_close(new_socket);
        errno = why;
        return -1;
    }
    F->local_port = port;
    if (sock_type == SOCK_STREAM) {
        commSetTcpNoDelay(new_socket);
        if (Config.tcp_recv_bufsize > 0)
            commSetTcpRcvbuf(new_socket, (int)Config.tcp_recv_bufsize);
    }
    return new_socket;
}

int comm_open_simple(int sock_type, int proto, struct in_addr addr, unsigned short port, int flags, const char *note)
{
    return comm_open(sock_type, proto, addr, port, flags, 0, note);
}

void commOpenFailed(const char *what, struct in_addr addr, int port, int err)
{
    if (!reconfiguring)
        fatalExitf("%s\n\t%s port %d: %s", what, inet_ntoa(addr), port, strerror(err));
    debug(50, 0, "ERROR: %s at %s, port %d: %s\n", what, addr.s_addr == INADDR_ANY ? "*" : inet_ntoa(addr), port,
          strerror(err));
}

// ---- Datagram listeners ----------------------------------------------------

// One datagram socket commUdpOpen handed out, from its opening until it is
// closed. Held entries are the ones a reconfigure gave back and no listener
// has asked for again yet.
struct UdpListener {
    int fd;
    std::string what; // the listener's failure text, which names it
    struct in_addr addr;
    unsigned short port;
    bool share; // the port is shared on purpose (multicast groups)
    bool held;
    int section;      // the owner's debug section, for the closing line
    const char *name; // what the closing line calls it
};

static std::vector<UdpListener> udpListeners;

static UdpListener *commUdpFind(int fd)
{
    for (UdpListener &u : udpListeners)
        if (u.fd == fd)
            return &u;
    return nullptr;
}

static void commUdpForget(int fd, void *)
{
    udpListeners.erase(std::remove_if(udpListeners.begin(), udpListeners.end(),
                                      [fd](const UdpListener &u) { return u.fd == fd; }),
                       udpListeners.end());
}

static void commUdpEnter(const UdpListener &u)
{
    udpListeners.push_back(u);
    comm_add_close_handler(u.fd, commUdpForget, nullptr);
}

static void commUdpCloseNow(int fd, int section, const char *name)
{
    debug(section, 1, "FD %d Closing %s\n", fd, name);
    comm_close(fd);
}

static void commSetReuse(int fd, int on)
{
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        debug(50, 1, "commSetReuseAddr: FD %d: %s\n", fd, xerrnoText());
}

// Binds a fresh socket. Address reuse is on only for the moment our own
// partner is joined, on both, so that nobody else can join the pair.
static int commUdpBind(struct in_addr addr, unsigned short port, bool share, int partner, const char *note)
{
    const UdpListener *p = partner >= 0 ? commUdpFind(partner) : nullptr;
    const bool pairing = p && !p->share && !share;
    if (pairing)
        commSetReuse(partner, 1);
    enter_suid();
    const int fd = comm_open(SOCK_DGRAM, IPPROTO_UDP, addr, port,
                             COMM_OPEN_NONBLOCK | (share || pairing ? COMM_OPEN_REUSEADDR : 0), 0, note);
    const int why = errno;
    leave_suid();
    if (pairing) {
        commSetReuse(partner, 0);
        if (fd >= 0)
            commSetReuse(fd, 0);
    }
    errno = why;
    return fd;
}

int commUdpOpen(const char *what, struct in_addr addr, unsigned short port, bool share, int partner, int section,
                const char *name, const char *note)
{
    auto own = std::find_if(udpListeners.begin(), udpListeners.end(),
                            [what](const UdpListener &u) { return u.held && u.what == what; });
    UdpListener old = own != udpListeners.end() ? *own : UdpListener{-1, {}, {}, 0, false, false, 0, nullptr};
    if (old.fd >= 0 && old.addr.s_addr == addr.s_addr && old.port == port && old.share == share) {
        // The same socket: the port was never free for anyone else to take.
        own->held = false;
        own->section = section;
        own->name = name;
        return old.fd;
    }
    int fd = commUdpBind(addr, port, share, partner, note);
    if (fd < 0 && errno == EADDRINUSE) {
        // Sockets a reconfigure gave back may be in the way (the address or
        // another listener's port changed): they go, and the bind is tried
        // again.
        std::vector<UdpListener> in_the_way;
        for (const UdpListener &u : udpListeners)
            if (u.held && u.port == port)
                in_the_way.push_back(u);
        for (const UdpListener &u : in_the_way)
            commUdpCloseNow(u.fd, u.section, u.name);
        if (!in_the_way.empty())
            fd = commUdpBind(addr, port, share, partner, note);
        else
            errno = EADDRINUSE;
        if (fd < 0 && old.fd >= 0 && !commUdpFind(old.fd)) {
            // Our own old socket went with them: have it back if we can.
            const int why = errno;
            old.fd = commUdpBind(old.addr, old.port, old.share, -1, note);
            if (old.fd >= 0)
                commUdpEnter(old);
            errno = why;
        }
    }
    if (fd >= 0) {
        commUdpEnter({fd, what, addr, port, share, false, section, name});
        return fd;
    }
    commOpenFailed(what, addr, port, errno);
    UdpListener *kept = old.fd >= 0 ? commUdpFind(old.fd) : nullptr;
    if (!kept)
        return -1;
    kept->held = false;
    kept->section = section;
    kept->name = name;
    debug(50, 0, "%s: kept the one at %s, port %d, FD %d\n", what,
          kept->addr.s_addr == INADDR_ANY ? "*" : inet_ntoa(kept->addr), (int)kept->port, kept->fd);
    return kept->fd;
}

void commUdpClose(int fd, int section, const char *name)
{
    UdpListener *u = commUdpFind(fd);
    if (u && reconfiguring && !shutting_down) {
        u->held = true;
        u->section = section;
        u->name = name;
        commSetSelect(fd, COMM_WANT_READ, nullptr, nullptr, 0);
        commRemoveIncoming(fd);
        return;
    }
    commUdpCloseNow(fd, section, name);
}

void commUdpReleaseHeld(void)
{
    std::vector<UdpListener> held;
    for (const UdpListener &u : udpListeners)
        if (u.held)
            held.push_back(u);
    for (const UdpListener &u : held)
        commUdpCloseNow(u.fd, u.section, u.name);
}

int comm_listen(int sock)
{
    int backlog = Quarn_MaxFD >> 2;
    if (listen(sock, backlog) < 0) {
        debug(50, 0, "comm_listen: listen(%d, %d): %s\n", backlog, sock, xerrnoText());
        return -1;
    }
    return sock;
}

int comm_accept(int fd, struct sockaddr_in *pn, struct sockaddr_in *me)
{
    struct sockaddr_in P;
    socklen_t len = sizeof(P);
    statCounter.syscalls.sock.accepts++;
    // Born non-blocking and close-on-exec: no fcntl calls per connection.
    int sock = accept4(fd, reinterpret_cast<struct sockaddr *>(&P), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (sock < 0) {
        int e = errno;
        if (commErrnoIsTransient(e)) {
            debug(50, 5, "comm_accept: FD %d: %s\n", fd, xerrnoText());
            return COMM_NO_DATA;
        }
        if (e == ENFILE || e == EMFILE)
            debug(50, 3, "comm_accept: FD %d: %s\n", fd, xerrnoText());
        else
            debug(50, 1, "comm_accept: FD %d: %s\n", fd, xerrnoText());
        return COMM_FAILURE;
    }
    if (pn)
        *pn = P;
    fd_open(sock, FD_SOCKET, "HTTP Request");
    fd_entry *F = &fd_table[sock];
    F->flags.close_on_exec = 1;
    F->flags.nonblocking = 1;
    xstrcopy(F->ipaddr, inet_ntoa(P.sin_addr), sizeof(F->ipaddr));
    F->remote_port = ntohs(P.sin_port);
    // The local address costs a system call: only for a caller who wants it
    // now; comm_local_port fetches the port later if anyone asks.
    if (me) {
        len = sizeof(*me);
        memset(me, 0, sizeof(*me));
        if (getsockname(sock, reinterpret_cast<struct sockaddr *>(me), &len) == 0)
            F->local_port = ntohs(me->sin_port);
    }
    return sock;
}

unsigned short comm_local_port(int fd)
{
    fd_entry *F = &fd_table[fd];
    if (!F->flags.open) {
        debug(5, 0, "comm_local_port: FD %d has been closed.\n", fd);
        return 0;
    }
    if (F->local_port)
        return F->local_port;
    struct sockaddr_in addr;
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&addr), &len) < 0) {
        debug(50, 1, "comm_local_port: Failed to retrieve TCP/UDP port number for socket: FD %d: %s\n", fd,
              xerrnoText());
        return 0;
    }
    F->local_port = ntohs(addr.sin_port);
    debug(5, 6, "comm_local_port: FD %d: port %d\n", fd, (int)F->local_port);
    return F->local_port;
}

// Answers go to whatever address a datagram claims to come from, port 0
// or a broadcast address among them: anyone can have every send fail.
static DebugLimit commUdpSendLog = {"failed UDP sends", 0, 0, 0};

int comm_udp_sendto(int fd, const struct sockaddr_in *to, int tolen, const void *buf, int len)
{
    statCounter.syscalls.sock.sendtos++;
    int x = sendto(fd, buf, len, 0, reinterpret_cast<const struct sockaddr *>(to), tolen);
    if (x < 0) {
        debugLimited(&commUdpSendLog, 50, 1, "comm_udp_sendto: FD %d, %s, port %d: %s\n", fd, inet_ntoa(to->sin_addr),
                     (int)ntohs(to->sin_port), xerrnoText());
        return COMM_FAILURE;
    }
    return x;
}

// ---- Outgoing connects ----

// One step of a non-blocking connect; the first call starts it, later
// calls (when the socket turned writable) collect its outcome.
int comm_connect_addr(int sock, const struct sockaddr_in *address)
{
    fd_entry *F = &fd_table[sock];
    int err = 0;
    assert(ntohs(address->sin_port) != 0);
    errno = 0;
    if (!F->flags.called_connect) {
        F->flags.called_connect = 1;
        statCounter.syscalls.sock.connects++;
        if (connect(sock, reinterpret_cast<const struct sockaddr *>(address), sizeof(*address)) < 0) {
            err = errno;
            debug(5, 9, "connect FD %d: %s\n", sock, xerrnoText());
        }
    } else {
        socklen_t errlen = sizeof(err);
        if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &errlen) < 0)
            err = errno == EPIPE ? ENOTCONN : errno;
    }
    int status;
    if (err == 0 || err == EISCONN)
        status = COMM_SUCCESS;
    else if (commErrnoIsTransient(err))
        status = COMM_INPROGRESS;
    else {
        errno = err;
        return COMM_FAILURE;
    }
    xstrcopy(F->ipaddr, inet_ntoa(address->sin_addr), sizeof(F->ipaddr));
    F->remote_port = ntohs(address->sin_port);
    if (status == COMM_SUCCESS)
        debug(5, 10, "comm_connect_addr: FD %d connected to %s:%d\n", sock, F->ipaddr, F->remote_port);
    else
        debug(5, 10, "comm_connect_addr: FD %d connection pending\n", sock);
    errno = err;
    return status;
}

CommConnectResolver commConnectResolver = {};
const char *dns_error_message = nullptr;
void (*commClosedUsesHook)(int uses) = nullptr;
void (*commConnectFailedHook)(struct in_addr addr) = nullptr;
void (*commTlsShutdownHook)(int fd) = nullptr;
int (*commTlsHalfCloseHook)(int fd) = nullptr;

void commConnectStart(int fd, const char *host, unsigned short port, CNCB *callback, void *data)
{
    debug(5, 3, "commConnectStart: FD %d, %s:%d\n", fd, host, (int)port);
    ConnectStateData *cs = cbdataAlloc(ConnectStateData);
    cs->fd = fd;
    cs->host = xstrdup(host);
    cs->port = port;
    cs->callback = callback;
    cs->data = data;
    cbdataLock(cs->data);
    // Closing the socket mid-connect frees the state and calls nobody.
    comm_add_close_handler(fd, commConnectFree, cs);
    commConnectResolver.lookup(host, commConnectDnsHandle, cs);
}

// Ends the connect: detaches it from the socket, frees it, then reports.
static void commConnectFinish(ConnectStateData *cs, int status)
{
    CNCB *callback = cs->callback;
    void *data = cs->data;
    int fd = cs->fd;
    comm_remove_close_handler(fd, commConnectFree, cs);
    cs->callback = nullptr;
    cs->data = nullptr;
    commSetTimeout(fd, -1, nullptr, nullptr);
    commConnectFree(fd, cs);
    if (cbdataValid(data))
        callback(fd, status, data);
    cbdataUnlock(data);
}

static void commConnectFree(int fd, void *data)
{
    ConnectStateData *cs = cbdataCast<ConnectStateData>(data);
    debug(5, 3, "commConnectFree: FD %d\n", fd);
    if (cs->data)
        cbdataUnlock(cs->data);
    cs->data = nullptr;
    xrelease(cs->host);
    cs->host = nullptr;
    cbdataFree(cs);
}

static void commConnectDnsHandle(const ipcache_addrs *ia, void *data)
{
    ConnectStateData *cs = cbdataCast<ConnectStateData>(data);
    if (ia == nullptr) {
        debug(5, 3, "commConnectDnsHandle: Unknown host: %s\n", cs->host);
        if (!dns_error_message || !*dns_error_message) {
            dns_error_message = "Unknown DNS error";
            debug(5, 1, "commConnectDnsHandle: Bad dns_error_message\n");
        }
        commConnectFinish(cs, COMM_DNS_FAILED);
        return;
    }
    assert(ia->cur < ia->count);
    cs->in_addr = ia->in_addrs[ia->cur];
    if (Config.balance_on_multiple_ip)
        commConnectResolver.cycle(cs->host, nullptr);
    cs->addrcount = ia->count;
    cs->connstart = loop_time;
    commConnectHandle(cs->fd, cs);
}

static void commReconnect(void *data)
{
    ConnectStateData *cs = cbdataCast<ConnectStateData>(data);
    commConnectResolver.lookup(cs->host, commConnectDnsHandle, cs);
}

// Puts a fresh stream socket on the same descriptor number, configured as
// the old one was, so that a failed connect can be tried again.
static int commResetFD(ConnectStateData *cs)
{
    if (!cbdataValid(cs->data))
        return 0;
    fd_entry *F = &fd_table[cs->fd];
    statCounter.syscalls.sock.sockets++;
    int fd2 = socket(AF_INET, SOCK_STREAM, 0);
    if (fd2 < 0) {
        debug(5, 0, "commResetFD: socket: %s\n", xerrnoText());
        if (errno == ENFILE || errno == EMFILE)
            fdRaiseReserve();
        return 0;
    }
    // The old socket leaves the epoll set while its number still names it.
    commUnwatch(cs->fd);
    if (dup2(fd2, cs->fd) < 0) {
        debug(5, 0, "commResetFD: dup2: %s\n", xerrnoText());
        if (errno == ENFILE || errno == EMFILE)
            fdRaiseReserve();
        close(fd2);
        return 0;
    }
    close(fd2);
    F->flags.called_connect = 0;
    if (commBindLocal(cs->fd, SOCK_STREAM, F->local_addr, F->local_port) != COMM_SUCCESS) {
        debug(5, 0, "commResetFD: bind: %s\n", xerrnoText());
        return 0;
    }
    if (F->tos) {
        int tos = F->tos;
        if (setsockopt(cs->fd, IPPROTO_IP, IP_TOS, &tos, sizeof(tos)) < 0)
            debug(50, 1, "commResetFD: setsockopt(IP_TOS) on FD %d: %s\n", cs->fd, xerrnoText());
    }
    if (F->flags.close_on_exec)
        commSetCloexec(cs->fd);
    if (F->flags.nonblocking)
        commSetNonBlocking(cs->fd);
    if (F->flags.nodelay)
        commSetTcpNoDelay(cs->fd);
    if (Config.tcp_recv_bufsize > 0)
        commSetTcpRcvbuf(cs->fd, (int)Config.tcp_recv_bufsize);
    return 1;
}

static int commConnectShouldRetry(ConnectStateData *cs)
{
    assert(cs->addrcount > 0);
    if (cs->addrcount == 1) {
        if (cs->tries >= Config.maximum_single_addr_tries)
            return 0;
        if (loop_time - cs->connstart > Config.connect_timeout)
            return 0;
    } else if (cs->tries > cs->addrcount) {
        return 0;
    }
    return commResetFD(cs);
}

static void commConnectHandle(int fd, void *data)
{
    ConnectStateData *cs = cbdataCast<ConnectStateData>(data);
    memset(&cs->S, 0, sizeof(cs->S));
    cs->S.sin_family = AF_INET;
    cs->S.sin_addr = cs->in_addr;
    cs->S.sin_port = htons(cs->port);
    switch (comm_connect_addr(fd, &cs->S)) {
    case COMM_INPROGRESS:
        debug(5, 5, "commConnectHandle: FD %d: COMM_INPROGRESS\n", fd);
        commSetSelect(fd, COMM_WANT_WRITE, commConnectHandle, cs, 0);
        break;
    case COMM_SUCCESS:
        commConnectResolver.markGood(cs->host, cs->S.sin_addr);
        commConnectFinish(cs, COMM_SUCCESS);
        break;
    default:
        cs->tries++;
        commConnectResolver.markBad(cs->host, cs->S.sin_addr);
        if (Config.test_reachability && commConnectFailedHook)
            commConnectFailedHook(cs->S.sin_addr);
        if (commConnectShouldRetry(cs))
            eventAdd("commReconnect", commReconnect, cs, cs->addrcount == 1 ? 0.05 : 0.0, 0);
        else
            commConnectFinish(cs, COMM_CONNECT_FAILED);
        break;
    }
}

// ---- Handlers and time-outs ----

void commSetSelect(int fd, unsigned int type, PF *handler, void *client_data, time_t timeout)
{
    assert(fd >= 0);
    fd_entry *F = &fd_table[fd];
    assert(F->flags.open);
    debug(5, 5, "commSetSelect: FD %d type %d\n", fd, type);
    // Which record the data is now, should it be callback data (debug builds).
    const unsigned long serial = handler ? cbdataSerial(client_data) : 0;
    if (type & COMM_WANT_READ) {
        F->read_handler = handler;
        F->read_data = client_data;
        F->read_data_serial = serial;
        commTrackReadInterest(fd, handler);
    }
    if (type & COMM_WANT_WRITE) {
        F->write_handler = handler;
        F->write_data = client_data;
        F->write_data_serial = serial;
        commTrackWriteInterest(fd, handler);
    }
    if (timeout) {
        F->timeout = loop_time + timeout;
        commTrackTimeout(fd);
    }
}

int commSetTimeout(int fd, int timeout, PF *handler, void *data)
{
    assert(fd >= 0);
    assert(fd < Quarn_MaxFD);
    fd_entry *F = &fd_table[fd];
    assert(F->flags.open);
    debug(5, 3, "commSetTimeout: FD %d timeout %d\n", fd, timeout);
    if (timeout < 0) {
        F->timeout_handler = nullptr;
        F->timeout_data = nullptr;
        F->timeout = 0;
        commTrackTimeout(fd);
        return 0;
    }
    assert(handler || F->timeout_handler);
    if (handler || data) {
        F->timeout_handler = handler;
        F->timeout_data = data;
        F->timeout_data_serial = cbdataSerial(data);
    }
    F->timeout = loop_time + (time_t)timeout;
    commTrackTimeout(fd);
    return (int)F->timeout;
}

void commSetDeferCheck(int fd, DEFER *func, void *data)
{
    fd_table[fd].defer_check = func;
    fd_table[fd].defer_data = data;
}

void comm_add_close_handler(int fd, PF *handler, void *data)
{
    fd_entry *F = &fd_table[fd];
    debug(5, 5, "comm_add_close_handler: FD %d, handler=%p, data=%p\n", fd, (void *)handler, data);
    for (close_handler *c = F->close_handlers; c; c = c->next)
        assert(c->handler != handler || c->data != data);
    close_handler *newc = static_cast<close_handler *>(memPoolAlloc(conn_close_pool));
    newc->handler = handler;
    newc->data = data;
    newc->next = F->close_handlers;
    F->close_handlers = newc;
    cbdataLock(data);
}

void comm_remove_close_handler(int fd, PF *handler, void *data)
{
    fd_entry *F = &fd_table[fd];
    debug(5, 5, "comm_remove_close_handler: FD %d, handler=%p, data=%p\n", fd, (void *)handler, data);
    close_handler *p, *last = nullptr;
    for (p = F->close_handlers; p; last = p, p = p->next)
        if (p->handler == handler && p->data == data)
            break;
    assert(p != NULL);
    if (last)
        last->next = p->next;
    else
        F->close_handlers = p->next;
    cbdataUnlock(p->data);
    memPoolFree(conn_close_pool, p);
}

// ---- Whole-buffer writes ----
//
// A write goes out at once as far as the socket takes it. What is left
// waits for the poll loop (commHandleWrite). A write that ends inside
// comm_write is queued, finished, so that its handler runs from the loop
// like every other: callers may rely on it never running before comm_write
// returns.

// Writes ended inside comm_write, oldest first; their handlers not yet run.
static dlink_chain writes_finished = {nullptr, nullptr};
static int writes_finished_run = 0;

// Ends one write: frees an owned buffer, then reports (only to valid data).
static void commWriteStateEnd(int fd, CommWriteStateData *state, int status)
{
    if (state->free_func) {
        state->free_func(state->buf);
        state->buf = nullptr;
    }
    for (int i = 0; i < state->vec_count; i++)
        if (state->vec[i].free_func)
            state->vec[i].free_func(state->vec[i].free_data);
    if (state->file.free_func)
        state->file.free_func(state->file.free_data);
    if (state->handler && cbdataValid(state->handler_data))
        state->handler(fd, state->buf, state->offset, status, state->handler_data);
    cbdataUnlock(state->handler_data);
    memPoolFree(comm_write_pool, state);
}

// Takes the write off fd and out of the queue of finished writes.
static CommWriteStateData *commWriteDetach(int fd)
{
    fd_entry *F = &fd_table[fd];
    CommWriteStateData *state = F->rwstate;
    if (!state)
        return nullptr;
    F->rwstate = nullptr;
    if (state->status != COMM_INPROGRESS)
        dlinkUnlink(&state->finished, &writes_finished);
    return state;
}

void commWriteFinish(int fd, int status)
{
    if (CommWriteStateData *state = commWriteDetach(fd))
        commWriteStateEnd(fd, state, status);
}

void commCallFinishedWrites(void)
{
    const int run = ++writes_finished_run;
    while (dlink_node *m = writes_finished.head) {
        auto *state = static_cast<CommWriteStateData *>(m->data);
        if (state->queued_run == run)
            break; // ended by a handler of this run: next time
        assert(fd_table[state->fd].rwstate == state);
        commWriteFinish(state->fd, state->status);
    }
}

int commWritesFinished(void)
{
    return writes_finished.head != nullptr;
}

static PF commHandleWrite;

// One system call of a vectored write. Descriptors with a write method of
// their own (TLS) take one piece a call. Pieces that a file's bytes follow
// are held back for them: the reader is woken once, not for a lone head.
// So are the last bytes a descriptor sends, for the FIN that follows them
// (commShutdownAfterWrite): a reader that has the whole reply must find
// the end of the stream with it, or it closes first.
static int commWriteVec(fd_entry *F, CommWriteStateData *state)
{
    const CommIoVec *v = &state->vec[state->vec_next];
    if (F->write_method != fdDefaultWrite)
        return F->write_method(state->fd, const_cast<char *>(v->base) + state->vec_pos, (int)(v->len - state->vec_pos));
    struct iovec iov[COMM_WRITEV_MAX];
    int n = 0;
    for (int i = state->vec_next; i < state->vec_count; i++, n++) {
        iov[n].iov_base = const_cast<char *>(state->vec[i].base);
        iov[n].iov_len = state->vec[i].len;
    }
    iov[0].iov_base = static_cast<char *>(iov[0].iov_base) + state->vec_pos;
    iov[0].iov_len -= state->vec_pos;
    if (state->file.len == 0 && !F->flags.shut_after_write)
        return (int)writev(state->fd, iov, n);
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)n;
    return (int)sendmsg(state->fd, &msg, MSG_MORE);
}

// One system call of the file part of a write. A call takes at most what
// an int reports; the rest follows like any short write.
static int commWriteFile(fd_entry *F, CommWriteStateData *state)
{
    const bool last = F->flags.shut_after_write;
    if (state->file.offset < 0)
        return (int)splice(state->file.fd, nullptr, state->fd, nullptr,
                           std::min<size_t>(state->file.len - state->file_pos, 1 << 30),
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK | (last ? SPLICE_F_MORE : 0));
    if (last && !state->corked) {
        // sendfile takes no flags: the socket holds its last partial
        // segment back for the FIN instead (which sends it regardless).
        const int on = 1;
        setsockopt(state->fd, IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
        state->corked = 1;
    }
    off_t from = (off_t)(state->file.offset + (int64_t)state->file_pos);
    const size_t left = std::min<size_t>(state->file.len - state->file_pos, 1 << 30);
    return (int)sendfile(state->fd, state->file.fd, &from, left);
}

// Moves past len more bytes written.
static void commWriteVecAdvance(CommWriteStateData *state, size_t len)
{
    while (len > 0 && state->vec_next < state->vec_count) {
        const size_t rest = state->vec[state->vec_next].len - state->vec_pos;
        if (len < rest) {
            state->vec_pos += len;
            return;
        }
        len -= rest;
        state->vec_next++;
        state->vec_pos = 0;
    }
}

// Writes what the socket takes now. COMM_INPROGRESS: the rest waits for
// the loop, with commHandleWrite registered; otherwise the write is over
// and this is its status.
static int commWriteSome(int fd)
{
    fd_entry *F = &fd_table[fd];
    CommWriteStateData *state = F->rwstate;
    assert(state != NULL);
    debug(5, 5, "commHandleWrite: FD %d: off %ld, sz %ld.\n", fd, (long)state->offset, (long)state->size);
    int nleft = (int)(state->size - state->offset);
    const bool from_file = state->vec_next >= state->vec_count && state->file.len > 0;
    int len;
    if (from_file)
        len = commWriteFile(F, state);
    else if (state->vec_count)
        len = commWriteVec(F, state);
    else if (F->flags.shut_after_write && F->write_method == fdDefaultWrite)
        len = (int)send(fd, state->buf + state->offset, (size_t)nleft, MSG_MORE);
    else
        len = F->write_method(fd, state->buf + state->offset, nleft);
    statCounter.syscalls.sock.writes++;
    debug(5, 5, "commHandleWrite: write() returns %d\n", len);
    fd_count_bytes(fd, len, FD_WRITE);
    if (len == 0) {
        if (nleft == 0)
            return COMM_SUCCESS;
        if (from_file) {
            debug(5, 1, "commHandleWrite: FD %d: write failure: file FD %d ended with %d bytes remaining.\n", fd,
                  state->file.fd, nleft);
            return COMM_FAILURE;
        }
        debug(5, 1, "commHandleWrite: FD %d: write failure: connection closed with %d bytes remaining.\n", fd, nleft);
        return COMM_FAILURE;
    }
    if (len < 0) {
        // A reader's end of file only says the peer stopped sending: a
        // half-closed client still reads its reply, and a full socket
        // buffer is no failure. A peer that is really gone fails the write
        // with a hard error.
        if (!commErrnoIsTransient(errno)) {
            debug(50, 2, "commHandleWrite: FD %d: write failure: %s.\n", fd, xerrnoText());
            return COMM_FAILURE;
        }
        debug(50, 10, "commHandleWrite: FD %d: write failure: %s.\n", fd, xerrnoText());
    } else {
        state->offset += len;
        if (from_file)
            state->file_pos += (size_t)len;
        else if (state->vec_count)
            commWriteVecAdvance(state, (size_t)len);
        if (state->offset >= state->size)
            return COMM_SUCCESS;
        // The socket took every piece: the file's bytes follow at once.
        if (!from_file && state->file.len > 0 && state->vec_next >= state->vec_count)
            return commWriteSome(fd);
    }
    commSetSelect(fd, COMM_WANT_WRITE, commHandleWrite, nullptr, 0);
    return COMM_INPROGRESS;
}

int commShutdownOutput(int fd)
{
    fd_entry *F = &fd_table[fd];
    F->flags.shut_after_write = 0;
    if (F->flags.output_shut)
        return 1;
    if (F->write_method != fdDefaultWrite || F->ssl)
        return 0;
    if (shutdown(fd, SHUT_WR) < 0) {
        debug(50, 3, "commShutdownOutput: FD %d: %s\n", fd, xerrnoText());
        return 0;
    }
    F->flags.output_shut = 1;
    return 1;
}

void commShutdownAfterWrite(int fd)
{
    fd_entry *F = &fd_table[fd];
    const CommWriteStateData *state = F->rwstate;
    if (state && state->status != COMM_INPROGRESS) {
        // Ended inside comm_write, its handler not yet run.
        if (state->status == COMM_SUCCESS)
            commShutdownOutput(fd);
        return;
    }
    F->flags.shut_after_write = 1;
}

// Writes what the socket takes now and shuts the sending side after the
// last byte when that was asked for.
static int commWriteAndShut(int fd)
{
    const int status = commWriteSome(fd);
    if (status == COMM_SUCCESS && fd_table[fd].flags.shut_after_write)
        commShutdownOutput(fd);
    return status;
}

static void commHandleWrite(int fd, void *)
{
    int status = commWriteAndShut(fd);
    if (status != COMM_INPROGRESS)
        commWriteFinish(fd, status);
}

static CommWriteStateData *commWriteStateNew(int fd, size_t size, CWCB *handler, void *data)
{
    auto *state = static_cast<CommWriteStateData *>(memPoolAlloc(comm_write_pool));
    state->buf = nullptr;
    state->size = size;
    state->offset = 0;
    state->handler = handler;
    state->handler_data = data;
    state->free_func = nullptr;
    state->fd = fd;
    state->status = COMM_INPROGRESS;
    state->vec_count = 0;
    state->vec_next = 0;
    state->vec_pos = 0;
    state->file = CommFilePiece{-1, 0, 0, nullptr, nullptr};
    state->file_pos = 0;
    state->corked = 0;
    state->queued_run = 0;
    state->finished = dlink_node{};
    return state;
}

static void commWriteStart(int fd, CommWriteStateData *state);

void comm_write(int fd, char *buf, size_t size, CWCB *handler, void *data, FREE *free_func)
{
    debug(5, 5, "comm_write: FD %d: sz %d: hndl %p: data %p.\n", fd, (int)size, (void *)handler, data);
    CommWriteStateData *state = commWriteStateNew(fd, size, handler, data);
    state->buf = buf;
    state->free_func = free_func;
    commWriteStart(fd, state);
}

static CommWriteStateData *commWriteVecStateNew(int fd, const CommIoVec *vec, int count, size_t more, CWCB *handler,
                                                void *data)
{
    size_t size = more;
    for (int i = 0; i < count; i++)
        size += vec[i].len;
    debug(5, 5, "comm_writev: FD %d: %d pieces, sz %d: hndl %p: data %p.\n", fd, count, (int)size, (void *)handler,
          data);
    CommWriteStateData *state = commWriteStateNew(fd, size, handler, data);
    if (count > 0) // a file piece alone comes with no pieces at all
        memcpy(state->vec, vec, sizeof(CommIoVec) * (size_t)count);
    state->vec_count = count;
    return state;
}

void comm_writev(int fd, const CommIoVec *vec, int count, CWCB *handler, void *data)
{
    assert(count > 0 && count <= COMM_WRITEV_MAX);
    commWriteStart(fd, commWriteVecStateNew(fd, vec, count, 0, handler, data));
}

void comm_writev_file(int fd, const CommIoVec *vec, int count, const CommFilePiece *file, CWCB *handler, void *data)
{
    assert(count >= 0 && count <= COMM_WRITEV_MAX);
    assert(file->len > 0 && file->fd >= 0);
    assert(commCanSendFile(fd));
    CommWriteStateData *state = commWriteVecStateNew(fd, vec, count, file->len, handler, data);
    state->file = *file;
    commWriteStart(fd, state);
}

int commCanSendFile(int fd)
{
    return fd_table[fd].write_method == fdDefaultWrite;
}

int commWritePending(int fd)
{
    const CommWriteStateData *state = fd_table[fd].rwstate;
    return state && state->status == COMM_INPROGRESS;
}

int64_t commUnsentBytes(int fd)
{
    // What a TLS session queued are records, not the bytes handed to it.
    if (fd_table[fd].write_method != fdDefaultWrite)
        return 0;
    int unsent = 0;
    if (ioctl(fd, SIOCOUTQNSD, &unsent) < 0 || unsent < 0)
        return 0;
    return unsent;
}

static void commWriteStart(int fd, CommWriteStateData *state)
{
    fd_entry *F = &fd_table[fd];
    CommWriteStateData *earlier = commWriteDetach(fd);
    if (earlier) {
        debug(5, 1, "comm_write: fd_table[%d].rwstate != NULL\n", fd);
        if (F->write_handler == commHandleWrite)
            commSetSelect(fd, COMM_WANT_WRITE, nullptr, nullptr, 0);
    }
    cbdataLock(state->handler_data);
    F->rwstate = state;
    // The new write is in place before the old one's owner hears of its
    // end, so whatever that owner does (close, write again) sees a
    // consistent descriptor.
    if (earlier) {
        commWriteStateEnd(fd, earlier, earlier->status == COMM_SUCCESS ? COMM_SUCCESS : COMM_FAILURE);
        if (F->rwstate != state)
            return; // that owner closed fd or wrote again: this write is over
    }
    int status = commWriteAndShut(fd);
    if (status == COMM_INPROGRESS)
        return;
    state->status = status;
    state->queued_run = writes_finished_run;
    dlinkPushTail(state, &state->finished, &writes_finished);
}

void comm_send_membuf(int fd, MemBuf *mb, CWCB *handler, void *data)
{
    comm_write(fd, mb->buf, mb->size, handler, data, memBufTakeFreeFunc(mb));
}

// ---- Closing ----

void commCallCloseHandlers(int fd)
{
    fd_entry *F = &fd_table[fd];
    debug(5, 5, "commCallCloseHandlers: FD %d\n", fd);
    close_handler *ch;
    while ((ch = F->close_handlers) != nullptr) {
        F->close_handlers = ch->next;
        debug(5, 5, "commCallCloseHandlers: ch->handler=%p\n", (void *)ch->handler);
        if (cbdataValid(ch->data))
            ch->handler(fd, ch->data);
        cbdataUnlock(ch->data);
        memPoolFree(conn_close_pool, ch);
    }
}

void commFreeCloseHandlers(int fd)
{
    fd_entry *F = &fd_table[fd];
    while (close_handler *ch = F->close_handlers) {
        F->close_handlers = ch->next;
        cbdataUnlock(ch->data);
        memPoolFree(conn_close_pool, ch);
    }
}

void comm_close(int fd)
{
    debug(5, 5, "comm_close: FD %d\n", fd);
    assert(fd >= 0);
    assert(fd < Quarn_MaxFD);
    fd_entry *F = &fd_table[fd];
    if (F->flags.closing)
        return;
    if (shutting_down && (!F->flags.open || F->type == FD_FILE))
        return;
    assert(F->flags.open);
    assert(F->type != FD_FILE);
    F->flags.closing = 1;
    commWriteFinish(fd, COMM_CLOSING_DOWN);
    commCallCloseHandlers(fd);
    if (F->uses && commClosedUsesHook)
        commClosedUsesHook(F->uses);
    if (F->ssl) {
        if (commTlsShutdownHook)
            commTlsShutdownHook(fd);
        SSL_free(F->ssl);
        F->ssl = nullptr;
    }
    fd_close(fd);
    close(fd);
    statCounter.syscalls.sock.closes++;
}

int commShutdownWrite(int fd)
{
    fd_entry *F = &fd_table[fd];
    assert(F->flags.open);
    if (F->ssl && commTlsHalfCloseHook && commTlsHalfCloseHook(fd) == 1)
        return 1;
    debug(5, 5, "commShutdownWrite: FD %d\n", fd);
    return shutdown(fd, SHUT_WR) < 0 ? -1 : 0;
}

void commResetTCPClose(int fd)
{
    struct linger L;
    L.l_onoff = 1;
    L.l_linger = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &L, sizeof(L)) < 0)
        debug(50, 0, "commResetTCPClose: FD %d: %s\n", fd, xerrnoText());
    comm_close(fd);
}

void commCloseAllSockets(void)
{
    for (int fd = 0; fd <= biggest_fd; fd++) {
        fd_entry *F = &fd_table[fd];
        if (!F->flags.open || F->type != FD_SOCKET || F->flags.ipc)
            continue;
        if (F->timeout_handler) {
            PF *callback = F->timeout_handler;
            F->timeout_handler = nullptr;
            debug(5, 5, "commCloseAllSockets: FD %d: Calling timeout handler\n", fd);
            assert(cbdataSerialValid(F->timeout_data, F->timeout_data_serial));
            callback(fd, F->timeout_data);
        } else {
            debug(5, 5, "commCloseAllSockets: FD %d: calling comm_close()\n", fd);
            comm_close(fd);
        }
    }
}

// ---- Socket options ----

void commSetNoLinger(int fd)
{
    struct linger L;
    L.l_onoff = 0;
    L.l_linger = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &L, sizeof(L)) < 0)
        debug(50, 0, "commSetNoLinger: FD %d: %s\n", fd, xerrnoText());
    fd_table[fd].flags.nolinger = 1;
}

void commSetReuseAddr(int fd)
{
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0)
        debug(50, 1, "commSetReuseAddr: FD %d: %s\n", fd, xerrnoText());
}

void commSetTcpRcvbuf(int fd, int size)
{
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) < 0)
        debug(50, 1, "commSetTcpRcvbuf: FD %d, SIZE %d: %s\n", fd, size, xerrnoText());
}

// Sets or clears O_NONBLOCK; who names the caller in the failure line.
static int commChangeNonBlocking(int fd, int on, const char *who)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        debug(50, 0, "FD %d: fcntl F_GETFL: %s\n", fd, xerrnoText());
        return COMM_FAILURE;
    }
    if (fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0) {
        debug(50, 0, "%s: FD %d: %s\n", who, fd, xerrnoText());
        return COMM_FAILURE;
    }
    fd_table[fd].flags.nonblocking = on;
    return 0;
}

int commSetNonBlocking(int fd)
{
    return commChangeNonBlocking(fd, 1, "commSetNonBlocking");
}

int commUnsetNonBlocking(int fd)
{
    return commChangeNonBlocking(fd, 0, "commUnsetNonBlocking");
}

void commSetCloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD, 0);
    if (flags < 0) {
        debug(50, 0, "FD %d: fcntl F_GETFL: %s\n", fd, xerrnoText());
        return;
    }
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        debug(50, 0, "FD %d: set close-on-exec failed: %s\n", fd, xerrnoText());
    fd_table[fd].flags.close_on_exec = 1;
}

void commSetTcpNoDelay(int fd)
{
    int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0)
        debug(50, 1, "commSetTcpNoDelay: FD %d: %s\n", fd, xerrnoText());
    fd_table[fd].flags.nodelay = 1;
}
