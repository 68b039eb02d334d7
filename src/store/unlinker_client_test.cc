// The unlinker seen from the server: the real program removes the files and
// its answers shorten the queue; past 20 outstanding, paths are held without
// waiting and go out from the loop as answers come; a program that is gone
// leaves the removal to the server.
#include "unlinker_client.h"

#include "cache_cf.h"
#include "comm_testkit.h"
#include "config_testlib.h"
#include "stat_counters.h"

#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace commtest;

namespace {

class UnlinkerTest : public ::testing::Test {
protected:
    std::string dir;

    void SetUp() override
    {
        setUpProcess();
        char tmpl[] = "/tmp/quarn-unlinker-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Child programs run as the unprivileged user when we are root.
        if (const struct passwd *pw = getpwnam("nobody"); pw && getuid() == 0) {
            ASSERT_EQ(chown(tmpl, pw->pw_uid, pw->pw_gid), 0);
        }
        chmod(tmpl, 0755);
    }

    void TearDown() override
    {
        unlinkerClose();
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    std::string file(int n)
    {
        std::string path = dir + "/f" + std::to_string(n);
        int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        close(fd);
        return path;
    }

    // A stand-in unlinker: a shell script with this body.
    void startScript(const std::string &body)
    {
        std::string path = dir + "/unlinker.sh";
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "#!/bin/sh\n%s\n", body.c_str());
        fclose(f);
        chmod(path.c_str(), 0755);
        setConfigString(&Config.unlinker_program, path.c_str());
        unlinkerStart();
    }
};

bool exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// The child running program (its pid), once it has started it; -1 when
// none does within 10 s.
pid_t childRunning(const std::string &program)
{
    char real[PATH_MAX];
    if (!realpath(program.c_str(), real))
        return -1;
    for (int i = 0; i < 1000; i++) {
        std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
        pid_t pid;
        while (children >> pid) {
            char exe[PATH_MAX];
            const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof(exe) - 1);
            if (n > 0 && std::string(exe, n) == real)
                return pid;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// The server's end of the answer pipe, or -1.
int answerFd()
{
    for (int fd = 0; fd <= biggest_fd; fd++)
        if (fd_table[fd].flags.open && strcmp(fd_table[fd].desc, "unlinker -> quarn") == 0)
            return fd;
    return -1;
}

// Bytes waiting on the answer pipe.
int answerBytesWaiting()
{
    int n = 0;
    return ioctl(answerFd(), FIONREAD, &n) == 0 ? n : -1;
}

// Whether the program's end of the answer pipe closed (it exited) within 10 s.
bool programGone()
{
    struct pollfd p = {answerFd(), POLLIN, 0};
    return poll(&p, 1, 10000) == 1 && (p.revents & POLLHUP) && answerBytesWaiting() == 0;
}

// Starts the real program and stops it (SIGSTOP); its pid, or -1.
pid_t startStoppedProgram()
{
    const char *build = getenv("QUARN_BUILD_DIR");
    if (build == nullptr)
        return -1;
    const std::string program = std::string(build) + "/src/unlinker/unlinker";
    setConfigString(&Config.unlinker_program, program.c_str());
    unlinkerStart();
    const pid_t pid = childRunning(program);
    if (pid < 0 || kill(pid, SIGSTOP) != 0)
        return -1;
    return pid;
}

TEST_F(UnlinkerTest, TheProgramRemovesTheFilesAndEachAnswerLowersTheQueue)
{
    // Held still, it cannot answer between our calls.
    const pid_t pid = startStoppedProgram();
    ASSERT_GT(pid, 0);
    const int before = statCounter.unlink.requests;
    const std::string a = file(1), b = file(2), c = file(3);
    for (const std::string &p : {a, b, c})
        unlinkerUnlink(p.c_str());
    EXPECT_EQ(unlinkerQueueLength(), 3);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    const size_t answers = strlen("OK\n") * 3;
    for (int i = 0; i < 1000 && answerBytesWaiting() < (int)answers; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(answerBytesWaiting(), (int)answers);
    EXPECT_FALSE(exists(a) || exists(b) || exists(c));
    // The next call reads the three answers before it sends its path.
    unlinkerUnlink(file(4).c_str());
    EXPECT_EQ(unlinkerQueueLength(), 1);
    EXPECT_EQ(statCounter.unlink.requests, before + 4);
}

TEST_F(UnlinkerTest, PathsBeyondTwentyAreHeldWithoutWaitingAndGoOutAsAnswersCome)
{
    const pid_t pid = startStoppedProgram();
    ASSERT_GT(pid, 0);
    const int before = statCounter.unlink.requests;
    std::vector<int64_t> tickets;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 25; i++)
        tickets.push_back(unlinkerUnlink(file(i).c_str()));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Five calls past the limit: a wait for the stopped program would take
    // 100 ms each; a loaded machine takes some of the rest.
    EXPECT_LT(took, 0.4);
    EXPECT_EQ(unlinkerQueueLength(), 20);
    EXPECT_EQ(statCounter.unlink.requests, before + 20);
    for (int64_t t : tickets)
        EXPECT_GT(t, 0);
    EXPECT_TRUE(exists(dir + "/f20") && exists(dir + "/f24"));
    EXPECT_FALSE(unlinkerAnswered(tickets[0]));
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    // Answers read by a check outside the loop make room just as well: the
    // held paths go out at once, not at the next removal.
    const int answers = strlen("OK\n") * 20;
    for (int i = 0; i < 1000 && answerBytesWaiting() < answers; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(unlinkerAnswered(tickets[19]));
    EXPECT_FALSE(unlinkerAnswered(tickets[20]) && exists(dir + "/f20"));
    EXPECT_EQ(statCounter.unlink.requests, before + 25);
    // The loop reads the rest of the answers.
    EXPECT_TRUE(runUntil([&] { return unlinkerAnswered(tickets.back()) != 0; }, 10.0));
    for (int i = 0; i < 25; i++)
        EXPECT_FALSE(exists(dir + "/f" + std::to_string(i))) << i;
    EXPECT_EQ(statCounter.unlink.requests, before + 25);
    EXPECT_TRUE(runUntil([] { return unlinkerQueueLength() == 0; }, 10.0));
}

TEST_F(UnlinkerTest, AProgramThatEndsWithPathsHeldLeavesThemToTheServer)
{
    // Takes what it is given, answers nothing, ends once the 20th has come.
    startScript("exec 3>&1; i=0; while [ $i -lt 20 ] && read p; do i=$((i+1)); done");
    std::vector<int64_t> tickets;
    for (int i = 0; i < 23; i++)
        tickets.push_back(unlinkerUnlink(file(i).c_str()));
    // Once the loop (or a call that reads the end of the pipe) sees the program gone, the held paths are removed here
    // and every ticket is done (no answer will ever come).
    EXPECT_TRUE(runUntil([&] { return unlinkerAnswered(tickets.back()) != 0; }, 10.0));
    EXPECT_TRUE(unlinkerAnswered(tickets[0]));
    for (int i = 20; i < 23; i++)
        EXPECT_FALSE(exists(dir + "/f" + std::to_string(i))) << i;
    EXPECT_TRUE(exists(dir + "/f0")); // given to the program, which removed nothing
    EXPECT_EQ(unlinkerQueueLength(), 0);
}

TEST_F(UnlinkerTest, WithTheProgramGoneTheServerRemovesTheFileItself)
{
    startScript("exit 0");
    ASSERT_TRUE(programGone());
    const std::string path = file(1);
    const int before = statCounter.unlink.requests;
    unlinkerUnlink(path.c_str());
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(statCounter.unlink.requests, before);
    EXPECT_EQ(unlinkerQueueLength(), 0);
    EXPECT_NE(logText().find("unlinkerUnlink: write FD"), std::string::npos) << logText();
}

} // namespace
