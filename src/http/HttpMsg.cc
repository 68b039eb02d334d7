// What requests and replies share: finding the end of a header block and
// the persistent-connection test.
#include "HttpMsg.h"

#include "debug.h"

#include <cstring>
#include <strings.h>

// The header-end search as a state machine, so that it can stop at the end
// of what has arrived and go on from there. An empty line is an LF, or a CR
// and an LF, at the start of a line; a block that begins with CRs and then
// an LF is empty however many CRs there are.
enum { hsBlockStart = 0, hsLeadingCr, hsLineStart, hsAfterCr, hsInLine };

// Offset just past the empty line, 0 when the bytes so far hold none.
static size_t httpMsgScanHeadersEnd(const char *buf, size_t size, HttpMsgScan *scan)
{
    int state = scan->state;
    for (size_t i = scan->scanned; i < size; ++i) {
        char c = buf[i];
        switch (state) {
        case hsBlockStart:
        case hsLineStart:
            if (c == '\n')
                return i + 1;
            state = c != '\r' ? hsInLine : state == hsBlockStart ? hsLeadingCr : hsAfterCr;
            break;
        case hsLeadingCr:
            if (c == '\n')
                return i + 1;
            if (c != '\r')
                state = hsInLine;
            break;
        case hsAfterCr:
            if (c == '\n')
                return i + 1;
            state = hsInLine;
            break;
        case hsInLine:
            if (c == '\n')
                state = hsLineStart;
            break;
        }
    }
    scan->scanned = size;
    scan->state = state;
    return 0;
}

size_t httpMsgHeadersEnd(const char *buf, size_t size)
{
    // Without the block-start state: CRs at the start are ordinary text here.
    HttpMsgScan scan = {0, hsLineStart, 0};
    return httpMsgScanHeadersEnd(buf, size, &scan);
}

int httpMsgFindHeaderBlockFrom(const char *text, size_t size, HttpMsgScan *scan, const char **blk_start,
                               const char **blk_end, size_t *used)
{
    size_t n = httpMsgScanHeadersEnd(text, size, scan);
    if (!n)
        return 0;
    *blk_start = text;
    if (n > 1 && strspn(text, "\r") == n - 1) {
        *blk_end = text; // only CRs before the LF: an empty block
    } else {
        // leave the end after the last field's LF: drop the empty line
        const char *e = text + n - 1;
        if (e > text && e[-1] == '\r')
            --e;
        *blk_end = e;
    }
    *used = n;
    return 1;
}

int httpMsgFindHeaderBlockLen(const char *text, size_t size, const char **blk_start, const char **blk_end,
                              size_t *used)
{
    HttpMsgScan scan = {0, hsBlockStart, 0};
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
