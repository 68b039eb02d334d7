// The poll loop: idle passes, deadlines, signals, deferred and slow reads,
// invalid descriptors, the priority sockets and the "comm_incoming" report.
#include "comm.h"

#include "cachemgr_registry.h"
#include "comm_testkit.h"
#include "report_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

using namespace commtest;

namespace {

class PollTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        keeper = setUpProcess();
        shutting_down = 0;
    }
    int keeper = -1;
};

double elapsedOf(int msec, int *result)
{
    clockUpdate();
    double start = current_dtime;
    *result = comm_poll(msec);
    clockUpdate();
    return current_dtime - start;
}

TEST_F(PollTest, IdlePassExpiresAfterTheRequestedWait)
{
    struct Case {
        int msec;
        double min, max;
    } cases[] = {
        {1000, 0.95, 1.3}, // a whole second with nothing ready
        {200, 0.18, 0.5},  // never longer than the next event
        {0, 0.0, 0.1},
    };
    for (const Case &c : cases) {
        int r;
        double took = elapsedOf(c.msec, &r);
        EXPECT_EQ(r, COMM_EXPIRED) << c.msec;
        EXPECT_GE(took, c.min) << c.msec;
        EXPECT_LE(took, c.max) << c.msec;
    }
}

TEST_F(PollTest, NothingToWatchWhileShuttingDownIsStopping)
{
    commSetSelect(keeper, COMM_WANT_READ, nullptr, nullptr, 0);
    shutting_down = 1;
    int r;
    double took = elapsedOf(1000, &r);
    shutting_down = 0;
    commSetSelect(keeper, COMM_WANT_READ, keeperRead, nullptr, 0);
    EXPECT_EQ(r, COMM_STOPPING);
    EXPECT_LT(took, 0.1);
}

TEST_F(PollTest, NothingToWatchWhileRunningJustWaits)
{
    commSetSelect(keeper, COMM_WANT_READ, nullptr, nullptr, 0);
    int r;
    double took = elapsedOf(200, &r);
    commSetSelect(keeper, COMM_WANT_READ, keeperRead, nullptr, 0);
    EXPECT_EQ(r, COMM_EXPIRED);
    EXPECT_GE(took, 0.18);
}

void onAlarm(int) {}

TEST_F(PollTest, SignalReturnsToTheMainLoopAtOnce)
{
    struct sigaction sa = {};
    sa.sa_handler = onAlarm;
    sa.sa_flags = SA_RESTART; // as the server installs its handlers
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval it = {};
    it.it_value.tv_usec = 100000;
    setitimer(ITIMER_REAL, &it, nullptr);
    int r;
    double took = elapsedOf(1000, &r);
    EXPECT_EQ(r, COMM_EXPIRED);
    EXPECT_LT(took, 0.5);
    signal(SIGALRM, SIG_DFL);
}

// A socket pair whose first end has a read handler recording the order.
struct Reader {
    int fd = -1;
    int peer = -1;
    int defer = 0;
    std::vector<int> *order = nullptr;
    int id = 0;
};

void readerRead(int fd, void *data)
{
    Reader *r = static_cast<Reader *>(data);
    char buf[64];
    if (read(fd, buf, sizeof(buf)) > 0)
        r->order->push_back(r->id);
}

int readerDefer(int, void *data)
{
    return static_cast<Reader *>(data)->defer;
}

void openReader(Reader *r, std::vector<int> *order, int id)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fd_open(sv[0], FD_SOCKET, "reader");
    r->fd = sv[0];
    r->peer = sv[1];
    r->order = order;
    r->id = id;
    commSetSelect(r->fd, COMM_WANT_READ, readerRead, r, 0);
    commSetDeferCheck(r->fd, readerDefer, r);
}

void closeReader(Reader *r)
{
    comm_close(r->fd);
    close(r->peer);
}

// A caller may allow a long wait, but one poll() waits at most a second so
// that descriptor time-outs are still scanned every second meanwhile.
void wakeReader(int, void *data)
{
    Reader *r = static_cast<Reader *>(data);
    ASSERT_EQ(write(r->peer, "t", 1), 1);
}

