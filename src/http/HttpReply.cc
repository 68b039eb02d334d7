// Replies: life cycle, incremental parsing, the values cached from the
// header, composing, packing, 304 handling and expected body sizes.
#include "HttpReply.h"

#include "HttpHdrCc.h"
#include "HttpHdrContRange.h"
#include "HttpHeaderTools.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "url.h"
#include "rfc1738.h"
#include "util.h"
#include "version.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

// Turns reply bytes into HttpReply records, composes replies locally and packs them out again.
// httpReplyParseMore moves a record from psStartLine through psHeaders to psParsed, with hdr_sz
// and scan holding its place between calls. Parsing, copying and the 304 refresh end in
// httpReplyCacheFields, which derives the record's own fields from its header; the composing
// functions set those fields directly. Whatever changes the header of a filled record has to drop
// the derived fields first and rebuild them after. The expiry, age, body-size and Vary functions
// then answer from the header and those fields.
MEM_TYPE_RECORD(HttpReply, MEM_HTTP_REPLY);

// Zero means not built yet; httpReplyBuildSkipMask fills it once from the array below.
HttpFieldMask NotModifiedSkipMask = 0;
// When nonzero, a reply with a Vary field whose Expires equals its Date is treated as if it had no
// Expires. A lifetime given in Cache-Control is looked at first and still counts.
int httpReplyVaryIgnoreExpire = 0;

// clang-format off
static const int NotModifiedSkipArr[] = {HDR_ALLOW, HDR_CONTENT_ENCODING, HDR_CONTENT_LANGUAGE, HDR_CONTENT_LENGTH,
                                        HDR_CONTENT_LOCATION, HDR_CONTENT_RANGE, HDR_LAST_MODIFIED, HDR_LINK,
                                        HDR_OTHER};
// clang-format on

static void httpReplyBuildSkipMask(void)
{
    // Repeat calls cost nothing, so httpReplyRefreshFrom304 can call this too and does not depend
    // on httpReplyInitialize having run.
    if (NotModifiedSkipMask)
        return;
    httpHeaderCalcMask(&NotModifiedSkipMask, NotModifiedSkipArr,
                       (int)(sizeof(NotModifiedSkipArr) / sizeof(NotModifiedSkipArr[0])));
}

void httpReplyInitialize(void)
{
    httpReplyBuildSkipMask();
}

static void httpReplyCacheFields(HttpReply *rep);
static void httpReplyDropCachedFields(HttpReply *rep);

// The header must be set up before httpReplyCacheFields reads it. An empty header leaves expires
// at -1, the value for "none given".
static void httpReplySetup(HttpReply *rep)
{
    rep->hdr_sz = 0;
    rep->pstate = psStartLine;
    rep->scan = HttpMsgScan{};
    httpBodySetup(&rep->body);
    httpHeaderSetup(&rep->header, hoReply);
    httpReplyCacheFields(rep);
    httpStatusLineSetup(&rep->sline);
}

// Releases what the record owns but not the record itself, so that httpReplyReinit can set it up
// again and httpReplyAdopt can overwrite it.
static void httpReplyTeardown(HttpReply *rep)
{
    httpBodyTeardown(&rep->body);
    httpReplyDropCachedFields(rep);
    httpHeaderClean(&rep->header);
    httpStatusLineClear(&rep->sline);
}

HttpReply *httpReplyNew(void)
{
    auto *rep = static_cast<HttpReply *>(memTypeAlloc(MEM_HTTP_REPLY));
    httpReplySetup(rep);
    return rep;
}

void httpReplyFree(HttpReply *rep)
{
    if (!rep)
        return;
    httpReplyTeardown(rep);
    memTypeFree(rep, MEM_HTTP_REPLY);
}

void httpReplyReinit(HttpReply *rep)
{
    httpReplyTeardown(rep);
    httpReplySetup(rep);
}

// Replaces the contents of rep with those of other and consumes other: the caller must not use or
// free it afterwards. The two must be different records, since rep is torn down first and other's
// record is freed last.
void httpReplyAdopt(HttpReply *rep, HttpReply *other)
{
    assert(rep && other);
    httpReplyTeardown(rep);
    *rep = std::move(*other);
    // other's storage now belongs to rep: return the bare record only.
    memTypeFree(other, MEM_HTTP_REPLY);
}

