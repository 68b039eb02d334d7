// Child programs: the channel (a socket pair or two pipes), the fork, the
// hello the forked child sends to prove the channel before it executes the
// program, and the child's standard descriptors and environment.
//
// The channel is an anonymous socket pair rather than a loopback TCP
// connection: a listening loopback port could be taken over by any local
// process that connects first.
#include "ipc.h"

#include "cache_cf.h"
#include "comm.h"
#include "debug.h"
#include "rfc1738.h"
#include "tools.h"
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int ipcHelloTimeoutMsec = 10000;

// Written by the forked child (still server code) and checked by the
// parent; the executed program never sees it. NUL included, under 32 bytes.
static const char hello_string[] = "quarn child hello\n";

int ipcCloseFds(int prfd, int pwfd, int crfd, int cwfd)
{
    if (prfd >= 0)
        comm_close(prfd);
    if (prfd != pwfd && pwfd >= 0)
        comm_close(pwfd);
    if (crfd >= 0)
        comm_close(crfd);
    if (crfd != cwfd && cwfd >= 0)
        comm_close(cwfd);
    return -1;
}

// Creates the channel and enters its ends in fd_table. 0, or -1 with
// whatever was made closed again.
static int ipcMakeChannel(int type, const char *name, int *prfd, int *pwfd, int *crfd, int *cwfd)
{
    if (type == IPC_TCP_PAIR || type == IPC_UDP_PAIR) {
        int sv[2];
        if (socketpair(AF_UNIX, type == IPC_TCP_PAIR ? SOCK_STREAM : SOCK_DGRAM, 0, sv) < 0) {
            debug(50, 0, "ipcCreate: socketpair: %s\n", xerrnoText());
            debug(54, 0, "ipcCreate: Failed to create child FD.\n");
            return -1;
        }
        fd_open(sv[0], FD_SOCKET, name);
        fd_open(sv[1], FD_SOCKET, name);
        *prfd = *pwfd = sv[0];
        *crfd = *cwfd = sv[1];
    } else if (type == IPC_PIPE_PAIR) {
        int p2c[2], c2p[2];
        if (pipe(p2c) < 0) {
            debug(50, 0, "ipcCreate: pipe: %s\n", xerrnoText());
            return -1;
        }
        if (pipe(c2p) < 0) {
            debug(50, 0, "ipcCreate: pipe: %s\n", xerrnoText());
            close(p2c[0]);
            close(p2c[1]);
            return -1;
        }
        fd_open(*prfd = c2p[0], FD_PIPE, "IPC FIFO Parent Read");
        fd_open(*cwfd = c2p[1], FD_PIPE, "IPC FIFO Child Write");
        fd_open(*crfd = p2c[0], FD_PIPE, "IPC FIFO Child Read");
        fd_open(*pwfd = p2c[1], FD_PIPE, "IPC FIFO Parent Write");
    } else {
        assert(IPC_NONE);
        return -1;
    }
    // None of these may leak into other children; the child's own ends
    // reach 0 and 1 through dup2, which clears the flag.
    commSetCloexec(*prfd);
    commSetCloexec(*pwfd);
    commSetCloexec(*crfd);
    commSetCloexec(*cwfd);
    debug(54, 3, "ipcCreate: prfd FD %d\n", *prfd);
    debug(54, 3, "ipcCreate: pwfd FD %d\n", *pwfd);
    debug(54, 3, "ipcCreate: crfd FD %d\n", *crfd);
    debug(54, 3, "ipcCreate: cwfd FD %d\n", *cwfd);
    return 0;
}

