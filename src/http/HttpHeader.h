// The HTTP header container: an ordered list of name/value entries with a
// mask of the known fields present, the table of known fields, the parser
// with its tolerance switch, packing, typed adders and getters.
// A header belongs to one message; entries belong to their header.
#ifndef QUARN_HTTPHEADER_H
#define QUARN_HTTPHEADER_H

#include "Array.h"
#include "String.h"

#include <cstdarg>
#include <cstdint>
#include <ctime>

struct Packer;
struct HttpHdrCc;
struct HttpHdrRange;
struct HttpHdrContRange;
struct ETag;
struct DateOrETag;
struct request_t;

enum HttpHeaderId {
    HDR_ACCEPT = 0,
    HDR_ACCEPT_CHARSET,
    HDR_ACCEPT_ENCODING,
    HDR_ACCEPT_LANGUAGE,
    HDR_ACCEPT_RANGES,
    HDR_AGE,
    HDR_ALLOW,
    HDR_AUTHORIZATION,
    HDR_CACHE_CONTROL,
    HDR_CONNECTION,
    HDR_CONTENT_BASE,
    HDR_CONTENT_DISPOSITION,
    HDR_CONTENT_ENCODING,
    HDR_CONTENT_LANGUAGE,
    HDR_CONTENT_LENGTH,
    HDR_CONTENT_LOCATION,
    HDR_CONTENT_MD5,
    HDR_CONTENT_RANGE,
    HDR_CONTENT_TYPE,
    HDR_COOKIE,
    HDR_DATE,
    HDR_ETAG,
    HDR_EXPIRES,
    HDR_FROM,
    HDR_HOST,
    HDR_IF_MATCH,
    HDR_IF_MODIFIED_SINCE,
    HDR_IF_NONE_MATCH,
    HDR_IF_RANGE,
    HDR_LAST_MODIFIED,
    HDR_LINK,
    HDR_LOCATION,
    HDR_MAX_FORWARDS,
    HDR_MIME_VERSION,
    HDR_PRAGMA,
    HDR_PROXY_AUTHENTICATE,
    HDR_PROXY_AUTHENTICATION_INFO,
    HDR_PROXY_AUTHORIZATION,
    HDR_PROXY_CONNECTION,
    HDR_PUBLIC,
    HDR_RANGE,
    HDR_REQUEST_RANGE,
    HDR_REFERER,
    HDR_RETRY_AFTER,
    HDR_SERVER,
    HDR_SET_COOKIE,
    HDR_TITLE,
    HDR_TRANSFER_ENCODING,
    HDR_UPGRADE,
    HDR_USER_AGENT,
    HDR_VARY,
    HDR_VIA,
    HDR_WARNING,
    HDR_WWW_AUTHENTICATE,
    HDR_AUTHENTICATION_INFO,
    HDR_X_CACHE,
    HDR_X_CACHE_LOOKUP,
    HDR_X_FORWARDED_FOR,
    HDR_X_REQUEST_URI,
    HDR_X_QUARN_ERROR,
    HDR_NEGOTIATE,
    HDR_OTHER,
    HDR_ENUM_END
};

// Numbered after HDR_ENUM_END so that a type code never equals a field id.
enum HttpFieldType {
    ftInvalid = HDR_ENUM_END,
    ftInt = 63,
    ftStr,
    ftDate_1123,
    ftETag,
    ftCc,
    ftContRange,
    ftRange,
    ftDate_1123_or_ETag,
    ftSize
};

enum HttpHeaderOwner { hoNone = 0, hoHtcpReply, hoRequest, hoReply, hoEnd };

// Bit n set for field id n.
typedef uint64_t HttpFieldMask;

struct HttpFieldDef {
    const char *name;
    HttpHeaderId id;
    HttpFieldType type;
};

struct HttpHeaderFieldStat {
    int aliveCount; // entries of the field alive now
    int seenCount;  // entries made from field lines
    int parsCount;  // typed-value parses
    int errCount;   // failed typed-value parses
    int repCount;   // repeated appearances within one header
};

struct HttpFieldInfo {
    HttpHeaderId id;
    String name;
    HttpFieldType type;
    HttpHeaderFieldStat stat;
};

