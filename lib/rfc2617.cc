// HTTP digest computations (see rfc2617.h), hashed with md5.h.
#include "rfc2617.h"

#include "md5.h"

#include <cstring>
#include <strings.h>

// The high nibble goes first, so the byte 0xe9 becomes "e9". The caller's buffer needs 33 bytes,
// the last one for the NUL.
void digestBinToHex(const HASH bin, HASHHEX hex)
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < HASHLEN; ++i) {
        hex[2 * i] = digits[(bin[i] >> 4) & 0xf];
        hex[2 * i + 1] = digits[bin[i] & 0xf];
    }
    hex[HASHHEXLEN] = '\0';
}

// Clears *ok on a bad character but never sets it, so one flag can gather the outcome of a whole
// run of calls.
static int hexNibble(char c, bool *ok)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    *ok = false;
    return 0;
}

int digestHexToBin(const char *hex, HASH bin)
{
    bool ok = true;
    for (int i = 0; i < HASHLEN; ++i) {
        // A short string stops at its NUL: later nibbles read as invalid
        // zeros without reading past the end.
        int hi = ok ? hexNibble(hex[2 * i], &ok) : 0;
        int lo = ok ? hexNibble(hex[2 * i + 1], &ok) : 0;
        // Once ok is false the remaining nibbles are 0: "00ff" gives the bytes 00 and ff, then
        // fourteen zero bytes, and the return value 0.
        bin[i] = (unsigned char)((hi << 4) | lo);
    }
    return ok ? 1 : 0;
}

// A null string adds nothing to the hash, the same as an empty one; callers still add the ":"
// separators around it.
static void md5Str(Md5Ctx *ctx, const char *s)
{
    if (s)
        md5Update(ctx, s, strlen(s));
}

void digestComputeHA1(const char *alg, const char *user, const char *realm, const char *password, const char *nonce,
                      const char *cnonce, HASH HA1, HASHHEX SessionKey)
{
    Md5Ctx ctx;
    // Without a user nothing is written to HA1 here, so the caller must have filled it already.
    if (user) {
        md5Init(&ctx);
        md5Str(&ctx, user);
        md5Update(&ctx, ":", 1);
        md5Str(&ctx, realm);
        md5Update(&ctx, ":", 1);
        md5Str(&ctx, password);
        md5Final(&ctx, HA1);
    }
    if (alg && strcasecmp(alg, "md5-sess") == 0) {
        md5Init(&ctx);
        // The session step hashes the 16 raw bytes of HA1, not its hex form, and then overwrites
        // HA1 with the result.
        md5Update(&ctx, HA1, HASHLEN);
        md5Update(&ctx, ":", 1);
        md5Str(&ctx, nonce);
        md5Update(&ctx, ":", 1);
        md5Str(&ctx, cnonce);
        md5Final(&ctx, HA1);
    }
    digestBinToHex(HA1, SessionKey);
}

void digestComputeResponse(const HASHHEX HA1, const char *nonce, const char *ncount, const char *cnonce,
                           const char *qop, const char *method, const char *uri, const HASHHEX HEntity,
                           HASHHEX Response)
{
    Md5Ctx ctx;
    HASH HA2, RespHash;
    HASHHEX HA2Hex;

    md5Init(&ctx);
    md5Str(&ctx, method);
    md5Update(&ctx, ":", 1);
    md5Str(&ctx, uri);
    // HEntity is read only for "auth-int" and must then hold 32 characters. The comparison ignores
    // case, but the qop text hashed further down keeps the caller's spelling.
    if (qop && strcasecmp(qop, "auth-int") == 0) {
        md5Update(&ctx, ":", 1);
        md5Update(&ctx, HEntity, HASHHEXLEN);
    }
    md5Final(&ctx, HA2);
    digestBinToHex(HA2, HA2Hex);

    md5Init(&ctx);
    // HA1 goes in here as hex text, the form digestComputeHA1 leaves in SessionKey, and so does
    // HA2 below.
    md5Update(&ctx, HA1, HASHHEXLEN);
    md5Update(&ctx, ":", 1);
    md5Str(&ctx, nonce);
    md5Update(&ctx, ":", 1);
    if (qop && *qop) {
        md5Str(&ctx, ncount);
        md5Update(&ctx, ":", 1);
        md5Str(&ctx, cnonce);
        md5Update(&ctx, ":", 1);
        md5Str(&ctx, qop);
        md5Update(&ctx, ":", 1);
    }
    md5Update(&ctx, HA2Hex, HASHHEXLEN);
    md5Final(&ctx, RespHash);
    digestBinToHex(RespHash, Response);
}
