/*
 * Checks that a memory pool hands freed objects out again, last freed first and zeroed, and that
 * its meters tell reuse from fresh allocation.
 */
#include "mem.h"

#include "MemBuf.h"
#include "Packer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class MemPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memTypesInit();
        memPoolsEnabled = 1;
        memPoolsLimit = 0; // no limit
        memPoolsApplyLimit();
    }
};

TEST_F(MemPoolTest, ReusesLastFreedObjectZeroed)
{
    MemPool *pool = memPoolNew("test lifo", 64);
    auto *a = static_cast<char *>(memPoolAlloc(pool));
    auto *b = static_cast<char *>(memPoolAlloc(pool));
    memset(a, 'x', 64);
    memset(b, 'y', 64);
    memPoolFree(pool, a);
    memPoolFree(pool, b);
    auto *c = static_cast<char *>(memPoolAlloc(pool));
    auto *d = static_cast<char *>(memPoolAlloc(pool));
    EXPECT_EQ(c, b);
    EXPECT_EQ(d, a);
    // c is b's memory, filled with 'y' before it was freed, so zeros here show that old contents
    // do not leak into the next use.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(c[i], 0) << i;
    // Four allocations were made in all; c and d were met from freed objects, and those two are
    // still out.
    EXPECT_EQ(pool->meter.saved, 2);
    EXPECT_EQ(pool->meter.total, 4);
    EXPECT_EQ(pool->meter.alloc.level, 2);
    memPoolFree(pool, c);
    memPoolFree(pool, d);
}

} // namespace
