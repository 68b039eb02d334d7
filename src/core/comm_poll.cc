// The poll loop: one comm_poll call is one pass of the server's I/O. It
// waits with epoll on every descriptor with a handler, calls the one-shot
// handlers of the ready ones and fires time-outs once a second. The sockets
// their owners register as priority sockets (ICP, DNS, HTTP accept) are also
// polled with priority, at intervals that adapt to how much work each poll
// finds, so a busy server does not starve them.
//
// The epoll set is kept between passes: commSetSelect and fd_close only
// note that a descriptor's interest changed, and the pass applies those
// changes just before it waits. A handler that is cleared and registered
// again within a pass (the usual one-shot round) costs no system call, and
// a pass costs what is ready, not what is open.
//
// Time-outs sit on a wheel of one list per second: setting one moves the
// descriptor between lists, and each second's scan looks only at the list
// of that second, so thousands of idle connections waiting minutes for
// theirs cost nothing until then.
//
// Deliberately not here: what a handler does, which sockets are priority
// sockets (their owners say), and any allocation in a pass (every list is
// sized to the descriptor table at start).
#include "comm.h"

#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "stat_counters.h"
#include "Packer.h"
#include "clock.h"
#include "tools.h"
#include "util.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#define MAX_POLL_TIME 1000 // ms: the longest single wait
#define INCOMING_FACTOR 5  // intervals are kept multiplied by 32
#define MAX_INCOMING_INTERVAL 8192
#define INCOMING_ICP_MAX 15 // events per priority poll kept in the histograms
#define INCOMING_DNS_MAX 15
#define INCOMING_HTTP_MAX 10

void (*commPollPassHook)(void) = nullptr;
int incoming_events_handled = 0;

// One kind of priority socket. The intervals live for the process: neither
// commPollInit nor a reconfigure resets them.
struct IncomingPoll {
    int fds[COMM_INCOMING_SLOTS]; // registered, polled in this order
    int count;
    int io_events; // passes (and handler calls) since its last priority poll
    int interval;  // x32: a priority poll is due when io_events > interval / 32
    // Its settings and histogram.
    const int *average;
    const int *min_cnt;
    StatHist *hist;
    int max_tally; // events per poll beyond this count as this many
};

// clang-format off
static IncomingPoll incoming[COMM_INCOMING_KINDS] = {
    {{}, 0, 0, 16 << INCOMING_FACTOR, &Config.incoming_icp_average, &Config.min_icp_poll_cnt,
     &statCounter.comm.icp_incoming, INCOMING_ICP_MAX},
    {{}, 0, 0, 16 << INCOMING_FACTOR, &Config.incoming_dns_average, &Config.min_dns_poll_cnt,
     &statCounter.comm.dns_incoming, INCOMING_DNS_MAX},
    {{}, 0, 0, 16 << INCOMING_FACTOR, &Config.incoming_http_average, &Config.min_http_poll_cnt,
     &statCounter.comm.http_incoming, INCOMING_HTTP_MAX},
};
// clang-format on

// The time-out wheel: TIMEOUT_WHEEL lists, the one for second t at
// t % TIMEOUT_WHEEL. A time-out further ahead than a turn waits in its list
// and is passed over until its turn comes.
#define TIMEOUT_WHEEL 4096
static int timeout_wheel[TIMEOUT_WHEEL]; // first descriptor of each list, -1: empty
static time_t timeouts_scanned = 0;      // the last second whose list was scanned

// ---- What the loop knows of each descriptor ----

struct PollFd {
    uint32_t events;       // what the epoll set holds for fd; 0: not in it
    unsigned reading : 1;  // has a read handler (counted in nreadfds)
    unsigned writing : 1;  // has a write handler (counted in nwritefds)
    unsigned changed : 1;  // on the change list
    unsigned deferred : 1; // on the deferred list: its check said 1, no EPOLLIN
    unsigned unwaited : 1; // on the unwaited list
    unsigned no_epoll : 1; // epoll refused it (a regular file): always ready
    unsigned incoming : 2; // its priority kind + 1; 0: not a priority socket
    unsigned server : 1;   // a priority socket closeServerSockets closes
    int seen;              // the pass that last served it
    time_t filed;          // the second whose wheel list holds it; 0: none
    int tnext, tprev;      // its neighbours on that list, -1 at the ends
};

