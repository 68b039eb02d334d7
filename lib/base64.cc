// Base64 encoders and decoders (see base64.h).
#include "base64.h"

#include "util.h"

#include <cstring>

static const char base64Code[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Reverse table: sextet value of each byte, -1 outside the alphabet.
// "=" is 0 for the lenient decoder; base64DecodeNew checks it separately.
static int base64Value[256];
static bool base64Initialized = false;

static void base64Init(void)
{
    for (int i = 0; i < 256; ++i)
        base64Value[i] = -1;
    for (int i = 0; i < 64; ++i)
        base64Value[(unsigned char)base64Code[i]] = i;
    base64Value[(unsigned char)'='] = 0;
    base64Initialized = true;
}

// Adds sextet k to the group in val (c sextets so far); a fourth completes
// the group, whose three bytes go to out at j.
static inline void base64PutSextet(int k, unsigned long &val, int &c, char *out, size_t &j)
{
    val = (val << 6) | (unsigned)k;
    if (++c < 4)
        return;
    out[j++] = (char)((val >> 16) & 0xff);
    out[j++] = (char)((val >> 8) & 0xff);
    out[j++] = (char)(val & 0xff);
    val = 0;
    c = 0;
}

const char *base64Decode(const char *p)
{
    static char result[8192];
    if (!p)
        return nullptr;
    if (!base64Initialized)
        base64Init();
    size_t j = 0;
    int c = 0;
    unsigned long val = 0;
    for (; *p && j + 4 < sizeof(result); ++p) {
        int k = base64Value[(unsigned char)*p];
        if (k < 0)
            continue;
        base64PutSextet(k, val, c, result, j);
    }
    result[j] = '\0';
    return result;
}

// Output stops taking input once more than 8186 characters exist, leaving
// room for a final padded group and the NUL.
static const char *base64EncodeInto(char *result, size_t size, const unsigned char *data, size_t len)
{
    size_t out = 0;
    unsigned long bits = 0;
    int count = 0;
    for (size_t i = 0; i < len && out < size - 5; ++i) {
        bits = (bits << 8) | data[i];
        if (++count < 3)
            continue;
        result[out++] = base64Code[bits >> 18];
        result[out++] = base64Code[(bits >> 12) & 0x3f];
        result[out++] = base64Code[(bits >> 6) & 0x3f];
        result[out++] = base64Code[bits & 0x3f];
        bits = 0;
        count = 0;
    }
    if (count) {
        bits <<= 8 * (3 - count);
        result[out++] = base64Code[bits >> 18];
        result[out++] = base64Code[(bits >> 12) & 0x3f];
        result[out++] = count == 1 ? '=' : base64Code[(bits >> 6) & 0x3f];
        result[out++] = '=';
    }
    result[out] = '\0';
    return result;
}

const char *base64Encode(const char *text)
{
    static char result[8192];
    if (!text)
        text = "";
    return base64EncodeInto(result, sizeof(result), (const unsigned char *)text, strlen(text));
}

const char *base64EncodeBytes(const unsigned char *data, size_t len)
{
    static char result[8192];
    return base64EncodeInto(result, sizeof(result), data, len);
}

char *base64DecodeNew(const char *p, size_t *len)
{
    if (!base64Initialized)
        base64Init();
    while (*p == ' ' || *p == '\t')
        ++p;
    size_t n = 0;
    while (p[n] && p[n] != '=' && base64Value[(unsigned char)p[n]] >= 0)
        ++n;
    size_t outLen = n * 6 / 8;
    char *result = (char *)xmalloc(outLen + 1);
    size_t j = 0;
    unsigned long val = 0;
    int c = 0;
    for (size_t i = 0; i < n; ++i)
        base64PutSextet(base64Value[(unsigned char)p[i]], val, c, result, j);
    // A trailing group of three sextets carries two bytes, of two one byte.
    if (c == 3) {
        result[j++] = (char)((val >> 10) & 0xff);
        result[j++] = (char)((val >> 2) & 0xff);
    } else if (c == 2) {
        result[j++] = (char)((val >> 4) & 0xff);
    }
    result[j] = '\0';
    if (len)
        *len = j;
    return result;
}
