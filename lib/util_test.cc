#include "util.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

TEST(Util, XstrcopyAlwaysTerminates)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_STREQ(xstrcopy(buf, "abcdef", sizeof(buf)), "abc");
    EXPECT_STREQ(xstrcopy(buf, nullptr, sizeof(buf)), "");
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
    throw 1; // leave the allocator without exiting the test process
}

TEST(Util, FailedAllocationCallsTheHook)
{
    xfailureHook = testHook;
    try {
        (void)xmalloc((size_t)1 << 62);
    } catch (int) {
    }
    xfailureHook = nullptr;
    EXPECT_EQ(hookMessage.rfind("xmalloc: Unable to allocate", 0), 0u) << hookMessage;
}