// A list of descriptor numbers, sized to the table: none is on a list twice.
// The change, deferred and unwaited lists keep that with a PollFd flag,
// which only the list's own walk clears, so an entry there may outlive its
// descriptor's close (the walk then drops it).
struct FdList {
    int *fds;
    int count;
};

static PollFd *pollfds = nullptr;                  // indexed by descriptor
static int pollfds_size = 0;                       // entries, Quarn_MaxFD at commPollInit
static int epoll_fd = -1;                          // the interest set; opened by the first pass
static struct epoll_event *ready_events = nullptr; // filled by each wait
static int pass_id = 0;

static FdList changes;  // interest changed since the last wait
static FdList deferred; // reads deferred by their checks, asked again each pass
// Served every pass without asking the kernel: regular files (always ready,
// as poll() would say) and sockets with TLS data already buffered.
static FdList unwaited;
// Reads deferred as slow (-1) in this pass: served in random order after
// everything else.
static FdList slow;
// Descriptors the set refused as closed, cleaned up after the changes.
static FdList invalid;

static int nreadfds = 0;
static int nwritefds = 0;

static PollFd *pollFd(int fd)
{
    assert(fd >= 0 && fd < pollfds_size);
    return &pollfds[fd];
}

static void fdListInit(FdList *l)
{
    xrelease(l->fds);
    l->fds = static_cast<int *>(xcalloc(pollfds_size, sizeof(int)));
    l->count = 0;
}

static void commPollChanged(int fd)
{
    PollFd *p = pollFd(fd);
    if (!p->changed) {
        p->changed = 1;
        changes.fds[changes.count++] = fd;
    }
}

static void commPollUnwaited(int fd)
{
    PollFd *p = pollFd(fd);
    if (!p->unwaited) {
        p->unwaited = 1;
        unwaited.fds[unwaited.count++] = fd;
    }
}

void commTrackReadInterest(int fd, PF *handler)
{
    PollFd *p = pollFd(fd);
    const unsigned on = handler != nullptr;
    if (on != p->reading) {
        p->reading = on;
        nreadfds += on ? 1 : -1;
        commPollChanged(fd);
    }
    // TLS data already buffered is never reported by the kernel: the TLS
    // layer sets read_pending before it registers the read handler.
    if (on && fd_table[fd].flags.read_pending)
        commPollUnwaited(fd);
}

void commTrackWriteInterest(int fd, PF *handler)
{
    PollFd *p = pollFd(fd);
    const unsigned on = handler != nullptr;
    if (on != p->writing) {
        p->writing = on;
        nwritefds += on ? 1 : -1;
        commPollChanged(fd);
    }
}

// ---- Time-outs ----

static void commCallTimeoutHandler(int fd);

static void timeoutUnfile(int fd)
{
    PollFd *p = pollFd(fd);
    if (!p->filed)
        return;
    if (p->tprev >= 0)
        pollfds[p->tprev].tnext = p->tnext;
    else
        timeout_wheel[p->filed % TIMEOUT_WHEEL] = p->tnext;
    if (p->tnext >= 0)
        pollfds[p->tnext].tprev = p->tprev;
    p->filed = 0;
}

// Files fd under the second its time-out is checked in: its own, or the
// next one to be scanned when that has passed (a time-out set to now, or
// one that is due again because its handler left it).
static void timeoutFile(int fd, time_t timeout)
{
    PollFd *p = pollFd(fd);
    const time_t second = timeout > timeouts_scanned ? timeout : timeouts_scanned + 1;
    if (p->filed == second)
        return;
    timeoutUnfile(fd);
    int *head = &timeout_wheel[second % TIMEOUT_WHEEL];
    p->filed = second;
    p->tprev = -1;
    p->tnext = *head;
    if (*head >= 0)
        pollfds[*head].tprev = fd;
    *head = fd;
}

