#include "HttpMsg.h"

#include "HttpReply.h"
#include "header_end_testlib.h"
#include "mem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class HttpMsgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memTypesInit();
        httpHeaderInitialize();
        httpReplyInitialize();
    }
};

TEST_F(HttpMsgTest, HeadersEndOfABlock)
{
    struct {
        const char *block;
        size_t want;
        // clang-format off
    } cases[] = {
        {"", 0},
        {"\r\n", 2},  // a block that begins with its empty line
        {"\n", 1},
        {"Host: a\r\n\r\nbody", 11},
        {"Host: a\n\nbody", 9},
        {"Host: a\n\r\nbody", 10},
        {"Host: a\r\n", 0},
        {"Host: a\r\nX: b\r\n\r", 0},
        {"A: b\rc\n\n", 8},  // a CR inside a line is no line end
        {"A: b\r\r\n\n", 8},
        {"A: b\n\rx\n\n", 9},  // a line that begins with a lone CR is no end
    };
    // clang-format on
    for (const auto &c : cases)
        EXPECT_EQ(httpMsgHeadersEnd(c.block, strlen(c.block)), c.want) << c.block;
    // Only len bytes count, whatever follows them.
    EXPECT_EQ(httpMsgHeadersEnd("Host: a\r\n\r\n", 10), 0u);
}

// The scanner alone, whole and resumed across the read boundary, and the
// paths that read a reply's head: the reply parser fed in two reads (the
// fetch and the readers of cached heads find the end with the scanner and
// then parse the whole head).
TEST_F(HttpMsgTest, EveryReplyPathFindsTheSameHeadEnd)
{
    const std::string line = "HTTP/1.0 200 OK\r\n";
    for (const HeaderEndCase &c : headerEndCases()) {
        SCOPED_TRACE(c.what);
        const std::string text = line + c.block;
        const size_t want = c.end ? line.size() + c.end : 0;
        EXPECT_EQ(httpMsgHeadersEnd(text.data(), text.size()), want);
        // Resumed at the boundary: the state carries over, the bytes move.
        const size_t cut = line.size() + c.cut;
        HttpMsgScan scan = {};
        std::string first = text.substr(0, cut);
        EXPECT_EQ(httpMsgScanHeadersEnd(first.data(), first.size(), &scan), want && want <= cut ? want : 0);
        if (!(want && want <= cut)) {
            std::string moved = text;
            EXPECT_EQ(httpMsgScanHeadersEnd(moved.data(), moved.size(), &scan), want);
        }

        HttpReply *rep = httpReplyNew();
        std::vector<char> buf(first.begin(), first.end());
        buf.push_back('\0');
        int r = httpReplyParseMore(rep, buf.data(), first.size(), 0);
        if (r == 0) {
            buf.assign(text.begin(), text.end());
            buf.push_back('\0');
            r = httpReplyParseMore(rep, buf.data(), text.size(), 0);
        }
        if (!want) {
            EXPECT_EQ(r, 0) << "a head without its empty line is not complete";
        } else {
            EXPECT_EQ(r == 1 && rep->sline.status < HTTP_INVALID_HEADER, c.reply_ok);
            if (r == 1) {
                EXPECT_EQ((size_t)rep->hdr_sz, want);
            }
            // The whole head at once, as the fetch parses it.
            HttpReply *whole = httpReplyNew();
            std::vector<char> head(text.begin(), text.begin() + (long)want);
            head.push_back('\0');
            EXPECT_EQ(httpReplyParseMore(whole, head.data(), want, 1) == 1 && whole->sline.status < HTTP_INVALID_HEADER,
                      c.reply_ok);
            httpReplyFree(whole);
        }
        httpReplyFree(rep);
    }
}

} // namespace
