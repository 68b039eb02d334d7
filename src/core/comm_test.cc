// The descriptor table and the socket layer over loopback, driven by the
// real loop: accept, connect with retries, whole-buffer writes, close
// handlers and time-outs.
#include "comm.h"

#include "comm_testkit.h"
#include "MemBuf.h"
#include "ipcache.h"
#include "reply_server_testlib.h"
#include "util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/wait.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <vector>

using namespace commtest;

namespace {

class CommTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setUpProcess();
        shutting_down = 0;
        Config.maximum_single_addr_tries = 1;
        // Connects resolve their host names through the IP cache.
        ipcache_init();
    }
};

// A listening loopback socket; its port in *port.
int listener(unsigned short *port)
{
    int fd = comm_open(SOCK_STREAM, 0, loopback(), 0, COMM_OPEN_NONBLOCK, 0, "test listener");
    EXPECT_GE(fd, 0);
    EXPECT_EQ(comm_listen(fd), fd);
    *port = comm_local_port(fd);
    EXPECT_NE(*port, 0);
    return fd;
}

// A loopback port nothing listens on.
unsigned short closedPort()
{
    unsigned short port;
    int fd = listener(&port);
    comm_close(fd);
    return port;
}

TEST_F(CommTest, TableTracksBiggestAndCountAndDescription)
{
    int before = open_fd_count;
    int a = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "first");
    int b = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, std::string(100, 'x').c_str());
    ASSERT_GT(b, a);
    EXPECT_EQ(open_fd_count, before + 2);
    EXPECT_EQ(biggest_fd, b);
    EXPECT_EQ(fd_table[a].type, (unsigned)FD_SOCKET);
    EXPECT_EQ(strlen(fd_table[b].desc), 63u);
    EXPECT_TRUE(fd_table[a].flags.close_on_exec);
    EXPECT_TRUE(fcntl(a, F_GETFD) & FD_CLOEXEC);
    comm_close(b);
    EXPECT_EQ(biggest_fd, a);
    EXPECT_EQ(open_fd_count, before + 1);
    EXPECT_EQ(fd_table[b].flags.open, 0u);
    comm_close(a);
    EXPECT_EQ(open_fd_count, before);
}

TEST_F(CommTest, FdOpenOnOpenEntryWarnsAndReuses)
{
    int fd = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "stale");
    int count = open_fd_count;
    fd_open(fd, FD_SOCKET, "fresh");
    EXPECT_EQ(open_fd_count, count);
    EXPECT_STREQ(fd_table[fd].desc, "fresh");
    char expect[64];
    snprintf(expect, sizeof(expect), "WARNING: Closing open FD %4d\n", fd);
    EXPECT_NE(logText().find(expect), std::string::npos);
    comm_close(fd);
}

TEST_F(CommTest, NearExhaustion)
{
    struct Case {
        int maxfd, reserved, open;
        bool near;
    } cases[] = {
        {2048, 100, 1900, true},  // 148 unused < 200
        {2048, 100, 1000, false}, // 1048 unused
        {2048, 10, 1700, true},   // 348 unused < 1700 / 4
        {2048, 10, 1600, false},  // 448 unused >= 400
    };
    int saved[3] = {Quarn_MaxFD, reserved_fd, open_fd_count};
    for (const Case &c : cases) {
        Quarn_MaxFD = c.maxfd;
        reserved_fd = c.reserved;
        open_fd_count = c.open;
        EXPECT_EQ(fdNearExhaustion() != 0, c.near) << c.open << " open of " << c.maxfd;
    }
    Quarn_MaxFD = saved[0];
    reserved_fd = saved[1];
    open_fd_count = saved[2];
}

TEST_F(CommTest, ReserveRisesAfterDescriptorShortageAtMostEveryFiveSeconds)
{
    int saved[3] = {Quarn_MaxFD, reserved_fd, open_fd_count};
    time_t now = loop_time;
    Quarn_MaxFD = 2048;
    struct Step {
        time_t at;
        int open;
        int reserve; // after the call
        bool warned;
        // clang-format off
    } steps[] = {
        {now + 10, 2040, 100, false},  // 2048 - 2040 + 25 = 33: not above 100
        {now + 20, 100, 1973, false},  // 1948 + 25
        {now + 22, 50, 1973, false},   // within 5 s of the last try
        {now + 30, 10, 2003, true},    // 2063 capped at 2048 - 20 - 25
    };
    // clang-format on
    reserved_fd = 100;
    for (const Step &st : steps) {
        loop_time = st.at;
        open_fd_count = st.open;
        size_t before = logText().size();
        fdRaiseReserve();
        EXPECT_EQ(reserved_fd, st.reserve) << st.open;
        std::string log = logText().substr(before);
        EXPECT_EQ(log.find("serious shortage of filedescriptors") != std::string::npos, st.warned);
    }
    EXPECT_NE(logText().find("Reserved FD adjusted from 100 to 1973 due to failures\n"), std::string::npos);
    clockUpdate();
    Quarn_MaxFD = saved[0];
    reserved_fd = saved[1];
    open_fd_count = saved[2];
}

TEST_F(CommTest, OpenSetsSocketOptions)
{
    int fd = comm_open(SOCK_STREAM, 0, loopback(), 0, COMM_OPEN_NONBLOCK | COMM_OPEN_REUSEADDR, 0x10, "opts");
    ASSERT_GE(fd, 0);
    int v = 0;
    socklen_t len = sizeof(v);
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
    EXPECT_EQ(v, 1);
    getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len);
    EXPECT_EQ(v, 1);
    getsockopt(fd, IPPROTO_IP, IP_TOS, &v, &len);
    EXPECT_EQ(v, 0x10);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fd_table[fd].flags.nonblocking && fd_table[fd].flags.nodelay);
    comm_close(fd);

    // KEEP_ON_EXEC leaves close-on-exec off.
    fd = comm_open(SOCK_STREAM, 0, loopback(), 0, COMM_OPEN_KEEP_ON_EXEC, 0, "keep");
    EXPECT_FALSE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    comm_close(fd);
}

// Address reuse on a stream socket bound to a given port follows -R (which
// clears opt_reuseaddr); without a port, or on a datagram socket, it is off.
TEST_F(CommTest, AddressReuseFollowsTheCommandLine)
{
    struct Case {
        int reuse_option;
        bool with_port;
        int expect;
        int sock_type = SOCK_STREAM;
    } cases[] = {{1, true, 1}, {0, true, 0}, {1, false, 0}, {1, true, 0, SOCK_DGRAM}};
    int saved = opt_reuseaddr;
    for (const Case &c : cases) {
        opt_reuseaddr = c.reuse_option;
        int fd = comm_open(c.sock_type, 0, loopback(), c.with_port ? closedPort() : 0, 0, 0, "reuse");
        ASSERT_GE(fd, 0);
        int v = -1;
        socklen_t len = sizeof(v);
        getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len);
        EXPECT_EQ(v != 0, c.expect != 0) << "opt_reuseaddr " << c.reuse_option << " port " << c.with_port << " type "
                                         << c.sock_type;
        comm_close(fd);
    }
    opt_reuseaddr = saved;
}