TEST_F(PollTest, LongWaitStillScansTimeoutsEverySecond)
{
    std::vector<int> order;
    Reader r;
    openReader(&r, &order, 1);
    int timed = comm_open(SOCK_DGRAM, 0, addrNone, 0, 0, 0, "timed");
    ASSERT_GE(timed, 0);
    clockUpdate();
    commSetTimeout(timed, 1, wakeReader, &r);
    int result;
    double took = elapsedOf(5000, &result);
    EXPECT_EQ(result, COMM_SUCCESS);
    EXPECT_EQ(order, (std::vector<int>{1}));
    EXPECT_LT(took, 3.0); // one poll() of the whole 5 s would miss the time-out
    comm_close(timed);
    closeReader(&r);
}

TEST_F(PollTest, HandlersAreOneShot)
{
    std::vector<int> order;
    Reader r;
    openReader(&r, &order, 1);
    ASSERT_EQ(write(r.peer, "ab", 2), 2);
    EXPECT_EQ(comm_poll(100), COMM_SUCCESS);
    EXPECT_EQ(order, (std::vector<int>{1}));
    EXPECT_EQ(fd_table[r.fd].read_handler, nullptr);
    ASSERT_EQ(write(r.peer, "cd", 2), 2);
    EXPECT_EQ(comm_poll(100), COMM_EXPIRED); // not re-registered: not called again
    EXPECT_EQ(order.size(), 1u);
    closeReader(&r);
}

// Idle work (the access log's buffered lines) waits while descriptors are
// ready and is done before the loop sleeps, never left behind a long wait.
int idlePendingBytes = 0;
int idleRuns = 0;
int idlePending()
{
    return idlePendingBytes;
}
void idleRun()
{
    ++idleRuns;
    idlePendingBytes = 0;
}

TEST_F(PollTest, IdleWorkWaitsWhileBusyAndIsDoneBeforeSleeping)
{
    commSetIdleWork(idlePending, idleRun);
    std::vector<int> order;
    Reader r;
    openReader(&r, &order, 1);
    idleRuns = 0;
    idlePendingBytes = 100;
    ASSERT_EQ(write(r.peer, "ab", 2), 2);
    EXPECT_EQ(comm_poll(1000), COMM_SUCCESS);
    EXPECT_EQ(idleRuns, 0); // something was ready: it waits
    // Nothing ready now: done at once, then the wait runs its full length.
    int result;
    double took = elapsedOf(200, &result);
    EXPECT_EQ(result, COMM_EXPIRED);
    EXPECT_EQ(idleRuns, 1);
    EXPECT_GE(took, 0.15);
    // Nothing pending: the loop does not run it for nothing.
    EXPECT_EQ(comm_poll(50), COMM_EXPIRED);
    EXPECT_EQ(idleRuns, 1);
    commSetIdleWork(nullptr, nullptr);
    closeReader(&r);
}

TEST_F(PollTest, DeferredReadWaitsUntilTheCheckChanges)
{
    std::vector<int> order;
    Reader r;
    openReader(&r, &order, 1);
    r.defer = 1;
    ASSERT_EQ(write(r.peer, "x", 1), 1);
    EXPECT_EQ(comm_poll(100), COMM_EXPIRED);
    EXPECT_TRUE(order.empty());
    EXPECT_NE(fd_table[r.fd].read_handler, nullptr); // kept for later
    r.defer = 0;
    EXPECT_EQ(comm_poll(100), COMM_SUCCESS);
    EXPECT_EQ(order, (std::vector<int>{1}));
    closeReader(&r);
}