void commTrackTimeout(int fd)
{
    if (pollfds == nullptr)
        return; // before the loop is set up: commPollInit files it
    const time_t timeout = fd_table[fd].timeout;
    if (timeout)
        timeoutFile(fd, timeout);
    else
        timeoutUnfile(fd);
}

// The list of one second: each descriptor on it is taken off, then its
// time-out fires or it waits again (refiled once the list is done, so that
// a time-out a whole turn ahead is not met twice in one scan).
static void checkTimeoutsOf(time_t second)
{
    static int *wait_again = nullptr;
    static int wait_again_size = 0;
    if (wait_again_size < 2 * pollfds_size) {
        xrelease(wait_again);
        wait_again_size = 2 * pollfds_size;
        wait_again = static_cast<int *>(xcalloc(wait_again_size, sizeof(int)));
    }
    int n = 0;
    int *head = &timeout_wheel[second % TIMEOUT_WHEEL];
    while (*head >= 0) {
        const int fd = *head;
        timeoutUnfile(fd);
        fd_entry *F = &fd_table[fd];
        if (!F->flags.open || F->timeout == 0)
            continue;
        if (F->timeout > loop_time) {
            wait_again[n++] = fd;
            continue;
        }
        debug(5, 5, "checkTimeouts: FD %d Expired\n", fd);
        if (F->timeout_handler) {
            debug(5, 5, "checkTimeouts: FD %d: Call timeout handler\n", fd);
            commCallTimeoutHandler(fd);
        } else {
            debug(5, 5, "checkTimeouts: FD %d: Forcing comm_close()\n", fd);
            comm_close(fd);
        }
        // Left open with its time-out as it was: due again next second.
        if (F->flags.open && F->timeout)
            wait_again[n++] = fd;
    }
    for (int i = 0; i < n; i++) {
        const int fd = wait_again[i];
        if (fd_table[fd].flags.open && fd_table[fd].timeout && !pollfds[fd].filed)
            timeoutFile(fd, fd_table[fd].timeout);
    }
}

void checkTimeouts(void)
{
    if (loop_time < timeouts_scanned)
        timeouts_scanned = loop_time; // never: the loop's clock only goes on
    // After a long stop of the loop each list is scanned once, not once per
    // second missed.
    time_t second = timeouts_scanned + 1;
    if (loop_time - second >= TIMEOUT_WHEEL)
        second = loop_time - TIMEOUT_WHEEL + 1;
    for (; second <= loop_time; second++) {
        timeouts_scanned = second;
        checkTimeoutsOf(second);
    }
}

void commUnwatch(int fd)
{
    PollFd *p = pollFd(fd);
    timeoutUnfile(fd);
    if (p->incoming)
        commRemoveIncoming(fd);
    // The description is still there (fd_close runs before close()), so the
    // set forgets it now; left for the kernel to drop at close, a copy held
    // by a child between fork and exec would keep it reporting events.
    if (p->events && epoll_fd >= 0)
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    p->events = 0;
    p->no_epoll = 0;
    if (p->reading || p->writing)
        commPollChanged(fd);
}

// ---- The priority sockets' registrations ----

void commAddIncoming(int fd, comm_incoming_kind kind, bool server)
{
    PollFd *p = pollFd(fd);
    assert(fd_table[fd].flags.open);
    if (p->incoming) {
        assert(p->incoming == kind + 1u);
        return;
    }
    IncomingPoll *ip = &incoming[kind];
    assert(ip->count < COMM_INCOMING_SLOTS);
    ip->fds[ip->count++] = fd;
    p->incoming = kind + 1u;
    p->server = server;
}

void commRemoveIncoming(int fd)
{
    PollFd *p = pollFd(fd);
    if (!p->incoming)
        return;
    IncomingPoll *ip = &incoming[p->incoming - 1];
    int i = 0;
    while (ip->fds[i] != fd)
        i++;
    // The order is the order of the polls: close the gap.
    memmove(&ip->fds[i], &ip->fds[i + 1], (ip->count - i - 1) * sizeof(int));
    ip->count--;
    p->incoming = 0;
    p->server = 0;
}

