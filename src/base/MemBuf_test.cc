/*
 * Checks the buffer's growth, termination and ownership rules by comparing its capacity, free
 * function and text after each operation. Two kinds of storage are exercised: pooled blocks, where
 * growing means a new block, a copy and a release of the old one, and heap blocks of other sizes,
 * which are reallocated. Many lengths sit one byte either side of a limit, because the terminator
 * needs a byte beyond the text. Broken preconditions are expected to abort, and those calls run in
 * a child process, so the test's own buffer is unchanged afterwards.
 */
#include "MemBuf.h"

#include "Packer.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class MemBufTest : public ::testing::Test {
protected:
    // The pools must be set up before the first buffer is initialised, as a 2048-byte one is drawn
    // from them.
    void SetUp() override { memTypesInit(); }
    // All zero, which is the null state; a test that never initialises it leaves nothing to free.
    MemBuf mb = {};
    void TearDown() override
    {
        // memBufRelease asserts on a null record, so a test that gave its storage away must zero
        // mb before it ends.
        if (!memBufIsNull(&mb))
            memBufRelease(&mb);
    }
};

TEST_F(MemBufTest, DefaultBufferGrowsFromPooled2KTo4K)
{
    memBufInitDefault(&mb);
    EXPECT_EQ(mb.capacity, 2048);
    EXPECT_EQ(mb.max_capacity, 2097152000);
    EXPECT_EQ(mb.freefunc, memReleaseBuf2K);
    // Counted after the initialisation, so the 2K figure already includes mb's own block.
    const int in2k = memInUse(MEM_2K_BUF);
    const int in4k = memInUse(MEM_4K_BUF);
    std::string data(3000, 'q');
    // 3000 bytes and a terminator need 3001, and one doubling of 2048 is enough.
    memBufAppendBytes(&mb, data.data(), (int)data.size());
    EXPECT_EQ(mb.capacity, 4096);
    EXPECT_EQ(mb.freefunc, memReleaseBuf4K);
    EXPECT_EQ(memInUse(MEM_2K_BUF), in2k - 1); // the 2K buffer went back after the copy
    EXPECT_EQ(memInUse(MEM_4K_BUF), in4k + 1);
    EXPECT_EQ(std::string(mb.buf), data); // terminated after the copy
}

TEST_F(MemBufTest, OddSizesGrowOnTheHeapInPlace)
{
    memBufInitSized(&mb, 100, 10000);
    EXPECT_EQ(mb.freefunc, xrelease);
    std::string data(150, 'a');
    // 101 bytes need 102 with the terminator, so 100 doubles to 200, which is no pooled size and
    // stays on the heap.
    memBufAppendBytes(&mb, data.data(), 101);
    EXPECT_EQ(mb.capacity, 200);
    EXPECT_EQ(mb.freefunc, xrelease);
    memBufAppendBytes(&mb, data.data(), 150); // 251: reallocated to 400
    EXPECT_EQ(mb.capacity, 400);
    EXPECT_EQ(mb.size, 251);
    EXPECT_EQ(std::string(mb.buf), std::string(101, 'a') + data);
}

TEST_F(MemBufTest, GrowthIsCappedAtMaximum)
{
    memBufInitSized(&mb, 100, 300);
    std::string data(250, 'z');
    memBufAppendBytes(&mb, data.data(), 250); // 100 -> 400, capped at 300
    EXPECT_EQ(mb.capacity, 300);
    // 250 of 300 bytes are used; with the terminator, 49 more is the most that can be appended.
    EXPECT_DEATH(memBufAppendBytes(&mb, data.data(), 51), "assertion failed");
}