TEST_F(PollTest, SlowDescriptorsAreServedAfterTheOthersInRandomOrder)
{
    std::vector<int> firsts;
    for (int round = 0; round < 40; round++) {
        std::vector<int> order;
        Reader slow1, slow2, normal;
        openReader(&slow1, &order, 1);
        openReader(&slow2, &order, 2);
        openReader(&normal, &order, 3);
        slow1.defer = slow2.defer = -1;
        for (Reader *r : {&slow1, &slow2, &normal})
            ASSERT_EQ(write(r->peer, "x", 1), 1);
        ASSERT_EQ(comm_poll(100), COMM_SUCCESS);
        ASSERT_EQ(order.size(), 3u);
        EXPECT_EQ(order[0], 3);
        firsts.push_back(order[1]);
        for (Reader *r : {&slow1, &slow2, &normal})
            closeReader(r);
    }
    int ones = 0;
    for (int f : firsts)
        ones += f == 1;
    EXPECT_GT(ones, 0);
    EXPECT_LT(ones, 40);
}

int badDefer(int, void *)
{
    return 7;
}

TEST_F(PollTest, BadDeferCheckResultIsFatal)
{
    std::vector<int> order;
    Reader r;
    openReader(&r, &order, 1);
    commSetDeferCheck(r.fd, badDefer, nullptr);
    ASSERT_EQ(write(r.peer, "x", 1), 1); // the check is asked once there is data
    debug_log = stderr;
    EXPECT_DEATH(comm_poll(10), "bad return value from commDeferRead\\(FD");
    startLog();
    closeReader(&r);
}

// Descriptors the kernel never reports as ready are served without a
// wait: a regular file (always ready, though epoll refuses it) and a socket
// whose TLS layer already holds data.
void countCall(int, void *data)
{
    ++*static_cast<int *>(data);
}

TEST_F(PollTest, ReadyWithoutTheKernelIsServedWithoutWaiting)
{
    char path[] = "/tmp/quarn-poll-file-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    unlink(path);
    fd_open(file, FD_FILE, "a file");
    int calls = 0;
    commSetSelect(file, COMM_WANT_WRITE, countCall, &calls, 0);
    int r;
    EXPECT_LT(elapsedOf(1000, &r), 0.5);
    EXPECT_EQ(r, COMM_SUCCESS);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(comm_poll(0), COMM_EXPIRED); // one-shot: not called again
    commSetSelect(file, COMM_WANT_WRITE, countCall, &calls, 0);
    EXPECT_EQ(comm_poll(0), COMM_SUCCESS);
    EXPECT_EQ(calls, 2);
    fd_close(file);
    close(file);

    // The TLS layer sets read_pending before it registers its handler; the
    // socket itself stays empty.
    std::vector<int> order;
    Reader tls;
    openReader(&tls, &order, 1);
    commSetSelect(tls.fd, COMM_WANT_READ, nullptr, nullptr, 0);
    fd_table[tls.fd].flags.read_pending = 1;
    calls = 0;
    commSetSelect(tls.fd, COMM_WANT_READ, countCall, &calls, 0);
    EXPECT_LT(elapsedOf(1000, &r), 0.5);
    EXPECT_EQ(r, COMM_SUCCESS);
    EXPECT_EQ(calls, 1);
    fd_table[tls.fd].flags.read_pending = 0;
    commSetSelect(tls.fd, COMM_WANT_READ, countCall, &calls, 0);
    EXPECT_EQ(comm_poll(0), COMM_EXPIRED); // drained: the kernel decides again
    closeReader(&tls);
}

struct Closed {
    int calls = 0;
};

void invalidClosed(int, void *data)
{
    from<Closed>(data)->calls++;
}

TEST_F(PollTest, InvalidDescriptorIsReportedAndCleanedUp)
{
    std::vector<int> order;
    Reader r;
    openReader(&r, &order, 1);
    Closed c;
    generic_cbdata *g = cbFor(&c);
    comm_add_close_handler(r.fd, invalidClosed, g);
    int count = open_fd_count;
    close(r.fd); // behind the table's back
    comm_poll(100);
    EXPECT_EQ(c.calls, 1);
    EXPECT_FALSE(fd_table[r.fd].flags.open);
    EXPECT_EQ(open_fd_count, count - 1);
    std::string log = logText();
    char expect[80];
    snprintf(expect, sizeof(expect), "WARNING: FD %d has handlers, but it's invalid.\n", r.fd);
    EXPECT_NE(log.find(expect), std::string::npos);
    snprintf(expect, sizeof(expect), "FD %d is a Socket\n", r.fd);
    EXPECT_NE(log.find(expect), std::string::npos);
    close(r.peer);
    cbdataFree(g);
}

