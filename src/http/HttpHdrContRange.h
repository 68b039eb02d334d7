// Parsed Content-Range values. Unknown parts are marked by 2^32 - 1 in the
// wire-level record; the flags spec_unknown and elength_unknown tell them
// from a real value of 4 GiB - 1. Records come from the "HttpHdrContRange"
// pool.
#ifndef QUARN_HTTPHDRCONTRANGE_H
#define QUARN_HTTPHDRCONTRANGE_H

#include "HttpHdrRange.h"
#include "String.h"

#include <cstdint>

struct Packer;

// The marker of an unknown offset, length or entity length.
#define range_spec_unknown_cr ((int64_t)0xFFFFFFFF)

struct HttpHdrContRange {
    HttpHdrRangeSpec spec;
    int64_t elength;
    // Set when the range or the entity length was "*": the marker value alone
    // cannot tell "*" from a real 4294967295.
    unsigned char spec_unknown;
    unsigned char elength_unknown;
};

HttpHdrContRange *httpHdrContRangeNew(void);
HttpHdrContRange *httpHdrContRangeFromString(const char *str);
int httpHdrContRangeParseValue(HttpHdrContRange *range, const char *str);
void httpHdrContRangeFree(HttpHdrContRange *range);
HttpHdrContRange *httpHdrContRangeCopy(const HttpHdrContRange *range);
void httpHdrContRangePack(const HttpHdrContRange *range, Packer *p);
void httpHdrContRangeSet(HttpHdrContRange *range, HttpHdrRangeSpec spec, int64_t elength);
// Entity length must not be negative.
void httpHdrContRangeAssign(HttpHdrContRange *range, int64_t offset, int64_t length, int64_t elength);
int httpHdrContRangeSpecKnown(const HttpHdrContRange *range);
int httpHdrContRangeElengthKnown(const HttpHdrContRange *range);

#endif
