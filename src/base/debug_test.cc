// The debug log: levels from debug_options, line format, rotation,
// assertions while shutting down, context lines.
#include "debug.h"

#include "globals.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Runs the log module against real files and compares the text that reaches them. The fixture
// gives each of its tests a fresh directory and puts the stream back on stderr afterwards; such a
// test configures the levels, writes a few lines and reads the file back. Levels, curtime, the -d
// level, the rotation count and shutting_down are globals that outlive a test; all but the levels
// are set back by the test that changes them.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/quarn-debug-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log = dir + "/cache.log";
    }
    void TearDown() override
    {
        // Closes the log before its directory goes, and leaves later tests writing to stderr.
        debugUseStderr();
        std::string cmd = "rm -rf " + dir;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir, log;
};

TEST(DebugLevels, OptionsTable)
{
    const struct {
        const char *options;
        int section;
        int level;
        // clang-format off
    } cases[] = {
        {"11,3", 11, 3},  {"11,3", 0, -1},   {"ALL,20", 57, 10}, {"all,2", 99, 2},
        {"33", 33, 0},    {"33", 34, -1},    {"ALL,1 33,-4", 33, 0}, {"ALL,1 33,5", 33, 5},
        {"33,5 ALL,1", 33, 1}, {"ALL", 5, 0}, {nullptr, 0, -1},
    };
    // clang-format on
    for (const auto &c : cases) {
        // Each call starts from levels of -1, so no row sees the one before. "ALL,20" is cut to
        // 10, and the -4 of "ALL,1 33,-4" is raised to 0.
        debugConfigure(nullptr, c.options);
        EXPECT_EQ(debugLevels[c.section], c.level) << (c.options ? c.options : "(none)") << " section " << c.section;
    }
}

TEST_F(DebugLogTest, SectionOutOfRangeIsLeftOutAndNamed)
{
    // 100 is one past the last section and -5 is below the -1 that stands for ALL; the word after
    // them still applies. Section 0 has no level on, yet the warning has to appear.
    debugConfigure(log.c_str(), "100,1 -5,3 12,4");
    EXPECT_EQ(debugLevels[12], 4);
    EXPECT_EQ(debugLevels[99], -1);
    EXPECT_EQ(debugLevels[0], -1);
    debugLogFlush();
    EXPECT_NE(slurp(log).find("| WARNING: debug_options: no such section, ignored: 100,1 -5,3\n"), std::string::npos)
        << slurp(log);
}

TEST_F(DebugLogTest, LineFormatAndSectionFilter)
{
    // 0 makes debugPrint ask the system for the time, so the test checks the layout of the stamp
    // and not its value.
    curtime = 0;
    debugConfigure(log.c_str(), "ALL,1 11,3");
    debug(11, 3, "shown %d\n", 1);
    debug(12, 2, "hidden\n");
    int evaluated = 0;
    debug(12, 5, "never %d\n", ++evaluated); // arguments of a failing level are not evaluated
    EXPECT_EQ(evaluated, 0);
    debugLogFlush();
    std::string text = slurp(log);
    ASSERT_EQ(text.size(), strlen("YYYY/MM/DD HH:MM:SS| shown 1\n")) << text;
    EXPECT_EQ(text.substr(4, 1), "/");
    EXPECT_EQ(text.substr(19), "| shown 1\n");
}

static int countOf(const std::string &text, const std::string &word)
{
    int n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        ++n;
    return n;
}

TEST_F(DebugLogTest, StandardErrorCopyUpToTheDashDLevelOnce)
{
    const struct {
        bool toFile;
        int inLog, onStderr; // copies of a level-2 line
    } cases[] = {{true, 1, 1}, {false, 0, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.toFile ? "log on a file" : "log on standard error");
        unlink(log.c_str());
        opt_debug_stderr = 2;
        testing::internal::CaptureStderr();
        debugConfigure(c.toFile ? log.c_str() : nullptr, "ALL,5");
        debug(3, 2, "copied line\n");
        debug(3, 3, "level three line\n");
        debugLogFlush();
        std::string err = testing::internal::GetCapturedStderr();
        opt_debug_stderr = -1;
        std::string file = c.toFile ? slurp(log) : "";
        EXPECT_EQ(countOf(file, "copied line"), c.inLog);
        EXPECT_EQ(countOf(err, "copied line"), c.onStderr);
        // Level 3 is above the -d level of 2, so just the debug stream has it, whichever that is:
        // one copy in both rows.
        EXPECT_EQ(countOf(file + err, "level three line"), 1);
        debugUseStderr();
    }
}