// Handler data that was callback data when its handler was registered must
// still be valid when the loop calls the handler: an owner that freed it
// without clearing the handler is caught before the call (debug builds).
void neverCalled(int, void *)
{
    ADD_FAILURE() << "handler called with freed data";
}

TEST_F(PollTest, HandlerDataFreedBeforeTheCallIsAnAssertion)
{
#ifdef NDEBUG
    GTEST_SKIP() << "debug builds only";
#endif
    for (const char *which : {"read", "write", "timeout"}) {
        std::vector<int> order;
        Reader r;
        openReader(&r, &order, 1);
        commSetSelect(r.fd, COMM_WANT_READ, nullptr, nullptr, 0);
        generic_cbdata *g = cbdataAlloc(generic_cbdata);
        if (!strcmp(which, "read")) {
            commSetSelect(r.fd, COMM_WANT_READ, neverCalled, g, 0);
            ASSERT_EQ(write(r.peer, "x", 1), 1);
        } else if (!strcmp(which, "write")) {
            commSetSelect(r.fd, COMM_WANT_WRITE, neverCalled, g, 0);
        } else {
            commSetTimeout(r.fd, 0, neverCalled, g);
        }
        cbdataLock(g); // someone else's lock keeps the memory, invalid
        cbdataFree(g);
        debug_log = stderr;
        EXPECT_DEATH(
            {
                for (int i = 0; i < 3; i++) {
                    clockAdvance(1.0);
                    comm_poll(10);
                }
            },
            "assertion failed.*cbdataSerialValid")
            << which;
        startLog();
        fd_table[r.fd].timeout_handler = nullptr;
        closeReader(&r);
        cbdataUnlock(g);
    }
}

// ---- Priority sockets ----

struct Accepts {
    int count = 0;
};

void priorityAccept(int fd, void *data)
{
    Accepts *a = static_cast<Accepts *>(data);
    int s;
    while ((s = comm_accept(fd, nullptr, nullptr)) >= 0) {
        a->count++;
        incoming_events_handled++;
        comm_close(s);
    }
    commSetSelect(fd, COMM_WANT_READ, priorityAccept, a, 0);
}

