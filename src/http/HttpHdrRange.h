// Parsed Range values: byte-range specs, their canonical form against a
// content length and the order tests used when serving ranges. Records come
// from the "HttpHdrRange" and "HttpHdrRangeSpec" pools.
#ifndef QUARN_HTTPHDRRANGE_H
#define QUARN_HTTPHDRRANGE_H

#include "Array.h"
#include "String.h"

#include <cstdint>

struct Packer;
struct clientHttpRequest;

#define range_spec_unknown ((int64_t)-1)

struct HttpHdrRangeSpec {
    int64_t offset; // -1: suffix spec ("-N")
    int64_t length; // -1: open spec ("A-")
};

struct HttpHdrRange {
    Array specs; // HttpHdrRangeSpec*, in the order given
};

typedef int HttpHdrRangePos;

// `range_offset_limit` in bytes (-1: none). httpConfigure copies the
// directive here after every read; default 0.
extern int64_t httpHdrRangeOffsetLimit;

HttpHdrRangeSpec *httpHdrRangeSpecFromText(const char *field, int flen);
void httpHdrRangeSpecPack(const HttpHdrRangeSpec *spec, Packer *p);
int httpHdrRangeSpecCanonize(HttpHdrRangeSpec *spec, int64_t clen);

HttpHdrRange *httpHdrRangeCreate(void);
// NULL when no valid spec.
HttpHdrRange *httpHdrRangeFromString(const String *str);
int httpHdrRangeParseValue(HttpHdrRange *range, const String *str);
void httpHdrRangeFree(HttpHdrRange *range);
HttpHdrRange *httpHdrRangeCopy(const HttpHdrRange *range);
void httpHdrRangePack(const HttpHdrRange *range, Packer *p);
int httpHdrRangeCanonize(HttpHdrRange *range, int64_t clen);
// Start pos at HttpHeaderInitPos; NULL at the end.
HttpHdrRangeSpec *httpHdrRangeNextSpec(const HttpHdrRange *range, HttpHdrRangePos *pos);
int httpHdrRangeIsOutOfOrder(const HttpHdrRange *range);
int httpHdrRangeLooksOutOfOrder(const HttpHdrRange *range);
int64_t httpHdrRangeSmallestOffset(const HttpHdrRange *range);
int64_t httpHdrRangeLowestStart(const HttpHdrRange *range, int64_t size);
int httpHdrRangeBeyondOffsetLimit(const HttpHdrRange *range);
// The multipart boundary: full version string, ':', and the 32 hex digits
// of the given store key (16 bytes). Returns a new String.
String httpHdrRangeBoundaryFromKey(const unsigned char *key);

#endif