// The forked child: prove the channel, arrange 0, 1 and 2, run prog.
[[noreturn]] static void ipcChildExec(int type, const char *prog, const char *const args[], int prfd, int pwfd,
                                      int crfd, int cwfd)
{
    no_suid();
    close(prfd);
    if (pwfd != prfd)
        close(pwfd);
    ssize_t x;
    if (type == IPC_UDP_PAIR)
        x = send(cwfd, hello_string, sizeof(hello_string), 0);
    else
        x = write(cwfd, hello_string, sizeof(hello_string));
    if (x < 0) {
        if (type == IPC_UDP_PAIR)
            debug(50, 0, "sendto FD %d: %s\n", cwfd, xerrnoText());
        else
            debug(50, 0, "write FD %d: %s\n", cwfd, xerrnoText());
        debug(50, 0, "ipcCreate: CHILD: hello write test failed\n");
        _exit(1);
    }
    setenv("QUARN_DEBUG", Config.debug_options ? Config.debug_options : "", 1);
    // Occupy 0, 1 and 2 if they were closed, so the dups below land above 2.
    int fd;
    do {
        fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    } while (fd >= 0 && fd < 3);
    int logfd = fileno(debug_log ? debug_log : stderr);
    int t1 = dup(crfd);
    int t2 = dup(cwfd);
    int t3 = dup(logfd);
    assert(t1 > 2 && t2 > 2 && t3 > 2);
    close(crfd);
    close(cwfd);
    close(logfd);
    dup2(t1, 0);
    dup2(t2, 1);
    dup2(t3, 2);
    // The program inherits exactly 0, 1 and 2, whatever Quarn_MaxFD is.
    close_range(3, ~0U, 0);
    setsid();
    execvp(prog, const_cast<char *const *>(args));
    debug_log = fdopen(2, "a+");
    debug(50, 0, "ipcCreate: %s: %s\n", prog, xerrnoText());
    fflush(debug_log);
    _exit(1);
}

// Waits (bounded) for the child's hello on prfd. 0 when it came intact.
static int ipcReadHello(int type, int prfd)
{
    char hello_buf[32];
    memset(hello_buf, 0, sizeof(hello_buf));
    struct pollfd pfd = {prfd, POLLIN, 0};
    // Signals (a helper's SIGCHLD) interrupt the wait but do not extend it.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t deadline_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + ipcHelloTimeoutMsec;
    int ready;
    int left = ipcHelloTimeoutMsec;
    do {
        ready = poll(&pfd, 1, left);
        int poll_errno = errno;
        clock_gettime(CLOCK_MONOTONIC, &now);
        errno = poll_errno;
        int64_t remaining = deadline_ms - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
        left = remaining > 0 ? (int)remaining : 0;
    } while (ready < 0 && errno == EINTR);
    ssize_t x;
    if (ready <= 0) {
        if (ready == 0)
            errno = ETIMEDOUT;
        x = -1;
    } else if (type == IPC_UDP_PAIR) {
        x = recv(prfd, hello_buf, sizeof(hello_buf) - 1, 0);
    } else {
        x = read(prfd, hello_buf, sizeof(hello_buf) - 1);
    }
    if (x < 0) {
        debug(50, 0, "ipcCreate: PARENT: hello read test failed\n");
        debug(50, 0, "--> read: %s\n", xerrnoText());
        return -1;
    }
    if (strcmp(hello_buf, hello_string) != 0) {
        debug(54, 0, "ipcCreate: PARENT: hello read test failed\n");
        debug(54, 0, "--> read returned %d\n", (int)x);
        debug(54, 0, "--> got '%s'\n", rfc1738Encode(hello_buf));
        return -1;
    }
    return 0;
}

int ipcCreate(int type, const char *prog, const char *const args[], const char *name, int *rfd, int *wfd)
{
    int prfd = -1, pwfd = -1, crfd = -1, cwfd = -1;
    if (rfd)
        *rfd = -1;
    if (wfd)
        *wfd = -1;
    if (ipcMakeChannel(type, name, &prfd, &pwfd, &crfd, &cwfd) < 0)
        return -1;
    // Buffered lines would otherwise be written twice, once by the child.
    debugLogFlush();
    pid_t pid = fork();
    if (pid < 0) {
        debug(50, 1, "ipcCreate: fork: %s\n", xerrnoText());
        return ipcCloseFds(prfd, pwfd, crfd, cwfd);
    }
    if (pid == 0)
        ipcChildExec(type, prog, args, prfd, pwfd, crfd, cwfd);

    ipcCloseFds(-1, -1, crfd, cwfd);
    if (ipcReadHello(type, prfd) < 0)
        return ipcCloseFds(prfd, pwfd, -1, -1);
    commSetTimeout(prfd, -1, nullptr, nullptr);
    commSetNonBlocking(prfd);
    commSetNonBlocking(pwfd);
    if (rfd)
        *rfd = prfd;
    if (wfd)
        *wfd = pwfd;
    fd_table[prfd].flags.ipc = 1;
    fd_table[pwfd].flags.ipc = 1;
    if (Config.sleep_after_fork)
        usleep(Config.sleep_after_fork);
    return pid;
}
