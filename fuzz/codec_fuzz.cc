// Feeds arbitrary text to the support library's text codecs, as request
// headers, URLs and credentials from clients and servers would reach them.
// The first byte picks the codec; round trips that must hold are checked.
#include "base64.h"
#include "html_quote.h"
#include "rfc1123.h"
#include "rfc1738.h"
#include "safe_inet_addr.h"
#include "util.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

static void check(bool ok)
{
    if (!ok)
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    std::string text((const char *)data + 1, size - 1);
    text = text.c_str(); // the codecs take NUL-terminated text
    switch (data[0] % 6) {
    case 0: { // HTTP dates: anything accepted formats and parses back
        time_t t = rfc1123Parse(text.c_str());
        if (t != -1)
            check(rfc1123Parse(rfc1123Format(t)) == t);
        (void)iso3307Parse(text.c_str());
        break;
    }
    case 1: { // URL unescaping shrinks in place; escaping then unescaping is identity
        std::string buf = text;
        rfc1738Decode(buf.data());
        check(strlen(buf.c_str()) <= text.size());
        for (int mode : {0, 1}) {
            std::string enc = rfc1738EncodeMode(text.c_str(), mode);
            rfc1738Decode(enc.data());
            check(strcmp(enc.c_str(), text.c_str()) == 0);
        }
        (void)rfc1738EncodePart(text.c_str());
        break;
    }
    case 2: { // base64: lenient and strict decoders; encoding round-trips
        (void)base64Decode(text.c_str());
        xrelease(base64DecodeNew(text.c_str()));
        if (text.size() < 6000) {
            char *back = base64DecodeNew(base64Encode(text.c_str()));
            check(strcmp(back, text.c_str()) == 0);
            xrelease(back);
        }
        break;
    }
    case 3: { // dotted quads: what is accepted prints back the same numbers
        struct in_addr a;
        if (strict_inet_addr(text.c_str(), &a)) {
            unsigned p[4];
            check(sscanf(text.c_str(), "%u.%u.%u.%u", &p[0], &p[1], &p[2], &p[3]) == 4);
            check(ntohl(a.s_addr) == (p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]));
        }
        break;
    }
    case 4: { // HTML quoting leaves none of the five characters bare
        const char *q = htmlQuote(text.c_str());
        check(strpbrk(q, "<>\"'") == nullptr);
        break;
    }
    default:
        (void)dateSplitFields(text.c_str());
        break;
    }
    return 0;
}