// ---- Datagram listeners ----

struct in_addr address(const char *text)
{
    struct in_addr a;
    inet_pton(AF_INET, text, &a);
    return a;
}

// Whether a stranger's datagram socket, asking for address reuse as a
// second server once did, can bind address:port.
bool strangerBinds(const char *text, unsigned short port)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr = address(text);
    a.sin_port = htons(port);
    const bool bound = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(s);
    return bound;
}

unsigned short freeUdpPort()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr = loopback();
    socklen_t len = sizeof(a);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

class CommUdpTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        // Unset, it would read as the any-address, which then goes unbound.
        addrNone.s_addr = INADDR_NONE;
        // The binds raise privileges and give them up again: this process
        // stays who it is.
        xrelease(Config.cache_effective_user);
        Config.cache_effective_user = nullptr;
    }
    void TearDown() override
    {
        reconfiguring = 0;
        commUdpReleaseHeld();
    }
    int open(const char *what, const char *addr, unsigned short port, bool share = false, int partner = -1)
    {
        return commUdpOpen(what, address(addr), port, share, partner, 12, "test socket", "test");
    }
};

// Nobody else binds an open listener's port, alone or in an incoming and
// outgoing pair (which overlap on purpose); a shared one (a multicast
// group's) lets others in.
TEST_F(CommUdpTest, ListenersBindExclusivelyUnlessShared)
{
    const unsigned short port = freeUdpPort();
    int in = open("in", "0.0.0.0", port);
    ASSERT_GE(in, 0);
    int out = open("out", "127.0.0.2", port, false, in);
    ASSERT_GE(out, 0) << strerror(errno);
    for (const char *addr : {"0.0.0.0", "127.0.0.1", "127.0.0.2", "127.0.0.3"})
        EXPECT_FALSE(strangerBinds(addr, port)) << addr;
    commUdpClose(out, 12, "test socket");
    commUdpClose(in, 12, "test socket");
    EXPECT_TRUE(strangerBinds("0.0.0.0", port));

    int group = open("group", "0.0.0.0", port, true);
    ASSERT_GE(group, 0);
    EXPECT_TRUE(strangerBinds("0.0.0.0", port));
    commUdpClose(group, 12, "test socket");
}

// Across a reconfigure: the same port is the same socket, held without a
// gap; a changed port that is taken keeps the old socket (said at level 0);
// a changed free one replaces it, and the old one is closed at the end.
TEST_F(CommUdpTest, AReconfigureKeepsOrMovesEachListener)
{
    const unsigned short first = freeUdpPort();
    int fd = open("Cannot open ICP Port", "127.0.0.1", first);
    ASSERT_GE(fd, 0);
    int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr = loopback();
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    getsockname(taken, reinterpret_cast<sockaddr *>(&a), &len);
    const unsigned short busy = ntohs(a.sin_port);
    const unsigned short second = freeUdpPort();

    reconfiguring = 1;
    struct Step {
        unsigned short port;
        bool same_socket;
        const char *logged;
    } steps[] = {
        {first, true, nullptr},
        {busy, true, "ERROR: Cannot open ICP Port at 127.0.0.1, port "},
        {second, false, nullptr},
    };
    for (const Step &s : steps) {
        const size_t before = logText().size();
        commUdpClose(fd, 12, "test socket");
        EXPECT_FALSE(strangerBinds("127.0.0.1", fd_table[fd].local_port)) << s.port;
        const int old = fd;
        fd = open("Cannot open ICP Port", "127.0.0.1", s.port);
        commUdpReleaseHeld();
        const std::string text = logText().substr(before);
        EXPECT_EQ(fd == old, s.same_socket) << s.port;
        ASSERT_GE(fd, 0);
        EXPECT_EQ(fd_table[fd].flags.open, 1u);
        EXPECT_EQ(fd_table[fd].local_port, s.same_socket ? first : s.port);
        if (s.logged) {
            EXPECT_NE(text.find(std::string(s.logged) + std::to_string(busy) + ": Address already in use\n"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("kept the one at 127.0.0.1, port " + std::to_string(first)), std::string::npos) << text;
        }
        EXPECT_EQ(text.find("Closing test socket") != std::string::npos, !s.same_socket) << text;
    }
    EXPECT_TRUE(strangerBinds("127.0.0.1", first));
    close(taken);
    reconfiguring = 0;
    commUdpClose(fd, 12, "test socket");
}

// The address of a held listener changes on the same port: the held one is
// in the way and makes room.
TEST_F(CommUdpTest, AHeldListenerInTheWayMakesRoom)
{
    const unsigned short port = freeUdpPort();
    int fd = open("l", "127.0.0.1", port);
    ASSERT_GE(fd, 0);
    reconfiguring = 1;
    commUdpClose(fd, 12, "test socket");
    int moved = open("l", "0.0.0.0", port);
    ASSERT_GE(moved, 0) << strerror(errno);
    EXPECT_EQ(fd_table[moved].local_addr.s_addr, htonl(INADDR_ANY));
    commUdpReleaseHeld();
    reconfiguring = 0;
    EXPECT_FALSE(strangerBinds("127.0.0.1", port));
    commUdpClose(moved, 12, "test socket");
}

// The kernel reports a listener's backlog in tcpi_sacked.
TEST_F(CommTest, ListenBacklogIsAQuarterOfTheDescriptorLimit)
{
    int saved = Quarn_MaxFD;
    for (int maxfd : {saved, 200}) {
        int fd = comm_open(SOCK_STREAM, 0, loopback(), 0, COMM_OPEN_NONBLOCK, 0, "backlog");
        ASSERT_GE(fd, 0);
        Quarn_MaxFD = maxfd; // only listen() reads it here
        EXPECT_EQ(comm_listen(fd), fd);
        Quarn_MaxFD = saved;
        struct tcp_info info;
        socklen_t len = sizeof(info);
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
        EXPECT_EQ(info.tcpi_state, TCP_LISTEN);
        EXPECT_EQ(info.tcpi_sacked, (unsigned)maxfd / 4);
        comm_close(fd);
    }
}

TEST_F(CommTest, BindFailureClosesAndLogs)
{
    unsigned short port;
    int l = listener(&port);
    int saved = opt_reuseaddr;
    opt_reuseaddr = 0;
    int count = open_fd_count;
    EXPECT_EQ(comm_open(SOCK_STREAM, 0, loopback(), port, 0, 0, "dup"), -1);
    EXPECT_EQ(open_fd_count, count);
    std::string expect = "to 127.0.0.1:" + std::to_string(port) + ": ";
    std::string log = logText();
    EXPECT_NE(log.find("commBind: Cannot bind socket FD "), std::string::npos);
    EXPECT_NE(log.find(expect), std::string::npos);
    opt_reuseaddr = saved;
    comm_close(l);
}

TEST_F(CommTest, AcceptWithNothingPendingIsNoData)
{
    unsigned short port;
    int l = listener(&port);
    EXPECT_EQ(comm_accept(l, nullptr, nullptr), COMM_NO_DATA);
    comm_close(l);
}

TEST_F(CommTest, AcceptedSocketFindsItsLocalPortWhenAsked)
{
    unsigned short port;
    int l = listener(&port);
    int client = replyserver::connectTo(port);
    ASSERT_GE(client, 0);
    struct sockaddr_in peer;
    int s = comm_accept(l, &peer, nullptr);
    ASSERT_GE(s, 0);
    EXPECT_EQ(fd_table[s].remote_port, ntohs(peer.sin_port));
    EXPECT_EQ(fd_table[s].local_port, 0); // not asked for yet
    EXPECT_EQ(comm_local_port(s), port);
    EXPECT_EQ(fd_table[s].local_port, port);
    comm_close(s);
    comm_close(l);
    close(client);
}

// ---- Close handlers ----

struct CloseLog {
    std::vector<int> order;
    int reenter_fd = -1;
    int reenter_from = 0; // the handler (1 or 2) that closes again
    int reopened = -1;    // the socket it opens right after
};

// Records handler `which`; the chosen one calls comm_close again, which
// must be a no-op, and then opens a socket: had the inner close released
// the number, the outer close would take the new socket down with it.
void closeRecord(int fd, CloseLog *log, int which)
{
    log->order.push_back(which);
    if (log->reenter_fd == fd && log->reenter_from == which) {
        comm_close(fd);
        log->reopened = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "reopened");
    }
}

