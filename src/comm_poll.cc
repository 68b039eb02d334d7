// The poll loop: one comm_poll call is one pass of the server's I/O. It
// waits on every descriptor with a handler, calls the one-shot handlers of
// the ready ones and fires time-outs once a second. The ICP, DNS and HTTP
// listening sockets are also polled with priority, at intervals that adapt
// to how much work each poll finds, so a busy server does not starve them.
//
// Deliberately not here: what a handler does, and any allocation (the poll
// set and the slow list are fixed arrays).
#include "comm.h"

#include "cache_cf.h"
#include "cachemgr.h"
#include "debug.h"
#include "globals.h"
#include "Packer.h"
#include "tools.h"
#include "util.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>

#define MAX_POLL_TIME 1000        // ms: the longest single poll() wait
#define INCOMING_FACTOR 5         // intervals are kept multiplied by 32
#define MAX_INCOMING_INTERVAL 8192
#define INCOMING_ICP_MAX 15       // events per priority poll kept in the histograms
#define INCOMING_DNS_MAX 15
#define INCOMING_HTTP_MAX 10

int httpListenFds[MAXHTTPPORTS];
int httpListenCount = 0;
int icpIncomingFd = -1;
int theOutIcpConnection = -1;
int dnsSocketFd = -1;
int incoming_events_handled = 0;

// Interest sets: one bit per descriptor with a read (write) handler.
static uint32_t readBits[QUARN_MAXFD / 32];
static uint32_t writeBits[QUARN_MAXFD / 32];
static int nreadfds = 0;
static int nwritefds = 0;

// Descriptors whose reads were deferred as slow (-1) in this pass: polled,
// but served in random order after everything else.
static uint32_t slowBits[QUARN_MAXFD / 32];
static int slowfds[QUARN_MAXFD];
static int slowfdcnt = 0;

// Priority polling: passes since the last priority poll, and the interval
// (x32) after which the next one is due.
static int icp_io_events = 0;
static int dns_io_events = 0;
static int http_io_events = 0;
static int incoming_icp_interval = 16 << INCOMING_FACTOR;
static int incoming_dns_interval = 16 << INCOMING_FACTOR;
static int incoming_http_interval = 16 << INCOMING_FACTOR;

// Events found per priority poll, for the "comm_incoming" report.
static int icpIncomingHist[INCOMING_ICP_MAX + 1];
static int dnsIncomingHist[INCOMING_DNS_MAX + 1];
static int httpIncomingHist[INCOMING_HTTP_MAX + 1];

static time_t lastTimeoutScan = 0;

static int bitTest(const uint32_t *bits, int fd)
{
    return (bits[fd >> 5] >> (fd & 31)) & 1;
}

static void bitSet(uint32_t *bits, int *count, int fd, int on)
{
    assert(fd >= 0 && fd < QUARN_MAXFD);
    uint32_t mask = 1u << (fd & 31);
    if (on && !(bits[fd >> 5] & mask)) {
        bits[fd >> 5] |= mask;
        ++*count;
    } else if (!on && (bits[fd >> 5] & mask)) {
        bits[fd >> 5] &= ~mask;
        --*count;
    }
}

void commTrackReadInterest(int fd, PF *handler)
{
    bitSet(readBits, &nreadfds, fd, handler != nullptr);
}

void commTrackWriteInterest(int fd, PF *handler)
{
    bitSet(writeBits, &nwritefds, fd, handler != nullptr);
}

int commFdIsIcp(int fd)
{
    return fd == icpIncomingFd || fd == theOutIcpConnection;
}

int commFdIsDns(int fd)
{
    return fd == dnsSocketFd;
}

int commFdIsHttp(int fd)
{
    for (int j = 0; j < httpListenCount; j++)
        if (httpListenFds[j] == fd)
            return 1;
    return 0;
}

