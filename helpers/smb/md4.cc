// MD4 as its RFC defines it: 64-byte blocks of little-endian words, three
// rounds of sixteen steps.
#include "md4.h"

#include <cstdint>
#include <cstring>

// s must lie between 1 and 31: a shift by 32 is undefined for a 32-bit value. The tables in
// md4Block stay within 3 to 19.
static inline uint32_t md4Rotl(uint32_t x, int s)
{
    return (x << s) | (x >> (32 - s));
}

static void md4Block(uint32_t state[4], const unsigned char block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = (uint32_t)block[4 * i] | (uint32_t)block[4 * i + 1] << 8 | (uint32_t)block[4 * i + 2] << 16 |
               (uint32_t)block[4 * i + 3] << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    auto F = [](uint32_t u, uint32_t v, uint32_t w) { return (u & v) | (~u & w); };
    auto G = [](uint32_t u, uint32_t v, uint32_t w) { return (u & v) | (u & w) | (v & w); };
    auto H = [](uint32_t u, uint32_t v, uint32_t w) { return u ^ v ^ w; };

    static const int s1[4] = {3, 7, 11, 19}, s2[4] = {3, 5, 9, 13}, s3[4] = {3, 9, 11, 15};
    static const int order2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
    static const int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

    // Each step updates one of a, d, c, b in turn; rotating the roles keeps
    // the three rounds to one loop each.
    uint32_t *regs[4] = {&a, &d, &c, &b};
    for (int i = 0; i < 16; ++i) {
        uint32_t &r = *regs[i % 4];
        // The roles move back one register per step. At i = 0, r is a and p, q, t are b, c, d; at
        // i = 1, r is d and they are a, b, c.
        uint32_t p = *regs[(i + 3) % 4], q = *regs[(i + 2) % 4], t = *regs[(i + 1) % 4];
        r = md4Rotl(r + F(p, q, t) + x[i], s1[i % 4]);
    }
    for (int i = 0; i < 16; ++i) {
        uint32_t &r = *regs[i % 4];
        uint32_t p = *regs[(i + 3) % 4], q = *regs[(i + 2) % 4], t = *regs[(i + 1) % 4];
        r = md4Rotl(r + G(p, q, t) + x[order2[i]] + 0x5A827999u, s2[i % 4]);
    }
    for (int i = 0; i < 16; ++i) {
        uint32_t &r = *regs[i % 4];
        uint32_t p = *regs[(i + 3) % 4], q = *regs[(i + 2) % 4], t = *regs[(i + 1) % 4];
        r = md4Rotl(r + H(p, q, t) + x[order3[i]] + 0x6ED9EBA1u, s3[i % 4]);
    }
    // The block's result is added to the state it started from, so the blocks must be processed in
    // message order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void md4Digest(const void *data, size_t len, unsigned char out[16])
{
    uint32_t state[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    const unsigned char *p = (const unsigned char *)data;
    size_t left = len;
    // Afterwards p points at the 0 to 63 bytes that did not fill a block.
    for (; left >= 64; left -= 64, p += 64)
        md4Block(state, p);

    // Padding: 0x80, zeros to 56 mod 64, then the bit length (64-bit LE).
    unsigned char tail[128] = {};
    memcpy(tail, p, left);
    tail[left] = 0x80;
    // The 0x80 byte and the 8-byte length need 9 bytes. With 55 left, 55 + 9 = 64 still fits one
    // block; with 56 the length moves to a second one.
    size_t tailLen = left < 56 ? 64 : 128;
    uint64_t bits = (uint64_t)len * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailLen - 8 + i] = (unsigned char)(bits >> (8 * i));
    md4Block(state, tail);
    if (tailLen == 128)
        md4Block(state, tail + 64);

    // Words go out low byte first whatever the host's order: 0x67452301 would become 01 23 45 67.
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = (unsigned char)(state[i] >> (8 * j));
}
