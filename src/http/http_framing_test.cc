/*
 * Checks reply framing against two tables of literal inputs, with no sockets involved. One test
 * feeds chunked bodies to the scanner in pieces of different sizes, carrying one scan record
 * across the calls, and compares the final result and the total of bytes taken. The other parses
 * complete reply heads and asks of each whether it is faulty and whether its body is chunked. The
 * fixture prepares the pools and header tables that parsing relies on.
 */
#include "http_framing.h"

#include "HttpReply.h"
#include "mem.h"
#include "url.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class HttpFramingTest : public ::testing::Test {
protected:
    // Runs before each test, so the three initialisers must bear being called again in the same
    // process.
    void SetUp() override
    {
        memTypesInit();
        httpHeaderInitialize();
        httpReplyInitialize();
    }
};

struct ChunkCase {
    const char *what;
    // A std::string rather than a C string, since one row holds a NUL that must reach the scanner.
    std::string body;
    int result;   // HttpChunkResult after all of body
    size_t taken; // bytes that belong to the body (for an error: those before the bad byte)
};

// Every case fed whole, one byte at a time and in pieces of three: the
// answer must not depend on how the reads split the body.
TEST_F(HttpFramingTest, ChunkScannerFindsTheEndAndTheFaults)
{
    // 5000 is 0x1388, the size its row announces; with 6 bytes of size line, 2 after the data and
    // 5 of ending that makes 5013.
    const std::string big(5000, 'x');
    // Seventeen digits fail on the digit count alone, as the leading zeros keep the value at 0. In
    // "3\r\nhello", 3 bytes of size line and 3 of data pass, then the second 'l' stands where a
    // line end is due: 6 taken.
    const ChunkCase cases[] = {
        {"one chunk and the last", "5\r\nhello\r\n0\r\n\r\n", HTTP_CHUNK_DONE, 15},
        {"bare LF line ends", "5\nhello\n0\n\n", HTTP_CHUNK_DONE, 11},
        {"extensions and a trailer", "5;a=b\r\nhello\r\n0; x\r\nX-T: 1\r\n\r\n", HTTP_CHUNK_DONE, 30},
        {"upper-case hex", "1F4\r\n" + std::string(500, 'a') + "\r\n0\r\n\r\n", HTTP_CHUNK_DONE, 512},
        {"bytes after the end are not the body's", "0\r\n\r\nHTTP/1.1 200 OK\r\n", HTTP_CHUNK_DONE, 5},
        {"cut inside a chunk", "1f4\r\n" + std::string(500, 'a') + "\r\n1f4\r\n" + std::string(100, 'b'),
         HTTP_CHUNK_MORE, 612},
        {"cut before the final empty line", "5\r\nhello\r\n0\r\n", HTTP_CHUNK_MORE, 13},
        {"cut inside the trailer", "0\r\nX-T: 1", HTTP_CHUNK_MORE, 9},
        {"a large chunk", "1388\r\n" + big + "\r\n0\r\n\r\n", HTTP_CHUNK_DONE, 5013},
        {"no size", "\r\nhello\r\n0\r\n\r\n", HTTP_CHUNK_ERROR, 0},
        {"junk in the size", "5x\r\nhello\r\n0\r\n\r\n", HTTP_CHUNK_ERROR, 1},
        {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", HTTP_CHUNK_ERROR, 6},
        {"CR without LF after a size", "5\rhello\r\n", HTTP_CHUNK_ERROR, 0},
        {"a size beyond 2^62", "7fffffffffffffff\r\n", HTTP_CHUNK_ERROR, 0},
        {"seventeen hex digits", "00000000000000001\r\nx\r\n", HTTP_CHUNK_ERROR, 0},
        {"a NUL in an extension", std::string("5;a\0\r\nhello\r\n0\r\n\r\n", 19), HTTP_CHUNK_ERROR, 0},
        {"a trailer line that folds", "0\r\n folded\r\n\r\n", HTTP_CHUNK_ERROR, 0},
        {"an endless extension", "5;" + std::string(70000, 'e'), HTTP_CHUNK_ERROR, 0},
    };
    for (const ChunkCase &c : cases) {
        for (size_t step : {c.body.size(), (size_t)1, (size_t)3}) {
            SCOPED_TRACE(std::string(c.what) + " step " + std::to_string(step));
            HttpChunkScan scan;
            httpChunkScanInit(&scan);
            size_t taken = 0;
            // Advancing by step rather than by got is sound because a feed that leaves the result
            // at HTTP_CHUNK_MORE has taken its whole piece.
            for (size_t at = 0; at < c.body.size() && scan.result == HTTP_CHUNK_MORE; at += step) {
                const size_t n = std::min(step, c.body.size() - at);
                const size_t got = httpChunkScanFeed(&scan, c.body.data() + at, n);
                EXPECT_LE(got, n);
                taken += got;
            }
            EXPECT_EQ(scan.result, c.result);
            // In an error row a taken of 0 means the count is not compared: "5\rhello" really
            // yields 2.
            if (c.result != HTTP_CHUNK_ERROR || c.taken) {
                EXPECT_EQ(taken, c.taken);
            }
            // Once the body ended or broke, nothing more is taken.
            if (scan.result != HTTP_CHUNK_MORE) {
                // A fresh scanner would take all 10 bytes of this valid chunk, so 0 shows that the
                // final state is kept in scan.
                EXPECT_EQ(httpChunkScanFeed(&scan, "5\r\nhello\r\n", 10), 0u);
            }
        }
    }
}

// fault and chunked are independent answers: the row with both a length and chunked coding expects
// both true.
struct HeadCase {
    const char *what;
    const char *head;
    bool asked_upgrade;
    bool fault;
    bool chunked; // for a GET
};

// The limit itself is allowed: 4611686018427387904 is 2^62 and passes, one more is a fault.
TEST_F(HttpFramingTest, HeadsThatCannotBeFramedAreFaults)
{
    // clang-format off
    const HeadCase cases[] = {
        {"plain length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, false, false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false, true},
        {"chunked after gzip", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", false, false, true},
        {"gzip last: read to the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", false,
         false, false},
        {"chunked 304 has no body", "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", false,
         false, false},
        {"length and chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", false,
         true, true},
        {"length near 2^63", "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", false, true, false},
        {"length of 2^62", "HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387904\r\n\r\n", false, false, false},
        {"length just past 2^62", "HTTP/1.1 200 OK\r\nContent-Length: 4611686018427387905\r\n\r\n", false, true,
         false},
        {"101 unasked", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", false, true, false},
        {"101 asked for", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", true, false, false},
    };
    // clang-format on
    for (const HeadCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A new reply for each row, so no header of an earlier head can affect the next.
        HttpReply *rep = httpReplyNew();
        // ASSERT, not EXPECT: the checks below mean nothing on a head that did not parse.
        ASSERT_TRUE(httpReplyParseBuffer(rep, c.head, strlen(c.head)));
        EXPECT_EQ(httpReplyFramingFault(rep, c.asked_upgrade) != nullptr, c.fault);
        EXPECT_EQ(httpReplyIsChunked(METHOD_GET, rep), c.chunked);
        // Holds for every row, chunked ones included, because a reply to HEAD has no body whatever
        // its header says.
        EXPECT_FALSE(httpReplyIsChunked(METHOD_HEAD, rep));
        httpReplyFree(rep);
    }
}

} // namespace
