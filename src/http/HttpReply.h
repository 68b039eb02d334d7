// The reply record: status line, header, the often-read values cached from
// the header, and an optional body. Records come from the "HttpReply" pool;
// whoever creates one frees it with httpReplyFree.
#ifndef QUARN_HTTPREPLY_H
#define QUARN_HTTPREPLY_H

#include "HttpBody.h"
#include "HttpHeader.h"
#include "HttpMsg.h"
#include "HttpStatusLine.h"
#include "String.h"

#include <cstdint>
#include <ctime>

struct MemBuf;
struct Packer;
struct StoreEntry;
struct HttpHdrCc;
struct HttpHdrContRange;

struct HttpReply {
    int hdr_sz;             // bytes of the status line and header block
    int64_t content_length; // -1 unknown
    time_t date;            // -1 unknown
    time_t last_modified;
    time_t expires;
    String content_type;      // the media type only
    HttpHdrCc *cache_control; // NULL when absent
    HttpHdrContRange *content_range;
    int keep_alive;
    HttpMsgParseState pstate;
    HttpStatusLine sline;
    HttpHeader header; // owner hoReply
    HttpBody body;
    HttpMsgScan scan; // where parsing a partly arrived header stopped
};

// Fields that a 304 never replaces in a cached reply.
extern HttpFieldMask NotModifiedSkipMask;

// `vary_ignore_expire`. httpConfigure copies the directive here
// after every read; default off.
extern int httpReplyVaryIgnoreExpire;

void httpReplyInitialize(void);
HttpReply *httpReplyNew(void);
void httpReplyFree(HttpReply *rep);
void httpReplyReinit(HttpReply *rep);
// Tears rep down, takes over the whole content of other and frees other.
void httpReplyAdopt(HttpReply *rep, HttpReply *other);
// Parses a whole status line and header; true on success.
int httpReplyParseBuffer(HttpReply *rep, const char *buf, size_t size);
// 1 parsed, 0 more data needed, -1 invalid (reply emptied, status 600).
// The text must be NUL-terminated at its end; it may be rewritten in place.
// After an answer 0 the next call must be given the same bytes and perhaps
// more after them (the buffer may have moved): the search goes on where it
// stopped, so a header that arrives a byte at a time costs linear time.
int httpReplyParseMore(HttpReply *rep, char *text, size_t size, int atEnd);
// A new reply as parsing src's text again would make it (status line,
// fields, cached values; no body). src must be parsed.
HttpReply *httpReplyCopyParsed(const HttpReply *src);
void httpReplyPackTo(const HttpReply *rep, Packer *p);
// A new MemBuf the caller owns.
MemBuf httpReplyPackToBuf(const HttpReply *rep);
void httpReplyComposeHeaders(HttpReply *rep, int major, int minor, http_status status, const char *reason,
                             const char *ctype, int64_t clen, time_t lmt, time_t expires);
void httpReplyMakeRedirect(HttpReply *rep, http_status status, const char *loc);
// A new MemBuf with a 304 answer made from a cached reply.
MemBuf httpReplyPack304(const HttpReply *rep);
void httpReplyRefreshFrom304(HttpReply *rep, const HttpReply *freshRep);
int64_t httpReplyExpectedBodySize(int method, const HttpReply *rep);
// The Age field in *age (0 when there is none). False when the field is not
// exactly one plain non-negative integer (two fields, a list, a sign, a
// fraction, a parameter): such a reply cannot tell how old it is. Values
// beyond 2^31 are 2^31.
bool httpReplyAgeValue(const HttpReply *rep, time_t *age);
// How long the reply stays fresh from the moment its origin served it, as
// it says itself: s-maxage, else max-age, else Expires - Date (Expires
// counted from now without a Date); 0 for a no-cache reply or an Expires
// that is unparsable or not after the Date; -1 when it says nothing.
time_t httpReplyFreshnessLifetime(const HttpReply *rep);

struct request_t;
// The Vary mark of request against reply (which has a Vary field), or NULL
// when the reply varies on "*". Valid until the next call.
const char *httpMakeVaryMark(request_t *request, const HttpReply *reply);

#endif
