// What requests and replies share: finding the end of a header block and
// the persistent-connection test.
#include "HttpMsg.h"

#include "debug.h"

#include <cstring>
#include <strings.h>

// The one header-end search: every reader of a head (requests from
// clients, replies from servers, cached heads) finds its end here, so that
// no two of them can split the same bytes differently. An empty line is an
// LF, or a CR and an LF, at the start of a line; a line of other bytes (CR
// CR LF, a lone CR, a NUL) is a line like any other and is judged by the
// header parser. A state machine, so that it can stop at the end of what
// has arrived and go on from there.
enum { hsLineStart = 0, hsAfterCr, hsInLine };

size_t httpMsgScanHeadersEnd(const char *buf, size_t size, HttpMsgScan *scan)
{
    size_t i = scan->scanned;
    int state = scan->state;
    while (i < size) {
        if (state == hsInLine) {
            // Most bytes are inside lines: on to the next LF at once.
            const void *nl = memchr(buf + i, '\n', size - i);
            if (!nl) {
                i = size;
                break;
            }
            i = (size_t)(static_cast<const char *>(nl) - buf) + 1;
            state = hsLineStart;
            continue;
        }
        const char c = buf[i++];
        if (c == '\n')
            return i;
        state = (state == hsLineStart && c == '\r') ? hsAfterCr : hsInLine;
    }
    scan->scanned = i;
    scan->state = state;
    return 0;
}

size_t httpMsgHeadersEnd(const char *buf, size_t size)
{
    HttpMsgScan scan = {};
    return httpMsgScanHeadersEnd(buf, size, &scan);
}

int httpMsgFindHeaderBlockFrom(const char *text, size_t size, HttpMsgScan *scan, const char **blk_start,
                               const char **blk_end, size_t *used)
{
    size_t n = httpMsgScanHeadersEnd(text, size, scan);
    if (!n)
        return 0;
    *blk_start = text;
    // The end is after the last field's LF: the empty line is dropped.
    const char *e = text + n - 1;
    if (e > text && e[-1] == '\r')
        --e;
    *blk_end = e;
    *used = n;
    return 1;
}

int httpMsgFindHeaderBlockLen(const char *text, size_t size, const char **blk_start, const char **blk_end, size_t *used)
{
    HttpMsgScan scan = {};
    return httpMsgFindHeaderBlockFrom(text, size, &scan, blk_start, blk_end, used);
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