TEST_F(MemBufTest, OnePieceBeyondTheMaximumIsRefusedBeforeAnyCopy)
{
    // Growth from below the maximum would be capped short of the piece, or
    // of its terminator.
    memBufInitSized(&mb, 100, 300);
    std::string data(350, 'z');
    EXPECT_DEATH(memBufAppendBytes(&mb, data.data(), (int)data.size()), "assertion failed");
    EXPECT_DEATH(memBufAppendBytes(&mb, data.data(), 300), "assertion failed");
    // The largest piece that fits: 299 bytes plus the terminator make 300. Doubling 100 would
    // reach 400, and the cap brings it back to 300.
    memBufAppendBytes(&mb, data.data(), 299);
    EXPECT_EQ(mb.size, 299);
    EXPECT_EQ(mb.capacity, 300);
    EXPECT_EQ(mb.buf[299], '\0');
}

// Callers take buf as a string after appending bytes: text that fills the
// buffer exactly must not leave it without its terminator.
TEST_F(MemBufTest, BytesThatFillTheBufferExactlyGrowItForTheTerminator)
{
    // Growth happens when the free space is not greater than the piece. After 2000 bytes 48 are
    // free, so 48 more double the buffer to 4096. The first 4096 bytes already need 8192, and the
    // second 4096 fill that exactly and force 16384.
    struct Case {
        std::vector<int> pieces;
        int capacity_after;
    } cases[] = {
        {{2047}, 2048},
        {{2048}, 4096},
        {{2000, 48}, 4096},
        {{2049}, 4096},
        {{4096, 4096}, 16384},
        {{8191, 1}, 16384},
    };
    for (const auto &c : cases) {
        std::string text;
        MemBuf b = {};
        memBufInitDefault(&b);
        for (int n : c.pieces) {
            // The letter depends on the length so far, so the second piece differs from the first
            // ('a', then 'y' after 2000 bytes) and a misplaced copy shows in the comparison.
            const std::string piece(n, (char)('a' + text.size() % 26));
            memBufAppendBytes(&b, piece.data(), n);
            text += piece;
        }
        SCOPED_TRACE(text.size());
        EXPECT_EQ(b.capacity, c.capacity_after);
        EXPECT_EQ(b.size, (int)text.size());
        EXPECT_EQ(std::string(b.buf), text);
        memBufRelease(&b);
    }
}

TEST_F(MemBufTest, AppendingNothingNeverAllocates)
{
    memBufInitSized(&mb, 16, 1000);
    // 15 bytes and the terminator fill all 16, the tightest state in which an empty append must
    // still leave the capacity alone.
    memBufAppendBytes(&mb, "0123456789abcde", 15);
    memBufAppendBytes(&mb, "x", 0);
    EXPECT_EQ(mb.capacity, 16);
    EXPECT_EQ(mb.size, 15);
    EXPECT_STREQ(mb.buf, "0123456789abcde");
}

TEST_F(MemBufTest, FormattedAppendGrowsOnlyWhenTheTerminatorDoesNotFit)
{
    // vsnprintf returns the length without the terminator: 2047 is below the 2048 free bytes and
    // is accepted, while 2048 is not, so the buffer doubles and the text is formatted again.
    struct Case {
        int text_len;
        int capacity_after;
    } cases[] = {
        {2047, 2048}, // fills the free space minus one byte
        {2048, 4096}, // one byte more doubles
        {0, 2048},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text_len);
        MemBuf b = {};
        memBufInitDefault(&b);
        std::string text(c.text_len, 'f');
        memBufAppendf(&b, "%s", text.c_str());
        EXPECT_EQ(b.capacity, c.capacity_after);
        EXPECT_EQ(b.size, c.text_len);
        EXPECT_EQ(std::string(b.buf), text);
        memBufRelease(&b);
    }
}

TEST_F(MemBufTest, FormattedAppendsAccumulate)
{
    // Starting at 8 bytes, the 290 characters force repeated doubling up to 512. Each retry must
    // format the same arguments at the same offset, or a number would be cut or appear twice.
    memBufInitSized(&mb, 8, 1 << 20);
    for (int i = 0; i < 100; ++i)
        memBufAppendf(&mb, "%d,", i);
    std::string want;
    for (int i = 0; i < 100; ++i)
        want += std::to_string(i) + ",";
    EXPECT_EQ(std::string(mb.buf, mb.size), want);
    EXPECT_EQ(mb.buf[mb.size], '\0');
}

