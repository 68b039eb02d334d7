// Values of a configuration line that may come from files named on it.
#include "cache_cf.h"
#include "wordlist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Each line is handed to configTokenReset and strtokFile is called until it returns null; a quoted
// word yields, in its place, the values of the file it names, one per line.
TEST(StrtokFile, ValuesFromNamedFilesAndTheLine)
{
    char dir[] = "/tmp/strtokfile.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/values";
    std::string longValue(600, 'v');
    // Three of these six lines give values: the first loses its outer blanks and comment but keeps
    // the inner double space.
    std::ofstream(path) << "  two  words   # trailing comment\n"
                           "# a comment line\n"
                           "\n"
                           "   \t\n"
                        << longValue << "\n"
                        << "last\n";
    std::string line = "plain \"" + path + "\" after";
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    configTokenReset(buf.data());
    std::vector<std::string> got;
    while (char *v = strtokFile())
        got.push_back(v);
    EXPECT_EQ(got, (std::vector<std::string>{"plain", "two  words", longValue, "last", "after"}));

    // Single quotes name a file as double quotes do, and the # ends the values after b.
    std::string line2 = "a '" + path + "' b # comment";
    std::vector<char> buf2(line2.begin(), line2.end());
    buf2.push_back('\0');
    configTokenReset(buf2.data());
    got.clear();
    while (char *v = strtokFile())
        got.push_back(v);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "two  words", longValue, "last", "b"}));
}

TEST(StrtokFile, AMissingFileIsABungledLine)
{
    std::string line = "a 'no-such-values-file' b";
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    configTokenReset(buf.data());
    EXPECT_STREQ(strtokFile(), "a");
    // The death test runs this call in a child process, with "a" already taken, so it meets the
    // quoted name first.
    EXPECT_EXIT(strtokFile(), ::testing::ExitedWithCode(1), "FATAL: Bungled");
}

} // namespace
