// Child programs: what the child sees (exactly 0, 1 and 2, the log on 2,
// QUARN_DEBUG), every channel kind end to end through the loop, and a
// program that does not exist.
#include "ipc.h"

#include "cache_cf.h"
#include "comm_testkit.h"
#include "util.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/wait.h>
#include <thread>

using namespace commtest;

namespace {

class IpcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setUpProcess();
        if (!Config.debug_options)
            Config.debug_options = xstrdup("ALL,1 54,3");
    }
};

struct Echo {
    std::string got;
};

void echoRead(int fd, void *data)
{
    Echo *e = static_cast<Echo *>(data);
    char buf[256];
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n > 0)
        e->got.append(buf, n);
    if (n != 0)
        commSetSelect(fd, COMM_WANT_READ, echoRead, e, 0);
}

std::set<std::string> openFdsOf(pid_t pid)
{
    std::set<std::string> fds;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                fds.insert(e->d_name);
        closedir(d);
    }
    return fds;
}

std::string linkOf(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, n) : std::string();
}

std::string environOf(pid_t pid)
{
    return fileText("/proc/" + std::to_string(pid) + "/environ");
}

int waitExit(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(IpcTest, CatSeesExactlyItsThreeDescriptorsAndTheDebugOptions)
{
    // A descriptor beyond the table, inheritable: the child must not get it
    // even though the table never knew about it.
    int stray = fcntl(0, F_DUPFD, Quarn_MaxFD);
    const char *args[] = {"cat", nullptr};
    int rfd, wfd;
    pid_t pid = ipcCreate(IPC_TCP_PAIR, "/bin/cat", args, "test cat", &rfd, &wfd);
    if (stray >= 0)
        close(stray);
    ASSERT_GT(pid, 0);
    ASSERT_GE(rfd, 0);
    EXPECT_EQ(rfd, wfd); // one socket both ways
    EXPECT_TRUE(fd_table[rfd].flags.ipc);
    EXPECT_TRUE(fd_table[rfd].flags.nonblocking);
    EXPECT_STREQ(fd_table[rfd].desc, "test cat");

    // A round trip proves cat runs (and has its descriptors arranged).
    Echo e;
    commSetSelect(rfd, COMM_WANT_READ, echoRead, &e, 0);
    ASSERT_EQ(write(wfd, "ping\n", 5), 5);
    ASSERT_TRUE(runUntil([&] { return e.got == "ping\n"; }));

    EXPECT_EQ(openFdsOf(pid), (std::set<std::string>{"0", "1", "2"}));
    std::string proc = "/proc/" + std::to_string(pid) + "/fd/";
    EXPECT_EQ(linkOf(proc + "2"), logPath());
    EXPECT_EQ(linkOf(proc + "0").rfind("socket:", 0), 0u);
    EXPECT_EQ(linkOf(proc + "0"), linkOf(proc + "1"));
    std::string env = environOf(pid);
    EXPECT_NE(env.find(std::string("QUARN_DEBUG=") + Config.debug_options + '\0'), std::string::npos);

    comm_close(rfd); // end of file on cat's input stops it
    EXPECT_EQ(waitExit(pid), 0);
}

TEST_F(IpcTest, EveryChannelKindCarriesData)
{
    struct Case {
        int kind;
        const char *name;
    } cases[] = {{IPC_TCP_PAIR, "tcp"}, {IPC_UDP_PAIR, "udp"}, {IPC_PIPE_PAIR, "pipe"}};
    for (const Case &c : cases) {
        int before = open_fd_count;
        const char *args[] = {"cat", nullptr};
        int rfd, wfd;
        pid_t pid = ipcCreate(c.kind, "cat", args, c.name, &rfd, &wfd);
        ASSERT_GT(pid, 0) << c.name;
        // Only the parent's ends stay in the table.
        EXPECT_EQ(open_fd_count, before + (rfd == wfd ? 1 : 2)) << c.name;
        EXPECT_TRUE(fd_table[rfd].flags.ipc && fd_table[wfd].flags.ipc);
        if (c.kind == IPC_PIPE_PAIR) {
            EXPECT_NE(rfd, wfd);
            EXPECT_STREQ(fd_table[rfd].desc, "IPC FIFO Parent Read");
            EXPECT_STREQ(fd_table[wfd].desc, "IPC FIFO Parent Write");
            EXPECT_EQ(fd_table[rfd].type, (unsigned)FD_PIPE);
        }
        Echo e;
        commSetSelect(rfd, COMM_WANT_READ, echoRead, &e, 0);
        std::string msg = std::string("hello over ") + c.name + "\n";
        ASSERT_EQ(write(wfd, msg.data(), msg.size()), (ssize_t)msg.size());
        ASSERT_TRUE(runUntil([&] { return e.got == msg; })) << c.name;
        ipcCloseFds(rfd, wfd, -1, -1);
        if (c.kind == IPC_UDP_PAIR)
            kill(pid, SIGTERM); // a datagram channel has no end of file
        EXPECT_GE(waitExit(pid), 0);
        EXPECT_EQ(open_fd_count, before);
    }
}

TEST_F(IpcTest, MissingProgramIsLoggedAndDoesNotHang)
{
    const char *args[] = {"nonexistent", nullptr};
    int rfd, wfd;
    clockUpdate();
    double start = current_dtime;
    pid_t pid = ipcCreate(IPC_TCP_PAIR, "/nonexistent/program", args, "missing", &rfd, &wfd);
    // The hello comes before the exec, so the start itself succeeds.
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid), 1);
    clockUpdate();
    EXPECT_LT(current_dtime - start, 2.0);
    EXPECT_NE(logText().find("ipcCreate: /nonexistent/program: "), std::string::npos);
    // The channel reads end of file: the caller notices and closes it.
    char buf[8];
    EXPECT_EQ(read(rfd, buf, sizeof(buf)), 0);
    comm_close(rfd);
}

