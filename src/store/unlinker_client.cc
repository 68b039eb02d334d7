// The server's side of the unlinker: starting the program, handing it one
// path per line, and counting its answers so that no more than 20 are
// outstanding. Whenever the program cannot take a path, the server removes
// the file itself.
#include "unlinker_client.h"

#include <cerrno>
#include <cstring>
#include <sys/param.h>
#include <sys/select.h>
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

static int unlinker_wfd = -1;
static int unlinker_rfd = -1;
static int queuelen = 0;
// Requests handed to the program and answers read, since the start: the
// program answers in order, so request n is done once n answers are read.
static int64_t requests_sent = 0;
static int64_t answers_read = 0;

// Reads what answers have come (without waiting): one per newline.
static void unlinkerReadAnswers(void)
{
    char rbuf[512];
    const ssize_t n = read(unlinker_rfd, rbuf, sizeof(rbuf) - 1);
    if (n <= 0)
        return;
    for (ssize_t i = 0; i < n; i++)
        if (rbuf[i] == '\n') {
            queuelen--;
            answers_read++;
        }
    if (queuelen < 0)
        queuelen = 0;  // an answer we did not count on (a restarted program)
}

int64_t unlinkerUnlink(const char *path)
{
    if (unlinker_wfd < 0) {
        warnOrCoreDump("unlinkerUnlink: unlinker_wfd < 0");
        safeunlink(path, 1);
        return 0;
    }
    if (queuelen >= UNLINKER_QUEUE_LIMIT) {
        // The program is behind: give it up to 100 ms to catch up.
        fd_set rfds;
        FD_ZERO(&rfds);
        FD_SET(unlinker_rfd, &rfds);
        struct timeval to = {0, 100000};
        select(unlinker_rfd + 1, &rfds, nullptr, nullptr, &to);
    }
    if (queuelen > 0)
        unlinkerReadAnswers();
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
    return ++requests_sent;
}

int unlinkerAnswered(int64_t ticket)
{
    if (ticket <= answers_read || unlinker_rfd < 0)
        return 1;
    unlinkerReadAnswers();
    return ticket <= answers_read;
}

void unlinkerClose(void)
{
    if (unlinker_wfd < 0)
        return;
    debug(2, 1, "Closing unlinker pipe on FD %d\n", unlinker_wfd);
    comm_close(unlinker_wfd);
    if (unlinker_rfd != unlinker_wfd)
        comm_close(unlinker_rfd);
    unlinker_wfd = unlinker_rfd = -1;
    queuelen = 0;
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
