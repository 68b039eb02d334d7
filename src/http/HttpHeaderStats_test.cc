// The statistics page lives in its own process: its counters are
// process-wide.
#include "HttpHeader.h"

#include "HttpHdrCc.h"
#include "cachemgr_registry.h"
#include "http_header_testlib.h"
#include "report_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The totals below are exact, so this needs counters that no earlier parse has touched. One
// request of two fields and one reply of one field give the numbers checked.
TEST_F(HttpHeaderTest, StatsReportText)
{
    ASSERT_EQ(parse("Host: a\r\nCache-Control: no-cache\r\n"), 1);
    HttpHdrCc *cc = httpHeaderParsedCc(&hdr);
    ASSERT_NE(cc, nullptr);
    // The directive count outlives the record: the report below still shows one no-cache.
    httpHdrCcFree(cc);
    httpHeaderClean(&hdr);
    // Setting up again with another owner files the next parse under replies, apart from the
    // request above.
    httpHeaderSetup(&hdr, hoReply);
    ASSERT_EQ(parse("Server: s\r\n"), 1);
    cachemgr_action *a = cachemgrFindAction("http_headers");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->desc, "HTTP Header Statistics");
    EXPECT_EQ(a->handler, httpHeaderStatsReport);
    EXPECT_EQ(a->flags.pw_req, 0u);
    EXPECT_EQ(a->flags.atomic, 1u);
    const std::string t = reportText(httpHeaderStatsReport);
    // Each title is sought with its line breaks, so the plain reply title cannot match inside the
    // HTCP one.
    size_t htcp = t.find("\nHeader Stats: HTCP reply\n");
    size_t req = t.find("\nHeader Stats: request\n");
    size_t rep = t.find("\nHeader Stats: reply\n");
    ASSERT_NE(htcp, std::string::npos);
    ASSERT_NE(req, std::string::npos);
    ASSERT_NE(rep, std::string::npos);
    EXPECT_LT(htcp, req);
    EXPECT_LT(req, rep);
    EXPECT_NE(t.find("\nField type distribution\nid\t name                \t count\t #/header\n"), std::string::npos);
    // 24 is HDR_HOST; one Host in one request makes 100 per cent.
    EXPECT_NE(t.find("24\t Host                \t     1\t 100.00\n"), std::string::npos);
    EXPECT_NE(t.find("\nCache-control directives distribution\n"), std::string::npos);
    EXPECT_NE(t.find(" 2\t no-cache            \t     1\t 100.00\n"), std::string::npos);
    EXPECT_NE(t.find("\nNumber of fields per header distribution\nid\t #flds\t count\t %total\n"), std::string::npos);
    // The one request had two fields, Host and Cache-Control, so all of its section's headers
    // stand in the row for two.
    EXPECT_NE(t.find(" 2\t     2\t     1\t 100.00\n"), std::string::npos);
    EXPECT_NE(t.find("<br>\n"), std::string::npos);
    EXPECT_NE(t.find("\nHttp Fields Stats (replies and requests)\n"
                     "id\t name                \t #alive\t   %err\t %repeat\n"),
              std::string::npos);
    // Server counts as alive because hdr still holds the parsed reply while the report is made.
    EXPECT_NE(t.find("44\t Server              \t     1\t"), std::string::npos);
    EXPECT_NE(t.find("Headers Parsed: 1 + 1 = 2\n"), std::string::npos);
    // Two request fields and one reply field.
    EXPECT_NE(t.find("Hdr Fields Parsed: 3\n"), std::string::npos);
}

// What a request cannot carry (its parse fails, see HttpHeader_test) a
// reply loses field by field, in every parser mode, and the page counts it.
TEST_F(HttpHeaderTest, InvalidReplyFieldsAreDroppedAndCounted)
{
    static const struct {
        const char *what;
        std::string field;
        // clang-format off
    } cases[] = {
        {"blank inside a name", "Bad Header Name: x\r\n"},
        {"control byte inside a name", "X\x01Y: 1\r\n"},
        {"control byte inside a value", "X-Y: a\x01b\r\n"},
        {"DEL inside a value", "X-Y: a\x7f\r\n"},
        {"separator inside a name", "X(Y): 1\r\n"},
    };
    // clang-format on
    httpHeaderClean(&hdr);
    httpHeaderSetup(&hdr, hoReply);
    int dropped = 0;
    for (const auto &c : cases) {
        for (int mode : {1, -1, 0}) {
            SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(mode));
            httpHeaderRelaxedParser = mode;
            httpHeaderReinit(&hdr);
            // The bad field stands between two good ones, so the packed text shows that both
            // neighbours survive.
            ASSERT_EQ(parse("Server: s\r\n" + c.field + "Age: 1\r\n"), 1);
            EXPECT_EQ(packWith(&hdr, httpHeaderPackFields), "Server: s\r\nAge: 1\r\n");
            // The page's count runs on over the loop, through five cases in three modes up to 15,
            // since httpHeaderReinit empties the header but not the count. Starting from 0 assumes
            // that no reply field was dropped earlier in the process.
            ++dropped;
            const std::string t = reportText(httpHeaderStatsReport);
            EXPECT_NE(t.find("Invalid reply fields dropped: " + std::to_string(dropped) + "\n"), std::string::npos);
        }
    }
}

} // namespace
