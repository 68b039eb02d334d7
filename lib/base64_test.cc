#include "base64.h"

#include "util.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

static const struct {
    const char *in;
    const char *out;
    // clang-format off
} decodeCases[] = {
    {"QQ==", "A"},
    {"QUJD", "ABC"},
    {"QU\r\nJD", "ABC"},        // line breaks are skipped
    {"Q!U*J D", "ABC"},         // so is anything outside the alphabet
    {"QUJDRA==", "ABCD"},
    {"QUJDRA==QUJD", "ABCD"},   // padding decodes to NUL, which ends the text
    {"QUJ", ""},                // an incomplete group yields nothing
    {"", ""},
    {"bWU6cGFzcw==", "me:pass"},
};
// clang-format on

TEST(Base64, LenientDecode)
{
    for (const auto &c : decodeCases)
        EXPECT_STREQ(base64Decode(c.in), c.out) << c.in;
    EXPECT_EQ(base64Decode(nullptr), nullptr);
}

TEST(Base64, DecodeStopsShortOfTheStaticBuffer)
{
    std::string big(20000, 'Q'); // QQQQ decodes to three non-NUL bytes
    EXPECT_EQ(strlen(base64Decode(big.c_str())), 8190u);
}

static const struct {
    const char *in;
    const char *out;
    // clang-format off
} encodeCases[] = {
    {"", ""},
    {"a", "YQ=="},
    {"ab", "YWI="},
    {"abc", "YWJj"},
    {"me:pass", "bWU6cGFzcw=="},
};
// clang-format on

TEST(Base64, Encode)
{
    for (const auto &c : encodeCases) {
        EXPECT_STREQ(base64Encode(c.in), c.out) << c.in;
        EXPECT_STREQ(base64EncodeBytes((const unsigned char *)c.in, strlen(c.in)), c.out) << c.in;
    }
}

TEST(Base64, EncodeBytesTakesEveryByteValue)
{
    const unsigned char bin[] = {0x00, 0xff, 0x80, 0x7f, 0xfe};
    std::string enc = base64EncodeBytes(bin, sizeof(bin));
    EXPECT_EQ(enc, "AP+Af/4=");
    // Round trip through the strict decoder, which keeps the NUL byte.
    size_t len = 0;
    char *dec = base64DecodeNew(enc.c_str(), &len);
    ASSERT_EQ(len, sizeof(bin));
    EXPECT_EQ(memcmp(dec, bin, sizeof(bin)), 0);
    xrelease(dec);
}

TEST(Base64, EncodeOutputIsBounded)
{
    std::string big(10000, 'x');
    size_t n = strlen(base64Encode(big.c_str()));
    EXPECT_LE(n, 8190u);
    EXPECT_GT(n, 8180u);
    EXPECT_EQ(n % 4, 0u);
}

static const struct {
    const char *in;
    const char *out;
} decodeNewCases[] = {
    {"  YWJj", "abc"},
    {"YWI", "ab"},
    {"YQ==", "a"},
    {"\tYWJj YWJj", "abc"}, // the run ends at the blank
    {"YWJj=YWJj", "abc"},   // and at "="
    {"Y", ""},
    {"", ""},
};

TEST(Base64, DecodeNewReadsOnlyTheLeadingRun)
{
    for (const auto &c : decodeNewCases) {
        size_t len = 99;
        char *p = base64DecodeNew(c.in, &len);
        EXPECT_STREQ(p, c.out) << c.in;
        EXPECT_EQ(len, strlen(c.out)) << c.in;
        xrelease(p);
    }
}
