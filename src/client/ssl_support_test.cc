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
    for (const Case &c : cases) {
        long value = 0;
        std::string unknown;
        EXPECT_EQ(sslParseOptions(c.text, &value, &unknown), 1) << (c.text ? c.text : "(none)");
        EXPECT_EQ(value, c.expected) << (c.text ? c.text : "(none)");
    }
}

// The item refused is named as written, without its sign.
TEST(SslOptions, UnknownItemIsRefusedAndNamed)
{
    struct Case {
        const char *text;
        const char *unknown;
    };
    const Case cases[] = {
        {"NO_SSLv2:NO_SUCH_BUG", "NO_SUCH_BUG"},
        {"-no_sslv2", "no_sslv2"}, // names are compared exactly
        {"0x,NO_TLSv1", "0x"},
        {"NO_TLSv1,!0x12g", "0x12g"},
    };
    for (const Case &c : cases) {
        long value = 0;
        std::string unknown;
        EXPECT_EQ(sslParseOptions(c.text, &value, &unknown), 0) << c.text;
        EXPECT_EQ(unknown, c.unknown) << c.text;
    }
}

static unsigned long libraryFlags(const char *options)
{
    long value = 0;
    std::string unknown;
    EXPECT_EQ(sslParseOptions(options, &value, &unknown), 1) << (options ? options : "(none)");
    return sslOptionsToLibrary(value);
}

TEST(SslOptions, OnlyNamedBitsReachTheLibraryAsItsOwnFlags)
{
    // As raw library bits these would forbid TLS 1.2 and TLS 1.3.
    const unsigned long dropped = libraryFlags("-ALL:0x8000000,NETSCAPE_CA_DN_BUG");
    EXPECT_EQ(dropped, 0UL);
    EXPECT_EQ(libraryFlags("-ALL:NO_TLSv1,TLS_ROLLBACK_BUG"),
              (unsigned long)(SSL_OP_NO_TLSv1 | SSL_OP_TLS_ROLLBACK_BUG));
    EXPECT_EQ(libraryFlags(nullptr), (unsigned long)SSL_OP_ALL);
    // A part of ALL is not ALL.
    EXPECT_EQ(libraryFlags("-TLS_D5_BUG"), 0UL);
}
