/*
 * Checks the hash and cipher building blocks first and then the LM and NT responses made from
 * them. Fixed inputs go through DES, the 7-to-8-byte key spreading and MD4 and are compared as hex
 * text with known results. The response tests then use a published example, pairs of passwords
 * that should or should not differ, and a response rebuilt by hand from a known hash. A failure in
 * the early tests therefore explains failures in the later ones.
 */
#include "smbencrypt.h"

#include "des.h"
#include "md4.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

// Two lower-case digits per byte, so expected values in the tables must be written in lower case.
static std::string hex(const unsigned char *d, size_t n)
{
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof(b), "%02x", d[i]);
        s += b;
    }
    return s;
}

// Reads digit pairs until the terminator, so text needs an even number of digits and out needs
// half as many bytes.
static void unhex(const char *text, unsigned char *out)
{
    for (size_t i = 0; text[2 * i]; ++i)
        sscanf(text + 2 * i, "%2hhx", &out[i]);
}

TEST(Des, KnownKeyAndPlaintext)
{
    static const struct {
        const char *key, *plain, *cipher;
    } cases[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0000000000000000", "0000000000000000", "8ca64de9c1b123a7"},
        {"ffffffffffffffff", "ffffffffffffffff", "7359b2163e4edc58"},
    };
    unsigned char key[8], plain[8], out[8];
    for (const auto &c : cases) {
        unhex(c.key, key);
        unhex(c.plain, plain);
        desEncryptBlock(key, plain, out);
        EXPECT_EQ(hex(out, 8), c.cipher) << c.key;
    }
    // Parity bits take no part.
    unsigned char other[8], outOther[8];
    unhex("133457799bbcdff1", key);
    unhex("123456789abcdef0", plain);
    // Flips the lowest bit of each key byte, the one DES reserves for parity; the same plaintext
    // must still give the same ciphertext.
    for (int i = 0; i < 8; ++i)
        other[i] = key[i] ^ 1;
    desEncryptBlock(key, plain, out);
    desEncryptBlock(other, plain, outOther);
    EXPECT_EQ(hex(out, 8), hex(outOther, 8));
}

TEST(Des, SevenByteKeysSpreadSevenBitsPerByte)
{
    // The 56 bits are regrouped in sevens, each placed above an empty lowest bit. The first seven
    // ones give 0xfe; the one left over and six zeros give 0x80; two zeros and five ones give
    // 0x3e.
    const unsigned char key7[7] = {0xff, 0x00, 0xff, 0x00, 0xff, 0x00, 0xff};
    unsigned char key8[8];
    desKey7To8(key7, key8);
    EXPECT_EQ(hex(key8, 8), "fe803ee00ef802fe");
}

// RFC 1320's test suite; the last two cross the 56-byte padding boundary
// and span several blocks.
TEST(Md4, RfcSuite)
{
    // With 62 bytes, the marker byte and the 8-byte length no longer fit in one 64-byte block, so
    // padding spills into a second.
    static const struct {
        const char *in, *digest;
    } cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    unsigned char d[16];
    for (const auto &c : cases) {
        md4Digest(c.in, strlen(c.in), d);
        EXPECT_EQ(hex(d, 16), c.digest) << c.in;
    }
}

// The published NTLMv1 example: password "Password", server challenge
// 0123456789abcdef.
TEST(SmbEncrypt, PublishedNtlmV1Responses)
{
    unsigned char challenge[8], out[24];
    unhex("0123456789abcdef", challenge);
    smbLmResponse("Password", challenge, out);
    EXPECT_EQ(hex(out, 24), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    smbNtResponse("Password", challenge, out);
    EXPECT_EQ(hex(out, 24), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

// LM responses fold letter case and stop at 14 bytes; NT responses do neither.
TEST(SmbEncrypt, WhatEachResponseIgnores)
{
    // The second pair differs only after the 14th letter, which the LM response never reads. The
    // last two rows guard against responses that are always equal or always different.
    static const struct {
        const char *a, *b;
        bool lmSame, ntSame;
    } cases[] = {
        {"Secret7", "sECRET7", true, false},
        {"abcdefghijklmn", "abcdefghijklmnXYZ", true, false},
        {"Secret7", "Secret8", false, false},
        {"Secret7", "Secret7", true, true},
    };
    const unsigned char challenge[8] = {9, 9, 9, 9, 1, 2, 3, 4};
    for (const auto &c : cases) {
        unsigned char x[24], y[24];
        smbLmResponse(c.a, challenge, x);
        smbLmResponse(c.b, challenge, y);
        EXPECT_EQ(hex(x, 24) == hex(y, 24), c.lmSame) << c.a << " " << c.b;
        smbNtResponse(c.a, challenge, x);
        smbNtResponse(c.b, challenge, y);
        EXPECT_EQ(hex(x, 24) == hex(y, 24), c.ntSame) << c.a << " " << c.b;
    }
}

// Empty passwords are recognised by comparing with these, so they must
// depend on the challenge alone.
TEST(SmbEncrypt, EmptyPasswordResponsesFollowTheChallenge)
{
    unsigned char c1[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, c2[8] = {};
    unsigned char a[24], b[24];
    smbLmResponse("", c1, a);
    smbLmResponse("", c2, b);
    EXPECT_NE(hex(a, 24), hex(b, 24));
    // The LM hash of "" is the well-known aad3b435b51404eeaad3b435b51404ee.
    unsigned char expect[24];
    // The 16 hash bytes are listed and the other five are zero, the same padding the response code
    // uses, so the three 7-byte keys can be cut from it directly.
    unsigned char hash[21] = {0xaa, 0xd3, 0xb4, 0x35, 0xb5, 0x14, 0x04, 0xee,
                              0xaa, 0xd3, 0xb4, 0x35, 0xb5, 0x14, 0x04, 0xee};
    for (int i = 0; i < 3; ++i)
        desEncrypt7(hash + 7 * i, c1, expect + 8 * i);
    EXPECT_EQ(hex(a, 24), hex(expect, 24));
}