// Fields parsed before the error are thrown away. The status is set after the reset, which would
// otherwise clear it, and is how a caller can later tell a bad reply from a fresh one.
static void httpReplyMarkInvalid(HttpReply *rep)
{
    httpReplyReinit(rep);
    rep->sline.status = HTTP_INVALID_HEADER;
    rep->pstate = psStartLine;
}

// The status line in [buf + 0, size): true with [*ls, *le) and the cursor
// *used past its CRs and LF; false when more data is needed. *scan keeps
// how far an earlier call looked (state 1: the line ended at scan->mark).
static int httpReplyFindStatusLine(const char *buf, size_t size, int atEnd, HttpMsgScan *scan, const char **ls,
                                   const char **le, size_t *used)
{
    size_t i = scan->scanned;
    // State 0 is still looking for the first CR or LF. Without one the line is incomplete, even
    // when atEnd is set.
    if (scan->state == 0) {
        while (i < size && buf[i] != '\r' && buf[i] != '\n')
            ++i;
        if (i == size) {
            scan->scanned = i;
            return 0;
        }
        scan->state = 1;
        // The line's end is kept apart from scanned, which moves on over the CRs. With "HTTP/1.0
        // 200 OK\r" the mark is 15 and scanned becomes 16; when the LF arrives, the line is still
        // the first 15 bytes and *used is 17.
        scan->mark = i;
    }
    while (i < size && buf[i] == '\r')
        ++i;
    // With atEnd set no LF can follow, so the CRs alone end the line.
    if (i == size && !atEnd) {
        scan->scanned = i;
        return 0; // the LF may still come
    }
    if (i < size && buf[i] == '\n')
        ++i;
    *ls = buf;
    *le = buf + scan->mark;
    *used = i;
    return 1;
}

// Returns 1 when the head is complete, 0 when more data is needed and -1 when it is malformed.
// Each call must pass the message from its first byte, with size as the total so far, because
// hdr_sz and scan are offsets from earlier calls; the buffer itself may have moved. A record that
// has reached psParsed must be reinitialised before it is parsed into again.
int httpReplyParseMore(HttpReply *rep, char *buf, size_t size, int atEnd)
{
    assert(rep && buf);
    assert(rep->pstate < psParsed);
    if (rep->pstate == psStartLine) {
        const char *ls, *le;
        size_t used;
        if (!httpReplyFindStatusLine(buf, size, atEnd, &rep->scan, &ls, &le, &used))
            return 0;
        // The header search counts from the start of the block and has its own states: the 1 left
        // by the status line search would mean hsAfterCr there.
        rep->scan = HttpMsgScan{};
        if (!httpStatusLineParse(&rep->sline, ls, le)) {
            httpReplyMarkInvalid(rep);
            return -1;
        }
        // From here until the block is complete, hdr_sz is the offset where the fields begin, so a
        // later call goes straight to them without parsing the status line again.
        rep->hdr_sz = (int)used;
        rep->pstate = psHeaders;
    }
    if (rep->pstate == psHeaders) {
        char *text = buf + rep->hdr_sz;
        size_t rest = size - rep->hdr_sz;
        const char *bs, *be;
        size_t used;
        if (!httpMsgFindHeaderBlockFrom(text, rest, &rep->scan, &bs, &be, &used)) {
            // At the end of the data a missing empty line is forgiven: all that remains is taken
            // as the field block.
            if (!atEnd)
                return 0;
            bs = text;
            be = text + rest;
            used = rest;
        }
        if (!httpHeaderParseBlock(&rep->header, text, be)) {
            httpReplyMarkInvalid(rep);
            return -1;
        }
        httpReplyCacheFields(rep);
        // Now the length of the whole head with its empty line, which is also the offset of the
        // body.
        rep->hdr_sz += (int)used;
        rep->pstate = psParsed;
    }
    return 1;
}

// The source must be fully parsed. The derived fields are rebuilt from the copied header instead
// of being copied, because each record frees its own cache_control and content_range. The body is
// not copied.
HttpReply *httpReplyCopyParsed(const HttpReply *src)
{
    assert(src->pstate == psParsed);
    HttpReply *rep = httpReplyNew();
    rep->sline = src->sline;
    httpHeaderCopyParsed(&rep->header, &src->header);
    httpReplyCacheFields(rep);
    rep->hdr_sz = src->hdr_sz;
    rep->pstate = psParsed;
    return rep;
}

