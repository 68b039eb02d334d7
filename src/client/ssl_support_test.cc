// The options text of https_port lines: names, signs, numbers, and how the
// result reaches the TLS library.
#include "ssl_support.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

TEST(SslOptions, ItemsAddAndRemoveBitsFromAll)
{
    struct Case {
        const char *text;
        long expected;
    };
    const Case cases[] = {
        {nullptr, 0xfff},
        {"NO_SSLv2,-TLS_D5_BUG", (0xfff | 0x1000000) & ~0x100L},
        {"0x4000000", 0xfff | 0x4000000},
        {"+NO_TLSv1:!ALL", 0x4000000},
        {"-ALL:CIPHER_SERVER_PREFERENCE", 0x400000},
        {"!0xfff,+0x1", 0x1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sslParseOptions(c.text), c.expected) << (c.text ? c.text : "(none)");
}

TEST(SslOptions, UnknownNameIsFatal)
{
    EXPECT_DEATH(sslParseOptions("NO_SSLv2:NO_SUCH_BUG"), "Unknown SSL option 'NO_SUCH_BUG'");
}

TEST(SslOptions, OnlyNamedBitsReachTheLibraryAsItsOwnFlags)
{
    // As raw library bits these would forbid TLS 1.2 and TLS 1.3.
    const unsigned long dropped = sslOptionsToLibrary(sslParseOptions("-ALL:0x8000000,NETSCAPE_CA_DN_BUG"));
    EXPECT_EQ(dropped, 0UL);
    EXPECT_EQ(sslOptionsToLibrary(sslParseOptions("-ALL:NO_TLSv1,TLS_ROLLBACK_BUG")),
              (unsigned long)(SSL_OP_NO_TLSv1 | SSL_OP_TLS_ROLLBACK_BUG));
    EXPECT_EQ(sslOptionsToLibrary(sslParseOptions(nullptr)), (unsigned long)SSL_OP_ALL);
    // A part of ALL is not ALL.
    EXPECT_EQ(sslOptionsToLibrary(sslParseOptions("-TLS_D5_BUG")), 0UL);
}
