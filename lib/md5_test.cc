/*
 * Checks the one-shot and incremental digests against the same published values, comparing them as
 * lowercase hex text.
 */
#include "md5.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>

static std::string hex(const unsigned char d[16])
{
    // Two digits for each of 16 bytes plus the terminator; each snprintf's terminator is
    // overwritten by the next pair.
    char buf[33];
    for (int i = 0; i < 16; ++i)
        snprintf(buf + 2 * i, 3, "%02x", d[i]);
    return buf;
}

// RFC 1321's test suite.
static const struct {
    const char *in;
    const char *digest;
} md5Cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, OneShotAndIncrementalAgreeWithKnownDigests)
{
    for (const auto &c : md5Cases) {
        unsigned char d[16];
        md5Digest(c.in, strlen(c.in), d);
        EXPECT_EQ(hex(d), c.digest) << c.in;

        // Feed the same text in uneven pieces, reusing one context.
        Md5Ctx ctx;
        // The second round shows that md5Init can restart a context that md5Final has released.
        for (int round = 0; round < 2; ++round) {
            md5Init(&ctx);
            size_t len = strlen(c.in), off = 0, step = 1;
            while (off < len) {
                // Pieces grow as 1, 4, 7 and so on, cut to what remains: 80 bytes end with a piece
                // of 10. Empty text gets no update at all.
                size_t n = std::min(step, len - off);
                md5Update(&ctx, c.in + off, n);
                off += n;
                step += 3;
            }
            unsigned char d2[16];
            md5Final(&ctx, d2);
            EXPECT_EQ(hex(d2), c.digest) << c.in << " round " << round;
        }
    }
}