void closeFirst(int fd, void *data)
{
    closeRecord(fd, from<CloseLog>(data), 1);
}

void closeSecond(int fd, void *data)
{
    closeRecord(fd, from<CloseLog>(data), 2);
}

TEST_F(CommTest, CloseHandlersRunNewestFirstAndOnceOnReentry)
{
    // Closing again from the handler that runs first, then from the last.
    for (int from_handler : {2, 1}) {
        CloseLog log;
        generic_cbdata *g = cbFor(&log);
        int count = open_fd_count;
        int fd = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "closing");
        log.reenter_fd = fd;
        log.reenter_from = from_handler;
        comm_add_close_handler(fd, closeFirst, g);
        comm_add_close_handler(fd, closeSecond, g);
        comm_close(fd);
        EXPECT_EQ(log.order, (std::vector<int>{2, 1})) << "closed again from " << from_handler;
        EXPECT_FALSE(fd_table[fd].flags.open && fd != log.reopened);
        ASSERT_GE(log.reopened, 0);
        EXPECT_NE(fcntl(log.reopened, F_GETFD), -1);
        EXPECT_TRUE(fd_table[log.reopened].flags.open);
        EXPECT_STREQ(fd_table[log.reopened].desc, "reopened");
        comm_close(log.reopened);
        EXPECT_EQ(open_fd_count, count);
        cbdataFree(g);
    }
}

TEST_F(CommTest, CloseHandlerOfFreedDataIsSkippedAndRemovedOnesDoNotRun)
{
    CloseLog log;
    generic_cbdata *gone = cbFor(&log);
    generic_cbdata *kept = cbFor(&log);
    int inuse = cbdataInUseCount();
    int fd = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "closing");
    comm_add_close_handler(fd, closeFirst, gone);
    comm_add_close_handler(fd, closeSecond, kept);
    comm_add_close_handler(fd, closeFirst, kept);
    comm_remove_close_handler(fd, closeFirst, kept);
    cbdataFree(gone); // still locked by the handler list: only invalidated
    EXPECT_EQ(cbdataInUseCount(), inuse);
    comm_close(fd);
    EXPECT_EQ(log.order, (std::vector<int>{2}));
    EXPECT_EQ(cbdataInUseCount(), inuse - 1); // released at the last unlock
    cbdataFree(kept);
}

TEST_F(CommTest, DuplicateCloseHandlerIsAnAssertion)
{
    CloseLog log;
    generic_cbdata *g = cbFor(&log);
    int fd = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "dup");
    comm_add_close_handler(fd, closeFirst, g);
    debug_log = stderr;
    EXPECT_DEATH(comm_add_close_handler(fd, closeFirst, g), "assertion failed");
    startLog();
    comm_close(fd);
    cbdataFree(g);
}

// ---- A connection through the loop: connect, accept, write, read ----

struct Conn {
    int listen_fd = -1;
    int server_fd = -1;
    int client_fd = -1;
    int connect_status = 1;
    int connect_calls = 0;
    std::string received;
    bool eof = false;
    std::vector<int> write_status;
    std::vector<size_t> write_sizes;
    std::vector<bool> write_buf_null;
};

void serverRead(int fd, void *data)
{
    Conn *c = static_cast<Conn *>(data);
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0) {
        c->received.append(buf, n);
        fd_count_bytes(fd, (int)n, FD_READ);
    } else if (n == 0 || !commErrnoIsTransient(errno)) {
        c->eof = true;
        return;
    }
    commSetSelect(fd, COMM_WANT_READ, serverRead, c, 0);
}

void acceptOne(int fd, void *data)
{
    Conn *c = static_cast<Conn *>(data);
    struct sockaddr_in peer, me;
    int s = comm_accept(fd, &peer, &me);
    if (s < 0) {
        commSetSelect(fd, COMM_WANT_READ, acceptOne, c, 0);
        return;
    }
    c->server_fd = s;
    commSetSelect(s, COMM_WANT_READ, serverRead, c, 0);
}

void connected(int, int status, void *data)
{
    Conn *c = from<Conn>(data);
    c->connect_status = status;
    c->connect_calls++;
}

void wrote(int, char *buf, size_t size, int status, void *data)
{
    Conn *c = from<Conn>(data);
    c->write_status.push_back(status);
    c->write_sizes.push_back(size);
    c->write_buf_null.push_back(buf == nullptr);
}

class CommConnTest : public CommTest {
protected:
    void SetUp() override
    {
        CommTest::SetUp();
        unsigned short port;
        c.listen_fd = listener(&port);
        commSetSelect(c.listen_fd, COMM_WANT_READ, acceptOne, &c, 0);
        g = cbFor(&c);
        c.client_fd = comm_open(SOCK_STREAM, 0, addrAny, 0, COMM_OPEN_NONBLOCK, 0, "client");
        commConnectStart(c.client_fd, "127.0.0.1", port, connected, g);
        ASSERT_TRUE(runUntil([&] { return c.connect_calls > 0 && c.server_fd >= 0; }));
        ASSERT_EQ(c.connect_status, COMM_SUCCESS);
    }
    void TearDown() override
    {
        for (int fd : {c.client_fd, c.server_fd, c.listen_fd})
            if (fd >= 0 && fd_table[fd].flags.open)
                comm_close(fd);
        cbdataFree(g);
    }
    Conn c;
    generic_cbdata *g = nullptr;
};