// A forked child that does not send its hello (stuck before it could):
// the parent gives up after ipcHelloTimeoutMsec instead of blocking the
// server. The stuck child reports its pid through a pipe so it can be
// killed; pthread_atfork is the only way in before ipcCreate's own code.
int stuckPipe[2] = {-1, -1};
volatile int stuckArmed = 0;

void stickInChild()
{
    if (!stuckArmed)
        return;
    pid_t me = getpid();
    (void)!write(stuckPipe[1], &me, sizeof(me));
    // Stuck for 5 s, then gone: should the wait not be bounded, the child
    // must not hold the test's output open for ever.
    for (int i = 0; i < 50; i++)
        usleep(100000);
    _exit(0);
}

TEST_F(IpcTest, HelloWaitIsBounded)
{
    static bool registered = false;
    if (!registered) {
        ASSERT_EQ(pipe(stuckPipe), 0);
        pthread_atfork(nullptr, nullptr, stickInChild);
        registered = true;
    }
    int saved = ipcHelloTimeoutMsec;
    ipcHelloTimeoutMsec = 300;
    int before = open_fd_count;
    const char *args[] = {"cat", nullptr};
    int rfd = 7, wfd = 7;
    clockUpdate();
    double start = current_dtime;
    // A signal every 50 ms (as from dying helpers) must not extend the wait.
    struct sigaction sa = {};
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR2, &sa, nullptr);
    std::atomic<bool> waiting{true};
    pthread_t server = pthread_self();
    std::thread pester([&] {
        while (waiting) {
            pthread_kill(server, SIGUSR2);
            usleep(50000);
        }
    });
    stuckArmed = 1;
    alarm(20); // an unbounded wait ends the test program instead of hanging it
    int r = ipcCreate(IPC_TCP_PAIR, "/bin/cat", args, "stuck", &rfd, &wfd);
    alarm(0);
    stuckArmed = 0;
    waiting = false;
    pester.join();
    signal(SIGUSR2, SIG_DFL);
    clockUpdate();
    double took = current_dtime - start;
    ipcHelloTimeoutMsec = saved;

    pid_t child = -1;
    struct pollfd pfd = {stuckPipe[0], POLLIN, 0};
    if (poll(&pfd, 1, 5000) == 1) {
        ASSERT_EQ(read(stuckPipe[0], &child, sizeof(child)), (ssize_t)sizeof(child));
    }
    ASSERT_GT(child, 0);
    kill(child, SIGKILL);
    EXPECT_EQ(waitExit(child), 128 + SIGKILL);

    EXPECT_EQ(r, -1);
    EXPECT_EQ(rfd, -1);
    EXPECT_EQ(wfd, -1);
    EXPECT_GE(took, 0.25);
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(open_fd_count, before); // both ends of the channel closed again
    std::string log = logText();
    EXPECT_NE(log.find("ipcCreate: PARENT: hello read test failed\n"), std::string::npos);
    std::string why = "--> read: (" + std::to_string(ETIMEDOUT) + ") " + strerror(ETIMEDOUT) + "\n";
    EXPECT_NE(log.find(why), std::string::npos) << log;
}

TEST_F(IpcTest, ChildStderrGoesToTheLog)
{
    const char *args[] = {"sh", "-c", "echo from-the-child >&2", nullptr};
    pid_t pid = ipcCreate(IPC_PIPE_PAIR, "/bin/sh", args, "stderr", nullptr, nullptr);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(waitExit(pid), 0);
    EXPECT_NE(logText().find("from-the-child\n"), std::string::npos);
    // Without outputs the caller cannot close them; find and close the ends.
    for (int fd = 0; fd <= biggest_fd; fd++)
        if (fd_table[fd].flags.open && fd_table[fd].flags.ipc)
            comm_close(fd);
}

} // namespace
