// Range values: byte-range specs, parsing and packing, canonical form
// against a content length, and the order tests of the range reply.
#include "HttpHdrRange.h"

#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "Packer.h"
#include "debug.h"
#include "mem.h"
#include "util.h"
#include "version.h"

#include <cinttypes>
#include <cstring>
#include <strings.h>

MEM_TYPE_RECORD(HttpHdrRangeSpec, MEM_HTTP_HDR_RANGE_SPEC);
MEM_TYPE_RECORD(HttpHdrRange, MEM_HTTP_HDR_RANGE);

// Highest first offset that httpHdrRangeBeyondOffsetLimit lets pass; -1 switches the test off.
// With 0, a range that starts at any later byte is beyond the limit.
int64_t httpHdrRangeOffsetLimit = 0;

static HttpHdrRangeSpec *httpHdrRangeSpecCreate(void)
{
    return static_cast<HttpHdrRangeSpec *>(memTypeAlloc(MEM_HTTP_HDR_RANGE_SPEC));
}

static void httpHdrRangeSpecDestroy(HttpHdrRangeSpec *spec)
{
    memTypeFree(spec, MEM_HTTP_HDR_RANGE_SPEC);
}

// Reads one of three forms: "0-499" gives offset 0 and length 500, "500-" leaves the length
// unknown, and "-500" (the last 500 bytes) leaves the offset unknown. Unknown parts are resolved
// later by httpHdrRangeSpecCanonize, once the content length is known. NULL means the text was
// refused; otherwise the caller owns the spec.
HttpHdrRangeSpec *httpHdrRangeSpecFromText(const char *field, int flen)
{
    int64_t offset = range_spec_unknown;
    int64_t length = range_spec_unknown;
    if (flen < 2)
        return nullptr;
    if (*field == '-') {
        if (!httpValueParseSizeLen(field + 1, flen - 1, &length) || length < 0)
            return nullptr;
    } else {
        const char *p = (const char *)memchr(field, '-', flen);
        if (!p) {
            debug(64, 2, "ignoring invalid (missing '-') range-spec near: '%s'\n",
                  httpHeaderDebugText(field, field + flen));
            return nullptr;
        }
        if (!httpValueParseSizeLen(field, (int)(p - field), &offset) || offset < 0)
            return nullptr;
        ++p;
        // Nothing after the '-' means an open end, so the length stays unknown.
        if (p < field + flen) {
            int64_t last;
            if (!httpValueParseSizeLen(p, (int)(field + flen - p), &last) || last < 0)
                return nullptr;
            // last + 1 cannot overflow: last came from a 63-bit text that
            // is below INT64_MAX unless the peer sent that exact value.
            length = last >= offset && last < INT64_MAX ? last + 1 - offset : 0;
        }
    }
    // Catches both "-0" and a last position before the first, such as "9-5". An unknown length is
    // not zero, so open-ended specs pass.
    if (length == 0) {
        debug(64, 2, "ignoring invalid (zero length) range-spec near: '%s'\n",
              httpHeaderDebugText(field, field + flen));
        return nullptr;
    }
    HttpHdrRangeSpec *spec = httpHdrRangeSpecCreate();
    spec->offset = offset;
    spec->length = length;
    return spec;
}

// The sign tells which form to write: a negative offset is a suffix, a negative length an open
// end.
void httpHdrRangeSpecPack(const HttpHdrRangeSpec *spec, Packer *p)
{
    if (spec->offset < 0)
        packerAppendf(p, "-%" PRId64, spec->length);
    else if (spec->length < 0)
        packerAppendf(p, "%" PRId64 "-", spec->offset);
    else
        packerAppendf(p, "%" PRId64 "-%" PRId64, spec->offset, spec->offset + spec->length - 1);
}

// Turns a spec into a definite offset and length inside a content of clen bytes. With clen 1000,
// "-300" becomes offset 700 and length 300, "900-" becomes offset 900 and length 100, and "1000-"
// has no bytes left. Returns 0 when nothing remains, and the caller then drops the spec.
int httpHdrRangeSpecCanonize(HttpHdrRangeSpec *spec, int64_t clen)
{
    debug(64, 5, "httpHdrRangeSpecCanonize: have: [%" PRId64 ", %" PRId64 ") len: %" PRId64 "\n", spec->offset,
          spec->offset + spec->length, spec->length);
    // A suffix longer than the content starts at 0; its length is cut below.
    if (spec->offset < 0)
        spec->offset = spec->length <= clen ? clen - spec->length : 0;
    else if (spec->length < 0)
        spec->length = spec->offset <= clen ? clen - spec->offset : 0;
    // With clen 1000, "900-1999" has length 1100 but only 100 bytes of room, so it is cut to 100.
    int64_t room = spec->offset <= clen ? clen - spec->offset : 0;
    if (spec->length > room)
        spec->length = room;
    debug(64, 5, "httpHdrRangeSpecCanonize: done: [%" PRId64 ", %" PRId64 ") len: %" PRId64 "\n", spec->offset,
          spec->offset + spec->length, spec->length);
    return spec->length > 0;
}