// Parses a complete head in one call, over a NUL-terminated private copy because the parser takes
// a writable buffer. Since atEnd is 0, a head without its empty line yields false, just as a
// malformed one does.
int httpReplyParseBuffer(HttpReply *rep, const char *buf, size_t size)
{
    httpReplyReinit(rep);
    char *copy = (char *)xmalloc(size + 1);
    memcpy(copy, buf, size);
    copy[size] = '\0';
    int rc = httpReplyParseMore(rep, copy, size, 0);
    xrelease(copy);
    return rc == 1;
}

void httpReplyPackTo(const HttpReply *rep, Packer *p)
{
    httpStatusLinePack(&rep->sline, p);
    httpHeaderPackFields(&rep->header, p);
    packerAppendBytes(p, "\r\n", 2);
    httpBodyPack(&rep->body, p);
}

MemBuf httpReplyPackToBuf(const HttpReply *rep)
{
    MemBuf mb;
    Packer p;
    memBufInitDefault(&mb);
    packerToMemBufInit(&p, &mb);
    httpReplyPackTo(rep, &p);
    packerRelease(&p);
    return mb;
}

// The status line is fixed and rep's own status is not used. Of rep's header only the four listed
// fields are sent, in that order, and absent ones are left out.
MemBuf httpReplyPack304(const HttpReply *rep)
{
    static const HttpHeaderId ImsEntries[] = {HDR_DATE, HDR_CONTENT_TYPE, HDR_EXPIRES, HDR_LAST_MODIFIED};
    MemBuf mb;
    Packer p;
    memBufInitDefault(&mb);
    packerToMemBufInit(&p, &mb);
    packerAppendf(&p, "%s", "HTTP/1.0 304 Not Modified\r\n");
    for (HttpHeaderId id : ImsEntries) {
        HttpHeaderEntry *e = httpHeaderLookupEntry(&rep->header, id);
        if (e)
            httpHeaderEntryPack(e, &p);
    }
    packerAppendBytes(&p, "\r\n", 2);
    packerRelease(&p);
    return mb;
}

// Adds to the header, so rep should be new or reinitialised. A negative clen or expires leaves its
// field out, while a clen of 0 is sent as a real length; lmt is left out at 0 as well.
void httpReplyComposeHeaders(HttpReply *rep, int major, int minor, http_status status, const char *reason,
                             const char *ctype, int64_t clen, time_t lmt, time_t expires)
{
    assert(rep);
    httpStatusLineAssign(&rep->sline, major, minor, status, reason);
    HttpHeader *hdr = &rep->header;
    httpHeaderAddStr(hdr, HDR_SERVER, full_appname_string);
    httpHeaderAddStr(hdr, HDR_MIME_VERSION, "1.0");
    httpHeaderAddTime(hdr, HDR_DATE, curtime);
    if (ctype) {
        httpHeaderAddStr(hdr, HDR_CONTENT_TYPE, ctype);
        (void)stringAssignCstr(&rep->content_type, ctype);
    } else {
        stringRelease(&rep->content_type);
    }
    if (clen >= 0)
        httpHeaderAddSize(hdr, HDR_CONTENT_LENGTH, clen);
    if (expires >= 0)
        httpHeaderAddTime(hdr, HDR_EXPIRES, expires);
    if (lmt > 0)
        httpHeaderAddTime(hdr, HDR_LAST_MODIFIED, lmt);
    rep->date = curtime;
    rep->content_length = clen;
    rep->expires = expires;
    rep->last_modified = lmt;
}

void httpReplyMakeRedirect(HttpReply *rep, http_status status, const char *loc)
{
    httpStatusLineAssign(&rep->sline, 1, 0, status, httpStatusReasonPhrase(status));
    HttpHeader *hdr = &rep->header;
    httpHeaderAddStr(hdr, HDR_SERVER, full_appname_string);
    httpHeaderAddTime(hdr, HDR_DATE, curtime);
    httpHeaderAddSize(hdr, HDR_CONTENT_LENGTH, 0);
    httpHeaderAddStr(hdr, HDR_LOCATION, loc);
    rep->date = curtime;
    rep->content_length = 0;
}

