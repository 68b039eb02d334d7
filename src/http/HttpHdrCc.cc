// Cache-Control values: the directive table, parsing, packing, merging and
// the per-directive statistics line.
#include "HttpHdrCc.h"

#include "HttpHeaderTools.h"
#include "Packer.h"
#include "debug.h"
#include "mem.h"
#include "util.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

MEM_TYPE_RECORD(HttpHdrCc, MEM_HTTP_HDR_CC);

// clang-format off
static const char *const CcDirectiveDefs[CC_ENUM_END] = {
    "public", "private", "no-cache", "no-store", "no-transform", "must-revalidate",
    "proxy-revalidate", "max-age", "s-maxage", "max-stale", "only-if-cached", "Other,"};
// clang-format on

int CcRepeatCounts[CC_ENUM_END];

// The repeat counters are process-wide and add up over every parse, so calling this again restarts
// the statistics.
void httpHdrCcInitialize(void)
{
    memset(CcRepeatCounts, 0, sizeof(CcRepeatCounts));
}

void httpHdrCcFinish(void) {}

const char *httpHdrCcNameOf(int code)
{
    return code >= 0 && code < CC_ENUM_END ? CcDirectiveDefs[code] : "INVALID";
}

// Maps a name of len characters, not NUL-terminated, to its code without regard to case. The loop
// stops before CC_OTHER, so the last table entry is a display label and never matches.
static int httpHdrCcLookup(const char *name, int len)
{
    // Lengths are compared first because strncasecmp over len characters alone would accept a
    // prefix: "max" would match "max-age".
    for (int i = 0; i < CC_OTHER; ++i)
        if ((int)strlen(CcDirectiveDefs[i]) == len && strncasecmp(CcDirectiveDefs[i], name, len) == 0)
            return i;
    return CC_OTHER;
}

// 0 is a real max-age, so unset values have to be -1. The mask and the other text are not written
// here, which relies on the pool handing out zeroed records.
HttpHdrCc *httpHdrCcNew(void)
{
    auto *cc = static_cast<HttpHdrCc *>(memTypeAlloc(MEM_HTTP_HDR_CC));
    cc->max_age = cc->s_maxage = cc->max_stale = -1;
    return cc;
}

HttpHdrCc *httpHdrCcFromString(const String *str)
{
    HttpHdrCc *cc = httpHdrCcNew();
    if (!httpHdrCcParseValue(cc, str)) {
        httpHdrCcFree(cc);
        cc = nullptr;
    }
    return cc;
}

// An item for a log line, escaped into a buffer of its own: it is printed
// beside the whole value, and argument order is unspecified.
static const char *ccItemText(const char *item, int ilen)
{
    static char buf[1024];
    // 255 characters at four output characters each, as in \x0d, make 1020 and still fit the
    // buffer with the NUL.
    int n = ilen < 255 ? ilen : 255;
    snprintf(buf, sizeof(buf), "%s", httpHeaderDebugText(item, item + n));
    return buf;
}

// The whole value for the same log lines, in a third buffer.
static const char *ccValueText(const String *str)
{
    static char buf[2048];
    snprintf(buf, sizeof(buf), "%s", httpHeaderDebugText(strBuf(*str), strBuf(*str) + strLen(*str)));
    return buf;
}

// The directive's numeric argument: text after the '=' inside the item.
static int ccItemValue(const char *item, int ilen, int nlen, int *value)
{
    // There is no '=' in the item, as in a bare "max-stale", so there is no argument to read.
    if (nlen >= ilen)
        return 0;
    char buf[32];
    // For "max-age=60" ilen is 10 and nlen is 7, which leaves the 2 characters "60". They are
    // copied out because the item is not NUL-terminated and the integer parser takes a C string.
    int n = ilen - nlen - 1;
    if (n > (int)sizeof(buf) - 1)
        n = (int)sizeof(buf) - 1;
    memcpy(buf, item + nlen + 1, n);
    buf[n] = '\0';
    return httpValueParseInt(buf, value);
}

// Adds the directives of a comma-separated value to cc, which should come from httpHdrCcNew. A
// directive's bit is set before its argument is read and taken back if the argument is unusable.
// The result is 0 when the mask ends up empty, which makes httpHdrCcFromString drop the record.
int httpHdrCcParseValue(HttpHdrCc *cc, const String *str)
{
    const char *item;
    int ilen;
    const char *pos = nullptr;
    while (httpListNextItem(str, ',', &item, &ilen, &pos)) {
        const char *eq = (const char *)memchr(item, '=', ilen);
        // The name ends at the '=' or, without one, at the end of the item.
        int nlen = eq ? (int)(eq - item) : ilen;
        int type = httpHdrCcLookup(item, nlen);
        if (type == CC_OTHER)
            debug(65, 2, "hdr cc: unknown cache-directive: near '%s' in '%s'\n", ccItemText(item, ilen),
                  ccValueText(str));
        // The first occurrence wins: "max-age=10, max-age=20" keeps 10. A second unknown directive
        // lands here too, since all unknown ones share the CC_OTHER bit; it is counted but its
        // text is dropped.
        if (EBIT_TEST_CC(cc, type)) {
            if (type != CC_OTHER)
                debug(65, 2, "hdr cc: ignoring duplicate cache-directive: near '%s' in '%s'\n", ccItemText(item, ilen),
                      ccValueText(str));
            CcRepeatCounts[type]++;
            continue;
        }
        cc->mask |= 1 << type;
        switch (type) {
        case CC_MAX_AGE:
            if (!ccItemValue(item, ilen, nlen, &cc->max_age) || cc->max_age < 0) {
                debug(65, 2, "cc: invalid max-age specs near '%s'\n", ccItemText(item, ilen));
                // Value and bit are reset together, because packing prints max_age whenever its
                // bit is set. With the bit clear, a later valid max-age in the same value is still
                // accepted.
                cc->max_age = -1;
                cc->mask &= ~(1 << type);
            }
            break;
        case CC_S_MAXAGE:
            if (!ccItemValue(item, ilen, nlen, &cc->s_maxage) || cc->s_maxage < 0) {
                debug(65, 2, "cc: invalid s-maxage specs near '%s'\n", ccItemText(item, ilen));
                cc->s_maxage = -1;
                cc->mask &= ~(1 << type);
            }
            break;
        case CC_MAX_STALE:
            if (!ccItemValue(item, ilen, nlen, &cc->max_stale) || cc->max_stale < 0) {
                debug(65, 2, "cc: max-stale directive is valid without value\n");
                // Unlike the two ages above, the bit stays set: a max-stale without a number is a
                // directive in its own right, and -1 makes packing leave out the "=value" part.
                cc->max_stale = -1;
            }
            break;
        case CC_OTHER:
            // the first unknown directive only, so it fits: its value did
            if (stringAppendBytes(&cc->other, item, ilen) < 0)
                cc->mask &= ~(1 << CC_OTHER);
            break;
        default:
            break;
        }
    }
    return cc->mask != 0;
}

