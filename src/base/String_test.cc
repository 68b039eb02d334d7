/*
 * Checks counted strings through their contents, storage size and pointer, and through the memory
 * meter, whose level shows what the string pools have handed out. Growth is tried around the pool
 * sizes and at the 16-bit limit, where a refused append must leave the text as it was and a
 * refused creation must leave an empty String. Ownership is followed through moves, duplicates,
 * reassignment and borrowed static text.
 */
#include "String.h"

#include "mem.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>

namespace {

TEST(StringTest, AppendsInPlaceWhileItFitsThenMoves)
{
    // Storage is requested for text plus terminator: 30 bytes ask for 31 and get 36; 127 ask for
    // 128 and get exactly that, so one more byte needs 129 and moves to 512. For 500 + 100 the
    // need is 601.
    struct Case {
        int start_len;
        int append_len;
        bool in_place;
        int size_after;
        // clang-format off
    } cases[] = {
        {30, 5, true, 36},     // 35 < 36
        {30, 6, false, 128},   // 36 does not leave room for the terminator
        {0, 0, false, 36},     // an empty String has no storage yet
        {127, 1, false, 512},
        {500, 100, false, 601}, // past the last pool: the heap, exact need
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.start_len);
        String s;
        std::string start(c.start_len, 'a'), more(c.append_len, 'b');
        if (c.start_len) {
            ASSERT_EQ(stringFromBytes(&s, start.data(), c.start_len), 0);
        }
        char *before = s.buf;
        // For 0 + 0, more.data() is not null, so the call passes the early return for null text
        // and asks for one byte, rounded up to 36.
        ASSERT_EQ(stringAppendBytes(&s, more.data(), c.append_len), 0);
        EXPECT_EQ(s.buf == before, c.in_place);
        EXPECT_EQ(s.size, c.size_after);
        EXPECT_EQ(strLen(s), c.start_len + c.append_len);
        EXPECT_EQ(std::string(strBuf(s)), start + more);
    }
}

TEST(StringTest, AppendThatWouldReach64KIsRefusedAndChangesNothing)
{
    String s;
    std::string big(65000, 'x');
    ASSERT_EQ(stringFromBytes(&s, big.data(), (int)big.size()), 0);
    EXPECT_EQ(stringAppendBytes(&s, big.data(), 534), 0); // 65534 bytes of text, 65535 stored
    EXPECT_EQ(s.size, 65535);
    char *before = s.buf;
    EXPECT_EQ(stringAppendBytes(&s, "y", 1), -1);
    EXPECT_EQ(stringAppendBytes(&s, big.data(), 65000), -1);
    // The length is refused before str is read, so the one-byte literal is enough.
    EXPECT_EQ(stringAppendBytes(&s, "y", INT_MAX), -1); // a length that would overflow the sum
    EXPECT_EQ(strLen(s), 65534);
    EXPECT_EQ(s.buf, before);
    EXPECT_EQ(s.buf[65533], 'x');
    EXPECT_EQ(s.buf[65534], '\0');
}

TEST(StringTest, OversizedCreationIsRefusedLeavingEmpty)
{
    String s;
    std::string big(65535, 'x');
    EXPECT_EQ(stringFromBytes(&s, big.data(), (int)big.size()), -1);
    EXPECT_EQ(s.buf, nullptr);
    EXPECT_EQ(stringFromCstr(&s, big.c_str()), -1);
    EXPECT_EQ(strLen(s), 0);
    // One byte less is the longest text accepted.
    EXPECT_EQ(stringFromBytes(&s, big.data(), 65534), 0);
    EXPECT_EQ(strLen(s), 65534);
}

TEST(StringTest, AppendingAnEmptyStringsTextIsANoop)
{
    String s, empty;
    ASSERT_EQ(stringFromCstr(&s, "abc"), 0);
    EXPECT_EQ(stringAppendBytes(&s, strBuf(empty), strLen(empty)), 0);
    EXPECT_STREQ(strBuf(s), "abc");
    EXPECT_DEATH((void)stringAppendBytes(&s, nullptr, 1), "assertion failed.*str && len >= 0");
}