int commIncomingKind(int fd)
{
    return pollFd(fd)->incoming - 1;
}

void commCloseIncomingServers(void)
{
    for (const IncomingPoll &ip : incoming)
        for (int i = 0; i < ip.count; i++)
            if (pollfds[ip.fds[i]].server)
                close(ip.fds[i]);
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
// it may register itself (or another) again. Their data is not locked: an
// owner clears its handlers or closes the descriptor before it frees the
// data, and debug builds check that it did (cbdataSerialValid).
static void commCallReadHandler(int fd)
{
    fd_entry *F = &fd_table[fd];
    PF *handler = F->read_handler;
    F->read_handler = nullptr;
    commTrackReadInterest(fd, nullptr);
    assert(cbdataSerialValid(F->read_data, F->read_data_serial));
    statCounter.select_fds++;
    handler(fd, F->read_data);
}

static void commCallWriteHandler(int fd)
{
    fd_entry *F = &fd_table[fd];
    PF *handler = F->write_handler;
    F->write_handler = nullptr;
    commTrackWriteInterest(fd, nullptr);
    assert(cbdataSerialValid(F->write_data, F->write_data_serial));
    statCounter.select_fds++;
    handler(fd, F->write_data);
}

static void commCallTimeoutHandler(int fd)
{
    fd_entry *F = &fd_table[fd];
    PF *handler = F->timeout_handler;
    F->timeout_handler = nullptr;
    assert(cbdataSerialValid(F->timeout_data, F->timeout_data_serial));
    handler(fd, F->timeout_data);
}

// ---- Priority polls of the ICP, DNS and HTTP sockets ----

int comm_poll_incoming(int *fds, int nfds)
{
    struct pollfd pfds[COMM_INCOMING_SLOTS];
    int npfds = 0;
    incoming_events_handled = 0;
    if (nfds == 0)
        return -1;
    assert(nfds <= COMM_INCOMING_SLOTS);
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
    statCounter.syscalls.polls++;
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

// The priority poll of one kind: its sockets whose reads are not deferred
// (a listener deferred for lack of descriptors is left alone), then
// interval += average - events, kept within [min, MAX_INCOMING_INTERVAL]:
// a kind busier than its average is polled more often.
static void commPollIncomingKind(IncomingPoll *ip)
{
    ip->io_events = 0;
    int fds[COMM_INCOMING_SLOTS];
    int nfds = 0;
    for (int i = 0; i < ip->count; i++)
        if (commDeferRead(ip->fds[i]) == 0)
            fds[nfds++] = ip->fds[i];
    if (nfds == 0)
        return;
    const int nevents = comm_poll_incoming(fds, nfds);
    ip->interval += *ip->average - nevents;
    if (ip->interval < *ip->min_cnt)
        ip->interval = *ip->min_cnt;
    if (ip->interval > MAX_INCOMING_INTERVAL)
        ip->interval = MAX_INCOMING_INTERVAL;
    statHistTally(ip->hist, nevents > ip->max_tally ? ip->max_tally : nevents);
}

// Counts one pass (or one handler call) towards each priority poll and
// runs those that are due, in the order of the kinds.
static void commPollDueIncoming(void)
{
    for (IncomingPoll &ip : incoming)
        if (++ip.io_events > (ip.interval >> INCOMING_FACTOR))
            commPollIncomingKind(&ip);
}

// ---- The slow list ----

static void commSlowFdPush(int fd)
{
    assert(slow.count < pollfds_size);
    slow.fds[slow.count++] = fd;
}

// A uniformly random entry; the last one takes its place.
static int commSlowFdTakeRandom(void)
{
    int i = (int)(random() % slow.count);
    int fd = slow.fds[i];
    slow.fds[i] = slow.fds[--slow.count];
    return fd;
}

// ---- Keeping the epoll set ----

// A read deferred by its check keeps its handler, but the set stops
// reporting the descriptor until the check changes its mind.
static void commDeferReading(int fd)
{
    PollFd *p = pollFd(fd);
    if (!p->deferred) {
        p->deferred = 1;
        deferred.fds[deferred.count++] = fd;
        commPollChanged(fd);
    }
}

// Asks the checks of the deferred reads again; those that allow reading
// now (or lost their handler) go back to the set.
static void commRecheckDeferred(void)
{
    for (int i = 0; i < deferred.count;) {
        int fd = deferred.fds[i];
        fd_entry *F = &fd_table[fd];
        if (F->flags.open && F->read_handler && commDeferRead(fd) == 1) {
            i++;
            continue;
        }
        pollfds[fd].deferred = 0;
        commPollChanged(fd);
        deferred.fds[i] = deferred.fds[--deferred.count];
    }
}

// Makes the set hold `want` for fd. 0, or the error.
static int commEpollSet(int fd, PollFd *p, uint32_t want)
{
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = want;
    ev.data.fd = fd;
    const int op = !want ? EPOLL_CTL_DEL : p->events ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    int r = epoll_ctl(epoll_fd, op, fd, &ev);
    // The set may not hold what we think: the number now names another
    // description (moved onto it with dup2, or closed and reused behind the
    // table's back).
    if (r < 0 && (errno == ENOENT || (errno == EBADF && op == EPOLL_CTL_DEL)))
        r = op == EPOLL_CTL_DEL ? 0 : epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
    else if (r < 0 && errno == EEXIST)
        r = epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
    if (r < 0)
        return errno;
    p->events = want;
    return 0;
}

static void commHandleInvalidFd(int fd);

// Brings the set up to date with every interest changed since the last
// wait. Returns the number of descriptors found invalid (and cleaned up).
static int commApplyChanges(void)
{
    for (int i = 0; i < changes.count; i++) {
        int fd = changes.fds[i];
        PollFd *p = &pollfds[fd];
        p->changed = 0;
        if (!fd_table[fd].flags.open)
            continue; // fd_close took it out of the set
        uint32_t want = 0;
        if (p->reading && !p->deferred)
            want |= EPOLLIN;
        if (p->writing)
            want |= EPOLLOUT;
        if (p->no_epoll) {
            if (want)
                commPollUnwaited(fd);
            continue;
        }
        if (want == p->events)
            continue;
        const int error = commEpollSet(fd, p, want);
        switch (error) {
        case 0:
            break;
        case EPERM: // a regular file: always ready, as poll() says
            p->no_epoll = 1;
            p->events = 0;
            commPollUnwaited(fd);
            break;
        case EBADF:
            invalid.fds[invalid.count++] = fd;
            break;
        default:
            debug(5, 0, "WARNING: comm_poll: cannot watch FD %d: %s\n", fd, strerror(error));
            break;
        }
    }
    changes.count = 0;
    // After the walk: cleaning up runs owners' handlers, which may change
    // interests again (for the next pass).
    const int ninvalid = invalid.count;
    for (int i = 0; i < ninvalid; i++)
        commHandleInvalidFd(invalid.fds[i]);
    invalid.count = 0;
    return ninvalid;
}

// The descriptor's system number was closed behind the table's back (the
// set refused it): report it and let its owner clean up as if it had been
// closed.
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
        commCallTimeoutHandler(fd);
    }
    F->close_handlers = nullptr;
    F->timeout_handler = nullptr;
    F->read_handler = nullptr;
    F->write_handler = nullptr;
    commTrackReadInterest(fd, nullptr);
    commTrackWriteInterest(fd, nullptr);
    if (F->flags.open) {
        // A pending write must not vanish with its lock and buffer.
        commWriteFinish(fd, COMM_FAILURE);
        fd_close(fd);
    }
}