void httpReplyRefreshFrom304(HttpReply *rep, const HttpReply *freshRep)
{
    assert(rep && freshRep);
    httpReplyBuildSkipMask();
    // httpReplyCacheFields overwrites the cache_control and content_range pointers without freeing
    // them, so the old ones have to go first.
    httpReplyDropCachedFields(rep);
    // The validated copy is as old as the 304 that vouched for it, not as
    // the reply that first brought it.
    httpHeaderRemoveById(&rep->header, HDR_AGE);
    httpHeaderRefreshFrom(&rep->header, &freshRep->header, NotModifiedSkipMask);
    httpReplyCacheFields(rep);
}

// Gives a point in time, or -1 when the reply names none. Shared-cache lifetime goes before
// max-age, and both before Expires: with Date 1000, s-maxage 60 and max-age 300 the result is
// 1060.
static time_t httpReplyExpiryTime(const HttpReply *rep)
{
    if (rep->cache_control) {
        if (rep->date >= 0) {
            if (rep->cache_control->s_maxage >= 0)
                return rep->date + rep->cache_control->s_maxage;
            if (rep->cache_control->max_age >= 0)
                return rep->date + rep->cache_control->max_age;
        } else if (rep->cache_control->s_maxage >= 0 || rep->cache_control->max_age >= 0) {
            // no Date to count from: expire at once
            return curtime;
        }
    }
    if (httpReplyVaryIgnoreExpire && httpHeaderContains(&rep->header, HDR_VARY)) {
        time_t d = httpHeaderTimeValue(&rep->header, HDR_DATE);
        time_t e = httpHeaderTimeValue(&rep->header, HDR_EXPIRES);
        if (d == e)
            return -1;
    }
    if (!httpHeaderContains(&rep->header, HDR_EXPIRES))
        return -1;
    time_t e = httpHeaderTimeValue(&rep->header, HDR_EXPIRES);
    // An unparsable Expires means "already expired".
    return e < 0 ? curtime : e;
}

// A missing Age field counts as age 0 and is valid. A second Age field, an empty value or any byte
// other than a digit makes the result false, with *age left at 0.
bool httpReplyAgeValue(const HttpReply *rep, time_t *age)
{
    *age = 0;
    int64_t value = 0;
    int seen = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(&rep->header, &pos))) {
        if (e->id != HDR_AGE)
            continue;
        if (++seen > 1)
            return false;
        const char *v = strBuf(e->value);
        const size_t len = strLen(e->value);
        if (len == 0)
            return false;
        int64_t n = 0;
        for (size_t i = 0; i < len; ++i) {
            if (v[i] < '0' || v[i] > '9')
                return false;
            // Growth stops once n reaches 2^31, so no digit string can overflow it, though later
            // bytes are still checked. For "99999999999" n stops at 9999999999 and the value
            // becomes 2147483648.
            if (n < (int64_t(1) << 31))
                n = n * 10 + (v[i] - '0');
        }
        value = std::min<int64_t>(n, int64_t(1) << 31);
    }
    *age = static_cast<time_t>(value);
    return true;
}

// Gives a duration in seconds, unlike httpReplyExpiryTime: 0 means stale at once and -1 means the
// reply states no lifetime. no-cache overrides any max-age. Without a Cache-Control lifetime, Date
// 1000 and Expires 1600 give 600.
time_t httpReplyFreshnessLifetime(const HttpReply *rep)
{
    if (const HttpHdrCc *cc = rep->cache_control) {
        if (EBIT_TEST_CC(cc, CC_NO_CACHE))
            return 0;
        if (cc->s_maxage >= 0)
            return cc->s_maxage;
        if (cc->max_age >= 0)
            return cc->max_age;
    }
    if (!httpHeaderContains(&rep->header, HDR_EXPIRES))
        return -1;
    const time_t expires = httpHeaderTimeValue(&rep->header, HDR_EXPIRES);
    if (httpReplyVaryIgnoreExpire && httpHeaderContains(&rep->header, HDR_VARY) &&
        expires == httpHeaderTimeValue(&rep->header, HDR_DATE))
        return -1;
    if (expires < 0)
        return 0;
    // Both times are the origin's clock: their difference is the lifetime
    // it meant, however far that clock is from ours.
    const time_t served = rep->date >= 0 ? rep->date : curtime;
    return expires > served ? expires - served : 0;
}