int commDeferRead(int fd)
{
    fd_entry *F = &fd_table[fd];
    if (F->defer_check == nullptr)
        return 0;
    int r = F->defer_check(fd, F->defer_data);
    if (r < -1 || r > 1)
        fatalExitf("bad return value from commDeferRead(FD %d)\n", fd);
    return r;
}

// Handlers are one-shot: each is forgotten before it is called, so that
// it may register itself (or another) again.
static void commCallReadHandler(int fd)
{
    fd_entry *F = &fd_table[fd];
    PF *handler = F->read_handler;
    F->read_handler = nullptr;
    commTrackReadInterest(fd, nullptr);
    handler(fd, F->read_data);
}

static void commCallWriteHandler(int fd)
{
    fd_entry *F = &fd_table[fd];
    PF *handler = F->write_handler;
    F->write_handler = nullptr;
    commTrackWriteInterest(fd, nullptr);
    handler(fd, F->write_data);
}

// ---- Priority polls of the ICP, DNS and HTTP sockets ----

int comm_poll_incoming(int *fds, int nfds)
{
    struct pollfd pfds[2 + MAXHTTPPORTS];
    int npfds = 0;
    incoming_events_handled = 0;
    if (nfds == 0)
        return -1;
    assert(nfds <= 2 + MAXHTTPPORTS);
    for (int i = 0; i < nfds; i++) {
        int fd = fds[i];
        short events = 0;
        if (fd_table[fd].read_handler)
            events |= POLLRDNORM;
        if (fd_table[fd].write_handler)
            events |= POLLWRNORM;
        if (events) {
            pfds[npfds].fd = fd;
            pfds[npfds].events = events;
            pfds[npfds].revents = 0;
            npfds++;
        }
    }
    clockUpdate();
    if (poll(pfds, npfds, 0) < 1)
        return incoming_events_handled;
    for (int i = 0; i < npfds; i++) {
        int fd = pfds[i].fd;
        short revents = pfds[i].revents;
        if (revents == 0)
            continue;
        if (revents & (POLLRDNORM | POLLIN | POLLHUP | POLLERR)) {
            if (fd_table[fd].read_handler)
                commCallReadHandler(fd);
            else if (pfds[i].events & POLLRDNORM)
                debug(5, 1, "comm_poll_incoming: FD %d NULL read handler\n", fd);
        }
        if (revents & (POLLWRNORM | POLLOUT | POLLHUP | POLLERR)) {
            if (fd_table[fd].write_handler)
                commCallWriteHandler(fd);
            else if (pfds[i].events & POLLWRNORM)
                debug(5, 1, "comm_poll_incoming: FD %d NULL write_handler\n", fd);
        }
    }
    return incoming_events_handled;
}

// interval += average - events, kept within [min, MAX_INCOMING_INTERVAL]:
// a socket busier than its average is polled more often.
static void commAdaptInterval(int *interval, int average, int min_cnt, int nevents)
{
    *interval += average - nevents;
    if (*interval < min_cnt)
        *interval = min_cnt;
    if (*interval > MAX_INCOMING_INTERVAL)
        *interval = MAX_INCOMING_INTERVAL;
}

static void comm_poll_icp_incoming(void)
{
    int fds[2];
    int nfds = 0;
    icp_io_events = 0;
    if (icpIncomingFd >= 0)
        fds[nfds++] = icpIncomingFd;
    if (theOutIcpConnection >= 0 && theOutIcpConnection != icpIncomingFd)
        fds[nfds++] = theOutIcpConnection;
    if (nfds == 0)
        return;
    int nevents = comm_poll_incoming(fds, nfds);
    commAdaptInterval(&incoming_icp_interval, Config.incoming_icp_average, Config.min_icp_poll_cnt,
                      nevents);
    icpIncomingHist[nevents > INCOMING_ICP_MAX ? INCOMING_ICP_MAX : nevents]++;
}