TEST_F(CommConnTest, AcceptFillsTheEntry)
{
    fd_entry *S = &fd_table[c.server_fd];
    EXPECT_STREQ(S->desc, "HTTP Request");
    EXPECT_STREQ(S->ipaddr, "127.0.0.1");
    EXPECT_EQ(S->remote_port, comm_local_port(c.client_fd));
    EXPECT_TRUE(S->flags.nonblocking && S->flags.close_on_exec);
    EXPECT_TRUE(fcntl(c.server_fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(c.server_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_STREQ(fd_table[c.client_fd].ipaddr, "127.0.0.1");
    EXPECT_EQ(c.connect_calls, 1);
}

TEST_F(CommConnTest, WriteDeliversAllBytesAndCallsBack)
{
    std::string big(300000, 'q'); // more than one socket buffer: several passes
    for (size_t i = 0; i < big.size(); i += 997)
        big[i] = (char)('a' + i % 26);
    comm_write(c.client_fd, big.data(), big.size(), wrote, g, nullptr);
    ASSERT_TRUE(runUntil([&] { return c.received.size() == big.size() && !c.write_status.empty(); }));
    EXPECT_EQ(c.received, big);
    EXPECT_EQ(c.write_status, (std::vector<int>{COMM_SUCCESS}));
    EXPECT_EQ(c.write_sizes[0], big.size());
    EXPECT_EQ(fd_table[c.client_fd].bytes_written, (int64_t)big.size());
}

int shortWrites = 0;
int shortWrite(int fd, char *buf, int len)
{
    shortWrites++;
    return write(fd, buf, len < 3 ? len : 3);
}

TEST_F(CommConnTest, ShortWritesAreResumed)
{
    fd_table[c.client_fd].write_method = shortWrite;
    shortWrites = 0;
    char text[] = "resumed after short writes";
    comm_write(c.client_fd, text, strlen(text), wrote, g, nullptr);
    ASSERT_TRUE(runUntil([&] { return !c.write_status.empty(); }));
    ASSERT_TRUE(runUntil([&] { return c.received.size() == strlen(text); }));
    EXPECT_EQ(c.received, text);
    EXPECT_EQ(shortWrites, (int)(strlen(text) + 2) / 3);
    EXPECT_EQ(c.write_status[0], COMM_SUCCESS);
}

int freed = 0;
void countingFree(void *p)
{
    freed++;
    free(p);
}

// A write method that takes nothing, as a full socket buffer would.
int fullSocket(int, char *, int)
{
    errno = EAGAIN;
    return -1;
}

int fullOnce = 0;
int fullOnceThenWrite(int fd, char *buf, int len)
{
    if (fullOnce++ == 0)
        return fullSocket(fd, buf, len);
    return fdDefaultWrite(fd, buf, len);
}

// A peer that has only shut down its sending side (a half-closed client)
// still reads: a full buffer toward it is waited out like any other.
TEST_F(CommConnTest, FullBufferAfterTheReadersEndOfFileWaits)
{
    fd_table[c.client_fd].flags.socket_eof = 1;
    fd_table[c.client_fd].write_method = fullOnceThenWrite;
    fullOnce = 0;
    char text[] = "after the end of input";
    comm_write(c.client_fd, text, strlen(text), wrote, g, nullptr);
    ASSERT_TRUE(runUntil([&] { return !c.write_status.empty(); }));
    EXPECT_EQ(c.write_status[0], COMM_SUCCESS);
    EXPECT_EQ(fullOnce, 2);
    ASSERT_TRUE(runUntil([&] { return c.received.size() == strlen(text); }));
    EXPECT_EQ(c.received, text);
}

TEST_F(CommConnTest, CloseWithPendingWriteReportsClosingDownAndFreesBuffer)
{
    // Sent at once, its handler not yet run: still pending for its owner.
    MemBuf mb = {};
    memBufInitDefault(&mb);
    memBufAppendf(&mb, "sent, unreported");
    comm_send_membuf(c.client_fd, &mb, wrote, g);
    EXPECT_EQ(mb.freefunc, nullptr); // the write owns the storage now
    EXPECT_TRUE(c.write_status.empty());
    comm_close(c.client_fd);
    ASSERT_EQ(c.write_status, (std::vector<int>{COMM_CLOSING_DOWN}));
    EXPECT_TRUE(c.write_buf_null[0]);
    EXPECT_EQ(c.write_sizes[0], strlen("sent, unreported"));
    mb = MemBuf{};

    // Waiting for the loop, with a plain buffer and a free function of our own.
    freed = 0;
    fd_table[c.server_fd].write_method = fullSocket;
    char *buf = static_cast<char *>(malloc(16));
    comm_write(c.server_fd, buf, 16, wrote, g, countingFree);
    comm_close(c.server_fd);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(c.write_status.back(), COMM_CLOSING_DOWN);
    EXPECT_EQ(c.write_sizes.back(), 0u);
    // Neither is reported again by the loop.
    EXPECT_FALSE(runSkipping([&] { return c.write_status.size() > 2; }, 1.0));
}

// A vectored write sends its pieces in order, however the socket takes them
// (more than a socket buffer: several passes; a write method of its own:
// a piece at a time, three bytes a call), and frees each piece once, also
// when the descriptor closes before the write ends.
TEST_F(CommConnTest, VectoredWriteSendsPiecesInOrderAndFreesEachOnce)
{
    const struct {
        const char *name;
        int pieces;
        size_t piece_size;
        READ_WRITE_METHOD *method; // NULL: the plain one
        bool close_first;
    } cases[] = {
        {"several passes", COMM_WRITEV_MAX, 7001, nullptr, false},
        {"one piece a call", 5, 11, shortWrite, false},
        {"closed while pending", 3, 100, fullSocket, true},
    };
    for (const auto &t : cases) {
        c.received.clear();
        c.write_status.clear();
        c.write_sizes.clear();
        freed = 0;
        fd_table[c.client_fd].write_method = t.method ? t.method : fdDefaultWrite;
        std::string want;
        CommIoVec vec[COMM_WRITEV_MAX];
        for (int i = 0; i < t.pieces; i++) {
            char *piece = static_cast<char *>(malloc(t.piece_size));
            for (size_t j = 0; j < t.piece_size; j++)
                piece[j] = (char)('a' + (i * 7 + j) % 26);
            want.append(piece, t.piece_size);
            vec[i] = CommIoVec{piece, t.piece_size, countingFree, piece};
        }
        comm_writev(c.client_fd, vec, t.pieces, wrote, g);
        if (t.close_first) {
            const int fd = c.client_fd;
            comm_close(fd);
            c.client_fd = -1;
            EXPECT_EQ(freed, t.pieces) << t.name;
            EXPECT_EQ(c.write_status, (std::vector<int>{COMM_CLOSING_DOWN})) << t.name;
            continue;
        }
        ASSERT_TRUE(runUntil([&] { return c.received.size() == want.size() && !c.write_status.empty(); })) << t.name;
        EXPECT_EQ(c.received, want) << t.name;
        EXPECT_EQ(c.write_status, (std::vector<int>{COMM_SUCCESS})) << t.name;
        EXPECT_EQ(c.write_sizes[0], want.size()) << t.name;
        EXPECT_EQ(freed, t.pieces) << t.name;
    }
}

int filesReturned = 0;
void countingFileReturn(void *)
{
    filesReturned++;
}

// A write that ends with bytes sent from a file: the pieces go first, the
// file's bytes from its offset follow however the socket takes them (more
// than a socket buffer: several passes, each waiting for room), and the
// file is given back once when the write ends, also when the file ends
// early (a failure) or the descriptor closes first.
TEST_F(CommConnTest, FileWriteSendsPiecesThenTheFileAndGivesTheFileBackOnce)
{
    const size_t file_size = 8 << 20;
    std::string content(file_size, '\0');
    for (size_t i = 0; i < file_size; i++)
        content[i] = (char)('a' + (i * 31 + i / 4096) % 26);
    char path[] = "/tmp/comm_test_file_XXXXXX";
    const int file_fd = mkstemp(path);
    ASSERT_GE(file_fd, 0);
    unlink(path);
    ASSERT_EQ(write(file_fd, content.data(), file_size), (ssize_t)file_size);
    const struct {
        const char *name;
        int pieces;
        int64_t offset;
        size_t len;
        bool close_first;
        int status;
        size_t received; // bytes the peer gets
    } cases[] = {
        {"several passes", 2, 5, 600000, false, COMM_SUCCESS, 2 * 100 + 600000},
        {"file only", 0, 4096, 1000, false, COMM_SUCCESS, 1000},
        {"file ends early", 1, (int64_t)file_size - 3000, 5000, false, COMM_FAILURE, 100 + 3000},
        {"closed while pending", 1, 0, file_size, true, COMM_CLOSING_DOWN, 0},
    };
    for (const auto &t : cases) {
        c.received.clear();
        c.write_status.clear();
        c.write_sizes.clear();
        freed = 0;
        filesReturned = 0;
        ASSERT_TRUE(commCanSendFile(c.client_fd));
        std::string want;
        CommIoVec vec[2];
        for (int i = 0; i < t.pieces; i++) {
            char *piece = static_cast<char *>(malloc(100));
            memset(piece, 'A' + i, 100);
            want.append(piece, 100);
            vec[i] = CommIoVec{piece, 100, countingFree, piece};
        }
        want += content.substr((size_t)t.offset, t.len);
        const CommFilePiece file = {file_fd, t.offset, t.len, countingFileReturn, nullptr};
        comm_writev_file(c.client_fd, vec, t.pieces, &file, wrote, g);
        if (t.close_first) {
            EXPECT_EQ(filesReturned, 0) << t.name; // not before the write ends
            comm_close(c.client_fd);
            c.client_fd = -1;
        }
        ASSERT_TRUE(runUntil([&] { return !c.write_status.empty(); })) << t.name;
        EXPECT_EQ(c.write_status, (std::vector<int>{t.status})) << t.name;
        EXPECT_EQ(freed, t.pieces) << t.name;
        EXPECT_EQ(filesReturned, 1) << t.name;
        if (t.close_first)
            continue;
        ASSERT_TRUE(runUntil([&] { return c.received.size() >= t.received; })) << t.name;
        EXPECT_TRUE(c.received == want.substr(0, t.received)) << t.name << ": " << c.received.size();
        EXPECT_EQ(c.write_sizes[0], t.received) << t.name;
    }
    // The file's own offset is left where it was.
    EXPECT_EQ(lseek(file_fd, 0, SEEK_CUR), (off_t)file_size);
    close(file_fd);
}

TEST_F(CommConnTest, SecondWriteEndsTheFirst)
{
    struct Case {
        READ_WRITE_METHOD *first_method; // how the socket takes the first write
        int first_status;
        const char *received;
    } cases[] = {
        {fdDefaultWrite, COMM_SUCCESS, "firstsecond"}, // all out, unreported
        {fullSocket, COMM_FAILURE, "second"},          // still waiting
    };
    for (const Case &k : cases) {
        c.write_status.clear();
        c.received.clear();
        freed = 0;
        fd_table[c.client_fd].write_method = k.first_method;
        char *first = strdup("first");
        comm_write(c.client_fd, first, 5, wrote, g, countingFree);
        fd_table[c.client_fd].write_method = fdDefaultWrite;
        char second[] = "second";
        comm_write(c.client_fd, second, 6, wrote, g, nullptr);
        // The superseded write is reported at once and its buffer released.
        ASSERT_EQ(c.write_status, (std::vector<int>{k.first_status}));
        EXPECT_EQ(freed, 1);
        ASSERT_TRUE(runUntil([&] { return c.received == k.received && c.write_status.size() == 2; })) << c.received;
        EXPECT_EQ(c.write_status[1], COMM_SUCCESS);
        char expect[64];
        snprintf(expect, sizeof(expect), "comm_write: fd_table[%d].rwstate != NULL\n", c.client_fd);
        EXPECT_NE(logText().find(expect), std::string::npos);
    }
}

// The last write a connection sends (commShutdownAfterWrite) ends the
// stream in the call that hands its last byte to the kernel: a peer that
// has every byte finds the end of the stream right behind them, before the
// write's handler has run when they went at once, after several passes of
// the loop when the socket took them bit by bit.
TEST_F(CommTest, LastWriteEndsTheStreamWithItsLastByte)
{
    std::string small = "the last reply", big(8 << 20, 0); // big: more than the socket buffers hold
    for (size_t i = 0; i < big.size(); i++)
        big[i] = (char)(i * 7 + i / 4093);
    const struct {
        const char *name;
        const std::string *data;
        int pieces;
    } cases[] = {{"one buffer", &small, 1}, {"pieces", &small, 3}, {"several passes", &big, 1}};
    for (const auto &t : cases) {
        Conn k;
        generic_cbdata *gk = cbFor(&k);
        unsigned short port;
        k.listen_fd = listener(&port);
        commSetSelect(k.listen_fd, COMM_WANT_READ, acceptOne, &k, 0);
        k.client_fd = comm_open(SOCK_STREAM, 0, addrAny, 0, COMM_OPEN_NONBLOCK, 0, "client");
        commConnectStart(k.client_fd, "127.0.0.1", port, connected, gk);
        ASSERT_TRUE(runUntil([&] { return k.connect_calls > 0 && k.server_fd >= 0; })) << t.name;
        commSetSelect(k.server_fd, COMM_WANT_READ, nullptr, nullptr, 0); // read here, below
        commShutdownAfterWrite(k.client_fd);
        const std::string &data = *t.data;
        if (t.pieces == 1) {
            comm_write(k.client_fd, const_cast<char *>(data.data()), data.size(), wrote, gk, nullptr);
        } else {
            const size_t a = data.size() / 3, b = 2 * data.size() / 3;
            const CommIoVec vec[3] = {{data.data(), a, nullptr, nullptr},
                                      {data.data() + a, b - a, nullptr, nullptr},
                                      {data.data() + b, data.size() - b, nullptr, nullptr}};
            comm_writev(k.client_fd, vec, 3, wrote, gk);
        }
        std::string got;
        bool eof = false;
        auto drain = [&] {
            char buf[65536];
            ssize_t n;
            while ((n = read(k.server_fd, buf, sizeof(buf))) > 0)
                got.append(buf, (size_t)n);
            eof = eof || n == 0;
            return eof;
        };
        if (&data == &small) {
            EXPECT_TRUE(drain()) << t.name;
            EXPECT_TRUE(k.write_status.empty()) << t.name;
        } else {
            ASSERT_TRUE(runUntil(drain, 30.0)) << t.name;
        }
        EXPECT_TRUE(got == data) << t.name << ": " << got.size() << " bytes of " << data.size();
        ASSERT_TRUE(runUntil([&] { return !k.write_status.empty(); })) << t.name;
        EXPECT_EQ(k.write_status[0], COMM_SUCCESS) << t.name;
        for (int fd : {k.client_fd, k.server_fd, k.listen_fd})
            comm_close(fd);
        cbdataFree(gk);
    }
}

// Records the order in which write handlers run, and writes again from the
// first one's handler.
struct Ordered {
    std::vector<int> order;
    int again_fd = -1;
    bool in_write = false;
};

void orderedWrote(int fd, char *, size_t, int status, void *data)
{
    Ordered *o = from<Ordered>(data);
    EXPECT_FALSE(o->in_write); // never from inside comm_write
    EXPECT_EQ(status, COMM_SUCCESS);
    o->order.push_back(fd);
    if (fd == o->again_fd) {
        o->again_fd = -1;
        static char more[] = "more";
        o->in_write = true;
        comm_write(fd, more, 4, orderedWrote, data, nullptr);
        o->in_write = false;
    }
}

TEST_F(CommConnTest, WritesEndingAtOnceAreReportedByTheNextPassInOrder)
{
    Ordered o;
    generic_cbdata *og = cbFor(&o);
    char a[] = "a", b[] = "b";
    o.in_write = true;
    comm_write(c.server_fd, a, 1, orderedWrote, og, nullptr);
    comm_write(c.client_fd, b, 1, orderedWrote, og, nullptr);
    o.in_write = false;
    // Both went out already; the peers can read them before any pass.
    EXPECT_EQ(fd_table[c.server_fd].bytes_written, 1);
    EXPECT_EQ(fd_table[c.client_fd].bytes_written, 1);
    EXPECT_TRUE(o.order.empty());
    o.again_fd = c.server_fd;
    comm_poll(0);
    // One pass reports both, in the order they ended; the write made by a
    // handler waits for the next pass, which does not sleep for it.
    EXPECT_EQ(o.order, (std::vector<int>{c.server_fd, c.client_fd}));
    clockUpdate();
    double start = current_dtime;
    EXPECT_EQ(comm_poll(1000), COMM_SUCCESS);
    clockUpdate();
    EXPECT_LT(current_dtime - start, 0.5);
    EXPECT_EQ(o.order, (std::vector<int>{c.server_fd, c.client_fd, c.server_fd}));
    cbdataFree(og);
}

TEST_F(CommConnTest, WriteCallbackOfFreedDataIsNotCalled)
{
    Conn other;
    generic_cbdata *og = cbFor(&other);
    char text[] = "abc";
    comm_write(c.client_fd, text, 3, wrote, og, nullptr);
    cbdataFree(og);
    ASSERT_TRUE(runUntil([&] { return c.received == "abc"; }));
    EXPECT_TRUE(other.write_status.empty());
    EXPECT_EQ(fd_table[c.client_fd].rwstate, nullptr);
}

TEST_F(CommConnTest, LogOpenDescriptorsListsTheConnection)
{
    char text[] = "x";
    comm_write(c.client_fd, text, 1, wrote, g, nullptr);
    ASSERT_TRUE(runUntil([&] { return c.received == "x"; }));
    fdLogOpenDescriptors();
    std::string log = logText();
    char line[128];
    snprintf(line, sizeof(line), "Open FD %-10s %4d %s\n", "WRITING", c.client_fd, "client");
    EXPECT_NE(log.find(line), std::string::npos) << log;
    snprintf(line, sizeof(line), "Open FD %-10s %4d %s\n", "READING", c.server_fd, "HTTP Request");
    EXPECT_NE(log.find(line), std::string::npos);
    snprintf(line, sizeof(line), "Open FD %-10s %4d %s\n", "", c.listen_fd, "test listener");
    EXPECT_NE(log.find(line), std::string::npos);
}

// ---- Connect failures ----

struct Attempts {
    int calls = 0;
    int status = 1;
};

void attemptDone(int, int status, void *data)
{
    Attempts *a = from<Attempts>(data);
    a->calls++;
    a->status = status;
}

TEST_F(CommTest, ConnectToClosedPortRetriesThenFails)
{
    struct Case {
        int tries;
        int attempts;
    } cases[] = {{1, 1}, {3, 3}};
    for (const Case &k : cases) {
        Config.maximum_single_addr_tries = k.tries;
        commtest::RefusingPort refusing;
        unsigned short port = refusing.port;
        Attempts a;
        generic_cbdata *g = cbFor(&a);
        int fd = comm_open(SOCK_STREAM, 0, addrAny, 0, COMM_OPEN_NONBLOCK, 0, "refused");
        std::string before = logText();
        clockUpdate();
        double start = loop_dtime;
        commConnectStart(fd, "127.0.0.1", port, attemptDone, g);
        ASSERT_TRUE(runSkipping([&] { return a.calls > 0; }));
        double took = loop_dtime - start;
        EXPECT_EQ(a.calls, 1);
        EXPECT_EQ(a.status, COMM_CONNECT_FAILED);
        char attempt[64];
        snprintf(attempt, sizeof(attempt), "connect FD %d: ", fd);
        EXPECT_EQ(countOf(logText().substr(before.size()), attempt), k.attempts) << "tries " << k.tries;
        // Attempts on a single address are 0.05 s apart.
        EXPECT_GE(took, 0.05 * (k.attempts - 1) - 0.01);
        EXPECT_LT(took, 0.05 * (k.attempts - 1) + 0.5);
        EXPECT_TRUE(fd_table[fd].flags.open); // the caller still owns the socket
        comm_close(fd);
        cbdataFree(g);
        // Nothing of the connect is left behind: no close handler, no event.
        EXPECT_FALSE(runSkipping([] { return false; }, 1.0));
        EXPECT_EQ(a.calls, 1);
    }
}

TEST_F(CommTest, CloseDuringConnectCallsNothing)
{
    Config.maximum_single_addr_tries = 3;
    commtest::RefusingPort refusing;
    unsigned short port = refusing.port;
    Attempts a;
    generic_cbdata *g = cbFor(&a);
    int inuse = cbdataInUseCount();
    int fd = comm_open(SOCK_STREAM, 0, addrAny, 0, COMM_OPEN_NONBLOCK, 0, "abandoned");
    commConnectStart(fd, "127.0.0.1", port, attemptDone, g);
    // The first attempt was refused; the retry waits 0.05 s. Close now.
    comm_close(fd);
    EXPECT_FALSE(runSkipping([&] { return a.calls > 0; }, 1.0));
    EXPECT_EQ(a.calls, 0);
    EXPECT_EQ(cbdataInUseCount(), inuse); // the connect state is gone
    cbdataFree(g);
}

TEST_F(CommTest, UnresolvableHostIsDnsFailure)
{
    Attempts a;
    generic_cbdata *g = cbFor(&a);
    int fd = comm_open(SOCK_STREAM, 0, addrAny, 0, COMM_OPEN_NONBLOCK, 0, "nodns");
    commConnectStart(fd, "", 80, attemptDone, g);
    ASSERT_TRUE(runUntil([&] { return a.calls > 0; }));
    EXPECT_EQ(a.status, COMM_DNS_FAILED);
    ASSERT_NE(dns_error_message, nullptr);
    EXPECT_STRNE(dns_error_message, "");
    comm_close(fd);
    cbdataFree(g);
}

// An outgoing stream socket takes its port when it connects, never before:
// a port taken by bind must be free of every connection, TIME_WAIT included,
// which runs out under connection churn. With the any-address it is not
// bound at all; with a chosen address it is bound to it without a port.
TEST_F(CommTest, OutgoingSocketsTakeTheirPortAtConnect)
{
    struct in_addr second;
    ASSERT_EQ(inet_aton("127.0.0.2", &second), 1);
    struct Case {
        const char *name;
        struct in_addr local;
        const char *connected_from;
    } cases[] = {{"any-address", addrAny, "127.0.0.1"}, {"chosen address", second, "127.0.0.2"}};
    for (const Case &c : cases) {
        unsigned short port;
        int l = listener(&port);
        int fd = comm_open(SOCK_STREAM, 0, c.local, 0, COMM_OPEN_NONBLOCK, 0, "outgoing");
        ASSERT_GE(fd, 0) << c.name;
        struct sockaddr_in me;
        socklen_t len = sizeof(me);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(&me), &len), 0);
        EXPECT_EQ(me.sin_port, 0) << c.name << ": a port before connect";
        EXPECT_EQ(me.sin_addr.s_addr, c.local.s_addr) << c.name;
        Attempts a;
        generic_cbdata *g = cbFor(&a);
        commConnectStart(fd, "127.0.0.1", port, attemptDone, g);
        ASSERT_TRUE(runUntil([&] { return a.calls > 0; }));
        EXPECT_EQ(a.status, COMM_SUCCESS) << c.name;
        len = sizeof(me);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<struct sockaddr *>(&me), &len), 0);
        EXPECT_STREQ(inet_ntoa(me.sin_addr), c.connected_from) << c.name;
        EXPECT_NE(me.sin_port, 0) << c.name;
        comm_close(fd);
        comm_close(l);
        cbdataFree(g);
    }
}