// ---- One pass ----

// Serves one ready descriptor. Returns 0 when its read was only deferred
// and nothing else happened, 1 otherwise. A priority socket is only noted
// in seen (a bit per kind): its own poll serves it.
static int commServeReady(int fd, int readable, int writable, unsigned *seen)
{
    fd_entry *F = &fd_table[fd];
    PollFd *p = &pollfds[fd];
    p->seen = pass_id;
    const int defer = readable && F->read_handler ? commDeferRead(fd) : 0;
    if (defer == 1) {
        commDeferReading(fd);
        readable = 0;
        if (!writable)
            return 0;
    }
    if (p->incoming) {
        *seen |= 1u << (p->incoming - 1);
        return 1;
    }
    if (readable) {
        debug(5, 6, "comm_poll: FD %d ready for reading\n", fd);
        if (F->read_handler) {
            if (defer == -1) {
                commSlowFdPush(fd);
            } else {
                commCallReadHandler(fd);
                commPollDueIncoming();
            }
        }
    }
    if (writable) {
        debug(5, 5, "comm_poll: FD %d ready for writing\n", fd);
        if (F->write_handler) {
            commCallWriteHandler(fd);
            commPollDueIncoming();
        }
    }
    return 1;
}

// Drops from the unwaited list what no longer belongs there; returns how
// many on it are ready now.
static unsigned commUnwaitedReady(void)
{
    unsigned n = 0;
    for (int i = 0; i < unwaited.count;) {
        int fd = unwaited.fds[i];
        fd_entry *F = &fd_table[fd];
        PollFd *p = &pollfds[fd];
        const int read_now = p->reading && !p->deferred && (p->no_epoll || F->flags.read_pending);
        const int write_now = p->writing && p->no_epoll;
        if (F->flags.open && (p->no_epoll || F->flags.read_pending) && (p->reading || p->writing)) {
            n += read_now || write_now;
            i++;
            continue;
        }
        p->unwaited = 0;
        unwaited.fds[i] = unwaited.fds[--unwaited.count];
    }
    return n;
}