static void comm_poll_dns_incoming(void)
{
    dns_io_events = 0;
    if (dnsSocketFd < 0)
        return;
    int fd = dnsSocketFd;
    int nevents = comm_poll_incoming(&fd, 1);
    if (nevents < 0)
        return;
    commAdaptInterval(&incoming_dns_interval, Config.incoming_dns_average, Config.min_dns_poll_cnt,
                      nevents);
    dnsIncomingHist[nevents > INCOMING_DNS_MAX ? INCOMING_DNS_MAX : nevents]++;
}

static void comm_poll_http_incoming(void)
{
    int fds[MAXHTTPPORTS];
    int nfds = 0;
    http_io_events = 0;
    for (int j = 0; j < httpListenCount; j++) {
        // A listener deferred for lack of descriptors is left alone.
        if (httpListenFds[j] < 0 || commDeferRead(httpListenFds[j]) != 0)
            continue;
        fds[nfds++] = httpListenFds[j];
    }
    int nevents = comm_poll_incoming(fds, nfds);
    if (nevents < 0)
        return;
    commAdaptInterval(&incoming_http_interval, Config.incoming_http_average, Config.min_http_poll_cnt,
                      nevents);
    httpIncomingHist[nevents > INCOMING_HTTP_MAX ? INCOMING_HTTP_MAX : nevents]++;
}

// Counts one pass (or one handler call) towards each priority poll and
// runs those that are due.
static void commPollDueIncoming(void)
{
    if (++icp_io_events > (incoming_icp_interval >> INCOMING_FACTOR))
        comm_poll_icp_incoming();
    if (++dns_io_events > (incoming_dns_interval >> INCOMING_FACTOR))
        comm_poll_dns_incoming();
    if (++http_io_events > (incoming_http_interval >> INCOMING_FACTOR))
        comm_poll_http_incoming();
}

// ---- The slow list ----

static void commSlowFdPush(int fd)
{
    assert(slowfdcnt < QUARN_MAXFD);
    slowfds[slowfdcnt++] = fd;
}

// A uniformly random entry; the last one takes its place.
static int commSlowFdTakeRandom(void)
{
    int i = (int)(random() % slowfdcnt);
    int fd = slowfds[i];
    slowfds[i] = slowfds[--slowfdcnt];
    return fd;
}

// ---- One pass ----

// Fills pfds with every descriptor that has a handler and whose read is
// not deferred; returns their number. *npending counts descriptors with
// TLS data already buffered, which are ready whatever poll() says.
static int commBuildPollSet(struct pollfd *pfds, unsigned *npending)
{
    int nfds = 0;
    *npending = 0;
    memset(slowBits, 0, sizeof(slowBits));
    for (int w = 0; w <= (biggest_fd >> 5); w++) {
        uint32_t any = readBits[w] | writeBits[w];
        for (int b = 0; any; b++, any >>= 1) {
            if (!(any & 1))
                continue;
            int fd = (w << 5) + b;
            fd_entry *F = &fd_table[fd];
            short events = 0;
            if (F->read_handler) {
                switch (commDeferRead(fd)) {
                case 0:
                    events |= POLLRDNORM;
                    break;
                case -1:
                    events |= POLLRDNORM;
                    slowBits[fd >> 5] |= 1u << (fd & 31);
                    break;
                default:
                    break; // deferred: not read in this pass
                }
                if ((events & POLLRDNORM) && F->flags.read_pending)
                    ++*npending;
            }
            if (F->write_handler)
                events |= POLLWRNORM;
            if (events) {
                pfds[nfds].fd = fd;
                pfds[nfds].events = events;
                pfds[nfds].revents = 0;
                nfds++;
            }
        }
    }
    return nfds;
}