TEST(StringTest, NullTextGivesEmptyStringWhoseReleaseIsNoop)
{
    String s;
    ASSERT_EQ(stringFromCstr(&s, nullptr), 0);
    EXPECT_EQ(s.size, 0);
    EXPECT_EQ(strBuf(s), nullptr);
    stringRelease(&s);
    stringRelease(&s);
    EXPECT_EQ(strLen(s), 0);
}

TEST(StringTest, ZeroedMemoryIsAnEmptyString)
{
    alignas(String) unsigned char raw[sizeof(String)] = {};
    String *s = reinterpret_cast<String *>(raw);
    EXPECT_EQ(strLen(s), 0);
    ASSERT_EQ(stringAppendBytes(s, "abc", 3), 0);
    EXPECT_STREQ(strBuf(s), "abc");
    // raw is a plain byte array, so no String destructor runs and the storage must be handed back
    // here.
    stringRelease(s);
}

TEST(StringTest, StorageReturnsToTheStringPools)
{
    const int64_t inuse = TheMeter.inuse.level;
    {
        String s;
        ASSERT_EQ(stringFromCstr(&s, "Content-Type"), 0);
        EXPECT_EQ(TheMeter.inuse.level, inuse + 36);
        String moved = std::move(s);
        EXPECT_EQ(s.buf, nullptr);
        EXPECT_STREQ(strBuf(moved), "Content-Type");
        String copy = stringDuplicate(&moved);
        EXPECT_NE(copy.buf, moved.buf);
        EXPECT_STREQ(strBuf(copy), "Content-Type");
        EXPECT_EQ(TheMeter.inuse.level, inuse + 72);
        ASSERT_EQ(stringAssignCstr(&copy, std::string(200, 'v').c_str()), 0);
        // The 36 bytes of copy went back before 201 were asked for, which take a 512-byte buffer;
        // moved still holds its 36.
        EXPECT_EQ(TheMeter.inuse.level, inuse + 36 + 512);
    }
    EXPECT_EQ(TheMeter.inuse.level, inuse);
}

TEST(StringTest, BorrowedStaticTextTakesNoStorageAndMovesOutToGrow)
{
    static const char name[] = "Content-Type";
    const int64_t inuse = TheMeter.inuse.level;
    String s;
    stringFromStatic(&s, name, 12);
    EXPECT_EQ(strBuf(s), name);
    EXPECT_EQ(strLen(s), 12);
    EXPECT_EQ(TheMeter.inuse.level, inuse);
    // A borrowed String has size 0, so even two bytes force a move: 14 + 1 bytes take a 36-byte
    // buffer and name stays unwritten.
    ASSERT_EQ(stringAppendBytes(&s, "-X", 2), 0);
    EXPECT_STREQ(strBuf(s), "Content-Type-X");
    EXPECT_STREQ(name, "Content-Type");
    EXPECT_EQ(TheMeter.inuse.level, inuse + 36);
    stringFromStatic(&s, name, 12); // releases the storage it had
    EXPECT_EQ(TheMeter.inuse.level, inuse);
    String copy = stringDuplicate(&s);
    EXPECT_NE(strBuf(copy), name);
    EXPECT_STREQ(strBuf(copy), "Content-Type");
    stringRelease(&s);
    EXPECT_EQ(s.buf, nullptr);
}

TEST(StringTest, DuplicateStopsAtFirstNul)
{
    String s;
    // The given count, not the NUL, sets the length here; the duplicate measures with strnlen and
    // keeps just "ab".
    ASSERT_EQ(stringFromBytes(&s, "ab\0cd", 5), 0);
    EXPECT_EQ(strLen(s), 5);
    String d = stringDuplicate(&s);
    EXPECT_EQ(strLen(d), 2);
}

} // namespace