// ---- Time-outs ----

struct Timeouts {
    int fired = 0;
    double at = 0;
};

void timedOut(int, void *data)
{
    Timeouts *t = static_cast<Timeouts *>(data);
    t->fired++;
    t->at = loop_dtime;
}

TEST_F(CommTest, TimeoutFiresInItsDueSecondAndOnce)
{
    Timeouts t;
    int fd = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "timing");
    clockUpdate();
    time_t due = loop_time + 1; // whole seconds
    commSetTimeout(fd, 1, timedOut, &t);
    ASSERT_TRUE(runSkipping([&] { return t.fired > 0; }, 4.0));
    EXPECT_EQ((time_t)t.at, due); // the scan of the due second fires it
    // The handler neither closed nor re-armed: the next scan forces a close.
    ASSERT_TRUE(runSkipping([&] { return !fd_table[fd].flags.open; }, 3.0));
    EXPECT_EQ(t.fired, 1);
}

TEST_F(CommTest, NegativeTimeoutClears)
{
    Timeouts t;
    int fd = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "cleared");
    EXPECT_GT(commSetTimeout(fd, 1, timedOut, &t), 0);
    EXPECT_EQ(commSetTimeout(fd, -1, nullptr, nullptr), 0);
    EXPECT_FALSE(runSkipping([&] { return t.fired > 0; }, 2.2));
    EXPECT_TRUE(fd_table[fd].flags.open);
    comm_close(fd);
}