// A blocking client connected to the loopback port (the kernel completes
// the handshake before anyone accepts); -1 on failure.
int connectedClient(unsigned short port)
{
    int c = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr = loopback();
    to.sin_port = htons(port);
    if (c >= 0 && connect(c, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
        close(c);
        c = -1;
    }
    return c;
}

std::string incomingReport()
{
    return reportText(commIncomingStats);
}

TEST_F(PollTest, IncomingReportStartsAtSixteen)
{
    EXPECT_EQ(incomingReport(), "Current incoming_icp_interval: 16\n"
                                "Current incoming_dns_interval: 16\n"
                                "Current incoming_http_interval: 16\n"
                                "\n"
                                "Histogram of events per incoming socket type\n"
                                "ICP Messages handled per comm_poll_icp_incoming() call:\n"
                                "DNS Messages handled per comm_poll_dns_incoming() call:\n"
                                "HTTP Messages handled per comm_poll_http_incoming() call:\n");
    EXPECT_NE(cachemgrFindAction("comm_incoming"), nullptr);
}

TEST_F(PollTest, PollIncomingWithoutDescriptorsIsMinusOne)
{
    EXPECT_EQ(comm_poll_incoming(nullptr, 0), -1);
}

TEST_F(PollTest, HttpListenerIsServedByThePriorityPollAndCounted)
{
    int fd = comm_open(SOCK_STREAM, 0, loopback(), 0, COMM_OPEN_NONBLOCK, 0, "HTTP Socket");
    comm_listen(fd);
    unsigned short port = comm_local_port(fd);
    Accepts a;
    commSetSelect(fd, COMM_WANT_READ, priorityAccept, &a, 0);
    commAddIncoming(fd, COMM_INCOMING_HTTP, true);
    EXPECT_EQ(commIncomingKind(fd), COMM_INCOMING_HTTP);

    std::vector<int> clients;
    for (int i = 0; i < 5; i++) {
        clients.push_back(connectedClient(port));
        ASSERT_GE(clients.back(), 0);
    }
    int fds[1] = {fd};
    EXPECT_EQ(comm_poll_incoming(fds, 1), 5); // the events its handler counted
    EXPECT_EQ(a.count, 5);

    clients.push_back(connectedClient(port));
    ASSERT_GE(clients.back(), 0);
    ASSERT_TRUE(runUntil([&] { return a.count == 6; }));
    // The loop served it through the HTTP priority poll, which records
    // the events it found in the report's histogram.
    std::string report = incomingReport();
    size_t http = report.find("HTTP Messages handled");
    ASSERT_NE(http, std::string::npos);
    EXPECT_NE(report.find("        1\t        1\n", http), std::string::npos) << report;

    comm_close(fd);
    for (int cfd : clients)
        close(cfd);
}

struct Datagrams {
    int count = 0;
};

void icpRead(int fd, void *data)
{
    Datagrams *d = static_cast<Datagrams *>(data);
    char buf[64];
    while (recv(fd, buf, sizeof(buf), 0) > 0) {
        d->count++;
        incoming_events_handled++;
    }
    commSetSelect(fd, COMM_WANT_READ, icpRead, d, 0);
}

TEST_F(PollTest, IcpSocketIsServedThroughItsPriorityPoll)
{
    int fd = comm_open(SOCK_DGRAM, 0, loopback(), 0, COMM_OPEN_NONBLOCK, 0, "ICP Socket");
    Datagrams d;
    commSetSelect(fd, COMM_WANT_READ, icpRead, &d, 0);
    commAddIncoming(fd, COMM_INCOMING_ICP, true);
    commAddIncoming(fd, COMM_INCOMING_ICP, true); // the outgoing socket, the same one
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr = loopback();
    to.sin_port = htons(comm_local_port(fd));
    for (int i = 0; i < 3; i++)
        sendto(s, "icp", 3, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    ASSERT_TRUE(runUntil([&] { return d.count == 3; }));
    std::string report = incomingReport();
    size_t icp = report.find("ICP Messages handled");
    size_t dns = report.find("DNS Messages handled");
    EXPECT_NE(report.substr(icp, dns - icp).find("        3\t        1\n"), std::string::npos) << report;
    comm_close(fd);
    close(s);
}

// The fatal paths close the server sockets registered and nothing else:
// not a priority socket registered as no server socket, nor the later
// socket on the number of a registered one that has closed since.
TEST_F(PollTest, CloseServerSocketsClosesTheRegisteredServerSocketsOnly)
{
    int listener = comm_open(SOCK_STREAM, 0, loopback(), 0, COMM_OPEN_NONBLOCK, 0, "HTTP Socket");
    int resolver = comm_open(SOCK_DGRAM, 0, loopback(), 0, COMM_OPEN_NONBLOCK, 0, "DNS Socket");
    int gone = comm_open(SOCK_DGRAM, 0, loopback(), 0, COMM_OPEN_NONBLOCK, 0, "ICP Socket");
    ASSERT_GE(listener, 0);
    ASSERT_GE(resolver, 0);
    ASSERT_GE(gone, 0);
    commAddIncoming(listener, COMM_INCOMING_HTTP, true);
    commAddIncoming(resolver, COMM_INCOMING_DNS, false);
    commAddIncoming(gone, COMM_INCOMING_ICP, true);
    comm_close(gone);
    int reused = comm_open(SOCK_DGRAM, 0, loopback(), 0, COMM_OPEN_NONBLOCK, 0, "client");
    ASSERT_EQ(reused, gone) << "the lowest free number is taken again";
    EXPECT_EQ(commIncomingKind(reused), -1);

    closeServerSockets();
    auto isOpen = [](int fd) { return fcntl(fd, F_GETFD) != -1; };
    EXPECT_FALSE(isOpen(listener));
    EXPECT_TRUE(isOpen(resolver));
    EXPECT_TRUE(isOpen(reused));

    fd_close(listener); // its number is closed already
    comm_close(resolver);
    comm_close(reused);
}

// ---- Adaptive intervals (changes the process's intervals: keep last) ----

// A handler that reports a burst of work far above any average.
struct Burst {
    int type;
    int calls = 0;
};

void burstRead(int fd, void *data)
{
    Burst *b = static_cast<Burst *>(data);
    if (b->type == SOCK_STREAM) {
        int s = comm_accept(fd, nullptr, nullptr);
        if (s >= 0)
            comm_close(s);
    } else {
        char buf[64];
        while (recv(fd, buf, sizeof(buf), 0) > 0)
            ;
    }
    b->calls++;
    incoming_events_handled += 1000;
    commSetSelect(fd, COMM_WANT_READ, burstRead, b, 0);
}

// "Current incoming_<kind>_interval: N" from the report.
int reportedInterval(const char *kind)
{
    std::string key = std::string("Current incoming_") + kind + "_interval: ";
    std::string report = incomingReport();
    size_t at = report.find(key);
    return at == std::string::npos ? -999 : atoi(report.c_str() + at + key.size());
}

// A burst drives the interval to its floor (8, shown as 8/32 = 0) and is
// counted in the histogram's last bucket; idle priority polls then raise it
// by the kind's average each, one poll per pass while it is below 32.
TEST_F(PollTest, PriorityIntervalsFallWithABurstAndRiseByTheAverageWhenIdle)
{
    struct Case {
        const char *kind;
        comm_incoming_kind incoming;
        int type;       // socket type of the priority socket
        int idle_to_32; // idle passes from 8 to 32 at the default average
        const char *histogram, *last_bucket;
    } cases[] = {
        {"icp", COMM_INCOMING_ICP, SOCK_DGRAM, 4, "ICP Messages handled", "       15\t        1\n"},
        {"dns", COMM_INCOMING_DNS, SOCK_DGRAM, 6, "DNS Messages handled", "       15\t        1\n"},
        {"http", COMM_INCOMING_HTTP, SOCK_STREAM, 6, "HTTP Messages handled", "       10\t        1\n"},
    };
    for (const Case &c : cases) {
        int fd = comm_open(c.type, 0, loopback(), 0, COMM_OPEN_NONBLOCK, 0, c.kind);
        ASSERT_GE(fd, 0);
        if (c.type == SOCK_STREAM)
            comm_listen(fd);
        Burst b{c.type};
        commSetSelect(fd, COMM_WANT_READ, burstRead, &b, 0);
        commAddIncoming(fd, c.incoming, c.incoming != COMM_INCOMING_DNS);
        int client = -1;
        if (c.type == SOCK_STREAM) {
            client = connectedClient(comm_local_port(fd));
        } else {
            client = socket(AF_INET, SOCK_DGRAM, 0);
            struct sockaddr_in to = {};
            to.sin_family = AF_INET;
            to.sin_addr = loopback();
            to.sin_port = htons(comm_local_port(fd));
            ASSERT_EQ(sendto(client, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 1);
        }
        ASSERT_GE(client, 0);
        // comm_poll(0) is exactly one pass: no idle priority poll can follow
        // the burst unseen, as it could in a longer wait.
        for (int pass = 0; pass < 100 && b.calls == 0; pass++)
            comm_poll(0);
        ASSERT_EQ(b.calls, 1) << c.kind;
        EXPECT_EQ(reportedInterval(c.kind), 0) << c.kind; // not below the floor
        std::string report = incomingReport();
        size_t h = report.find(c.histogram);
        size_t end = report.find("Messages handled", h + strlen(c.histogram));
        EXPECT_NE(report.substr(h, end == std::string::npos ? end : end - h).find(c.last_bucket), std::string::npos)
            << report;
        for (int pass = 1; pass < c.idle_to_32; pass++)
            comm_poll(0);
        EXPECT_EQ(reportedInterval(c.kind), 0) << c.kind;
        comm_poll(0);
        EXPECT_EQ(reportedInterval(c.kind), 1) << c.kind;

        comm_close(fd);
        close(client);
    }
}

} // namespace
