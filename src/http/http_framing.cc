// Reply body framing: the head checks and the chunked-framing scanner.
// Not here: decoding (the body is relayed as it came) and Content-Length
// bookkeeping, which the fetch does by the entry's offsets.
#include "http_framing.h"

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "debug.h"
#include "url.h"

#include <strings.h>

// A size line (with its extensions) or a trailer line longer than this is
// no framing but a way to make us buffer or scan for ever.
#define HTTP_CHUNK_LINE_MAX 65536

// More hex digits than this cannot be a size we accept.
#define HTTP_CHUNK_DIGITS_MAX 16

const char *httpReplyFramingFault(const HttpReply *rep, bool asked_upgrade)
{
    if (rep->sline.status == HTTP_SWITCHING_PROTOCOLS && !asked_upgrade)
        return "a 101 reply to a request without Upgrade";
    if (httpHeaderContains(&rep->header, HDR_TRANSFER_ENCODING) && httpHeaderContains(&rep->header, HDR_CONTENT_LENGTH))
        return "both Content-Length and Transfer-Encoding";
    if (rep->content_length > HTTP_FRAMING_MAX_LENGTH)
        return "a Content-Length too large";
    return nullptr;
}

bool httpReplyIsChunked(int method, const HttpReply *rep)
{
    if (!httpHeaderContains(&rep->header, HDR_TRANSFER_ENCODING))
        return false;
    if (method == METHOD_HEAD || rep->sline.status < HTTP_OK || rep->sline.status == HTTP_NO_CONTENT ||
        rep->sline.status == HTTP_NOT_MODIFIED)
        return false;
    String codings = httpHeaderJoinList(&rep->header, HDR_TRANSFER_ENCODING);
    const char *item;
    int ilen;
    const char *pos = nullptr;
    bool last_chunked = false;
    while (httpListNextItem(&codings, ',', &item, &ilen, &pos))
        last_chunked = ilen == 7 && strncasecmp(item, "chunked", 7) == 0;
    stringRelease(&codings);
    return last_chunked;
}

enum {
    csSize = 0,     // in the hex digits of a size
    csExt,          // after the size: blanks and extensions up to the line end
    csSizeCr,       // a CR ended the size line: its LF must follow
    csData,         // in a chunk's data; size is what is still due
    csDataCr,       // after the data: its CRLF (or LF)
    csDataLf,       // the CR after the data was seen
    csTrailerStart, // at the start of a trailer line (or the final empty one)
    csTrailerLine,  // inside a trailer field line
    csTrailerCr,    // a CR at the start of a trailer line: the final LF must follow
    csDone,
    csError
};

void httpChunkScanInit(HttpChunkScan *scan)
{
    *scan = HttpChunkScan{};
}

static int hexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static void chunkFail(HttpChunkScan *scan, const char *why)
{
    debug(11, 2, "httpChunkScanFeed: bad chunked framing: %s\n", why);
    scan->state = csError;
    scan->result = HTTP_CHUNK_ERROR;
}

// The size line ended: the data follows, or, after the last chunk, the
// trailer.
static void chunkSizeLineEnd(HttpChunkScan *scan)
{
    scan->line = 0;
    scan->state = scan->size == 0 ? csTrailerStart : csData;
}

size_t httpChunkScanFeed(HttpChunkScan *scan, const char *buf, size_t len)
{
    size_t i = 0;
    while (i < len && scan->state != csDone && scan->state != csError) {
        if (scan->state == csData) {
            // The data is skipped, not looked at: the bulk of every body.
            const uint64_t n = (uint64_t)scan->size < len - i ? (uint64_t)scan->size : len - i;
            i += n;
            scan->size -= (int64_t)n;
            if (scan->size == 0)
                scan->state = csDataCr;
            continue;
        }
        const unsigned char c = (unsigned char)buf[i++];
        if (scan->state != csDataCr && scan->state != csDataLf && ++scan->line > HTTP_CHUNK_LINE_MAX) {
            chunkFail(scan, "line too long");
            break;
        }
        switch (scan->state) {
        case csSize: {
            const int v = hexValue(c);
            if (v >= 0) {
                if (++scan->digits > HTTP_CHUNK_DIGITS_MAX || scan->size > (HTTP_FRAMING_MAX_LENGTH >> 4))
                    chunkFail(scan, "chunk size too large");
                else
                    scan->size = scan->size * 16 + v;
            } else if (scan->digits == 0) {
                chunkFail(scan, "no chunk size");
            } else if (c == ';' || c == ' ' || c == '\t') {
                scan->state = csExt;
            } else if (c == '\r') {
                scan->state = csSizeCr;
            } else if (c == '\n') {
                chunkSizeLineEnd(scan);
            } else {
                chunkFail(scan, "junk after the chunk size");
            }
            break;
        }
        case csExt:
            // A lone CR or a NUL inside the line would let another reader
            // end the line elsewhere.
            if (c == '\r')
                scan->state = csSizeCr;
            else if (c == '\n')
                chunkSizeLineEnd(scan);
            else if (c == '\0')
                chunkFail(scan, "NUL in a chunk extension");
            break;
        case csSizeCr:
            if (c == '\n')
                chunkSizeLineEnd(scan);
            else
                chunkFail(scan, "CR without LF after a chunk size");
            break;
        case csDataCr:
            if (c == '\r')
                scan->state = csDataLf;
            else if (c == '\n')
                scan->state = csSize, scan->size = 0, scan->digits = 0, scan->line = 0;
            else
                chunkFail(scan, "chunk data longer than its size");
            break;
        case csDataLf:
            if (c == '\n')
                scan->state = csSize, scan->size = 0, scan->digits = 0, scan->line = 0;
            else
                chunkFail(scan, "CR without LF after chunk data");
            break;
        case csTrailerStart:
            if (c == '\n')
                scan->state = csDone;
            else if (c == '\r')
                scan->state = csTrailerCr;
            else if (c == ' ' || c == '\t' || c == '\0')
                chunkFail(scan, "bad trailer line");
            else
                scan->state = csTrailerLine;
            break;
        case csTrailerCr:
            if (c == '\n')
                scan->state = csDone;
            else
                chunkFail(scan, "CR without LF after the trailer");
            break;
        case csTrailerLine:
            if (c == '\n')
                scan->state = csTrailerStart, scan->line = 0;
            else if (c == '\0')
                chunkFail(scan, "NUL in a trailer line");
            break;
        default:
            break;
        }
    }
    if (scan->state == csDone)
        scan->result = HTTP_CHUNK_DONE;
    // The byte that broke the framing is not the body's.
    return scan->state == csError && i > 0 ? i - 1 : i;
}
