// The digest type: sizes, the bits a key sets, statistics, the report and
// the control block neighbours read.
#include "CacheDigest.h"

#include <cstring>
#include <string>
#include <vector>

#include "Packer.h"
#include "report_text.h"
#include "heap_allocations_testlib.h"
#include "stat_counters.h"

#include <gtest/gtest.h>

// Checks digests by setting known bits and comparing masks, counts and text with values worked out
// by hand. Keys are built from four chosen words, stored most significant byte first, so that in a
// mask with more bits than the words' values each word is itself the bit number. Some tests write
// the mask and counts directly, which separates the statistics and the report from insertion. Each
// test creates its own digests and releases them at its end.
static StoreKey keyOfWords(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    StoreKey k;
    const uint32_t w[4] = {a, b, c, d};
    for (int i = 0; i < 4; i++) {
        k.bytes[4 * i] = static_cast<unsigned char>(w[i] >> 24);
        k.bytes[4 * i + 1] = static_cast<unsigned char>(w[i] >> 16);
        k.bytes[4 * i + 2] = static_cast<unsigned char>(w[i] >> 8);
        k.bytes[4 * i + 3] = static_cast<unsigned char>(w[i]);
    }
    return k;
}

// 3 entries of 5 bits need 15 bits, and (15 + 7) / 8 gives 2 bytes; 1000 of them fill 625 bytes
// exactly.
TEST(CacheDigestTest, MaskSizeRoundsUpAndDoesNotWrap)
{
    const struct {
        uint64_t capacity, bpe, bytes;
    } cases[] = {
        {1000, 5, 625},
        {3, 5, 2},
        {1, 1, 1},
        // A neighbour's figures: 32-bit arithmetic would wrap to a tiny mask.
        {0xffffffffu, 255, (0xffffffffull * 255 + 7) / 8},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cacheDigestMaskSize(c.capacity, c.bpe), c.bytes) << c.capacity << "x" << c.bpe;
}

TEST(CacheDigestTest, KeyWordsAreBigEndianBitNumbersModuloTheBitCount)
{
    CacheDigest *cd = cacheDigestNew(1000, 5); // 5000 bits
    uint64_t bits[4];
    StoreKey k;
    memset(k.bytes, 0, sizeof(k.bytes));
    k.bytes[2] = 1;    // 00 00 01 00: 256
    // 0xff000000 is 4278190080, which leaves 80 modulo 5000: bit 0 of byte 10.
    k.bytes[4] = 0xff; // 0xff000000 % 5000
    k.bytes[15] = 7;
    cacheDigestHashKey(cd, k.bytes, bits);
    EXPECT_EQ(bits[0], 256u);
    EXPECT_EQ(bits[1], 0xff000000ull % 5000);
    EXPECT_EQ(bits[2], 0u);
    EXPECT_EQ(bits[3], 7u);
    // Bit b is bit b % 8 of byte b / 8, counted from the least significant.
    cacheDigestInsert(cd, k.bytes);
    // Bit 256 is bit 0 of byte 32.
    EXPECT_EQ(cd->mask[32], 1);
    // The third word is 0 and the fourth is 7, so both fall in byte 0: 0x01 | 0x80.
    EXPECT_EQ(cd->mask[0], 0x81); // bits 0 and 7
    EXPECT_EQ(cd->mask[0xff000000ull % 5000 / 8], 1 << (0xff000000ull % 5000 % 8));
    cacheDigestRelease(cd);

    CacheDigest *small = cacheDigestNew(3, 5); // 16 bits: 256 wraps to 0
    // The same key gets other bits in a mask of another size, which is why a mask is only readable
    // with its own size.
    cacheDigestHashKey(small, k.bytes, bits);
    EXPECT_EQ(bits[0], 0u);
    cacheDigestRelease(small);
}