static void commPollOpen(void)
{
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0)
        fatalExitf("comm_poll: epoll_create1: %s\n", xerrnoText());
    fd_open(epoll_fd, FD_UNKNOWN, "epoll set");
}

static int (*idle_pending)(void);
static void (*idle_run)(void);

void commSetIdleWork(int (*pending)(void), void (*run)(void))
{
    idle_pending = pending;
    idle_run = run;
}

// epoll_wait that first does the idle work when it would sleep.
static int commWaitReady(int wait)
{
    if (wait > 0 && idle_pending && idle_pending()) {
        int num = epoll_wait(epoll_fd, ready_events, pollfds_size, 0);
        if (num != 0)
            return num;
        statCounter.syscalls.polls++;
        idle_run();
    }
    return epoll_wait(epoll_fd, ready_events, pollfds_size, wait);
}

int comm_poll(int msec)
{
    if (epoll_fd < 0)
        commPollOpen();
    clockUpdate();
    double deadline = loop_dtime + msec / 1000.0;
    do {
        clockUpdate();
        const double pass_start = current_dtime;
        ++pass_id;
        slow.count = 0;
        if (commPollPassHook)
            commPollPassHook();
        commPollDueIncoming();

        commRecheckDeferred();
        int served = commApplyChanges();
        // Nothing left to watch ends the shutdown wait early. A running
        // server with nothing to watch (every listener failed to open) is
        // not broken: the wait below just sleeps, so events still run.
        if (nreadfds + nwritefds == 0 && shutting_down)
            return COMM_STOPPING;
        unsigned npending = commUnwaitedReady();

        // Never wait past the caller's deadline (the next event), nor more
        // than a second, nor at all when something is ready without the
        // kernel or writes that ended at once are still to be reported (at
        // the end of this pass).
        int wait = clockMsecUntil(deadline);
        if (wait < 0 || npending || served || commWritesFinished())
            wait = 0;
        if (wait > MAX_POLL_TIME)
            wait = MAX_POLL_TIME;
        int num = commWaitReady(wait);
        int poll_errno = errno;
        statCounter.syscalls.polls++;
        statCounter.select_loops++;
        clockUpdate();
        if (num < 0 && npending) {
            num = 0; // the unwaited descriptors are served below anyway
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
        statHistTally(&statCounter.select_fds_hist, num);

        if (loop_time > timeouts_scanned)
            checkTimeouts();

        unsigned seen = 0;
        for (int i = 0; i < num; i++) {
            const uint32_t e = ready_events[i].events;
            served += commServeReady(ready_events[i].data.fd, (e & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0,
                                     (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0, &seen);
        }
        for (int i = 0; npending && i < unwaited.count; i++) {
            int fd = unwaited.fds[i];
            PollFd *p = &pollfds[fd];
            if (p->seen == pass_id || !fd_table[fd].flags.open)
                continue; // served from the set already, or closed by a handler
            served += commServeReady(fd, p->reading && !p->deferred, p->writing && p->no_epoll, &seen);
        }
        // Reads that were only deferred are not a reason to stop waiting.
        if (!served && !commWritesFinished())
            continue;
        for (int k = 0; seen; k++, seen >>= 1)
            if (seen & 1)
                commPollIncomingKind(&incoming[k]);

        while (slow.count > 0) {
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
        statCounter.select_time += current_dtime - pass_start;
        return COMM_SUCCESS;
    } while (deadline > loop_dtime);
    debug(5, 8, "comm_poll: time out: %ld.\n", (long)curtime);
    return COMM_EXPIRED;
}

// ---- Start-up and report ----

void commIncomingStats(Packer *p)
{
    packerAppendf(p, "Current incoming_icp_interval: %d\n", incoming[COMM_INCOMING_ICP].interval >> INCOMING_FACTOR);
    packerAppendf(p, "Current incoming_dns_interval: %d\n", incoming[COMM_INCOMING_DNS].interval >> INCOMING_FACTOR);
    packerAppendf(p, "Current incoming_http_interval: %d\n", incoming[COMM_INCOMING_HTTP].interval >> INCOMING_FACTOR);
    packerAppendf(p, "\n");
    packerAppendf(p, "Histogram of events per incoming socket type\n");
    packerAppendf(p, "ICP Messages handled per comm_poll_icp_incoming() call:\n");
    statHistReport(&statCounter.comm.icp_incoming, p, statHistDumpIntBin);
    packerAppendf(p, "DNS Messages handled per comm_poll_dns_incoming() call:\n");
    statHistReport(&statCounter.comm.dns_incoming, p, statHistDumpIntBin);
    packerAppendf(p, "HTTP Messages handled per comm_poll_http_incoming() call:\n");
    statHistReport(&statCounter.comm.http_incoming, p, statHistDumpIntBin);
}

void commPollInit(void)
{
    cachemgrRegister("comm_incoming", "comm_incoming() stats", commIncomingStats, 0, 1);
    xrelease(pollfds);
    xrelease(ready_events);
    pollfds_size = Quarn_MaxFD;
    pollfds = static_cast<PollFd *>(xcalloc(pollfds_size, sizeof(PollFd)));
    ready_events = static_cast<struct epoll_event *>(xcalloc(pollfds_size, sizeof(struct epoll_event)));
    for (FdList *l : {&changes, &deferred, &unwaited, &slow, &invalid})
        fdListInit(l);
    for (int &head : timeout_wheel)
        head = -1;
    timeouts_scanned = 0;
    for (int fd = 0; fd <= biggest_fd && fd < pollfds_size; fd++)
        if (fd_table[fd].flags.open && fd_table[fd].timeout)
            timeoutFile(fd, fd_table[fd].timeout);
    nreadfds = nwritefds = 0;
    for (IncomingPoll &ip : incoming)
        ip.count = 0;
}

void commPollClose(void)
{
    if (epoll_fd < 0)
        return;
    fd_close(epoll_fd);
    close(epoll_fd);
    epoll_fd = -1;
    // Should another pass run, it opens a new set and adds them all again.
    for (int fd = 0; fd <= biggest_fd && fd < pollfds_size; fd++) {
        pollfds[fd].events = 0;
        if (pollfds[fd].reading || pollfds[fd].writing)
            commPollChanged(fd);
    }
}
