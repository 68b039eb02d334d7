// Content-Range values: parsing, packing and assignment.
#include "HttpHdrContRange.h"

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "Packer.h"
#include "debug.h"
#include "mem.h"

#include <cinttypes>
#include <cstring>
#include <strings.h>

MEM_TYPE_RECORD(HttpHdrContRange, MEM_HTTP_HDR_CONTENT_RANGE);

// Treats a negative number as a failure, so callers need not test the sign again.
static int contRangeParseSize(const char *start, int len, int64_t *value)
{
    return httpValueParseSizeLen(start, len, value) && *value >= 0;
}

// The resp-range-spec in [field, field + flen): "*" or "first-last".
static int httpHdrRangeRespSpecParseInit(HttpHdrContRange *range, const char *field, int flen)
{
    // The markers stay in place until both ends have been checked, so a failed parse never leaves
    // half a range behind.
    range->spec.offset = range->spec.length = range_spec_unknown_cr;
    range->spec_unknown = 0;
    if (flen < 2) {
        // "*" alone is one character long and still valid
        if (flen == 1 && *field == '*') {
            range->spec_unknown = 1;
            return 1;
        }
        return 0;
    }
    const char *p = (const char *)memchr(field, '-', flen);
    if (!p) {
        debug(68, 2, "invalid (no '-') resp-range-spec near: '%s'\n", httpHeaderDebugText(field, field + flen));
        return 0;
    }
    int64_t offset, last = 0;
    if (!contRangeParseSize(field, (int)(p - field), &offset))
        return 0;
    ++p;
    // Stays 0 for "5-", which is then refused below: a reply has to say where its part ends.
    int64_t length = 0;
    if (p < field + flen) {
        if (!contRangeParseSize(p, (int)(field + flen - p), &last))
            return 0;
        // Both ends are inclusive, so "0-499" gives 499 + 1 - 0 = 500. A last position before the
        // first, as in "9-5", gives 0 and is refused. The INT64_MAX test keeps last + 1 from
        // overflowing.
        length = last >= offset && last < INT64_MAX ? last + 1 - offset : 0;
    }
    if (length == 0) {
        debug(68, 2, "invalid range (%ld += %ld) in resp-range-spec near: '%s'\n", (long)offset, (long)length,
              httpHeaderDebugText(field, field + flen));
        return 0;
    }
    range->spec.offset = offset;
    range->spec.length = length;
    return 1;
}

HttpHdrContRange *httpHdrContRangeNew(void)
{
    auto *r = static_cast<HttpHdrContRange *>(memTypeAlloc(MEM_HTTP_HDR_CONTENT_RANGE));
    r->spec.offset = r->spec.length = range_spec_unknown_cr;
    r->elength = range_spec_unknown_cr;
    r->spec_unknown = r->elength_unknown = 1;
    return r;
}

// Returns NULL for an invalid value; otherwise the caller owns the record and releases it with
// httpHdrContRangeFree.
HttpHdrContRange *httpHdrContRangeFromString(const char *str)
{
    HttpHdrContRange *r = httpHdrContRangeNew();
    if (!httpHdrContRangeParseValue(r, str)) {
        httpHdrContRangeFree(r);
        r = nullptr;
    }
    return r;
}

// Splits the value at the slash: "bytes 0-499/1234" gives offset 0, length 500 and entity length
// 1234. On failure the range part may already be overwritten, so the record should not be used
// after a 0.
int httpHdrContRangeParseValue(HttpHdrContRange *range, const char *str)
{
    debug(68, 8, "parsing content-range field: '%s'\n", httpHeaderDebugText(str, str + strlen(str)));
    if (strncasecmp(str, "bytes ", 6) != 0)
        return 0;
    const char *p = str + 6;
    const char *slash = strchr(p, '/');
    if (!slash)
        return 0;
    if (!httpHdrRangeRespSpecParseInit(range, p, (int)(slash - p)))
        return 0;
    ++slash;
    // The whole rest must be "*"; anything longer goes to the number parser.
    if (strcmp(slash, "*") == 0) {
        range->elength = range_spec_unknown_cr;
        range->elength_unknown = 1;
    } else {
        int64_t el;
        if (!contRangeParseSize(slash, (int)strlen(slash), &el))
            return 0;
        range->elength = el;
        range->elength_unknown = 0;
    }
    debug(68, 8, "parsed content-range field: %" PRId64 "-%" PRId64 " / %" PRId64 "\n", range->spec.offset,
          range->spec.offset + range->spec.length - 1, range->elength);
    return 1;
}

void httpHdrContRangeFree(HttpHdrContRange *range)
{
    if (range)
        memTypeFree(range, MEM_HTTP_HDR_CONTENT_RANGE);
}

// The record holds no pointers, so assigning the structure copies all of it, the flags included.
HttpHdrContRange *httpHdrContRangeCopy(const HttpHdrContRange *range)
{
    HttpHdrContRange *dup = httpHdrContRangeNew();
    *dup = *range;
    return dup;
}

int httpHdrContRangeSpecKnown(const HttpHdrContRange *range)
{
    return !range->spec_unknown;
}

int httpHdrContRangeElengthKnown(const HttpHdrContRange *range)
{
    return !range->elength_unknown;
}

// Decides by the flags, since a length of 4294967295 can be real. The last position is offset +
// length - 1, so offset 0 with length 500 prints "0-499".
void httpHdrContRangePack(const HttpHdrContRange *range, Packer *p)
{
    if (range->spec_unknown)
        packerAppendf(p, "bytes *");
    else
        packerAppendf(p, "bytes %" PRId64 "-%" PRId64, range->spec.offset, range->spec.offset + range->spec.length - 1);
    if (range->elength_unknown)
        packerAppendf(p, "/*");
    else
        packerAppendf(p, "/%" PRId64, range->elength);
}

// The entity length is always known after this call. A negative offset or length in spec marks the
// range as unknown, and it then packs as "*".
void httpHdrContRangeSet(HttpHdrContRange *range, HttpHdrRangeSpec spec, int64_t elength)
{
    assert(range && elength >= 0);
    range->spec = spec;
    range->spec_unknown = spec.offset < 0 || spec.length < 0;
    range->elength = elength;
    range->elength_unknown = 0;
}

void httpHdrContRangeAssign(HttpHdrContRange *range, int64_t offset, int64_t length, int64_t elength)
{
    HttpHdrRangeSpec spec;
    spec.offset = offset;
    spec.length = length;
    httpHdrContRangeSet(range, spec, elength);
}