struct HttpHeaderEntry {
    HttpHeaderId id;
    String name; // for a known id the field table's own (static) name, not a copy
    String value;
};

struct HttpHeader {
    Array entries;      // HttpHeaderEntry*, a deleted slot holds NULL
    HttpFieldMask mask; // ids present
    HttpHeaderOwner owner;
    int len; // packed size of the present entries
};

typedef int HttpHeaderPos;
#define HttpHeaderInitPos (-1)

// The table of known fields, and the per-id info built from it.
extern const HttpFieldDef HeaderFieldDefs[HDR_ENUM_END];
extern HttpFieldInfo *Headers;
extern HttpFieldMask ListHeadersMask;
extern HttpFieldMask RequestFieldsMask;
extern HttpFieldMask ReplyFieldsMask;

// `relaxed_header_parser`: 1 on, -1 warn, 0 off. httpConfigure copies the
// directive here after every read; default on.
extern int httpHeaderRelaxedParser;

static inline int httpFieldMaskTest(HttpFieldMask m, int id)
{
    return (m >> id) & 1;
}
static inline void httpFieldMaskSet(HttpFieldMask *m, int id)
{
    *m |= (HttpFieldMask)1 << id;
}
static inline void httpFieldMaskClr(HttpFieldMask *m, int id)
{
    *m &= ~((HttpFieldMask)1 << id);
}

// Life cycle.
void httpHeaderInitialize(void);
void httpHeaderFinish(void);
void httpHeaderSetup(HttpHeader *hdr, HttpHeaderOwner owner);
void httpHeaderClean(HttpHeader *hdr);
// Cleans and sets up again with the same owner; answers 0.
int httpHeaderReinit(HttpHeader *hdr);

// Parses the field lines of [start, end). 1 on success; 0 with an empty
// header otherwise. The text is not kept; CRs inside a line may be
// rewritten to blanks in relaxed mode, so it must be writable.
int httpHeaderParseBlock(HttpHeader *hdr, char *start, const char *end);
HttpHeaderEntry *httpHeaderEntryFromLine(const char *start, const char *end);
void httpHeaderPackFields(const HttpHeader *hdr, Packer *p);

// Entries. New entries are owned by the caller until appended.
HttpHeaderEntry *httpHeaderEntryNew(HttpHeaderId id, const char *name, const char *value);
HttpHeaderEntry *httpHeaderEntryNewLen(HttpHeaderId id, const char *name, int nameLen, const char *value, int valueLen);
void httpHeaderEntryFree(HttpHeaderEntry *e);
HttpHeaderEntry *httpHeaderEntryCopy(const HttpHeaderEntry *e);
void httpHeaderEntryPack(const HttpHeaderEntry *e, Packer *p);
void httpHeaderAppendEntry(HttpHeader *hdr, HttpHeaderEntry *e);
void httpHeaderInsertAt(HttpHeader *hdr, HttpHeaderEntry *e, HttpHeaderPos pos);
void httpHeaderRemoveAt(HttpHeader *hdr, HttpHeaderPos pos);
int httpHeaderRemoveById(HttpHeader *hdr, HttpHeaderId id);
int httpHeaderRemoveByName(HttpHeader *hdr, const char *name);
HttpHeaderEntry *httpHeaderNextEntry(const HttpHeader *hdr, HttpHeaderPos *pos);
HttpHeaderEntry *httpHeaderLookupEntry(const HttpHeader *hdr, HttpHeaderId id);
HttpHeaderEntry *httpHeaderLookupLastEntry(const HttpHeader *hdr, HttpHeaderId id);
int httpHeaderContains(const HttpHeader *hdr, HttpHeaderId id);
void httpHeaderAppendAll(HttpHeader *dest, const HttpHeader *src);
// Appends copies of src's fields, counted in the header statistics as a
// parse of the text src was parsed from would count them.
void httpHeaderCopyParsed(HttpHeader *dest, const HttpHeader *src);
void httpHeaderRefreshFrom(HttpHeader *old, const HttpHeader *fresh, HttpFieldMask skip);

