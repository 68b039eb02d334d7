// URL escaping and unescaping (see rfc1738.h).
#include "rfc1738.h"

#include "util.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char unsafeChars[] = "<>\"#{}|\\^~[]`' ";
static const char reservedChars[] = ";/?:@=&";

static char *encodeBuf = nullptr;
static size_t encodeBufLen = 0;

const char *rfc1738EncodeMode(const char *text, int mode)
{
    size_t need = strlen(text) * 3 + 1;
    if (need > encodeBufLen) {
        xrelease(encodeBuf);
        encodeBuf = (char *)xcalloc(need, 1);
        encodeBufLen = need;
    }
    char *q = encodeBuf;
    for (const char *p = text; *p; ++p) {
        unsigned char c = (unsigned char)*p;
        bool escape = c < 0x20 || c >= 0x7f || strchr(unsafeChars, c) || (c == '%' && mode != -1) ||
                      (mode == 1 && strchr(reservedChars, c));
        if (escape) {
            snprintf(q, 4, "%%%02x", c);
            q += 3;
        } else {
            *q++ = (char)c;
        }
    }
    *q = '\0';
    return encodeBuf;
}

const char *rfc1738Encode(const char *text)
{
    return rfc1738EncodeMode(text, 0);
}

const char *rfc1738EncodePart(const char *text)
{
    return rfc1738EncodeMode(text, -1);
}

const char *rfc1738EncodeReserved(const char *text)
{
    return rfc1738EncodeMode(text, 1);
}

void rfc1738Decode(char *s)
{
    char *t = s;
    for (size_t i = 0; s[i]; ++i, ++t) {
        if (s[i] != '%') {
            *t = s[i];
            continue;
        }
        if (s[i + 1] == '%') {
            *t = '%';
            ++i;
            continue;
        }
        // Only a full hex pair is an escape: "%ag" or "%-1" is text that
        // happens to hold a percent sign, not a damaged escape to guess at.
        if (isxdigit((unsigned char)s[i + 1]) && isxdigit((unsigned char)s[i + 2])) {
            char hex[3] = {s[i + 1], s[i + 2], '\0'};
            unsigned int x = (unsigned int)strtoul(hex, nullptr, 16);
            // A zero byte would cut the text short: "%00" stays a plain "%".
            *t = x ? (char)x : '%';
            i += 2;
            continue;
        }
        *t = '%';
    }
    *t = '\0';
}