TEST(CacheDigestTest, InsertCountsNewBitsAndContainsNeedsAllFour)
{
    CacheDigest *cd = cacheDigestNew(1000, 5);
    const StoreKey k = keyOfWords(10, 20, 30, 40);
    EXPECT_FALSE(cacheDigestContains(cd, k.bytes));
    EXPECT_EQ(cacheDigestInsert(cd, k.bytes), 4);
    // The snapshot shows that a repeated insertion leaves every byte of the mask as it was, though
    // count still rises to 2.
    std::vector<unsigned char> after(cd->mask, cd->mask + cd->mask_size);
    EXPECT_EQ(cacheDigestInsert(cd, k.bytes), 0);
    EXPECT_EQ(std::vector<unsigned char>(cd->mask, cd->mask + cd->mask_size), after);
    EXPECT_EQ(cd->count, 2);
    EXPECT_TRUE(cacheDigestContains(cd, k.bytes));
    // Three of the four bits on is not a hit; a key sharing bits counts only its new ones.
    EXPECT_FALSE(cacheDigestContains(cd, keyOfWords(10, 20, 30, 41).bytes));
    // Bits 10 and 20 are on already, and 31 is named by two words but turned on once, so the
    // result is 1.
    EXPECT_EQ(cacheDigestInsert(cd, keyOfWords(10, 20, 31, 31).bytes), 1);

    cacheDigestNoteDelete(cd, k.bytes);
    EXPECT_EQ(cd->del_count, 1);
    EXPECT_TRUE(cacheDigestContains(cd, k.bytes)); // deletions clear nothing

    CacheDigest *copy = cacheDigestCopy(cd);
    // Three insertions, the repeated key included, have been made by now.
    EXPECT_EQ(copy->count, 3);
    EXPECT_EQ(copy->del_count, 1);
    EXPECT_EQ(0, memcmp(copy->mask, cd->mask, cd->mask_size));
    // Resetting the source while the copy lives shows that the two do not share a mask: the copy
    // still finds the key afterwards.
    cacheDigestReset(cd);
    EXPECT_FALSE(cacheDigestContains(cd, k.bytes));
    EXPECT_EQ(cd->count, 0);
    EXPECT_EQ(cd->del_count, 0);
    EXPECT_TRUE(cacheDigestContains(copy, k.bytes));
    // 12000 entries at the kept 5 bits each make 60000 bits, or 7500 bytes.
    cacheDigestResize(copy, 12000);
    EXPECT_EQ(copy->mask_size, 7500u);
    EXPECT_EQ(copy->count, 0);
    EXPECT_EQ(copy->bits_per_entry, 5);
    EXPECT_FALSE(cacheDigestContains(copy, k.bytes));
    cacheDigestRelease(copy);
    cacheDigestRelease(cd);
}

// The allocation counter is read after the digest is built and the key inserted, so the difference
// covers the lookups alone.
TEST(CacheDigestTest, LookupAllocatesNothing)
{
    CacheDigest *cd = cacheDigestNew(1000, 5);
    const StoreKey k = keyOfWords(1, 2, 3, 4);
    cacheDigestInsert(cd, k.bytes);
    const long before = heap_allocations;
    int hits = 0;
    for (uint32_t i = 0; i < 1000; i++)
        hits += cacheDigestContains(cd, keyOfWords(i, 2, 3, 4).bytes);
    EXPECT_EQ(heap_allocations - before, 0);
    // Bits 1 to 4 are on, so i from 1 to 4 all hit, not just the inserted key; the test asks only
    // for the one that must.
    EXPECT_GE(hits, 1);
    cacheDigestRelease(cd);
}