TEST_F(CommTest, WallClockStepMovesNoTimeout)
{
    Timeouts t;
    int fd = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "stepped");
    clockUpdate();
    commSetTimeout(fd, 10, timedOut, &t);
    // The wall clock jumps an hour ahead (an operator, NTP): not due.
    curtime += 3600;
    current_dtime += 3600;
    current_time.tv_sec += 3600;
    checkTimeouts();
    EXPECT_EQ(t.fired, 0);
    // Ten seconds of the loop's own clock later, it is.
    clockAdvance(10);
    checkTimeouts();
    EXPECT_EQ(t.fired, 1);
    comm_close(fd);
}

// Each case sets a time-out, perhaps changes it, then moves the loop's
// clock a step at a time (or at once): the handler must run once, in the
// scan of the second it is due, wherever on the wheel that second lies.
TEST_F(CommTest, TimeoutsFireInTheirSecondWhateverTheirDistance)
{
    struct Case {
        const char *what;
        int first;  // seconds of the first time-out
        int second; // then set to this (-1: cleared, -2: left)
        int step;   // the clock moves this many seconds per scan
        int due;    // seconds from the start when it must fire, 0: never
    } cases[] = {
        {"one second", 1, -2, 1, 1},
        {"due now: the next scan", 0, -2, 1, 1},
        {"a turn of the wheel and more", 5000, -2, 1, 5000},
        {"exactly a turn", 4096, -2, 1, 4096},
        {"moved later", 3, 10, 1, 10},
        {"moved earlier", 10, 3, 1, 3},
        {"moved a turn later", 5, 5 + 4096, 1, 5 + 4096},
        {"cleared", 3, -1, 1, 0},
        {"the clock jumps past several turns", 7000, -2, 20000, 20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Timeouts t;
        int fd = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "wheel");
        checkTimeouts(); // the current second is scanned
        const time_t start = loop_time;
        commSetTimeout(fd, c.first, timedOut, &t);
        if (c.second == -1)
            commSetTimeout(fd, -1, nullptr, nullptr);
        else if (c.second >= 0)
            commSetTimeout(fd, c.second, timedOut, &t);
        const int horizon = c.due ? c.due : 10000;
        while (loop_time - start < horizon && t.fired == 0) {
            clockAdvance(c.step);
            checkTimeouts();
        }
        if (c.due) {
            EXPECT_EQ(t.fired, 1);
            EXPECT_EQ((long)((time_t)t.at - start), (long)(c.step > 1 ? c.step : c.due));
            // Left as it was, it is due again: the next scan closes it.
            clockAdvance(1);
            checkTimeouts();
            EXPECT_FALSE(fd_table[fd].flags.open);
            EXPECT_EQ(t.fired, 1);
        } else {
            EXPECT_EQ(t.fired, 0);
            EXPECT_TRUE(fd_table[fd].flags.open);
        }
        if (fd_table[fd].flags.open)
            comm_close(fd);
    }
}

