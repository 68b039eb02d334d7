// Log files: buffering, the line-length cut, numbered rotation and the
// fatal flag.
#include "logfile.h"

#include "cache_cf.h"
#include "comm_testkit.h"

#include <sys/stat.h>

using namespace commtest;

namespace {

bool exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

class LogfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setUpProcess();
        char tmpl[] = "/tmp/quarn-logfile-test-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/access.log";
        Config.logfile_rotate = 10;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir, path;
};

TEST_F(LogfileTest, BufferedAppendWritesWhenFullAndLargePiecesDirectly)
{
    LogFileHandle *lf = logfileOpen(path.c_str(), 100, 0);
    ASSERT_NE(lf, nullptr);
    std::string a(60, 'a'), b(150, 'b'), c(30, 'c');
    logfileAppend(lf, a.data(), a.size());
    EXPECT_EQ(fileText(path), ""); // held in the buffer
    logfileAppend(lf, b.data(), b.size());
    EXPECT_EQ(fileText(path), a + b); // drained first, then written directly
    logfileAppend(lf, c.data(), c.size());
    EXPECT_EQ(fileText(path), a + b);
    logfileDispose(lf);
    EXPECT_EQ(fileText(path), a + b + c);
}

TEST_F(LogfileTest, UnbufferedWritesEveryLineAtOnce)
{
    LogFileHandle *lf = logfileOpen(path.c_str(), 0, 0);
    logfileFormat(lf, "%s %d\n", "line", 1);
    EXPECT_EQ(fileText(path), "line 1\n");
    logfileDispose(lf);
}

TEST_F(LogfileTest, OverlongLineIsCutButKeepsItsNewline)
{
    LogFileHandle *lf = logfileOpen(path.c_str(), 0, 0);
    std::string line(10000, 'x');
    logfileFormat(lf, "%s\n", line.c_str());
    logfileFormat(lf, "%s", line.c_str()); // no newline in the format: none added
    logfileDispose(lf);
    std::string got = fileText(path);
    ASSERT_EQ(got.size(), 8192u + 8191u);
    EXPECT_EQ(got.substr(0, 8192), std::string(8191, 'x') + "\n");
    EXPECT_EQ(got.find('\0'), std::string::npos);
}

TEST_F(LogfileTest, RotationKeepsExactlyLogfileRotateGenerations)
{
    Config.logfile_rotate = 3;
    LogFileHandle *lf = logfileOpen(path.c_str(), 64, 0);
    for (int gen = 1; gen <= 4; gen++) {
        logfileFormat(lf, "generation %d\n", gen);
        logfileRotate(lf);
    }
    logfileFormat(lf, "current\n");
    logfileDrain(lf);
    EXPECT_EQ(fileText(path), "current\n");
    EXPECT_EQ(fileText(path + ".0"), "generation 4\n");
    EXPECT_EQ(fileText(path + ".1"), "generation 3\n");
    EXPECT_EQ(fileText(path + ".2"), "generation 2\n");
    EXPECT_FALSE(exists(path + ".3"));
    logfileDispose(lf);
}

TEST_F(LogfileTest, RotationWithZeroGenerationsReopensInPlace)
{
    Config.logfile_rotate = 0;
    LogFileHandle *lf = logfileOpen(path.c_str(), 0, 0);
    logfileFormat(lf, "before\n");
    logfileRotate(lf);
    logfileFormat(lf, "after\n");
    logfileDispose(lf);
    EXPECT_EQ(fileText(path), "before\nafter\n");
    EXPECT_FALSE(exists(path + ".0"));
}

TEST_F(LogfileTest, NonFatalLogDegradesSilently)
{
    EXPECT_EQ(logfileOpen((dir + "/nodir/x.log").c_str(), 0, 0), nullptr);
    EXPECT_NE(logText().find("logfileOpen: " + dir + "/nodir/x.log: "), std::string::npos);

    // A failed reopen at rotation leaves a handle that drops what it gets.
    LogFileHandle *lf = logfileOpen(path.c_str(), 0, 0);
    ASSERT_EQ(rename(dir.c_str(), (dir + ".moved").c_str()), 0);
    logfileRotate(lf);
    ASSERT_EQ(rename((dir + ".moved").c_str(), dir.c_str()), 0);
    EXPECT_EQ(lf->fd, -1);
    logfileFormat(lf, "dropped\n");
    logfileDispose(lf);

    // Write errors of a non-fatal log are ignored.
    lf = logfileOpen("/dev/full", 0, 0);
    ASSERT_NE(lf, nullptr);
    logfileFormat(lf, "lost\n");
    logfileDispose(lf);
}

TEST_F(LogfileTest, FatalLogEndsTheProgramOnOpenAndWriteFailures)
{
    debug_log = stderr;
    std::string missing = dir + "/nodir/x.log";
    EXPECT_DEATH(logfileOpen(missing.c_str(), 0, 1),
                 "Cannot open '" + missing + "' because\n\tthe parent directory does not exist.");
    EXPECT_DEATH(
        {
            LogFileHandle *lf = logfileOpen("/dev/full", 0, 1);
            logfileFormat(lf, "lost\n");
        },
        "logfileWrite: /dev/full: ");
    startLog();
}

} // namespace
