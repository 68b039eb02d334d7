// Fuzz target: the typed header values on their own (Range, Content-Range,
// Cache-Control, entity tags). The first byte picks the parser and a content
// length; what a parser accepts must pack to text that parses again to the
// same value, and canonical ranges must stay inside the content.
#include "http_fuzz_common.h"

#include "ETag.h"
#include "HttpHdrCc.h"
#include "HttpHdrContRange.h"
#include "HttpHdrRange.h"

#include <cstdint>
#include <cstring>
#include <string>

// Sends each input to one of four round-trip checks, one for each kind of value. A check returns
// quietly when its parser refuses the text; otherwise it packs the value, parses the result and
// compares the two, by packed text where there is a packer and by fields where they matter. Each
// check frees the values it parsed or copied, while the entry point keeps the input string alive
// until the check returns.
static void fuzzRange(const String *text, int64_t clen)
{
    HttpHdrRange *r = httpHdrRangeFromString(text);
    if (!r)
        return;
    FUZZ_CHECK(r->specs.count > 0);
    std::string packed = packWith<HttpHdrRange>(r, httpHdrRangePack);
    String again;
    std::string field = "bytes=" + packed; // as the header packer writes it
    // A result of 0 means the string was built; otherwise the second parse is skipped, and again
    // is released either way.
    if (stringFromBytes(&again, field.data(), (int)field.size()) == 0) {
        HttpHdrRange *r2 = httpHdrRangeFromString(&again);
        FUZZ_CHECK(r2 && r2->specs.count == r->specs.count);
        FUZZ_CHECK(packWith<HttpHdrRange>(r2, httpHdrRangePack) == packed);
        httpHdrRangeFree(r2);
    }
    stringRelease(&again);
    HttpHdrRange *copy = httpHdrRangeCopy(r);
    FUZZ_CHECK(packWith<HttpHdrRange>(copy, httpHdrRangePack) == packed);
    (void)httpHdrRangeLooksOutOfOrder(r);
    (void)httpHdrRangeSmallestOffset(r);
    (void)httpHdrRangeBeyondOffsetLimit(r);
    // Worked out from r, which stays as parsed, while the copy is the one canonized; the two
    // results are compared below.
    int64_t lowest = httpHdrRangeLowestStart(r, clen);
    if (httpHdrRangeCanonize(copy, clen)) {
        (void)httpHdrRangeIsOutOfOrder(copy);
        HttpHdrRangePos pos = HttpHeaderInitPos;
        // With clen 97, offset 90 and length 7 just fit. With clen 0 no range can pass, since a
        // length must be above 0.
        while (const HttpHdrRangeSpec *s = httpHdrRangeNextSpec(copy, &pos))
            FUZZ_CHECK(s->offset >= 0 && s->length > 0 && s->offset + s->length <= clen);
        FUZZ_CHECK(lowest >= 0 && lowest <= clen);
    }
    httpHdrRangeFree(copy);
    httpHdrRangeFree(r);
}

static void fuzzContRange(const char *text)
{
    HttpHdrContRange *cr = httpHdrContRangeFromString(text);
    if (!cr)
        return;
    std::string packed = packWith<HttpHdrContRange>(cr, httpHdrContRangePack);
    HttpHdrContRange *again = httpHdrContRangeFromString(packed.c_str());
    FUZZ_CHECK(again);
    // The total length is compared only through this text; the checks below look at whether it is
    // known, not at its value.
    FUZZ_CHECK(packWith<HttpHdrContRange>(again, httpHdrContRangePack) == packed);
    FUZZ_CHECK(httpHdrContRangeSpecKnown(again) == httpHdrContRangeSpecKnown(cr));
    FUZZ_CHECK(httpHdrContRangeElengthKnown(again) == httpHdrContRangeElengthKnown(cr));
    if (httpHdrContRangeSpecKnown(cr)) {
        FUZZ_CHECK(again->spec.offset == cr->spec.offset && again->spec.length == cr->spec.length);
        FUZZ_CHECK(cr->spec.offset >= 0 && cr->spec.length > 0);
    }
    HttpHdrContRange *copy = httpHdrContRangeCopy(cr);
    FUZZ_CHECK(packWith<HttpHdrContRange>(copy, httpHdrContRangePack) == packed);
    httpHdrContRangeFree(copy);
    httpHdrContRangeFree(again);
    httpHdrContRangeFree(cr);
}

