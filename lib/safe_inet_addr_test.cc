#include "safe_inet_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

static const struct {
    const char *text;
    const char *addr; // NULL: rejected
    // clang-format off
} cases[] = {
    {"10.0.0.1", "10.0.0.1"},
    {"010.0.0.1", "10.0.0.1"},       // leading zeros are decimal, not octal
    {"127.000.000.001", "127.0.0.1"},
    {"0.0.0.0", "0.0.0.0"},
    {"255.255.255.255", "255.255.255.255"},
    {"10.0.0.1x", nullptr},
    {"10.0.0.1 ", nullptr},
    {"10.0.0", nullptr},
    {"10.0.0.", nullptr},
    {"10.0.0.1.5", nullptr},
    {"256.1.1.1", nullptr},
    {"1.1.1.256", nullptr},
    {"99999999999.1.1.1", nullptr},
    {"-1.0.0.1", nullptr},
    {"+1.0.0.1", nullptr},
    {" 1.0.0.1", nullptr},
    {"1..0.1", nullptr},
    {"0x7f.0.0.1", nullptr},
    {"", nullptr},
};
// clang-format on

TEST(StrictInetAddr, AcceptsOnlyPlainDottedQuads)
{
    for (const auto &c : cases) {
        struct in_addr a;
        // This marker must survive a refused text, which shows that the parser stores nothing
        // until the whole text has passed.
        a.s_addr = 0xdeadbeef;
        int ok = strict_inet_addr(c.text, &a);
        if (c.addr) {
            EXPECT_EQ(ok, 1) << c.text;
            char buf[INET_ADDRSTRLEN];
            EXPECT_STREQ(inet_ntop(AF_INET, &a, buf, sizeof(buf)), c.addr) << c.text;
        } else {
            EXPECT_EQ(ok, 0) << c.text;
            EXPECT_EQ(a.s_addr, 0xdeadbeefu) << c.text;
        }
        // The same text without an output address must get the same verdict, as callers may only
        // want to validate.
        EXPECT_EQ(strict_inet_addr(c.text, nullptr), c.addr ? 1 : 0) << c.text;
    }
    EXPECT_EQ(strict_inet_addr(nullptr, nullptr), 0);
}
