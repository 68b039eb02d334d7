/*
 * Checks Cache-Control handling by parsing text, packing the record again and comparing the result
 * with the expected string. The later tests go through a whole HttpHeader, so that joining several
 * lines, replacing the field and keeping the header's length are covered too. The fixture sets up
 * the memory types and header tables before each test. Records returned by the parsers belong to
 * the test, which frees them.
 */
#include "HttpHdrCc.h"

#include "HttpHeader.h"
#include "http_testkit.h"
#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "mem.h"

#include <cstdio>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string packCc(const HttpHdrCc *cc)
{
    return packWith(cc, httpHdrCcPack);
}

// Releases its String before returning, so the record has to stand on its own without pointing
// into the parsed text. Returns null when no directive was set; otherwise the caller frees the
// record.
HttpHdrCc *parseCc(const char *text)
{
    String s;
    EXPECT_EQ(stringFromCstr(&s, text), 0);
    HttpHdrCc *cc = httpHdrCcFromString(&s);
    stringRelease(&s);
    return cc;
}

class HttpHdrCcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Records are allocated from the pools, so the memory types come first.
        memTypesInit();
        httpHeaderInitialize();
    }
};

TEST_F(HttpHdrCcTest, ParseAndPack)
{
    // -1 stands for an unset value. The first row shows three rules at once: output in table
    // order, "foo" kept as the first unknown directive, and "bar=1" dropped as a second one. The
    // last row expects an oversized number to be held at 2147483647 instead of being refused.
    struct Case {
        const char *value;
        bool parsed;
        int max_age, s_maxage, max_stale;
        const char *packed;
    } cases[] = {
        {"max-age=60, no-cache, foo, bar=1", true, 60, -1, -1, "no-cache, max-age=60, foo"},
        {"max-age", false, -1, -1, -1, ""},
        {"max-age=abc", false, -1, -1, -1, ""},
        {"max-age=-3, public", true, -1, -1, -1, "public"},
        {"max-stale", true, -1, -1, -1, "max-stale"},
        {"max-stale=30", true, -1, -1, 30, "max-stale=30"},
        {"S-MAXAGE=5, Private", true, -1, 5, -1, "private, s-maxage=5"},
        {"public,,no-store", true, -1, -1, -1, "public, no-store"},
        {"max-age=10, max-age=20", true, 10, -1, -1, "max-age=10"},
        {"only-if-cached, must-revalidate, proxy-revalidate, no-transform", true, -1, -1, -1,
         "no-transform, must-revalidate, proxy-revalidate, only-if-cached"},
        {"", false, -1, -1, -1, ""},
        {"max-age=99999999999999", true, 2147483647, -1, -1, "max-age=2147483647"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        HttpHdrCc *cc = parseCc(c.value);
        ASSERT_EQ(cc != nullptr, c.parsed);
        // A refused value has no record to inspect.
        if (!cc)
            continue;
        EXPECT_EQ(cc->max_age, c.max_age);
        EXPECT_EQ(cc->s_maxage, c.s_maxage);
        EXPECT_EQ(cc->max_stale, c.max_stale);
        EXPECT_EQ(packCc(cc), c.packed);
        httpHdrCcFree(cc);
    }
}

TEST_F(HttpHdrCcTest, CopyMergeAndPut)
{
    HttpHdrCc *a = parseCc("max-age=60, foo");
    HttpHdrCc *b = parseCc("s-maxage=5, max-age=1, no-store");
    ASSERT_TRUE(a && b);
    HttpHdrCc *c = httpHdrCcCopy(a);
    EXPECT_EQ(packCc(c), "max-age=60") << "the other text is not copied";
    // c already has max-age 60, so b's 1 is ignored, while s-maxage 5 and no-store are new to c
    // and taken over.
    httpHdrCcMerge(c, b);
    EXPECT_EQ(c->max_age, 60);
    EXPECT_EQ(c->s_maxage, 5);
    EXPECT_EQ(packCc(c), "no-store, max-age=60, s-maxage=5");
    // A negative value must remove max-age from the packed text altogether.
    httpHdrCcPutMaxAge(c, -1);
    httpHdrCcPutSMaxAge(c, 7);
    EXPECT_EQ(packCc(c), "no-store, s-maxage=7");
    int counts[CC_ENUM_END] = {};
    httpHdrCcCountDirectives(a, counts);
    EXPECT_EQ(counts[CC_MAX_AGE], 1);
    // Counting reads the mask, and a, unlike its copy, still has "foo" as well.
    EXPECT_EQ(counts[CC_OTHER], 1);
    EXPECT_EQ(counts[CC_NO_STORE], 0);
    httpHdrCcFree(a);
    httpHdrCcFree(b);
    httpHdrCcFree(c);
}

TEST_F(HttpHdrCcTest, ParsedFromHeaderJoinsAllLines)
{
    HttpHeader hdr;
    httpHeaderSetup(&hdr, hoReply);
    char text[] = "Cache-Control: public\r\nCache-Control: max-age=30\r\n";
    // The end pointer leaves out the array's terminating NUL.
    ASSERT_EQ(httpHeaderParseBlock(&hdr, text, text + sizeof(text) - 1), 1);
    HttpHdrCc *cc = httpHeaderParsedCc(&hdr);
    ASSERT_NE(cc, nullptr);
    EXPECT_EQ(packCc(cc), "public, max-age=30");
    httpHeaderReplaceCc(&hdr, cc);
    const std::string fields = packWith(&hdr, httpHeaderPackFields);
    EXPECT_EQ(fields, "Cache-Control: public, max-age=30\r\n");
    // Two lines were replaced by one, so the stored length must have been recomputed to match the
    // packed size.
    EXPECT_EQ(hdr.len, (int)fields.size());
    httpHdrCcFree(cc);
    httpHeaderClean(&hdr);
}

TEST_F(HttpHdrCcTest, UnknownDirectiveLogLineShowsItemAndValue)
{
    FILE *f = tmpfile();
    FILE *saved = debug_log;
    // Log output goes to a temporary file, with section 65 raised to the level that the parser
    // uses for unknown directives.
    debug_log = f;
    debugLevels[65] = 2;
    HttpHdrCc *cc = parseCc("public, x-odd\r");
    // Both globals are put back before the file is closed and before any check, so later log lines
    // cannot reach a closed stream.
    debug_log = saved;
    debugLevels[65] = -1;
    // Switching one stream from writing to reading needs the flush and the rewind.
    fflush(f);
    rewind(f);
    char buf[4096] = "";
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    buf[n] = '\0';
    fclose(f);
    EXPECT_NE(std::string(buf).find("hdr cc: unknown cache-directive: near 'x-odd' in 'public, x-odd\\x0d'"),
              std::string::npos)
        << buf;
    httpHdrCcFree(cc);
}

TEST_F(HttpHdrCcTest, LongValueRepackedNeverAborts)
{
    // Packing writes ", " where the peer wrote ",": near the String limit
    // the packed value may not fit, and must not take the process down.
    std::string directives = ",public,private,no-cache,no-store,no-transform,must-revalidate,proxy-revalidate";
    // The value is exactly STRING_MAX_LEN long: one unknown directive of x's, then seven known
    // ones. Repacking turns seven "," into ", " and so needs seven bytes more than the limit.
    std::string value = std::string(STRING_MAX_LEN - directives.size(), 'x') + directives;
    std::string text = "Cache-Control: " + value + "\r\n";
    HttpHeader hdr;
    httpHeaderSetup(&hdr, hoReply);
    ASSERT_EQ(httpTestParseHeader(&hdr, text), 1);
    HttpHdrCc *cc = httpHeaderParsedCc(&hdr);
    ASSERT_NE(cc, nullptr);
    httpHeaderReplaceCc(&hdr, cc);
    httpHdrCcFree(cc);
    EXPECT_EQ(hdr.len, (int)text.size()) << "the field is left as the peer sent it";
    cc = httpHeaderParsedCc(&hdr);
    ASSERT_NE(cc, nullptr);
    // The original field must still parse, including directives behind the long unknown one.
    EXPECT_TRUE(EBIT_TEST_CC(cc, CC_NO_STORE));
    httpHdrCcFree(cc);
    httpHeaderClean(&hdr);
}

} // namespace
