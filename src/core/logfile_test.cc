// Log files: buffering, the line-length cut, numbered rotation, the fatal
// flag and a full disk.
#include "logfile.h"

#include "cache_cf.h"
#include "comm_testkit.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

using namespace commtest;

namespace {

// A time as cache.log stamps its lines.
std::string stamp(time_t t)
{
    char buf[32];
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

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
    // A log sent to a named pipe whose reader has gone.
    std::string fifo = dir + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_DEATH(
        {
            int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
            LogFileHandle *lf = logfileOpen(fifo.c_str(), 0, 1);
            close(reader);
            logfileFormat(lf, "lost\n");
        },
        "logfileWrite: " + fifo + ": Broken pipe");
    startLog();
}

// The directory of a log goes away and comes back: a running server loses
// the lines meanwhile, counted, and never ends for it.
TEST_F(LogfileTest, LogWhoseDirectoryIsGoneLosesLinesUntilARotationCanMakeIt)
{
    LogFileHandle *lf = logfileOpen(path.c_str(), 100, 1);
    ASSERT_NE(lf, nullptr);
    logfileFormat(lf, "kept\n");
    const std::string moved = dir + ".moved";
    ASSERT_EQ(rename(dir.c_str(), moved.c_str()), 0);
    logfileRotate(lf);
    EXPECT_EQ(lf->fd, -1);
    const std::string warning = "WARNING: logfileRotate: " + path +
                                ": No such file or directory; its lines are lost until a rotation can make it\n";
    EXPECT_EQ(countOf(logText(), warning), 1);
    logfileFormat(lf, "lost 1\n");
    logfileFormat(lf, "lost 2\n");
    logfileDrain(lf);

    // Still gone: said again, with what was lost since.
    logfileRotate(lf);
    EXPECT_EQ(countOf(logText(), warning), 2);
    EXPECT_NE(logText().find("logfileRotate: " + path + ": 2 lines lost since it could not be made\n"),
              std::string::npos);
    logfileFormat(lf, "lost 3\n");

    ASSERT_EQ(rename(moved.c_str(), dir.c_str()), 0);
    logfileRotate(lf);
    EXPECT_NE(logText().find("logfileRotate: " + path + ": 1 lines lost since it could not be made\n"),
              std::string::npos);
    logfileFormat(lf, "back\n");
    logfileDispose(lf);
    EXPECT_EQ(countOf(logText(), warning), 2);
    EXPECT_EQ(fileText(path), "back\n");
    // Drained into the file before it was closed.
    EXPECT_EQ(fileText(path + ".0"), "kept\n");
}

TEST_F(LogfileTest, ReconfigureNamingAMissingDirectoryGivesALogThatARotationMakes)
{
    const std::string sub = dir + "/later";
    const std::string later = sub + "/x.log";
    const int reports = countOf(logText(), "lines lost since it could not be made");
    reconfiguring = 1;
    LogFileHandle *lf = logfileOpen(later.c_str(), 0, 1);
    reconfiguring = 0;
    ASSERT_NE(lf, nullptr);
    EXPECT_NE(logText().find("WARNING: logfileOpen: " + later +
                             ": No such file or directory; its lines are lost until a rotation can make it\n"),
              std::string::npos);
    logfileFormat(lf, "lost\n");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    logfileRotate(lf);
    logfileFormat(lf, "made\n");
    EXPECT_EQ(fileText(later), "made\n");
    logfileRotate(lf);
    logfileDispose(lf);
    EXPECT_EQ(countOf(logText(), "lines lost since it could not be made"), reports + 1);

    // Lines lost when the log closes before a rotation are told then.
    reconfiguring = 1;
    lf = logfileOpen((dir + "/gone/y.log").c_str(), 0, 1);
    reconfiguring = 0;
    logfileFormat(lf, "a\n");
    logfileFormat(lf, "b\n");
    logfileDispose(lf);
    EXPECT_NE(logText().find("logfileDispose: " + dir + "/gone/y.log: 2 lines lost since it could not be made\n"),
              std::string::npos);
}

// A disk with `room` bytes left: writes fill it, then fail as a full one does.
size_t room;
int writeWithRoom(int fd, char *buf, int len)
{
    if (room == 0) {
        errno = ENOSPC;
        return -1;
    }
    const int n = write(fd, buf, std::min(static_cast<size_t>(len), room));
    room -= n;
    return n;
}

TEST_F(LogfileTest, FullDiskLosesWholeLinesReportsThemOnceAMinuteAndWritesOnWhenThereIsRoom)
{
    LogFileHandle *lf = logfileOpen(path.c_str(), 100, 1);
    ASSERT_NE(lf, nullptr);
    fd_table[lf->fd].write_method = writeWithRoom;
    room = 1000;
    logfileFormat(lf, "one\n");
    logfileDrain(lf);
    const size_t logged = logText().size();

    // Three lines go in one write; the second is cut by the disk: it is taken
    // back out with the third, and the first stays.
    room = 7;
    logfileFormat(lf, "two\n");
    logfileFormat(lf, "three\n");
    logfileFormat(lf, "four\n");
    logfileDrain(lf);
    EXPECT_EQ(fileText(path), "one\ntwo\n");
    const std::string warning =
        "WARNING: logfileWrite: " + path + ": short write: 2 lines lost; writing again when there is room\n";
    EXPECT_NE(logText().find(warning, logged), std::string::npos);

    // Within the minute, losses are counted, not reported.
    logfileFormat(lf, "five\n");
    logfileDrain(lf);
    clockAdvance(30);
    logfileFormat(lf, "six\n");
    logfileDrain(lf);
    EXPECT_EQ(countOf(logText(), "WARNING: logfileWrite:"), 1);
    clockAdvance(31);
    logfileFormat(lf, "seven\n");
    logfileDrain(lf);
    EXPECT_NE(logText().find("WARNING: logfileWrite: " + path + ": No space left on device: 3 lines lost;"),
              std::string::npos);

    // Room again: the lines are written at once, and that is reported once
    // the minute is over, with what was lost meanwhile.
    room = 1000;
    logfileFormat(lf, "eight\n");
    logfileDrain(lf);
    EXPECT_EQ(fileText(path), "one\ntwo\neight\n");
    room = 0;
    logfileFormat(lf, "nine\n");
    logfileDrain(lf);
    room = 1000;
    clockAdvance(60);
    logfileFormat(lf, "ten\n");
    logfileDrain(lf);
    EXPECT_EQ(fileText(path), "one\ntwo\neight\nten\n");
    EXPECT_NE(logText().find("logfileWrite: " + path + ": writing again since " + stamp(curtime) +
                             "; 1 lines lost between "),
              std::string::npos);
    EXPECT_EQ(countOf(logText(), "WARNING: logfileWrite:"), 2);

    // Lines lost since the last report are reported when the log closes.
    room = 0;
    logfileFormat(lf, "eleven\n");
    logfileDrain(lf);
    logfileFormat(lf, "twelve\n");
    logfileDispose(lf);
    EXPECT_EQ(countOf(logText(), "WARNING: logfileWrite:"), 3);
    EXPECT_NE(logText().find("No space left on device: 2 lines lost between " + stamp(curtime) + " and " +
                             stamp(curtime) + "; closed before there was room\n"),
              std::string::npos);
}

// Writing went on within the minute of the last report, and the log closes
// before the next: what it tells is history, with its times, not a loss
// still going on.
TEST_F(LogfileTest, LinesLostBeforeWritingWentOnAreToldWithTheirTimesWhenTheLogCloses)
{
    LogFileHandle *lf = logfileOpen(path.c_str(), 0, 1);
    ASSERT_NE(lf, nullptr);
    fd_table[lf->fd].write_method = writeWithRoom;
    room = 0;
    logfileFormat(lf, "one\n"); // reported at once
    const size_t reported = logText().size();
    clockAdvanceAll(10);
    const time_t firstLost = curtime;
    logfileFormat(lf, "two\n");
    clockAdvanceAll(5);
    const time_t lastLost = curtime;
    logfileFormat(lf, "three\n");
    clockAdvanceAll(5);
    const time_t wentOn = curtime;
    room = 1000;
    logfileFormat(lf, "four\n");
    EXPECT_EQ(logText().size(), reported); // within the minute
    logfileDispose(lf);

    EXPECT_EQ(fileText(path), "four\n");
    const std::string told = logText().substr(reported);
    EXPECT_EQ(told.find("when there is room"), std::string::npos) << told;
    EXPECT_NE(told.find("logfileWrite: " + path + ": writing again since " + stamp(wentOn) + "; 2 lines lost between " +
                        stamp(firstLost) + " and " + stamp(lastLost) + " (No space left on device)\n"),
              std::string::npos)
        << told;
}

} // namespace
