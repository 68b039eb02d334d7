#include "util.h"

#include "hook_override.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

TEST(Util, XstrcopyAlwaysTerminates)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_STREQ(xstrcopy(buf, "abcdef", sizeof(buf)), "abc");
    EXPECT_STREQ(xstrcopy(buf, nullptr, sizeof(buf)), "");
}

// The hand-made formatters give what the C library's do, at the extremes.
TEST(Util, NumbersAndAddressesReadAsTheLibraryWritesThem)
{
    for (int n : {0, 7, -7, 10, 99, 100, -100, 65535, INT32_MAX, INT32_MIN}) {
        char want[24];
        snprintf(want, sizeof(want), "%d", n);
        EXPECT_STREQ(xintToText(n), want);
    }
    for (const char *dotted : {"0.0.0.0", "127.0.0.1", "10.0.200.3", "255.255.255.255", "1.20.100.9"}) {
        struct in_addr a;
        ASSERT_EQ(inet_aton(dotted, &a), 1);
        EXPECT_STREQ(xinetNtoa(a), dotted);
        EXPECT_STREQ(xinetNtoa(a), inet_ntoa(a));
    }
}

// Pieces and padded numbers read as printf writes them, and the text is
// cut, still terminated, at the buffer's size.
TEST(Util, TextBuilderWritesWhatPrintfWouldAndCutsAtItsSize)
{
    struct Case {
        long long v;
        int width;
        bool zero;
        const char *format;
    } cases[] = {{0, 0, false, "%lld"},         {5, 3, true, "%03lld"},         {-5, 3, true, "%03lld"},
                 {-5, 4, false, "%4lld"},       {200, 3, false, "%3lld"},       {1234567, 6, false, "%6lld"},
                 {LLONG_MIN, 0, false, "%lld"}, {1700000000, 9, false, "%9lld"}};
    for (const Case &c : cases) {
        char want[64], got[64];
        snprintf(want, sizeof(want), c.format, c.v);
        TextBuilder text(got, sizeof(got));
        text.add("<");
        text.addNumber(c.v, c.width, c.zero);
        text.add('>');
        EXPECT_EQ(std::string(got), "<" + std::string(want) + ">") << c.format;
        EXPECT_EQ(text.len, strlen(got));
    }
    char small[6];
    TextBuilder cut(small, sizeof(small));
    cut.add("abc");
    cut.addNumber(12345);
    cut.add("more");
    EXPECT_STREQ(small, "abc12");
    EXPECT_EQ(cut.len, 5u);
    // Padding stops at the size too.
    TextBuilder padded(small, sizeof(small));
    padded.add("ab");
    padded.addNumber(7, 8, true);
    EXPECT_STREQ(small, "ab000");
    EXPECT_EQ(padded.len, 5u);
}

TEST(Util, XstrndupCopiesAtMostNMinusOne)
{
    char *p = xstrndup("hello", 3);
    EXPECT_STREQ(p, "he");
    xrelease(p);
    p = xstrndup("hi", 10);
    EXPECT_STREQ(p, "hi");
    xrelease(p);
}

static std::string hookMessage;
static void testHook(const char *m)
{
    hookMessage = m; // the message lives in the failing frame
    throw 1;         // leave the allocator without exiting the test process
}

TEST(Util, FailedAllocationCallsTheHook)
{
    HookOverride hook(xfailureHook, testHook);
    try {
        (void)xmalloc((size_t)1 << 62);
    } catch (int) {
    }
    EXPECT_EQ(hookMessage.rfind("xmalloc: Unable to allocate", 0), 0u) << hookMessage;
}

// New allocations per reported size between two reports.
static void histogramDelta(int size, int count, int prev, void *data)
{
    auto *m = (std::map<int, int> *)data;
    if (count != prev)
        (*m)[size] += count - prev;
}

TEST(Util, HistogramBucketsBySize)
{
    std::map<int, int> ignore;
    xmallocHistogramReport(histogramDelta, &ignore); // counts so far become "previous"
    const struct {
        size_t alloc;
        int reportedAs;
        // clang-format off
    } cases[] = {
        {0, 4},     // counts as 1
        {3, 4},     {5, 8},         {256, 256},       // 256 shows in both ranges
        {257, 272}, {4000, 4000},   {4001, 4016},     {1048575, 1048576},
        {3000000, 1048576},
    };
    // clang-format on
    std::map<int, int> expect;
    for (const auto &c : cases) {
        xrelease(xmalloc(c.alloc));
        expect[c.reportedAs] += c.reportedAs == 256 ? 2 : 1;
    }
    std::map<int, int> got;
    xmallocHistogramReport(histogramDelta, &got);
    EXPECT_EQ(got, expect);
    got.clear();
    xmallocHistogramReport(histogramDelta, &got);
    EXPECT_TRUE(got.empty()); // nothing new since the last report
}