void httpHdrCcFree(HttpHdrCc *cc)
{
    if (!cc)
        return;
    // The text has its own storage and must go before the record returns to its pool.
    stringRelease(&cc->other);
    memTypeFree(cc, MEM_HTTP_HDR_CC);
}

// The copied mask may hold the CC_OTHER bit although the text stays behind, so that bit does not
// prove that other has content.
HttpHdrCc *httpHdrCcCopy(const HttpHdrCc *cc)
{
    HttpHdrCc *dup = httpHdrCcNew();
    dup->mask = cc->mask;
    dup->max_age = cc->max_age;
    dup->s_maxage = cc->s_maxage;
    dup->max_stale = cc->max_stale;
    return dup;
}

// Writes the directives in table order, not in the order they were received: "S-MAXAGE=5, Private"
// becomes "private, s-maxage=5". Unknown text comes last.
void httpHdrCcPack(const HttpHdrCc *cc, Packer *p)
{
    int pcount = 0;
    for (int flag = 0; flag < CC_OTHER; ++flag) {
        if (!EBIT_TEST_CC(cc, flag))
            continue;
        // Packed into every forwarded request: appended in pieces, no printf.
        if (pcount)
            packerAppendBytes(p, ", ", 2);
        packerAppendBytes(p, CcDirectiveDefs[flag], (int)strlen(CcDirectiveDefs[flag]));
        int value = 0;
        bool has_value = true;
        if (flag == CC_MAX_AGE)
            value = cc->max_age;
        else if (flag == CC_S_MAXAGE)
            value = cc->s_maxage;
        else if (flag == CC_MAX_STALE && cc->max_stale >= 0)
            value = cc->max_stale;
        else
            has_value = false;
        if (has_value) {
            const char *digits = xintToText(value);
            packerAppendBytes(p, "=", 1);
            packerAppendBytes(p, digits, (int)strlen(digits));
        }
        ++pcount;
    }
    // Tests the text and not the CC_OTHER bit, which a copy or a merge can set without any text.
    if (strLen(cc->other))
        packerAppendf(p, pcount ? ", %s" : "%s", strBuf(cc->other));
}

// Values already set in cc win and the other record only fills gaps: 60 merged with 1 stays 60.
// Joining the masks afterwards keeps bits and values in step, as each age whose bit arrives here
// has been filled in above. The other record's unknown text is not taken.
void httpHdrCcMerge(HttpHdrCc *cc, const HttpHdrCc *other)
{
    if (cc->max_age < 0)
        cc->max_age = other->max_age;
    if (cc->s_maxage < 0)
        cc->s_maxage = other->s_maxage;
    if (cc->max_stale < 0)
        cc->max_stale = other->max_stale;
    cc->mask |= other->mask;
}

// A negative max_age removes the directive; the bit follows the value so that packing never prints
// "max-age=-1". Zero counts as set.
void httpHdrCcPutMaxAge(HttpHdrCc *cc, int max_age)
{
    cc->max_age = max_age;
    if (max_age >= 0)
        cc->mask |= 1 << CC_MAX_AGE;
    else
        cc->mask &= ~(1 << CC_MAX_AGE);
}

void httpHdrCcPutSMaxAge(HttpHdrCc *cc, int s_maxage)
{
    cc->s_maxage = s_maxage;
    if (s_maxage >= 0)
        cc->mask |= 1 << CC_S_MAXAGE;
    else
        cc->mask &= ~(1 << CC_S_MAXAGE);
}

// counts needs CC_ENUM_END elements and is added to, not cleared, so one array can gather many
// records.
void httpHdrCcCountDirectives(const HttpHdrCc *cc, int *counts)
{
    for (int c = 0; c < CC_ENUM_END; ++c)
        if (EBIT_TEST_CC(cc, c))
            counts[c]++;
}

void httpHdrCcStatLine(Packer *p, int code, int count, int parsed)
{
    bool valid = code >= 0 && code < CC_ENUM_END;
    // A code outside the table gets a line only when something was counted for it, and prints as
    // "INVALID".
    if (valid || count)
        packerAppendf(p, "%2d\t %-20s\t %5d\t %6.2f\n", code, httpHdrCcNameOf(code), count,
                      xsafePercent(count, parsed));
}