// The descriptor's system number was closed behind the table's back:
// report it and let its owner clean up as if it had been closed.
static void commHandleInvalidFd(int fd)
{
    fd_entry *F = &fd_table[fd];
    debug(5, 0, "WARNING: FD %d has handlers, but it's invalid.\n", fd);
    debug(5, 0, "FD %d is a %s\n", fd, fdTypeStr[F->type]);
    debug(5, 0, "--> %s\n", F->desc);
    debug(5, 0, "tmout:%p read:%p write:%p\n", (void *)F->timeout_handler, (void *)F->read_handler,
          (void *)F->write_handler);
    for (close_handler *ch = F->close_handlers; ch; ch = ch->next)
        debug(5, 0, " close handler: %p\n", (void *)ch->handler);
    if (F->close_handlers) {
        commCallCloseHandlers(fd);
    } else if (F->timeout_handler) {
        debug(5, 0, "comm_poll: Calling Timeout Handler\n");
        PF *handler = F->timeout_handler;
        F->timeout_handler = nullptr;
        handler(fd, F->timeout_data);
    }
    F->close_handlers = nullptr;
    F->timeout_handler = nullptr;
    F->read_handler = nullptr;
    F->write_handler = nullptr;
    if (F->flags.open) {
        // A pending write must not vanish with its lock and buffer.
        commWriteFinish(fd, COMM_FAILURE);
        fd_close(fd);
    }
}

int comm_poll(int msec)
{
    static struct pollfd pfds[QUARN_MAXFD];
    clockUpdate();
    double deadline = current_dtime + msec / 1000.0;
    do {
        clockUpdate();
        slowfdcnt = 0;
        // Cache-directory callbacks run here once the store's directory
        // layer exists.
        commPollDueIncoming();

        unsigned npending = 0;
        int nfds = commBuildPollSet(pfds, &npending);
        // Nothing left to watch ends the shutdown wait early. A running
        // server with nothing to watch (every listener failed to open) is
        // not broken: the wait below just sleeps, so events still run.
        if (nfds == 0 && shutting_down)
            return COMM_STOPPING;

        // Never wait past the caller's deadline (the next event), nor more
        // than a second, nor at all when TLS data is already buffered.
        int wait = (int)((deadline - current_dtime) * 1000.0);
        // Writes that ended at once are reported at the end of this pass:
        // it must not sleep first.
        if (wait < 0 || npending || commWritesFinished())
            wait = 0;
        if (wait > MAX_POLL_TIME)
            wait = MAX_POLL_TIME;
        int num = poll(pfds, nfds, wait);
        int poll_errno = errno;
        clockUpdate();
        if (num < 0 && npending) {
            num = 0; // the buffered descriptors are served below anyway
        } else if (num < 0) {
            // A signal: back to the main loop, which serves its request now.
            if (poll_errno == EINTR)
                return COMM_EXPIRED;
            if (commErrnoIsTransient(poll_errno))
                continue;
            debug(5, 0, "comm_poll: poll failure: %s\n", strerror(poll_errno));
            assert(poll_errno != EINVAL);
            return COMM_FAILURE;
        }
        debug(5, num ? 5 : 8, "comm_poll: %d+%u FDs ready\n", num, npending);

        if (curtime > lastTimeoutScan) {
            lastTimeoutScan = curtime;
            checkTimeouts();
        }
        if (num == 0 && npending == 0 && !commWritesFinished())
            continue;

        int callicp = 0, calldns = 0, callhttp = 0;
        for (int i = 0; i < nfds; i++) {
            int fd = pfds[i].fd;
            short revents = pfds[i].revents;
            fd_entry *F = &fd_table[fd];
            if (F->flags.read_pending && (pfds[i].events & POLLRDNORM))
                revents |= POLLIN;
            if (revents == 0)
                continue;
            // The priority sockets are served by their own polls below.
            if (commFdIsIcp(fd)) {
                callicp = 1;
                continue;
            }
            if (commFdIsDns(fd)) {
                calldns = 1;
                continue;
            }
            if (commFdIsHttp(fd)) {
                callhttp = 1;
                continue;
            }
            if (revents & (POLLRDNORM | POLLIN | POLLHUP | POLLERR)) {
                debug(5, 6, "comm_poll: FD %d ready for reading\n", fd);
                if (F->read_handler) {
                    if (bitTest(slowBits, fd)) {
                        commSlowFdPush(fd);
                    } else {
                        commCallReadHandler(fd);
                        commPollDueIncoming();
                    }
                }
            }
            if (revents & (POLLWRNORM | POLLOUT | POLLHUP | POLLERR)) {
                debug(5, 5, "comm_poll: FD %d ready for writing\n", fd);
                if (F->write_handler) {
                    commCallWriteHandler(fd);
                    commPollDueIncoming();
                }
            }
            if (revents & POLLNVAL)
                commHandleInvalidFd(fd);
        }
        if (callicp)
            comm_poll_icp_incoming();
        if (calldns)
            comm_poll_dns_incoming();
        if (callhttp)
            comm_poll_http_incoming();

        while (slowfdcnt > 0) {
            int fd = commSlowFdTakeRandom();
            debug(5, 6, "comm_select: slow FD %d selected for reading\n", fd);
            if (fd_table[fd].read_handler) {
                commCallReadHandler(fd);
                commPollDueIncoming();
            }
        }
        // Last, so that a handler that re-registers itself from here is in
        // place before the main loop computes its next wait.
        commCallFinishedWrites();
        clockUpdate();
        return COMM_SUCCESS;
    } while (deadline > current_dtime);
    debug(5, 8, "comm_poll: time out: %ld.\n", (long)curtime);
    return COMM_EXPIRED;
}