HttpHdrRange *httpHdrRangeCreate(void)
{
    return static_cast<HttpHdrRange *>(memTypeAlloc(MEM_HTTP_HDR_RANGE));
}

HttpHdrRange *httpHdrRangeFromString(const String *str)
{
    HttpHdrRange *r = httpHdrRangeCreate();
    if (!httpHdrRangeParseValue(r, str)) {
        httpHdrRangeFree(r);
        r = nullptr;
    }
    return r;
}

// Invalid specs are skipped, not fatal: "bytes=0-9,x,20-" yields two specs. The returned count is
// therefore 0, a failure, only when none was usable or the unit is not bytes.
int httpHdrRangeParseValue(HttpHdrRange *range, const String *str)
{
    const char *text = strBuf(*str);
    if (!text || strncasecmp(text, "bytes=", 6) != 0)
        return 0;
    // The list walker takes a String, so the text after the 6 characters of "bytes=" gets its own.
    // Specs hold numbers only, so it can be released after the loop.
    String rest;
    stringFromCstr(&rest, text + 6);
    const char *item;
    int ilen;
    const char *pos = nullptr;
    while (httpListNextItem(&rest, ',', &item, &ilen, &pos)) {
        HttpHdrRangeSpec *spec = httpHdrRangeSpecFromText(item, ilen);
        if (spec)
            arrayAppend(&range->specs, spec);
    }
    stringRelease(&rest);
    debug(64, 8, "parsed range range count: %d\n", range->specs.count);
    return range->specs.count;
}

void httpHdrRangeFree(HttpHdrRange *range)
{
    if (!range)
        return;
    // The array stores plain pointers and does not own the specs, so they go back to their pool
    // before the array is cleaned.
    for (int i = 0; i < range->specs.count; ++i)
        if (range->specs.items[i])
            httpHdrRangeSpecDestroy(static_cast<HttpHdrRangeSpec *>(range->specs.items[i]));
    arrayClean(&range->specs);
    memTypeFree(range, MEM_HTTP_HDR_RANGE);
}

// Each spec is duplicated, so canonizing or freeing one range leaves the other untouched.
HttpHdrRange *httpHdrRangeCopy(const HttpHdrRange *range)
{
    HttpHdrRange *dup = httpHdrRangeCreate();
    arrayPreAppend(&dup->specs, range->specs.count);
    for (int i = 0; i < range->specs.count; ++i) {
        HttpHdrRangeSpec *s = httpHdrRangeSpecCreate();
        *s = *static_cast<HttpHdrRangeSpec *>(range->specs.items[i]);
        arrayAppend(&dup->specs, s);
    }
    return dup;
}

void httpHdrRangePack(const HttpHdrRange *range, Packer *p)
{
    HttpHdrRangePos pos = HttpHeaderInitPos;
    const HttpHdrRangeSpec *spec;
    int n = 0;
    while ((spec = httpHdrRangeNextSpec(range, &pos))) {
        if (n++)
            packerAppendBytes(p, ",", 1);
        httpHdrRangeSpecPack(spec, p);
    }
}

// Fits every spec to the content length in place and drops those that have no bytes in it. With
// clen 100, "0-9,200-300" keeps only the first. Returns 0 when none is left. Dropped specs are
// freed, so pointers and positions from an earlier httpHdrRangeNextSpec walk must not be used
// afterwards.
int httpHdrRangeCanonize(HttpHdrRange *range, int64_t clen)
{
    assert(clen >= 0);
    debug(64, 3, "httpHdrRangeCanonize: started with %d specs, clen: %ld\n", range->specs.count, (long)clen);
    Array goods;
    arrayInit(&goods);
    int bad = 0;
    for (int i = 0; i < range->specs.count; ++i) {
        auto *spec = static_cast<HttpHdrRangeSpec *>(range->specs.items[i]);
        if (httpHdrRangeSpecCanonize(spec, clen)) {
            arrayAppend(&goods, spec);
        } else {
            httpHdrRangeSpecDestroy(spec);
            ++bad;
        }
    }
    debug(64, 3, "httpHdrRangeCanonize: found %d bad specs\n", bad);
    // Only the old slots are released, as the surviving specs now sit in goods. The range then
    // takes over that array's storage, so goods must not be cleaned here.
    arrayClean(&range->specs);
    range->specs = goods;
    // Neighbouring specs are never merged: a client that asked for
    // overlapping parts gets them as asked.
    debug(64, 3, "httpHdrRangeCanonize: had %d specs, merged %d specs\n", range->specs.count + bad, 0);
    debug(64, 3, "httpHdrRangeCanonize: finished with %d specs\n", range->specs.count);
    return range->specs.count > 0;
}

