// What requests and replies share: the parse states, the header-block
// finder and the persistent-connection test.
#ifndef QUARN_HTTPMSG_H
#define QUARN_HTTPMSG_H

#include "HttpHeader.h"
#include "HttpStatusLine.h"

enum HttpMsgParseState { psStartLine = 0, psHeaders, psParsed, psError };

// Length of a header block ending in an empty line, the empty line
// included; 0 when the block is not complete.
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
int httpMsgKeepAlive(http_version_t version, int method, const HttpHeader *hdr);

#endif