// Typed adders; a type mismatch or a negative number is an assertion.
void httpHeaderAddInt(HttpHeader *hdr, HttpHeaderId id, int number);
void httpHeaderAddSize(HttpHeader *hdr, HttpHeaderId id, int64_t number);
void httpHeaderAddTime(HttpHeader *hdr, HttpHeaderId id, time_t htime);
void httpHeaderInsertTimeAt(HttpHeader *hdr, HttpHeaderId id, time_t htime, HttpHeaderPos pos);
// The text adders may carry outside text (a redirect's location, a list a
// peer made long): a value or name of 65535 bytes or more is logged and not
// added, never an assertion.
void httpHeaderAddStr(HttpHeader *hdr, HttpHeaderId id, const char *str);
void httpHeaderAddStrf(HttpHeader *hdr, HttpHeaderId id, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void httpHeaderAddStrv(HttpHeader *hdr, HttpHeaderId id, const char *fmt, va_list args)
    __attribute__((format(printf, 3, 0)));
void httpHeaderAddExt(HttpHeader *hdr, const char *name, const char *value);
void httpHeaderAddAuthChallenge(HttpHeader *hdr, const char *scheme, const char *realm);
void httpHeaderReplaceCc(HttpHeader *hdr, const HttpHdrCc *cc);
void httpHeaderReplaceContRange(HttpHeader *hdr, const HttpHdrContRange *cr);
void httpHeaderReplaceRange(HttpHeader *hdr, const HttpHdrRange *range);
void httpHeaderSetContentRange(HttpHeader *hdr, int64_t offset, int64_t length, int64_t entityLength);

// Typed getters. Parsed records are new and owned by the caller.
int httpHeaderIntValue(const HttpHeader *hdr, HttpHeaderId id);
int64_t httpHeaderSizeValue(const HttpHeader *hdr, HttpHeaderId id);
time_t httpHeaderTimeValue(const HttpHeader *hdr, HttpHeaderId id);
const char *httpHeaderStrValue(const HttpHeader *hdr, HttpHeaderId id);
const char *httpHeaderLastStrValue(const HttpHeader *hdr, HttpHeaderId id);
HttpHdrCc *httpHeaderParsedCc(const HttpHeader *hdr);
HttpHdrRange *httpHeaderParsedRange(const HttpHeader *hdr);
HttpHdrContRange *httpHeaderParsedContRange(const HttpHeader *hdr);
// The tag points into the header's value; valid while the entry lives.
ETag httpHeaderETagValue(const HttpHeader *hdr, HttpHeaderId id);
DateOrETag httpHeaderTimeOrETag(const HttpHeader *hdr, HttpHeaderId id);
// Static buffer, valid until the next call.
const char *httpHeaderAuthCredentials(const HttpHeader *hdr, HttpHeaderId id, const char *scheme);
// The returned Strings are new; the caller releases them.
String httpHeaderJoinList(const HttpHeader *hdr, HttpHeaderId id);
String httpHeaderJoinedValue(const HttpHeader *hdr, HttpHeaderId id);
String httpHeaderValueByName(const HttpHeader *hdr, const char *name);
String httpHeaderListMemberByName(const HttpHeader *hdr, const char *name, const char *member, char delimiter);
String httpHeaderListMemberById(const HttpHeader *hdr, HttpHeaderId id, const char *member, char delimiter);
int httpHeaderHasConnToken(const HttpHeader *hdr, const char *token);

// Id of a field name (any case; length -1: up to the NUL); HDR_OTHER when
// unknown.
HttpHeaderId httpHeaderIdOfName(const char *name, int length);
const char *httpHeaderNameOfId(HttpHeaderId id);
HttpFieldType httpHeaderTypeOfId(HttpHeaderId id);
int httpHeaderIsList(HttpHeaderId id);
// Whether a field's values are secrets (credentials, cookies) that no log,
// report or configuration dump shows: by id, and by name in any case (a
// name known before the field table is built, as in a configuration line).
int httpHeaderIdIsSecret(HttpHeaderId id);
int httpHeaderNameIsSecret(const char *name);

// Counts a typed-value parse of the field (statistics page).
void httpHeaderCountParse(HttpHeaderId id, int ok);

// Static buffer: at most 511 characters of the text, for log lines.
const char *httpHeaderDebugText(const char *start, const char *end);

// The "http_headers" page.
void httpHeaderStatsReport(Packer *p);

#endif