// Start with *pos at HttpHeaderInitPos and call until NULL. The position moves before the read,
// and after NULL it equals the count, so one more call would fail the assertion.
HttpHdrRangeSpec *httpHdrRangeNextSpec(const HttpHdrRange *range, HttpHdrRangePos *pos)
{
    assert(pos && *pos >= -1 && *pos < range->specs.count);
    ++*pos;
    if (*pos < range->specs.count)
        return static_cast<HttpHdrRangeSpec *>(range->specs.items[*pos]);
    return nullptr;
}

// For canonized ranges: each spec must start at or after the end of the one before it. "0-9,10-20"
// is in order; "0-9,5-20" is not, because 5 is below 10. A suffix spec that is still unresolved
// has a negative offset and counts as out of order.
int httpHdrRangeIsOutOfOrder(const HttpHdrRange *range)
{
    int64_t offset = 0;
    HttpHdrRangePos pos = HttpHeaderInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeNextSpec(range, &pos))) {
        if (spec->offset < offset)
            return 1;
        offset = spec->offset + spec->length;
    }
    return 0;
}

// The same test for ranges whose content length is not yet known. Suffix specs have no position
// yet and are skipped.
int httpHdrRangeLooksOutOfOrder(const HttpHdrRange *range)
{
    int64_t offset = 0;
    HttpHdrRangePos pos = HttpHeaderInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeNextSpec(range, &pos))) {
        if (spec->offset < 0)
            continue;
        if (spec->offset < offset)
            return 1;
        // An open-ended spec counts only from its start, so "500-,600-700" passes.
        offset = spec->length < 0 ? spec->offset : spec->offset + spec->length;
    }
    return 0;
}

int64_t httpHdrRangeSmallestOffset(const HttpHdrRange *range)
{
    int64_t smallest = -1;
    HttpHdrRangePos pos = HttpHeaderInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeNextSpec(range, &pos)))
        if (smallest == -1 || spec->offset < smallest)
            smallest = spec->offset;
    return smallest;
}

// Finds the first byte needed without canonizing the range. With size 1000, "-300,800-" compares
// 700 and 800 and returns 700.
int64_t httpHdrRangeLowestStart(const HttpHdrRange *range, int64_t size)
{
    int64_t start = -1;
    HttpHdrRangePos pos = HttpHeaderInitPos;
    const HttpHdrRangeSpec *spec;
    while ((spec = httpHdrRangeNextSpec(range, &pos))) {
        int64_t current;
        if (spec->offset < 0) {
            // The suffix covers the whole content, and no start can be lower than 0.
            if (spec->length > size)
                return 0;
            current = size - spec->length;
        } else {
            current = spec->offset;
        }
        if (start < 0 || current < start)
            start = current;
    }
    // A range without specs also starts at 0.
    return start < 0 ? 0 : start;
}

int httpHdrRangeBeyondOffsetLimit(const HttpHdrRange *range)
{
    if (!range || httpHdrRangeOffsetLimit == -1)
        return 0;
    return httpHdrRangeSmallestOffset(range) > httpHdrRangeOffsetLimit;
}

// Joins the application name, a colon and the key as 32 hex digits. key must point to 16 readable
// bytes. The caller releases the String.
String httpHdrRangeBoundaryFromKey(const unsigned char *key)
{
    // The 33 bytes are two digits for each of the 16 key bytes and the NUL.
    char buf[sizeof(full_appname_string) + 1 + 33];
    int n = snprintf(buf, sizeof(buf), "%s:", full_appname_string);
    for (int i = 0; i < 16; ++i)
        n += snprintf(buf + n, sizeof(buf) - n, "%02X", key[i]);
    String s;
    stringFromCstr(&s, buf);
    return s;
}
