// Parsed Cache-Control values: the directive table, parsing, packing and
// merging. Records come from the "HttpHdrCc" pool; the caller that gets one
// owns it and frees it with httpHdrCcFree.
#ifndef QUARN_HTTPHDRCC_H
#define QUARN_HTTPHDRCC_H

#include "String.h"

struct Packer;
struct StatHistEnum;

enum HttpCcDirective {
    CC_PUBLIC = 0,
    CC_PRIVATE,
    CC_NO_CACHE,
    CC_NO_STORE,
    CC_NO_TRANSFORM,
    CC_MUST_REVALIDATE,
    CC_PROXY_REVALIDATE,
    CC_MAX_AGE,
    CC_S_MAXAGE,
    CC_MAX_STALE,
    CC_ONLY_IF_CACHED,
    CC_OTHER,
    CC_ENUM_END
};

struct HttpHdrCc {
    int mask;    // bit n for directive n
    int max_age; // -1 when unset
    int s_maxage;
    int max_stale;
    String other; // the first unknown directive(s), as written
};

static inline int EBIT_TEST_CC(const HttpHdrCc *cc, int d)
{
    return (cc->mask >> d) & 1;
}

void httpHdrCcInitialize(void);
void httpHdrCcFinish(void);
HttpHdrCc *httpHdrCcNew(void);
// NULL when no directive is set after parsing.
HttpHdrCc *httpHdrCcFromString(const String *str);
int httpHdrCcParseValue(HttpHdrCc *cc, const String *str);
void httpHdrCcFree(HttpHdrCc *cc);
// Copies the mask and the three values; the other text is not copied.
HttpHdrCc *httpHdrCcCopy(const HttpHdrCc *cc);
void httpHdrCcPack(const HttpHdrCc *cc, Packer *p);
void httpHdrCcMerge(HttpHdrCc *cc, const HttpHdrCc *other);
void httpHdrCcPutMaxAge(HttpHdrCc *cc, int max_age);
void httpHdrCcPutSMaxAge(HttpHdrCc *cc, int s_maxage);
// Adds one to counts[d] for every directive d present (CC_ENUM_END bins).
void httpHdrCcCountDirectives(const HttpHdrCc *cc, int *counts);
// One line of the statistics page for directive code `code`.
void httpHdrCcStatLine(Packer *p, int code, int count, int parsed);
// Name of a directive code, "INVALID" when out of range.
const char *httpHdrCcNameOf(int code);
// Counts a repeated directive (statistics page).
extern int CcRepeatCounts[CC_ENUM_END];

#endif
