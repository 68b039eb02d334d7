// The server's side of the unlinker: starting the program, handing it one
// path per line, and counting its answers so that no more than 20 are
// outstanding. Paths beyond that wait here, in order, and go out as answers
// come back through the loop: the server never waits for the program.
// Whenever the program cannot take a path, the server removes the file
// itself.
#include "unlinker_client.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache_cf.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "ipc.h"
#include "stat_counters.h"
#include "tools.h"
#include "util.h"

#define UNLINKER_QUEUE_LIMIT 20
#define UNLINKER_HELD_LIMIT 10000u

static int unlinker_wfd = -1;
static int unlinker_rfd = -1;
// Paths handed to the program whose answer has not been read.
static int queuelen = 0;
// Tickets are numbered in the order paths are asked for, and paths go to
// the program in that order. inflight holds the tickets of the paths handed
// over, oldest first (the program answers in order); held, the paths that
// wait for room in the queue.
struct UnlinkerHeld {
    int64_t ticket;
    std::string path;
};
static std::deque<int64_t> inflight;
static std::deque<UnlinkerHeld> held;
static int64_t last_ticket = 0;
static bool answers_watched = false;

static void unlinkerWatchAnswers(void);

// Removes here what the program was never given, and forgets what it was.
static void unlinkerDropQueue(void)
{
    for (const UnlinkerHeld &h : held)
        safeunlink(h.path.c_str(), 1);
    held.clear();
    inflight.clear();
    queuelen = 0;
}

// The program has ended: what it was given will never be answered (nor
// removed later, so those numbers are free again). Later calls find the
// pipe broken and remove files themselves.
static void unlinkerGone(void)
{
    if (queuelen > 0 || !held.empty())
        debug(2, 1, "unlinker: the program has ended; removing its files here\n");
    unlinkerDropQueue();
}

// Reads what answers have come (without waiting): one per newline.
static void unlinkerReadAnswers(void)
{
    char rbuf[512];
    const ssize_t n = read(unlinker_rfd, rbuf, sizeof(rbuf) - 1);
    if (n == 0) {
        unlinkerGone();
        return;
    }
    if (n < 0)
        return;
    for (ssize_t i = 0; i < n; i++)
        if (rbuf[i] == '\n') {
            queuelen--;
            if (!inflight.empty())
                inflight.pop_front();
        }
    if (queuelen < 0)
        queuelen = 0; // an answer we did not count on (a restarted program)
}

// Writes path and its newline in one write. Returns 1 when the program has
// it; else the server has removed the file itself.
static int unlinkerSend(const char *path, int64_t ticket)
{
    const size_t l = strlen(path);
    assert(l < MAXPATHLEN);
    char buf[MAXPATHLEN + 1];
    memcpy(buf, path, l);
    buf[l] = '\n';
    const ssize_t x = write(unlinker_wfd, buf, l + 1);
    if (x < 0) {
        debug(2, 1, "unlinkerUnlink: write FD %d failed: %s\n", unlinker_wfd, xerrnoText());
        safeunlink(path, 1);
        return 0;
    }
    if (static_cast<size_t>(x) != l + 1) {
        debug(2, 1, "unlinkerUnlink: FD %d only wrote %d of %d bytes\n", unlinker_wfd, static_cast<int>(x),
              static_cast<int>(l + 1));
        safeunlink(path, 1);
        return 0;
    }
    statCounter.unlink.requests++;
    queuelen++;
    inflight.push_back(ticket);
    return 1;
}

// Hands held paths over while the queue has room.
static void unlinkerSendHeld(void)
{
    while (!held.empty() && queuelen < UNLINKER_QUEUE_LIMIT && unlinker_wfd >= 0) {
        unlinkerSend(held.front().path.c_str(), held.front().ticket);
        held.pop_front();
    }
}

static void unlinkerAnswersReady(int, void *)
{
    answers_watched = false;
    if (unlinker_rfd < 0)
        return;
    unlinkerReadAnswers();
    unlinkerSendHeld();
    unlinkerWatchAnswers();
}

// The loop reads answers (and sends what is held) while any are awaited.
static void unlinkerWatchAnswers(void)
{
    if (answers_watched || unlinker_rfd < 0 || queuelen == 0)
        return;
    commSetSelect(unlinker_rfd, COMM_WANT_READ, unlinkerAnswersReady, nullptr, 0);
    answers_watched = true;
}

int64_t unlinkerUnlink(const char *path)
{
    if (unlinker_wfd < 0) {
        warnOrCoreDump("unlinkerUnlink: unlinker_wfd < 0");
        safeunlink(path, 1);
        return 0;
    }
    if (queuelen > 0)
        unlinkerReadAnswers();
    unlinkerSendHeld();
    const int64_t ticket = ++last_ticket;
    if (queuelen >= UNLINKER_QUEUE_LIMIT && held.size() >= UNLINKER_HELD_LIMIT) {
        // A program this far behind has stalled: memory is not the place
        // to wait for it.
        safeunlink(path, 1);
        return 0;
    }
    if (queuelen >= UNLINKER_QUEUE_LIMIT) {
        // The program is behind: the path waits its turn here, in order.
        assert(strlen(path) < MAXPATHLEN);
        held.push_back({ticket, path});
    } else if (!unlinkerSend(path, ticket)) {
        return 0;
    }
    unlinkerWatchAnswers();
    return ticket;
}

int unlinkerAnswered(int64_t ticket)
{
    if (unlinker_rfd < 0)
        return 1;
    if (!inflight.empty() && inflight.front() <= ticket) {
        unlinkerReadAnswers();
        // Answers read here come no more to the loop's watch: the held
        // paths they made room for go out now, or they would wait for the
        // next removal.
        unlinkerSendHeld();
        unlinkerWatchAnswers();
    }
    // Tickets whose path was removed here instead count as done only once
    // every older one is: later than need be, never early.
    if (!inflight.empty() && inflight.front() <= ticket)
        return 0;
    return held.empty() || ticket < held.front().ticket;
}

void unlinkerClose(void)
{
    if (unlinker_wfd < 0)
        return;
    debug(2, 1, "Closing unlinker pipe on FD %d\n", unlinker_wfd);
    unlinkerDropQueue();
    answers_watched = false;
    comm_close(unlinker_wfd);
    if (unlinker_rfd != unlinker_wfd)
        comm_close(unlinker_rfd);
    unlinker_wfd = unlinker_rfd = -1;
}

void unlinkerStart(void)
{
    const char *args[] = {"(unlinker)", nullptr};
    const int pid = ipcCreate(IPC_PIPE_PAIR, Config.unlinker_program, args, "unlinker", &unlinker_rfd, &unlinker_wfd);
    if (pid < 0)
        fatalExit("Failed to create unlinker subprocess");
    struct timeval slp = {0, 250000};
    select(0, nullptr, nullptr, nullptr, &slp);
    fd_describe(unlinker_wfd, "quarn -> unlinker");
    fd_describe(unlinker_rfd, "unlinker -> quarn");
    commSetTimeout(unlinker_rfd, -1, nullptr, nullptr);
    commSetTimeout(unlinker_wfd, -1, nullptr, nullptr);
    assert(fd_table[unlinker_rfd].flags.nonblocking);
    // Paths go out whole: a full pipe makes the server wait, not lose one.
    struct stat sb;
    if (fstat(unlinker_wfd, &sb) == 0 && S_ISFIFO(sb.st_mode))
        commUnsetNonBlocking(unlinker_wfd);
    debug(2, 1, "Unlinker pipe opened on FD %d\n", unlinker_wfd);
}

int unlinkerQueueLength(void)
{
    return queuelen;
}