TEST_F(MemBufTest, EmptyInitialisesANullBufferAndKeepsStorageOtherwise)
{
    EXPECT_TRUE(memBufIsNull(&mb));
    memBufEmpty(&mb);
    EXPECT_EQ(mb.capacity, 2048);
    memBufAppendf(&mb, "hello world");
    char *storage = mb.buf;
    memBufEmpty(&mb);
    EXPECT_EQ(mb.buf, storage);
    EXPECT_EQ(mb.size, 0);
    EXPECT_STREQ(mb.buf, "");
    // The old text is still behind the new one: the new one is terminated.
    memBufAppendBytes(&mb, "hi", 2);
    EXPECT_STREQ(mb.buf, "hi");
}

// Pooled buffers come back with the bytes of their last user.
TEST_F(MemBufTest, TextInAReusedBufferIsTerminated)
{
    const std::string old(4000, 'o');
    // The first round leaves 4000 letters in a 4K block and gives it back; the second writes just
    // two bytes, so a missing terminator could expose old text.
    for (int i = 0; i < 2; ++i) {
        MemBuf b = {};
        memBufInitDefault(&b);
        memBufAppendBytes(&b, old.data(), i ? 2 : (int)old.size());
        EXPECT_EQ(std::string(b.buf), i ? std::string(2, 'o') : old);
        memBufRelease(&b);
    }
    memBufInitDefault(&mb);
    memBufAppendBytes(&mb, "ab", 2);
    EXPECT_STREQ(mb.buf, "ab");
    memBufAppendBytes(&mb, std::string(3000, 'c').data(), 3000); // grows into a used 4K buffer
    EXPECT_EQ(strlen(mb.buf), 3002u);
}

TEST_F(MemBufTest, PartlySetRecordIsAnAssertion)
{
    MemBuf bad = {};
    // Neither all zero nor complete: the null test fails on the capacity, and the assertion then
    // finds no buf.
    bad.capacity = 10;
    EXPECT_DEATH(memBufIsNull(&bad), "mb->buf && mb->max_capacity && mb->capacity");
}

TEST_F(MemBufTest, TakenStorageBelongsToTheTaker)
{
    memBufInitDefault(&mb);
    memBufAppendf(&mb, "queued write");
    const int in2k = memInUse(MEM_2K_BUF);
    char *buf = mb.buf;
    FREE *f = memBufTakeFreeFunc(&mb);
    EXPECT_EQ(f, memReleaseBuf2K);
    EXPECT_EQ(mb.freefunc, nullptr);
    EXPECT_DEATH(memBufAppendf(&mb, "more"), "mb->freefunc");
    // Without zeroing, TearDown would see a record that is not null and memBufRelease would assert
    // on its missing free function.
    mb = MemBuf{}; // the record is done with; the writer frees the storage
    EXPECT_STREQ(buf, "queued write");
    f(buf);
    EXPECT_EQ(memInUse(MEM_2K_BUF), in2k - 1);
}

TEST_F(MemBufTest, PackerWritesIntoMemBuf)
{
    memBufInitDefault(&mb);
    Packer p;
    packerToMemBufInit(&p, &mb);
    packerAppendf(&p, "%s=%d;", "a", 1);
    // The length rules, not the string's end: just "xy" is appended.
    packerAppendBytes(&p, "xyz", 2);
    EXPECT_EQ(std::string(mb.buf, mb.size), "a=1;xy");
    // Detaches the packer and leaves mb's storage alone; TearDown still frees that.
    packerRelease(&p);
    EXPECT_EQ(p.real_handle, nullptr);
    EXPECT_DEATH(packerAppendf(&p, "x"), "p->real_handle && p->packer_vprintf");
}

} // namespace