// A closed descriptor's time-out goes with it: the next socket given its
// number has none until it sets one.
TEST_F(CommTest, ATimeoutDoesNotOutliveItsDescriptor)
{
    Timeouts old_t, new_t;
    int fd = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "old");
    commSetTimeout(fd, 2, timedOut, &old_t);
    comm_close(fd);
    int again = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "new");
    ASSERT_EQ(again, fd);
    for (int i = 0; i < 4; i++) {
        clockAdvance(1);
        checkTimeouts();
    }
    EXPECT_EQ(old_t.fired, 0);
    EXPECT_TRUE(fd_table[again].flags.open);
    commSetTimeout(again, 1, timedOut, &new_t);
    clockAdvance(1);
    checkTimeouts();
    EXPECT_EQ(new_t.fired, 1);
    comm_close(again);
}

TEST_F(CommTest, CloseAllSocketsAsksOwnersAndSparesChildChannels)
{
    Timeouts t;
    int owned = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "owned");
    int plain = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "plain");
    int child = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "child channel");
    fd_table[child].flags.ipc = 1;
    commSetTimeout(owned, 100, timedOut, &t);
    int keeper = setUpProcess();
    fd_table[keeper].flags.ipc = 1; // keep the test's own listener
    commCloseAllSockets();
    fd_table[keeper].flags.ipc = 0;
    EXPECT_EQ(t.fired, 1);
    EXPECT_TRUE(fd_table[owned].flags.open); // its owner decides
    EXPECT_FALSE(fd_table[plain].flags.open);
    EXPECT_TRUE(fd_table[child].flags.open);
    comm_close(owned);
    comm_close(child);
}

