/*
 * Checks the digest functions against fixed expected values. The table test chains them as a
 * caller would: digestComputeHA1 produces the hex session key, which digestComputeResponse then
 * takes as its HA1. The other tests start from a stored HA1 instead of a password, and convert
 * between hex and binary in both directions, including input that must be refused.
 */
#include "rfc2617.h"

#include <gtest/gtest.h>
#include <cstring>

// The exchange of RFC 2617 section 3.5 and variations of it.
static const char *const realm = "testrealm@host.com";
static const char *const nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
static const char *const cnonce = "0a4f113b";

static const struct {
    const char *alg;
    const char *qop;
    const char *method;
    const char *entity; // hex of MD5("body") for auth-int
    const char *ha1;
    const char *response;
} cases[] = {
    {"MD5", "auth", "GET", nullptr, "939e7578ed9e3c518a452acee763bce9", "6629fae49393a05397450978507c4ef1"},
    {nullptr, "", "GET", nullptr, "939e7578ed9e3c518a452acee763bce9", "670fd8c2df070c60b045671b8b24ff02"},
    {nullptr, nullptr, "GET", nullptr, "939e7578ed9e3c518a452acee763bce9", "670fd8c2df070c60b045671b8b24ff02"},
    {"MD5-sess", "Auth-Int", "POST", "841a2d689ad86bd1611447453c22c6fc", "71f45625a6e5fcdd072ce44e8e101a01",
     "4f6b895327987893cfd4189bb209d483"}, // qop goes in as sent
};

TEST(Rfc2617, RequestDigest)
{
    for (const auto &c : cases) {
        HASH ha1;
        HASHHEX sessionKey, response;
        digestComputeHA1(c.alg, "Mufasa", realm, "Circle Of Life", nonce, cnonce, ha1, sessionKey);
        EXPECT_STREQ(sessionKey, c.ha1);
        const char *qop = c.qop ? c.qop : nullptr;
        HASHHEX entity = "";
        if (c.entity)
            strcpy(entity, c.entity);
        // The entity buffer stays an empty string unless the case supplies a hash, which is enough
        // because only "auth-int" reads it.
        digestComputeResponse(sessionKey, nonce, "00000001", cnonce, qop, c.method, "/dir/index.html", entity,
                              response);
        EXPECT_STREQ(response, c.response) << (c.qop ? c.qop : "(none)");
    }
}

TEST(Rfc2617, StoredHA1WithoutUser)
{
    // A password file may hold HA1 instead of the password.
    HASH ha1;
    HASHHEX key;
    ASSERT_EQ(digestHexToBin("939e7578ed9e3c518a452acee763bce9", ha1), 1);
    // The stored value equals the ha1 of the plain MD5 cases above, so adding the session step
    // must give the same key as the "MD5-sess" case computed from user and password.
    digestComputeHA1("md5-sess", nullptr, nullptr, nullptr, nonce, cnonce, ha1, key);
    EXPECT_STREQ(key, "71f45625a6e5fcdd072ce44e8e101a01");
}

TEST(Rfc2617, HexConversions)
{
    HASH bin;
    HASHHEX hex;
    ASSERT_EQ(digestHexToBin("00ff7f80a5c3e9100123456789abcdef", bin), 1);
    // The first, second and last bytes are checked singly, so a matching mistake in both
    // conversions could not cancel out in the round trip below.
    EXPECT_EQ(bin[0], 0x00);
    EXPECT_EQ(bin[1], 0xff);
    EXPECT_EQ(bin[15], 0xef);
    digestBinToHex(bin, hex);
    EXPECT_STREQ(hex, "00ff7f80a5c3e9100123456789abcdef");
    EXPECT_EQ(digestHexToBin("00FF7f80a5c3e9100123456789abcdef", bin), 0); // upper case is not taken
    EXPECT_EQ(digestHexToBin("00ff", bin), 0);                             // short text, not over-read
}
