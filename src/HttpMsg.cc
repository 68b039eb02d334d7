// What requests and replies share: finding the end of a header block and
// the persistent-connection test.
#include "HttpMsg.h"

#include "debug.h"

#include <cstring>
#include <strings.h>

size_t httpMsgHeadersEnd(const char *buf, size_t size)
{
    enum { lineStart, afterCr, inLine } state = lineStart;
    for (size_t i = 0; i < size; ++i) {
        char c = buf[i];
        switch (state) {
        case lineStart:
            if (c == '\n')
                return i + 1;
            state = c == '\r' ? afterCr : inLine;
            break;
        case afterCr:
            if (c == '\n')
                return i + 1;
            state = inLine;
            break;
        case inLine:
            if (c == '\n')
                state = lineStart;
            break;
        }
    }
    return 0;
}

int httpMsgFindHeaderBlockLen(const char *text, size_t size, const char **blk_start, const char **blk_end,
                              size_t *used)
{
    // An empty line of CRs and an LF ends an empty block; CRs followed by
    // anything else are left to the general scan.
    if (size && text[0] == '\r') {
        size_t i = 0;
        while (i < size && text[i] == '\r')
            ++i;
        if (i == size)
            return 0; // the LF has not arrived yet
        if (text[i] == '\n') {
            *blk_start = *blk_end = text;
            *used = i + 1;
            return 1;
        }
    }
    size_t n = httpMsgHeadersEnd(text, size);
    if (!n)
        return 0;
    // leave the end after the last field's LF: drop the empty line
    const char *e = text + n - 1;
    if (e > text && e[-1] == '\r')
        --e;
    *blk_start = text;
    *blk_end = e;
    *used = n;
    return 1;
}

int httpMsgFindHeaderBlock(const char **parse_start, const char **blk_start, const char **blk_end)
{
    size_t used;
    if (!httpMsgFindHeaderBlockLen(*parse_start, strlen(*parse_start), blk_start, blk_end, &used))
        return 0;
    *parse_start += used;
    return 1;
}

int httpMsgKeepAlive(http_version_t version, int method, const HttpHeader *hdr)
{
    (void)version;
    (void)method;
    const char *ua = httpHeaderContains(hdr, HDR_USER_AGENT) ? httpHeaderStrValue(hdr, HDR_USER_AGENT) : nullptr;
    // Those agents break on persistent connections unless a proxy between
    // them and us (a Via field) handles it.
    if (ua && !httpHeaderContains(hdr, HDR_VIA) &&
        (strncasecmp(ua, "Mozilla/3.", 10) == 0 || strncasecmp(ua, "Netscape/3.", 11) == 0))
        return 0;
    return httpHeaderHasConnToken(hdr, "keep-alive");
}