TEST_F(CommTest, UdpSendto)
{
    int a = comm_open(SOCK_DGRAM, 0, loopback(), 0, COMM_OPEN_NONBLOCK, 0, "udp a");
    int b = comm_open(SOCK_DGRAM, 0, loopback(), 0, COMM_OPEN_NONBLOCK, 0, "udp b");
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr = loopback();
    to.sin_port = htons(comm_local_port(b));
    EXPECT_EQ(comm_udp_sendto(a, &to, sizeof(to), "ping", 4), 4);
    char buf[8];
    ASSERT_TRUE(runUntil([&] { return recv(b, buf, sizeof(buf), 0) == 4; }));
    to.sin_port = 0;
    to.sin_addr.s_addr = htonl(0xffffffff); // broadcast without permission fails
    EXPECT_EQ(comm_udp_sendto(a, &to, sizeof(to), "ping", 4), COMM_FAILURE);
    comm_close(a);
    comm_close(b);
}

// ---- System calls per small reply ----

// Inside the traced copy: serve `replies` small replies to a client in a
// forked (untraced) child, between two marker calls that bound the count.
void serveTracedReplies(const std::string &mode, long replies)
{
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        debugLevels[i] = 0; // count the loop's calls, not the log's
    replyserver::Server s;
    s.keep_alive = mode == "keep-alive";
    ASSERT_TRUE(replyserver::start(&s));
    pid_t child = fork();
    if (child == 0) {
        long done =
            s.keep_alive ? replyserver::keepAliveClient(s.port, replies) : replyserver::closingClient(s.port, replies);
        _exit(done == replies ? 0 : 1);
    }
    access("/quarn-trace-begin", F_OK);
    // Until the client has closed its last connection too.
    bool served = runUntil([&] { return s.replies == replies && s.connections > 0 && s.open == 0; }, 20);
    access("/quarn-trace-end", F_OK);
    EXPECT_TRUE(served);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    replyserver::stop(&s);
}

// System calls between the markers in an strace output file, by name.
std::map<std::string, long> tracedCalls(const std::string &path)
{
    std::map<std::string, long> calls;
    std::istringstream in(fileText(path));
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.find("/quarn-trace-begin") != std::string::npos) {
            inside = true;
            continue;
        }
        if (line.find("/quarn-trace-end") != std::string::npos)
            break;
        size_t paren = line.find('(');
        if (!inside || line.compare(0, 3, "---") == 0 || line.compare(0, 3, "+++") == 0 || paren == std::string::npos)
            continue;
        calls[line.substr(0, paren)]++;
    }
    return calls;
}

// A small reply costs a handful of system calls: no wait for a socket that
// can take the reply at once, no extra calls to set up an accepted socket.
TEST_F(CommTest, SmallRepliesCostFewSystemCalls)
{
    const long kReplies = 200;
    if (const char *mode = getenv("QUARN_TRACED_REPLIES")) {
        serveTracedReplies(mode, kReplies);
        return;
    }
    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no strace";
    struct Case {
        const char *mode;
        double most; // system calls per reply
    } cases[] = {{"keep-alive", 3.5}, {"close", 9.5}};
    for (const Case &c : cases) {
        // The count is the path's cost; a busy machine can add waits that
        // find the peer not yet there, so the fewest of a few runs counts.
        double per = 1e9;
        std::string breakdown;
        for (int run = 0; run < 3 && per > c.most; run++) {
            char trace[] = "/tmp/quarn-trace-XXXXXX";
            int tfd = mkstemp(trace);
            ASSERT_GE(tfd, 0);
            close(tfd);
            // Leak checking cannot work under a tracer.
            std::string cmd = std::string("QUARN_TRACED_REPLIES=") + c.mode + " ASAN_OPTIONS=detect_leaks=0" +
                              " strace -qq -o " + trace + " /proc/" + std::to_string(getpid()) +
                              "/exe --gtest_filter=CommTest.SmallRepliesCostFewSystemCalls >/dev/null 2>&1";
            EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
            std::map<std::string, long> calls = tracedCalls(trace);
            unlink(trace);
            long total = 0;
            std::string this_run;
            for (const auto &[name, n] : calls) {
                total += n;
                this_run += name + " " + std::to_string(n) + ", ";
            }
            printf("%s: %.2f system calls per reply (%s)\n", c.mode, (double)total / kReplies, this_run.c_str());
            if ((double)total / kReplies < per) {
                per = (double)total / kReplies;
                breakdown = this_run;
            }
        }
        EXPECT_LE(per, c.most) << c.mode << ": " << breakdown;
    }
}

} // namespace
