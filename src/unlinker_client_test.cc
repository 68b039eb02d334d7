// The unlinker seen from the server: the real program removes the files and
// its answers shorten the queue; a program that answers nothing makes the
// 21st call wait about 100 ms and go on; a program that is gone leaves the
// removal to the server.
#include "unlinker_client.h"

#include "cache_cf.h"
#include "comm_testkit.h"
#include "config_testlib.h"
#include "stat.h"

#include <chrono>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>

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
        if (const struct passwd *pw = getpwnam("nobody"); pw && getuid() == 0)
            ASSERT_EQ(chown(tmpl, pw->pw_uid, pw->pw_gid), 0);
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

TEST_F(UnlinkerTest, TheProgramRemovesTheFilesAndEachAnswerLowersTheQueue)
{
    const char *build = getenv("QUARN_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    setConfigString(&Config.unlinker_program, (std::string(build) + "/src/unlinker/unlinker").c_str());
    unlinkerStart();
    const int before = statCounter.unlink.requests;
    const std::string a = file(1), b = file(2), c = file(3);
    for (const std::string &p : {a, b, c})
        unlinkerUnlink(p.c_str());
    EXPECT_EQ(unlinkerQueueLength(), 3);
    for (int i = 0; i < 200 && (exists(a) || exists(b) || exists(c)); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(exists(a) || exists(b) || exists(c));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the third answer follows its removal
    // The next call reads the three answers before it sends its path.
    unlinkerUnlink(file(4).c_str());
    EXPECT_EQ(unlinkerQueueLength(), 1);
    EXPECT_EQ(statCounter.unlink.requests, before + 4);
}

TEST_F(UnlinkerTest, TwentyAnswersOutstandingMakeTheNextCallWaitThenGoOn)
{
    startScript("exec 3>&1 cat >/dev/null");  // keeps its answer pipe open, answers nothing
    for (int i = 0; i < 20; i++)
        unlinkerUnlink(file(i).c_str());
    EXPECT_EQ(unlinkerQueueLength(), 20);
    const auto started = std::chrono::steady_clock::now();
    unlinkerUnlink(file(20).c_str());
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(waited, 0.09);
    EXPECT_LT(waited, 1.0);
    EXPECT_EQ(unlinkerQueueLength(), 21);
    EXPECT_TRUE(exists(dir + "/f20"));  // handed over, not removed here
}

TEST_F(UnlinkerTest, WithTheProgramGoneTheServerRemovesTheFileItself)
{
    startScript("exit 0");  // gone before the first path (start waits 250 ms)
    const std::string path = file(1);
    const int before = statCounter.unlink.requests;
    unlinkerUnlink(path.c_str());
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(statCounter.unlink.requests, before);
    EXPECT_EQ(unlinkerQueueLength(), 0);
    EXPECT_NE(logText().find("unlinkerUnlink: write FD"), std::string::npos) << logText();
}

}  // namespace
