/*
 * Checks that a default MemBuf trades its pooled 2K buffer for a 4K one as it grows, and that a
 * Packer can append to a MemBuf.
 */
#include "MemBuf.h"

#include "Packer.h"
#include "util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class MemBufTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memTypesInit();
        memPoolsLimit = 0;
        memPoolsApplyLimit();
    }
};

TEST_F(MemBufTest, DefaultBufferGrowsFromPooled2KTo4K)
{
    MemBuf mb = {};
    memBufInitDefault(&mb);
    EXPECT_EQ(mb.capacity, 2048);
    EXPECT_EQ(mb.freefunc, memReleaseBuf2K);
    // Taken while mb holds its 2K buffer, so the later count of one fewer shows that growing gave
    // that buffer back.
    const int in2k = memInUse(MEM_2K_BUF);
    std::string data(3000, 'q');
    memBufAppendBytes(&mb, data.data(), (int)data.size());
    EXPECT_EQ(mb.capacity, 4096);
    EXPECT_EQ(mb.freefunc, memReleaseBuf4K);
    EXPECT_EQ(memInUse(MEM_2K_BUF), in2k - 1);
    EXPECT_EQ(std::string(mb.buf), data); // zeroed tail terminates
    memBufRelease(&mb);
    EXPECT_TRUE(memBufIsNull(&mb));
}

TEST_F(MemBufTest, PackerWritesIntoMemBuf)
{
    MemBuf mb = {};
    memBufInitDefault(&mb);
    Packer p;
    packerToMemBufInit(&p, &mb);
    packerAppendf(&p, "%s=%d;", "a", 1);
    // The length counts, not the terminator: 2 of the 3 bytes go in.
    packerAppendBytes(&p, "xyz", 2);
    EXPECT_EQ(std::string(mb.buf, mb.size), "a=1;xy");
    packerRelease(&p);
    memBufRelease(&mb);
}

} // namespace
