// Fuzz target: the text decoders that read what clients and servers send,
// base64 (credentials) and URL escapes. The first byte picks the decoder.
// Decoding never grows a text, never loses a byte that is no escape, and
// undoes what our encoders write.
#include "fuzz_check.h"
#include "base64.h"
#include "rfc1738.h"
#include "url.h"
#include "util.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static bool isEscape(const std::string &s, size_t i)
{
    return s[i] == '%' && i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) && isxdigit((unsigned char)s[i + 2]);
}

static void fuzzUrlEscapes(const std::string &text)
{
    // urlPercentDecode: each escape is three bytes in, one out; everything
    // else passes through, a "%" that starts no escape included.
    size_t escapes = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (isEscape(text, i)) {
            ++escapes;
            i += 2;
        }
    size_t len = 0;
    char *d = urlPercentDecode(const_cast<char *>(text.c_str()), 1, &len);
    FUZZ_CHECK(len == text.size() - 2 * escapes);
    FUZZ_CHECK(d[len] == '\0');
    if (escapes == 0)
        FUZZ_CHECK(memcmp(d, text.data(), len) == 0);
    xrelease(d);

    // rfc1738Decode works in place and never makes a NUL.
    std::string buf = text;
    rfc1738Decode(buf.data());
    size_t n = strlen(buf.c_str());
    size_t percents = 0;
    for (char c : text)
        percents += c == '%';
    FUZZ_CHECK(n <= text.size() && n + 2 * percents >= text.size());
    if (text.find('%') == std::string::npos)
        FUZZ_CHECK(buf.c_str() == text);
    // Where neither special case ("%%", "%00") occurs, both decoders agree.
    if (text.find("%%") == std::string::npos && text.find("%00") == std::string::npos) {
        size_t l2 = 0;
        char *d2 = urlPercentDecode(const_cast<char *>(text.c_str()), 1, &l2);
        FUZZ_CHECK(std::string(d2, l2) == buf.c_str());
        xrelease(d2);
    }
    // What we escape comes back unchanged.
    for (int mode : {0, 1}) {
        std::string enc = rfc1738EncodeMode(text.c_str(), mode);
        FUZZ_CHECK(strpbrk(enc.c_str(), " \"<>\r\n") == nullptr);
        std::string copy = enc;
        rfc1738Decode(copy.data());
        FUZZ_CHECK(strcmp(copy.c_str(), text.c_str()) == 0);
        size_t l3 = 0;
        char *d3 = urlPercentDecode(enc.data(), 1, &l3);
        FUZZ_CHECK(std::string(d3, l3) == text);
        xrelease(d3);
    }
}

static void fuzzBase64(const std::string &text, const uint8_t *raw, size_t rawLen)
{
    const char *d = base64Decode(text.c_str());
    FUZZ_CHECK(d && strlen(d) <= 8190);
    char *strict = base64DecodeNew(text.c_str());
    // The strict decoder takes one run of alphabet characters after blanks.
    size_t start = strspn(text.c_str(), " \t");
    size_t run = 0;
    while (start + run < text.size() &&
           (isalnum((unsigned char)text[start + run]) || text[start + run] == '+' || text[start + run] == '/'))
        ++run;
    FUZZ_CHECK(strlen(strict) <= run * 6 / 8);
    xrelease(strict);
    // Bytes, NULs included, survive encoding and strict decoding.
    if (rawLen < 6000) {
        std::string enc = base64EncodeBytes(raw, rawLen);
        FUZZ_CHECK(enc.size() == (rawLen + 2) / 3 * 4);
        char *back = base64DecodeNew(enc.c_str());
        FUZZ_CHECK(memcmp(back, raw, rawLen) == 0 && back[rawLen] == '\0');
        xrelease(back);
        // The lenient decoder stops at the first zero byte, as its text does.
        std::string textEnc = base64Encode(text.c_str());
        FUZZ_CHECK(strcmp(base64Decode(textEnc.c_str()), text.c_str()) == 0);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string text((const char *)data + 1, size - 1);
    text = text.c_str(); // both decoders take NUL-terminated text
    if (data[0] & 1)
        fuzzBase64(text, data + 1, size - 1);
    else
        fuzzUrlEscapes(text);
    return 0;
}
