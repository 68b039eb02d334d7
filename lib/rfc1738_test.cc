/*
 * Runs the encoders and the in-place decoder over tables of input and expected text. The encode
 * table goes through rfc1738EncodeMode, and single calls then tie each named encoder to its mode.
 * A long input followed by a short one exercises the result buffer that all encoders share.
 */
#include "rfc1738.h"

#include <gtest/gtest.h>
#include <string>

static const struct {
    const char *in;
    int mode;
    const char *out;
} encodeCases[] = {
    {"a b%", 0, "a%20b%25"},
    {"a b%", -1, "a%20b%"},
    {"a b%", 1, "a%20b%25"},
    {"/p?q=1&r", 0, "/p?q=1&r"},
    {"/p?q=1&r", 1, "%2fp%3fq%3d1%26r"},
    {"u@h:;", 1, "u%40h%3a%3b"},
    {"<>\"#{}|\\^~[]`'", 0, "%3c%3e%22%23%7b%7d%7c%5c%5e%7e%5b%5d%60%27"},
    {"\x01\x1f\x7f\x80\xff", 0, "%01%1f%7f%80%ff"},
    {"plain-text_.!*()$,+", 1, "plain-text_.!*()$,+"},
    {"", 0, ""},
};

TEST(Rfc1738, EncodeModes)
{
    for (const auto &c : encodeCases) {
        const char *r = rfc1738EncodeMode(c.in, c.mode);
        EXPECT_STREQ(r, c.out) << c.in << " mode " << c.mode;
    }
    EXPECT_STREQ(rfc1738Encode("a b%"), "a%20b%25");
    EXPECT_STREQ(rfc1738EncodePart("a b%"), "a%20b%");
    EXPECT_STREQ(rfc1738EncodeReserved("a/b"), "a%2fb");
}

TEST(Rfc1738, EncodeBufferGrows)
{
    std::string longText(5000, ' ');
    // Copying into a std::string matters here: the encode of "x y" below reuses the buffer that
    // the returned pointer refers to. Each of the 5000 spaces becomes three characters, hence
    // 15000.
    std::string r = rfc1738Encode(longText.c_str());
    EXPECT_EQ(r.size(), 15000u);
    EXPECT_EQ(r.substr(0, 6), "%20%20");
    EXPECT_STREQ(rfc1738Encode("x y"), "x%20y"); // and still works when shorter
}

static const struct {
    const char *in;
    const char *out;
    // clang-format off
} decodeCases[] = {
    {"a%41%%b%00c%4", "aA%b%c%4"},
    {"%2Fa%2fb", "/a/b"},
    {"%zz", "%zz"},      // not hex: the "%" stays
    {"%ag", "%ag"},      // half a pair is no escape: nothing is dropped
    {"%-1x", "%-1x"},    // nor is a sign
    {"% a", "% a"},
    {"%0g%2", "%0g%2"},
    {"%", "%"},
    {"%4", "%4"},
    {"%e9t%C3%A9", "\xe9t\xc3\xa9"},
    {"100%", "100%"},
    {"", ""},
};
// clang-format on

TEST(Rfc1738, DecodeInPlace)
{
    for (const auto &c : decodeCases) {
        std::string buf = c.in;
        // Decoding needs a writable copy, and it can shorten the text without changing buf.size(),
        // so the check compares up to the NUL.
        rfc1738Decode(buf.data());
        EXPECT_STREQ(buf.c_str(), c.out) << c.in;
    }
}
