/*
 * Runs text through the range, content-range and entity-tag parsers and through the header getters
 * and setters built on them, then compares the packed text or the fields with the expected ones.
 * Most tests walk a table of cases in which an empty or null expected text means that parsing must
 * fail. The fixture builds the memory types and the header tables before each test and resets the
 * global offset limit, which one test changes. Records made by a parser are freed by the test that
 * asked for them.
 */
#include "HttpHdrRange.h"

#include "ETag.h"
#include "HttpHdrContRange.h"
#include "HttpHeader.h"
#include "http_testkit.h"
#include "MemBuf.h"
#include "Packer.h"
#include "mem.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Parses through a temporary String that is released before the result is used, so the range
// record must not point into the text. Returns null when no spec is valid; the caller frees the
// record.
HttpHdrRange *parseRange(const char *text)
{
    String s;
    EXPECT_EQ(stringFromCstr(&s, text), 0);
    HttpHdrRange *r = httpHdrRangeFromString(&s);
    stringRelease(&s);
    return r;
}

typedef std::vector<std::pair<int64_t, int64_t>> Specs; // [offset, end)

// Expects canonised specs: with an offset or length still at -1 the computed end would be
// meaningless. A range left without specs gives an empty vector.
Specs specsOf(const HttpHdrRange *r)
{
    Specs out;
    HttpHdrRangePos pos = HttpHeaderInitPos;
    const HttpHdrRangeSpec *s;
    while ((s = httpHdrRangeNextSpec(r, &pos)))
        out.emplace_back(s->offset, s->offset + s->length);
    return out;
}

// The memory types come first because header entries and range records are drawn from pools. The
// limit is a global that would otherwise carry over from one test to the next.
class HttpHdrRangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memTypesInit();
        httpHeaderInitialize();
        httpHdrRangeOffsetLimit = 0;
    }
};

