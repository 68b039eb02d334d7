// What requests and replies share: the parse states, the header-block
// finder and the persistent-connection test.
#ifndef QUARN_HTTPMSG_H
#define QUARN_HTTPMSG_H

#include "HttpHeader.h"
#include "HttpStatusLine.h"

enum HttpMsgParseState { psStartLine = 0, psHeaders, psParsed, psError };

// Where a search through a message that arrives in pieces stopped, so that
// each byte is looked at once however small the pieces: the offset reached
// and the searcher's state there. Zeroed, it starts a new search.
struct HttpMsgScan {
    size_t scanned; // bytes already looked at
    int state;      // the searcher's own state at that offset
    size_t mark;    // a position the searcher found on the way (e.g. a line end)
};

// The one place that finds where a head ends: the length of a header
// block (or a whole head: its first line is a line like the fields) up to
// and including the empty line (an LF, or a CR and an LF, at the start of
// a line); 0 while the size bytes hold none. *scan: where an earlier call
// over the same first bytes stopped (buf may have moved and grown since);
// zeroed, the search starts at buf, a line start.
size_t httpMsgScanHeadersEnd(const char *buf, size_t size, HttpMsgScan *scan);
// The same from the start of buf.
size_t httpMsgHeadersEnd(const char *buf, size_t size);
// Over the NUL-terminated text at *parse_start: the field block is
// [*blk_start, *blk_end) and *parse_start moves past the empty line.
// False when more data is needed.
int httpMsgFindHeaderBlock(const char **parse_start, const char **blk_start, const char **blk_end);
// The same over the size bytes at text: *used is the count of bytes the
// block and its empty line take. The answer does not depend on how the
// bytes were split into reads: CRs not yet followed by an LF wait.
int httpMsgFindHeaderBlockLen(const char *text, size_t size, const char **blk_start, const char **blk_end,
                              size_t *used);
// The same, resumed where *scan stopped on an earlier call over the same
// first bytes (text may have moved, and grown at its end, since).
int httpMsgFindHeaderBlockFrom(const char *text, size_t size, HttpMsgScan *scan, const char **blk_start,
                               const char **blk_end, size_t *used);
int httpMsgKeepAlive(http_version_t version, int method, const HttpHeader *hdr);

#endif
