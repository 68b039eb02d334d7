/*
 * Feeds in-memory text through helperReadLine and compares the lines that come out with the
 * expected ones. readAll folds the status and flags of each line into the string it records, as a
 * "LONG:" prefix or a "<no newline>" or "<nul>" suffix, so one comparison covers them together
 * with the text. The table runs with an 8-byte buffer, which leaves room for seven bytes and the
 * NUL.
 */
#include "helper_line.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

// Reads every line of input through a buffer of `size` bytes.
static std::vector<std::string> readAll(const std::string &input, size_t size)
{
    FILE *in = fmemopen((void *)input.data(), input.size(), "r");
    std::vector<std::string> out;
    std::vector<char> buf(size);
    helper_line line;
    helper_line_status status;
    while ((status = helperReadLine(in, buf.data(), size, &line)) != HELPER_LINE_EOF) {
        // Built from line.len rather than up to the terminator, so that an embedded NUL survives
        // into the comparison.
        std::string s(buf.data(), line.len);
        if (status == HELPER_LINE_TOO_LONG)
            s = "LONG:" + s;
        if (!line.newline)
            s += "<no newline>";
        if (line.hasNul(buf.data()))
            s += "<nul>";
        out.push_back(s);
    }
    fclose(in);
    return out;
}

TEST(HelperLine, EveryLineReadOnceWhateverItsLength)
{
    const struct {
        std::string input;
        std::vector<std::string> lines;
        // clang-format off
    } cases[] = {
        {"", {}},
        {"\n", {""}},
        {"abc\n\nd\n", {"abc", "", "d"}},
        {"1234567\nx\n", {"1234567", "x"}},                    // fills the 8-byte buffer exactly
        {"12345678\nx\n", {"LONG:1234567", "x"}},              // one byte too many
        {std::string(5000, 'y') + "\nx\n", {"LONG:yyyyyyy", "x"}},
        {"last", {"last<no newline>"}},
        {"123456789", {"LONG:1234567<no newline>"}},
        {std::string("a\0b\n", 4), {std::string("a\0b<nul>", 8)}},
    };
    // clang-format on
    for (const auto &c : cases)
        EXPECT_EQ(readAll(c.input, 8), c.lines) << c.input;
}