static void httpReplyCacheFields(HttpReply *rep)
{
    const HttpHeader *hdr = &rep->header;
    rep->content_length = httpHeaderSizeValue(hdr, HDR_CONTENT_LENGTH);
    rep->date = httpHeaderTimeValue(hdr, HDR_DATE);
    rep->last_modified = httpHeaderTimeValue(hdr, HDR_LAST_MODIFIED);
    // Only the media type is kept, without parameters: "text/html; charset=utf-8" is stored as its
    // first 9 bytes, "text/html".
    const char *ct = httpHeaderStrValue(hdr, HDR_CONTENT_TYPE);
    if (ct)
        (void)stringFromBytes(&rep->content_type, ct, (int)strcspn(ct, "; \t"));
    else
        stringRelease(&rep->content_type);
    rep->cache_control = httpHeaderParsedCc(hdr);
    rep->content_range = httpHeaderParsedContRange(hdr);
    rep->keep_alive = httpMsgKeepAlive(rep->sline.version, METHOD_NONE, hdr);
    // Has to come last, as it reads the date and cache_control set above.
    rep->expires = httpReplyExpiryTime(rep);
}

static void httpReplyDropCachedFields(HttpReply *rep)
{
    stringRelease(&rep->content_type);
    if (rep->cache_control)
        httpHdrCcFree(rep->cache_control);
    // Cleared so that a later teardown does not free it again.
    rep->cache_control = nullptr;
    if (rep->content_range)
        httpHdrContRangeFree(rep->content_range);
    rep->content_range = nullptr;
}

// The order of the tests matters: a HEAD reply or a 304 may carry the Content-Length of a body
// that is not sent, so these return 0 before content_length is considered. Major version 0 comes
// first and gives -1, no known size.
int64_t httpReplyExpectedBodySize(int method, const HttpReply *rep)
{
    if (rep->sline.version.major == 0)
        return -1;
    if (method == METHOD_HEAD)
        return 0;
    if (rep->sline.status == HTTP_NO_CONTENT || rep->sline.status == HTTP_NOT_MODIFIED)
        return 0;
    if (rep->sline.status < HTTP_OK)
        return 0;
    return rep->content_length;
}

// The mark kept for the caller (see httpMakeVaryMark).
static String httpVaryMark;

// Builds a key from the request headers that the reply's Vary names. For "Accept-Encoding,
// User-Agent" and a request with only "Accept-Encoding: gzip" it is: accept-encoding="gzip",
// user-agent. The result points into httpVaryMark and holds only until the next call. It is null
// when no mark can be made and an empty string when the reply has no Vary.
const char *httpMakeVaryMark(request_t *request, const HttpReply *reply)
{
    String vary = httpHeaderJoinList(&reply->header, HDR_VARY);
    const char *item;
    int ilen;
    const char *pos = nullptr;
    stringRelease(&httpVaryMark);
    bool star = false;
    while (httpListNextItem(&vary, ',', &item, &ilen, &pos)) {
        char name[256];
        snprintf(name, sizeof(name), "%.*s", ilen, item);
        // Lower case makes replies that spell the same Vary names differently produce the same
        // mark.
        for (char *c = name; *c; c++)
            *c = (char)tolower((unsigned char)*c);
        if (strcmp(name, "*") == 0) {
            star = true;
            break;
        }
        // A mark too long for a String is as good as unknown: it would
        // never match, so the reply is not kept under it.
        if (strLen(httpVaryMark) && stringAppendBytes(&httpVaryMark, ", ", 2) < 0)
            star = true;
        else if (stringAppendBytes(&httpVaryMark, name, (int)strlen(name)) < 0)
            star = true;
        if (star)
            break;
        String value = httpHeaderValueByName(&request->header, name);
        // A header the request lacks leaves the bare name in the mark, which keeps it apart from a
        // request that sent a value.
        if (strBuf(value)) {
            const char *escaped = rfc1738EncodeReserved(strBuf(value));
            if (stringAppendBytes(&httpVaryMark, "=\"", 2) < 0 ||
                stringAppendBytes(&httpVaryMark, escaped, (int)strlen(escaped)) < 0 ||
                stringAppendBytes(&httpVaryMark, "\"", 1) < 0)
                star = true;
        }
        stringRelease(&value);
        if (star)
            break;
    }
    stringRelease(&vary);
    if (star) {
        // A partly built mark is dropped, so it cannot be taken for a complete one.
        stringRelease(&httpVaryMark);
        return nullptr;
    }
    const char *mark = strBuf(httpVaryMark) ? strBuf(httpVaryMark) : "";
    debug(11, 3, "httpMakeVaryMark: %s\n", mark);
    return mark;
}
