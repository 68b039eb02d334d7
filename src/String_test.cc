/*
 * Checks when a String append keeps its buffer, moves to a larger one or is refused.
 */
#include "String.h"

#include "mem.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StringTest, AppendsInPlaceWhileItFitsThenMoves)
{
    String s;
    ASSERT_EQ(stringFromBytes(&s, std::string(30, 'a').data(), 30), 0);
    EXPECT_EQ(s.size, 36);
    char *before = s.buf;
    // 30 + 5 bytes and the terminator fill the 36 exactly, so the buffer must not move.
    ASSERT_EQ(stringAppendBytes(&s, "bbbbb", 5), 0);
    EXPECT_EQ(s.buf, before);
    EXPECT_EQ(strLen(s), 35);
    ASSERT_EQ(stringAppendBytes(&s, "c", 1), 0);
    EXPECT_EQ(s.size, 128);
    EXPECT_EQ(std::string(strBuf(s)), std::string(30, 'a') + "bbbbbc");
}

TEST(StringTest, AppendThatWouldReach64KIsRefused)
{
    String s;
    std::string big(65000, 'x');
    ASSERT_EQ(stringFromBytes(&s, big.data(), (int)big.size()), 0);
    EXPECT_EQ(stringAppendBytes(&s, big.data(), 534), 0); // 65534 bytes of text
    // With the terminator, 65535 bytes of text would take 65536; the refusal leaves the text
    // unchanged.
    EXPECT_EQ(stringAppendBytes(&s, "y", 1), -1);
    EXPECT_EQ(strLen(s), 65534);
}

} // namespace