static void fuzzCc(const String *text)
{
    HttpHdrCc *cc = httpHdrCcFromString(text);
    if (!cc)
        return;
    std::string packed = packWith<HttpHdrCc>(cc, httpHdrCcPack);
    String s;
    if (stringFromBytes(&s, packed.data(), (int)packed.size()) == 0) {
        HttpHdrCc *again = httpHdrCcFromString(&s);
        FUZZ_CHECK(again);
        FUZZ_CHECK(again->mask == cc->mask);
        FUZZ_CHECK(again->max_age == cc->max_age && again->s_maxage == cc->s_maxage);
        FUZZ_CHECK(again->max_stale == cc->max_stale);
        FUZZ_CHECK(packWith<HttpHdrCc>(again, httpHdrCcPack) == packed);
        httpHdrCcFree(again);
    }
    stringRelease(&s);
    HttpHdrCc *merged = httpHdrCcCopy(cc);
    // Merging a value into its own copy must add or drop no directive.
    httpHdrCcMerge(merged, cc);
    FUZZ_CHECK(merged->mask == cc->mask);
    httpHdrCcPutMaxAge(merged, 5);
    FUZZ_CHECK(merged->max_age == 5);
    httpHdrCcPutSMaxAge(merged, -1);
    FUZZ_CHECK(merged->s_maxage == -1);
    httpHdrCcFree(merged);
    httpHdrCcFree(cc);
}

static void fuzzETag(const char *text)
{
    ETag tag;
    if (!etagParse(&tag, text))
        return;
    // A tag is a quoted text, perhaps behind "W/"; it points into the text.
    FUZZ_CHECK(tag.str && tag.str >= text && tag.str < text + strlen(text));
    size_t n = strlen(tag.str);
    // The minimum of 2 keeps a lone quote from counting as both the opening and the closing one;
    // "" is the shortest tag. As n runs to the NUL, nothing may follow the closing quote.
    FUZZ_CHECK(n >= 2 && tag.str[0] == '"' && tag.str[n - 1] == '"');
    FUZZ_CHECK(tag.weak == (strncmp(text, "W/", 2) == 0));
    // The weak mark is not part of tag.str, so it is put back: W/"a" yields "a" with weak set, and
    // back is W/"a" again. It must outlive again, whose str points into it.
    std::string back = (tag.weak ? std::string("W/") : std::string()) + tag.str;
    ETag again;
    FUZZ_CHECK(etagParse(&again, back.c_str()) && again.weak == tag.weak && strcmp(again.str, tag.str) == 0);
    if (!tag.weak)
        FUZZ_CHECK(etagStrongEqual(&tag, &again));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzHttpSetup();
    if (size < 2)
        return 0;
    int64_t clen = (int64_t)data[1] * 97;
    std::string text((const char *)data + 2, size - 2);
    // Cuts the text at its first NUL, so the String and the C string given to the parsers hold the
    // same bytes.
    text = text.c_str(); // field values reach the parsers as text up to a NUL
    String s;
    if (stringFromCstr(&s, text.c_str()) != 0)
        return 0;
    // A first byte of 6 gives 6 % 4 = 2, the Cache-Control check. Only the range check uses clen,
    // which runs from 0 to 255 * 97 = 24735.
    switch (data[0] % 4) {
    case 0:
        fuzzRange(&s, clen);
        break;
    case 1:
        fuzzContRange(text.c_str());
        break;
    case 2:
        fuzzCc(&s);
        break;
    default:
        fuzzETag(text.c_str());
        break;
    }
    stringRelease(&s);
    return 0;
}