// The scan goes from the top bit of byte 1 down to bit 0 of byte 0, so the cases list the high
// byte first. The all-off and all-on rows cover bytes that merely continue a run, and 0x55 twice
// changes at every bit, giving 16 runs.
TEST(CacheDigestTest, BitStatsCountEveryBitInOneRun)
{
    const struct {
        unsigned char hi, lo; // byte 1, byte 0 of a 16-bit mask
        uint64_t on, runs;
        // clang-format off
    } cases[] = {
        {0x00, 0x0f, 4, 2},   // bits 0-3 on: 12 off, then 4 on
        {0x00, 0x00, 0, 1},
        {0xff, 0xff, 16, 1},
        {0x80, 0x01, 2, 3},   // top bit, 14 off, bottom bit
        {0x55, 0x55, 8, 16},
    };
    // clang-format on
    CacheDigest *cd = cacheDigestNew(3, 5);
    // The cases write two bytes straight into the mask, so it has to be exactly that long.
    ASSERT_EQ(cd->mask_size, 2u);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.hi) << " " << int(c.lo));
        cd->mask[1] = c.hi;
        cd->mask[0] = c.lo;
        CacheDigestStats stats;
        cacheDigestBitStats(cd, &stats);
        EXPECT_EQ(stats.bit_count, 16u);
        EXPECT_EQ(stats.bit_on_count, c.on);
        EXPECT_EQ(stats.bseq_count, c.runs);
        EXPECT_EQ(stats.bseq_len_sum, 16u);
    }
    cacheDigestRelease(cd);
}

TEST(CacheDigestTest, ReportText)
{
    CacheDigest *cd = cacheDigestNew(3, 5);
    // The fields are set by hand to get round figures: 2 of 3 entries is 67%, 4 of 16 bits is 25%,
    // and 16 bits in 2 runs average 8.00.
    cd->mask[0] = 0x0f;
    cd->count = 2;
    cd->del_count = 1;
    EXPECT_EQ(reportText([&](Packer *p) { cacheDigestWriteReport(cd, "store", p); }),
              "store digest: size: 2 bytes\n"
              "\t entries: count: 2 capacity: 3 util: 67%\n"
              "\t deletion attempts: 1\n"
              "\t bits: per entry: 5 on: 4 capacity: 16 util: 25%\n"
              "\t bit-seq: count: 2 avg.len: 8.00\n");
    cacheDigestRelease(cd);
}

TEST(CacheDigestTest, GuessCountFillsTheFourCells)
{
    CacheDigestGuessStats g = {};
    // Each pair is the real answer, then the guess. Unequal totals of 2, 1, 1 and 3 would expose
    // most swapped cells.
    const int cases[][2] = {{1, 1}, {1, 1}, {1, 0}, {0, 1}, {0, 0}, {0, 0}, {0, 0}};
    for (const auto &c : cases)
        cacheDigestGuessCount(&g, c[0], c[1]);
    EXPECT_EQ(g.true_hits, 2);
    EXPECT_EQ(g.false_misses, 1);
    EXPECT_EQ(g.false_hits, 1);
    EXPECT_EQ(g.true_misses, 3);
}

TEST(CacheDigestTest, ControlBlockBytes)
{
    CacheDigest *cd = cacheDigestNew(9500, 5);
    cd->count = 9000;
    DigestCBlock cb;
    cacheDigestCBlockFill(cd, &cb);
    // 9500 is 0x251c, 9000 is 0x2328 and the mask of (47500 + 7) / 8 = 5938 bytes is 0x1732. The
    // last two bytes are the 5 bits per entry and the 4 hash functions.
    const unsigned char head[] = {0x00, 0x05, 0x00, 0x03, 0x00, 0x00, 0x25, 0x1c, 0x00, 0x00, 0x23,
                                  0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x17, 0x32, 0x05, 0x04};
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&cb);
    EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof(head)),
              std::vector<unsigned char>(head, head + sizeof(head)));
    // The 22 bytes of fields leave 106 reserved ones, which must go out as zeros.
    EXPECT_EQ(std::vector<unsigned char>(bytes + sizeof(head), bytes + 128), std::vector<unsigned char>(106, 0));
    cacheDigestRelease(cd);
}