void checkTimeouts(void)
{
    for (int fd = 0; fd <= biggest_fd; fd++) {
        fd_entry *F = &fd_table[fd];
        if (!F->flags.open || F->timeout == 0 || F->timeout > curtime)
            continue;
        debug(5, 5, "checkTimeouts: FD %d Expired\n", fd);
        if (F->timeout_handler) {
            debug(5, 5, "checkTimeouts: FD %d: Call timeout handler\n", fd);
            PF *handler = F->timeout_handler;
            F->timeout_handler = nullptr;
            handler(fd, F->timeout_data);
        } else {
            debug(5, 5, "checkTimeouts: FD %d: Forcing comm_close()\n", fd);
            comm_close(fd);
        }
    }
}

// ---- Start-up and report ----

static void commDumpIncomingHist(Packer *p, const int *hist, int n)
{
    for (int i = 0; i < n; i++)
        if (hist[i])
            packerAppendf(p, "%9d\t%9d\n", i, hist[i]);
}

void commIncomingStats(Packer *p)
{
    packerAppendf(p, "Current incoming_icp_interval: %d\n", incoming_icp_interval >> INCOMING_FACTOR);
    packerAppendf(p, "Current incoming_dns_interval: %d\n", incoming_dns_interval >> INCOMING_FACTOR);
    packerAppendf(p, "Current incoming_http_interval: %d\n", incoming_http_interval >> INCOMING_FACTOR);
    packerAppendf(p, "\n");
    packerAppendf(p, "Histogram of events per incoming socket type\n");
    packerAppendf(p, "ICP Messages handled per comm_poll_icp_incoming() call:\n");
    commDumpIncomingHist(p, icpIncomingHist, INCOMING_ICP_MAX + 1);
    packerAppendf(p, "DNS Messages handled per comm_poll_dns_incoming() call:\n");
    commDumpIncomingHist(p, dnsIncomingHist, INCOMING_DNS_MAX + 1);
    packerAppendf(p, "HTTP Messages handled per comm_poll_http_incoming() call:\n");
    commDumpIncomingHist(p, httpIncomingHist, INCOMING_HTTP_MAX + 1);
}

void commPollInit(void)
{
    cachemgrRegister("comm_incoming", "comm_incoming() stats", commIncomingStats, 0, 1);
    memset(readBits, 0, sizeof(readBits));
    memset(writeBits, 0, sizeof(writeBits));
    nreadfds = nwritefds = 0;
    for (int j = 0; j < MAXHTTPPORTS; j++)
        httpListenFds[j] = -1;
}