// Each case is parsed, packed, copied, canonised against clen and order-checked. Canonising
// changes the record in place, so the packed text is compared before it. For example "-500"
// against 10000 becomes offset 9500 and length 500, listed as {9500, 10000}.
TEST_F(HttpHdrRangeTest, ParseCanonizeAndPack)
{
    struct Case {
        const char *value;
        const char *packed; // "" when no spec parses
        int64_t clen;
        Specs canon; // after canonisation against clen
        bool outOfOrder;
    } cases[] = {
        {"bytes=0-499,-500", "0-499,-500", 10000, {{0, 500}, {9500, 10000}}, false},
        {"bytes=500-400", "", 0, {}, false},
        {"bytes=9500-", "9500-", 1000, {}, false},
        {"bytes=10,20-30", "20-30", 100, {{20, 31}}, false},
        {"bytes=0-99,50-149", "0-99,50-149", 1000, {{0, 100}, {50, 150}}, true},
        {"BYTES=5-5", "5-5", 10, {{5, 6}}, false},
        {"bytes=-0", "", 0, {}, false},
        {"bytes=0-", "0-", 10, {{0, 10}}, false},
        {"bytes=-20", "-20", 10, {{0, 10}}, false},
        {"bytes=5-100", "5-100", 10, {{5, 10}}, false},
        {"items=0-1", "", 0, {}, false},
        {"bytes=a-b,1-x,-y", "", 0, {}, false},
        {"bytes=,,0-1", "0-1", 10, {{0, 2}}, false},
        {"bytes=0-9223372036854775807", "", 0, {}, false},
        {"bytes=99999999999999999999-", "", 0, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        HttpHdrRange *r = parseRange(c.value);
        ASSERT_EQ(r != nullptr, *c.packed != '\0');
        if (!r)
            continue;
        EXPECT_EQ(packWith(r, httpHdrRangePack), c.packed);
        // The copy is freed while r is still in use, so the two must not share specs.
        HttpHdrRange *copy = httpHdrRangeCopy(r);
        EXPECT_EQ(packWith(copy, httpHdrRangePack), c.packed);
        httpHdrRangeFree(copy);
        // Comparing with a bool needs the result to be exactly 0 or 1. A range that cannot be
        // satisfied, such as "9500-" against 1000 bytes, gives 0 and is left with no specs.
        EXPECT_EQ(httpHdrRangeCanonize(r, c.clen), !c.canon.empty());
        EXPECT_EQ(specsOf(r), c.canon);
        EXPECT_EQ(httpHdrRangeIsOutOfOrder(r), c.outOfOrder);
        httpHdrRangeFree(r);
    }
}

// Uses one range with a suffix spec, a closed spec and an open spec, not canonised, so the helpers
// must cope with the -1 markers.
TEST_F(HttpHdrRangeTest, OrderAndOffsetTests)
{
    HttpHdrRange *r = parseRange("bytes=-100,200-300,50-");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(httpHdrRangeLooksOutOfOrder(r));
    EXPECT_EQ(httpHdrRangeSmallestOffset(r), 50) << "the leading suffix spec is replaced";
    EXPECT_EQ(httpHdrRangeLowestStart(r, 1000), 50);
    // The suffix "-100" of a 120-byte object starts at 20, below the 50 of the open spec. With
    // 1000 bytes it starts at 900, so 50 wins.
    EXPECT_EQ(httpHdrRangeLowestStart(r, 120), 20);
    EXPECT_EQ(httpHdrRangeLowestStart(r, 90), 0) << "a suffix longer than the object starts at 0";
    // The smallest offset, 50, lies beyond a limit of 40; -1 switches the limit off.
    httpHdrRangeOffsetLimit = 40;
    EXPECT_TRUE(httpHdrRangeBeyondOffsetLimit(r));
    httpHdrRangeOffsetLimit = -1;
    EXPECT_FALSE(httpHdrRangeBeyondOffsetLimit(r));
    EXPECT_FALSE(httpHdrRangeBeyondOffsetLimit(nullptr));
    httpHdrRangeFree(r);
    r = parseRange("bytes=0-9,10-19");
    EXPECT_FALSE(httpHdrRangeLooksOutOfOrder(r));
    httpHdrRangeFree(r);
}

// The key bytes are multiples of 17, 0x00, 0x11 up to 0xFF, so a swapped digit or byte would show
// in the text.
TEST_F(HttpHdrRangeTest, MultipartBoundary)
{
    unsigned char key[16];
    for (int i = 0; i < 16; ++i)
        key[i] = (unsigned char)(i * 17);
    String b = httpHdrRangeBoundaryFromKey(key);
    EXPECT_STREQ(strBuf(b), "quarn/0.1:00112233445566778899AABBCCDDEEFF");
    stringRelease(&b);
}

// Valid values must pack back to the same text, except that the unit comes out in lower case. "*"
// stands for an unknown range or an unknown length.
TEST_F(HttpHdrRangeTest, ContentRangeRoundTrips)
{
    struct Case {
        const char *value;
        const char *packed; // NULL: invalid
    } cases[] = {
        {"bytes */1000", "bytes */1000"},
        {"bytes 0-9/*", "bytes 0-9/*"},
        {"bytes 0-9/10", "bytes 0-9/10"},
        {"BYTES 5-5/6", "bytes 5-5/6"},
        {"bytes 0-4294967294/4294967295", "bytes 0-4294967294/4294967295"},
        {"bytes 9-0/10", nullptr},
        {"bytes 0-9", nullptr},
        {"bytes 0-9/x", nullptr},
        {"bytes 09/10", nullptr},
        {"bits 0-9/10", nullptr},
        {"bytes -/10", nullptr},
        {"bytes /10", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        HttpHdrContRange *cr = httpHdrContRangeFromString(c.value);
        ASSERT_EQ(cr != nullptr, c.packed != nullptr);
        if (!cr)
            continue;
        EXPECT_EQ(packWith(cr, httpHdrContRangePack), c.packed);
        httpHdrContRangeFree(cr);
    }
    // A real entity length of 4 GiB - 1 is not taken for "unknown".
    HttpHdrContRange *cr = httpHdrContRangeFromString("bytes 0-9/4294967295");
    ASSERT_NE(cr, nullptr);
    EXPECT_TRUE(httpHdrContRangeElengthKnown(cr));
    EXPECT_TRUE(httpHdrContRangeSpecKnown(cr));
    httpHdrContRangeFree(cr);
    cr = httpHdrContRangeFromString("bytes */*");
    ASSERT_NE(cr, nullptr);
    EXPECT_FALSE(httpHdrContRangeElengthKnown(cr));
    EXPECT_FALSE(httpHdrContRangeSpecKnown(cr));
    httpHdrContRangeFree(cr);
}

// First writes a Content-Range and reads it back, then checks how Range and Request-Range work
// together.
TEST_F(HttpHdrRangeTest, HeaderSettersAndGetters)
{
    HttpHeader hdr;
    httpHeaderSetup(&hdr, hoReply);
    httpHeaderSetContentRange(&hdr, 100, 50, 1000);
    HttpHdrContRange *cr = httpHeaderParsedContRange(&hdr);
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(cr->spec.offset, 100);
    EXPECT_EQ(cr->spec.length, 50);
    EXPECT_EQ(cr->elength, 1000);
    httpHdrContRangeFree(cr);
    EXPECT_STREQ(httpHeaderStrValue(&hdr, HDR_SERVER), nullptr);
    httpHeaderClean(&hdr);

    httpHeaderSetup(&hdr, hoRequest);
    // The text is a writable array because the parser may overwrite stray CRs in place. The length
    // leaves out the closing NUL, since a NUL inside the block makes the parser refuse it.
    char text[] = "Request-Range: bytes=1-2\r\n";
    ASSERT_EQ(httpHeaderParseBlock(&hdr, text, text + sizeof(text) - 1), 1);
    HttpHdrRange *r = httpHeaderParsedRange(&hdr);
    ASSERT_NE(r, nullptr) << "Request-Range stands in for a missing Range";
    httpHeaderReplaceRange(&hdr, r);
    HttpHeaderEntry *e = httpHeaderLookupEntry(&hdr, HDR_RANGE);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(strBuf(e->value), "bytes=1-2");
    httpHdrRangeFree(r);
    // The header now holds both Range and Request-Range, and Range is looked up first.
    r = httpHeaderParsedRange(&hdr);
    ASSERT_NE(r, nullptr) << "the replaced value parses again";
    EXPECT_EQ(packWith(r, httpHdrRangePack), "1-2");
    httpHdrRangeFree(r);
    httpHeaderClean(&hdr);
}

// Checks the tag parser alone, then through the header getters. The weak prefix is an upper-case
// "W/" only.
TEST_F(HttpHdrRangeTest, EntityTags)
{
    struct Case {
        const char *text;
        bool valid;
        bool weak;
        // clang-format off
    } cases[] = {
        {"\"abc\"", true, false}, {"W/\"abc\"", true, true}, {"\"\"", true, false}, {"w/\"abc\"", false, false},
        {"abc", false, false},    {"\"", false, false},      {"W/", false, true},  {"\"abc", false, false},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ETag t;
        EXPECT_EQ(etagParse(&t, c.text) != 0, c.valid);
        EXPECT_EQ(t.str != nullptr, c.valid);
        // The weak flag is compared for valid tags only, so its value in the rows that must fail
        // has no effect.
        if (c.valid) {
            EXPECT_EQ(t.weak != 0, c.weak);
        }
    }
    ETag a, b, d;
    etagParse(&a, "\"x\"");
    etagParse(&b, "\"x\"");
    etagParse(&d, "\"y\"");
    EXPECT_TRUE(etagStrongEqual(&a, &b));
    EXPECT_FALSE(etagStrongEqual(&a, &d));

    HttpHeader hdr;
    httpHeaderSetup(&hdr, hoRequest);
    char text[] = "If-Range: \"tag\"\r\nETag: W/\"w\"\r\n";
    ASSERT_EQ(httpHeaderParseBlock(&hdr, text, text + sizeof(text) - 1), 1);
    // If-Range may hold a tag or a date. A tag leaves the time at -1, and a date leaves the tag
    // text null.
    DateOrETag dt = httpHeaderTimeOrETag(&hdr, HDR_IF_RANGE);
    EXPECT_TRUE(dt.valid);
    EXPECT_STREQ(dt.tag.str, "\"tag\"");
    EXPECT_EQ(dt.time, -1);
    ETag et = httpHeaderETagValue(&hdr, HDR_ETAG);
    EXPECT_STREQ(et.str, "\"w\"");
    EXPECT_TRUE(et.weak);
    httpHeaderClean(&hdr);
    httpHeaderSetup(&hdr, hoRequest);
    char text2[] = "If-Range: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
    ASSERT_EQ(httpHeaderParseBlock(&hdr, text2, text2 + sizeof(text2) - 1), 1);
    dt = httpHeaderTimeOrETag(&hdr, HDR_IF_RANGE);
    EXPECT_TRUE(dt.valid);
    EXPECT_EQ(dt.tag.str, nullptr);
    EXPECT_EQ(dt.time, 784111777);
    httpHeaderClean(&hdr);
}

} // namespace