TEST_F(DebugLogTest, LimitedLinesAFewASecondThenTheirCount)
{
    debugConfigure(log.c_str(), "ALL,1");
    DebugLimit limit = {"bad datagrams", 0, 0, 0};
    int evaluated = 0;
    curtime = 5000;
    // The first call finds limit.second at 0 and starts the count for second 5000; ten lines pass
    // and fifteen are held back.
    for (int i = 0; i < 25; ++i)
        debugLimited(&limit, 12, 1, "bad datagram %d\n", ++evaluated);
    // Held back lines do not even format their arguments.
    EXPECT_EQ(evaluated, DEBUG_LIMIT_PER_SECOND);
    // A level that does not pass counts nothing.
    debugLimited(&limit, 12, 2, "quiet\n");
    curtime = 5001;
    // Brings the pending count out ahead of itself and clears it, so the line after it has no
    // count to report.
    debugLimited(&limit, 12, 1, "next second\n");
    debugLimited(&limit, 12, 1, "no count again\n");
    curtime = 0;
    debugLogFlush();
    const std::string text = slurp(log);
    EXPECT_EQ(countOf(text, "| bad datagram "), DEBUG_LIMIT_PER_SECOND) << text;
    const size_t count = text.find("| WARNING: 15 more bad datagrams were not logged\n");
    ASSERT_NE(count, std::string::npos) << text;
    EXPECT_LT(count, text.find("| next second\n"));
    EXPECT_EQ(countOf(text, "were not logged"), 1) << text;
}

TEST(DebugEscape, OutsideTextKeepsOnlyPrintableAscii)
{
    const struct {
        std::string text;
        size_t size;
        const char *expected;
        // clang-format off
    } cases[] = {
        {"host.example", 64, "host.example"},
        {"a\r\nb\tc\x7f", 64, "a%0d%0ab%09c%7f"},
        {"caf\xc3\xa9 \x9b" "1m", 64, "caf%c3%a9 %9b1m"},  // 8-bit, a terminal's CSI among them
        {std::string("a\0b", 3), 64, "a"},
        {"abc\xff", 6, "abc"},                               // an escape is never cut in half
        {"abcdef", 4, "abc"},
    };
    // clang-format on
    for (const auto &c : cases) {
        char buf[64];
        // The length comes from the string object, so the row with an embedded NUL reaches the
        // function whole and shows the stop at that byte. Size 6 has no room for "abc", %ff and
        // the NUL, which need 7.
        EXPECT_STREQ(debugEscapeText(c.text.data(), c.text.size(), buf, c.size), c.expected) << c.expected;
    }
}

TEST_F(DebugLogTest, RotationKeepsGenerationsAndZeroOnlyReopens)
{
    debugRotateCount = 2;
    debugConfigure(log.c_str(), "ALL,1");
    for (const char *gen : {"one", "two", "three"}) {
        debug(0, 0, "%s\n", gen);
        debugRotateLog();
    }
    // The third rotation moves "two" from .0 over "one" in .1, then the log with "three" to .0;
    // with two generations no .2 appears.
    EXPECT_NE(slurp(log + ".0").find("three"), std::string::npos);
    EXPECT_NE(slurp(log + ".1").find("two"), std::string::npos);
    EXPECT_NE(access((log + ".2").c_str(), F_OK), 0);

    // No generation is kept, so the log is closed and opened again for appending: both lines end
    // up in the same file.
    debugRotateCount = 0;
    debug(0, 0, "four\n");
    debugRotateLog();
    debug(0, 0, "five\n");
    debugLogFlush();
    std::string text = slurp(log);
    EXPECT_NE(text.find("four"), std::string::npos);
    EXPECT_NE(text.find("five"), std::string::npos);
    EXPECT_EQ(slurp(log + ".0").find("four"), std::string::npos);
    debugRotateCount = 10;
}

TEST_F(DebugLogTest, AssertionWhileShuttingDownIsLoggedAndReturns)
{
    debugConfigure(log.c_str(), "ALL,1");
    shutting_down = 1;
    debugAssertFail("1 == 2", __FILE__, __LINE__); // what assert() expands to
    shutting_down = 0;
    debugLogFlush();
    EXPECT_NE(slurp(log).find("| assertion failed: "), std::string::npos);
    EXPECT_NE(slurp(log).find("debug_test.cc:"), std::string::npos);
    EXPECT_NE(slurp(log).find(": \"1 == 2\"\n"), std::string::npos);
}

TEST(DebugAssert, AbortsOtherwise)
{
    // Runs in a child process whose stderr is matched; the debug stream is stderr here, since no
    // fixture log is open.
    EXPECT_DEATH(debugAssertFail("x", "f.cc", 7), "assertion failed: f.cc:7: \"x\"");
    EXPECT_DEATH(debugCtxPop(-1), "assertion failed: .*debug.cc:[0-9]+: \"ctx >= 0\"");
}

TEST_F(DebugLogTest, ContextLinesOnlyInFrontOfWrittenLines)
{
    debugConfigure(log.c_str(), "ALL,1");
    int ctx = debugCtxPush("http://example.com/");
    // A line that fails its level must not bring out the enter line; the next one does.
    debug(0, 5, "not written\n");
    debug(0, 1, "inside\n");
    // Prints nothing by itself: the exit line waits for "outside".
    debugCtxPop(ctx);
    debug(0, 1, "outside\n");
    debugLogFlush();
    std::string text = slurp(log);
    size_t enter = text.find("ctx: enter level  0: 'http://example.com/'\n");
    size_t inside = text.find("inside");
    size_t exit = text.find("ctx: exit level  0\n");
    ASSERT_NE(enter, std::string::npos) << text;
    ASSERT_NE(exit, std::string::npos) << text;
    EXPECT_LT(enter, inside);
    EXPECT_LT(inside, exit);
    EXPECT_LT(exit, text.find("outside"));
    // 300 is above CTX_MAX_LEVEL, so no description can exist for it.
    EXPECT_STREQ(debugCtxLabel(300), "<lost>");
}

} // namespace
