/*
 * Checks how a reply is parsed from bytes, cached into plain fields, copied, refreshed and packed
 * back into text. A fixture gives each test an empty reply and a fixed clock, and the tests parse
 * literal text into it, then compare the cached fields or the packed bytes with expected values.
 * Many are tables of cases that share this one reply, so it is emptied between rows. The rest
 * cover parsing in pieces, where the answer has to match a parse of the whole text and bytes
 * already scanned may not be read again.
 */
#include "HttpReply.h"

#include "HttpHdrCc.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "http_testkit.h"
#include "Packer.h"
#include "globals.h"
#include "mem.h"
#include "url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Packs rep, header and body alike, into one string for comparison. The bytes are copied by size,
// so a NUL among them would survive, and the copy is made before the buffer, which the caller
// owns, is released.
std::string packReply(const HttpReply *rep)
{
    MemBuf mb = httpReplyPackToBuf(rep);
    std::string s(mb.buf, mb.size);
    memBufRelease(&mb);
    return s;
}

// Owns rep for the length of one test. The type and header tables are set up before httpReplyNew,
// which draws from a pool, and TearDown frees rep, so a test frees just the replies it makes
// itself.
class HttpReplyTest : public ::testing::Test {
protected:
    HttpReply *rep = nullptr;
    void SetUp() override
    {
        memTypesInit();
        httpHeaderInitialize();
        httpReplyInitialize();
        // Pins the clock, so results that depend on the current time can be written as constants:
        // 1000000000 is Sun, 09 Sep 2001 01:46:40 GMT, the Date the composed replies below carry.
        curtime = 1000000000;
        httpReplyVaryIgnoreExpire = 0;
        rep = httpReplyNew();
    }
    void TearDown() override
    {
        httpReplyFree(rep);
        // The flag is a global that outlives the fixture, so it goes back to its default for
        // whatever runs next.
        httpReplyVaryIgnoreExpire = 0;
    }
    // Empties rep first, so it can be called repeatedly in a loop with nothing left from the row
    // before. The size is passed along, so text with a NUL inside reaches the parser in full.
    int parse(const std::string &text)
    {
        httpReplyReinit(rep);
        return httpReplyParseBuffer(rep, text.data(), text.size());
    }
};

TEST_F(HttpReplyTest, StatusLines)
{
    // The version is compared for accepted lines only. A missing minor number counts as 0, as in
    // "HTTP/1 200 OK". 599 is the highest status accepted here; 600, 99 and a number too large for
    // an int are refused, and a refused line leaves status 600.
    struct Case {
        const char *line;
        int ok;
        int major, minor, status;
    } cases[] = {
        {"HTTP/1.1 200 OK", 1, 1, 1, 200},
        {"http/1.0 404 x", 1, 1, 0, 404},
        {"HTTP/1 200 OK", 1, 1, 0, 200},
        {"HTTP/1.0 599 Whatever", 1, 1, 0, 599},
        {"HTTP/1.0 600 internal", 0, 1, 0, 600},
        {"HTTP/1.0 99 low", 0, 1, 0, 600},
        {"HTTP/1.0 99999999999 big", 0, 1, 0, 600},
        {"HTTP/1.0 abc", 0, 1, 0, 600},
        {"HTTP/1.0", 0, 1, 0, 600},
        {"HTTP/x 200 OK", 0, 0, 0, 600},
        {"ICY 200 OK", 0, 0, 0, 600},
        {"", 0, 0, 0, 600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        HttpStatusLine sl;
        httpStatusLineSetup(&sl);
        std::string s(c.line);
        EXPECT_EQ(httpStatusLineParse(&sl, s.data(), s.data() + s.size()), c.ok);
        EXPECT_EQ(sl.status, c.status);
        if (c.ok) {
            EXPECT_EQ(sl.version.major, c.major);
            EXPECT_EQ(sl.version.minor, c.minor);
        }
    }
    // Both internal codes lie above 599, the highest status the table accepts from a server, so a
    // parsed status line cannot be mistaken for one of these marks.
    EXPECT_EQ(HTTP_INVALID_HEADER, 600);
    EXPECT_EQ(HTTP_HEADER_TOO_LARGE, 601);
    EXPECT_STREQ(httpStatusReasonPhrase(408), "Request Time-out");
    EXPECT_STREQ(httpStatusReasonPhrase(416), "Requested Range Not Satisfiable");
    EXPECT_STREQ(httpStatusReasonPhrase(601), "Unknown");
    EXPECT_STREQ(httpStatusReasonPhrase(0), "Init");
}

TEST_F(HttpReplyTest, StatusLinePackUsesOwnReasonOrTheStandardOne)
{
    // With no reason given, the phrase comes from the table; the next case shows that an assigned
    // reason is used as it is, even for a known code.
    httpStatusLineAssign(&rep->sline, 1, 0, 404, nullptr);
    EXPECT_EQ(packReply(rep), "HTTP/1.0 404 Not Found\r\n\r\n");
    httpStatusLineAssign(&rep->sline, 1, 1, 200, "Fine");
    EXPECT_EQ(packReply(rep), "HTTP/1.1 200 Fine\r\n\r\n");
    // The status keeps its width of three, as before the line was hand-made.
    httpStatusLineAssign(&rep->sline, 0, 9, (http_status)0, nullptr);
    // Three spaces follow the version: one separator, then two of padding that bring the one-digit
    // status to width three.
    EXPECT_EQ(packReply(rep), "HTTP/0.9   0 Init\r\n\r\n");
}

// A code the table has no phrase for goes on with the server's own words,
// when they are safe to send on; a known code always gets the standard one.
TEST_F(HttpReplyTest, ServerPhraseStandsForCodesOutsideTheTable)
{
    // Exactly the longest phrase that is kept. With one more character the phrase is dropped as a
    // whole, not cut short, and "Unknown" is sent.
    const std::string longest(HTTP_STATUS_REASON_MAX, 'x');
    // Trailing blanks are trimmed, while an inner tab and bytes above 0x7f pass. A NUL, a bare CR,
    // an escape or a DEL makes the whole phrase unusable; the CR row shows why, since its tail
    // would look like a header field. The NUL row needs an explicit length of 16, or the string
    // would end at the NUL.
    struct Case {
        std::string line;
        std::string packed;
    } cases[] = {
        {"HTTP/1.1 426 Upgrade Required", "HTTP/1.1 426 Upgrade Required\r\n"},
        {"HTTP/1.1 451 Unavailable For Legal Reasons  \t", "HTTP/1.1 451 Unavailable For Legal Reasons\r\n"},
        {"HTTP/1.1 299 a\tb \xc3\xa9", "HTTP/1.1 299 a\tb \xc3\xa9\r\n"},
        {"HTTP/1.1 200 Fine", "HTTP/1.1 200 OK\r\n"},
        {"HTTP/1.1 451", "HTTP/1.1 451 Unknown\r\n"},
        {"HTTP/1.1 451 " + longest, "HTTP/1.1 451 " + longest + "\r\n"},
        {"HTTP/1.1 451 " + longest + "y", "HTTP/1.1 451 Unknown\r\n"},
        {std::string("HTTP/1.1 451 a\0b", 16), "HTTP/1.1 451 Unknown\r\n"},
        {"HTTP/1.1 451 a\rSet-Cookie: x", "HTTP/1.1 451 Unknown\r\n"},
        {"HTTP/1.1 451 a\x1b[0m", "HTTP/1.1 451 Unknown\r\n"},
        {"HTTP/1.1 451 a\x7f", "HTTP/1.1 451 Unknown\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        httpReplyReinit(rep);
        // Only the status line is parsed, so the header stays empty and the packed reply is that
        // line plus the blank line added in the comparison.
        ASSERT_EQ(httpStatusLineParse(&rep->sline, c.line.data(), c.line.data() + c.line.size()), 1);
        EXPECT_EQ(packReply(rep), c.packed + "\r\n");
    }
    // The phrase belongs to its code, and to every copy of the reply.
    ASSERT_TRUE(parse("HTTP/1.1 426 Upgrade Required\r\nUpgrade: h2c\r\n\r\n"));
    HttpReply *copy = httpReplyCopyParsed(rep);
    // 31 is the length of the expected line with its CRLF: 13 up to the phrase, 16 for the phrase,
    // 2 for the line end. The "Unknown" lines come to 22 in the same way.
    EXPECT_EQ(packReply(copy).substr(0, 31), "HTTP/1.1 426 Upgrade Required\r\n");
    // Writes the status directly, past httpStatusLineAssign, so the phrase parsed for 426 is still
    // in the record and must not be sent with 428.
    copy->sline.status = 428;
    EXPECT_EQ(packReply(copy).substr(0, 22), "HTTP/1.1 428 Unknown\r\n");
    httpReplyFree(copy);
    httpStatusLineAssign(&rep->sline, 1, 0, 426, nullptr);
    EXPECT_EQ(packReply(rep).substr(0, 22), "HTTP/1.0 426 Unknown\r\n") << "a composed line has no server phrase";
}

TEST_F(HttpReplyTest, IncrementalParserFedOneByteAtATime)
{
    // The rows differ in how the block ends and what it holds: CRLF with a body after it, bare LF,
    // no fields, and a field continued on a second line.
    const std::vector<std::string> replies = {
        "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Type: text/html; charset=x\r\n\r\nhello",
        "HTTP/1.1 304 Not Modified\n\n",
        "HTTP/1.0 204 No Content\r\n\r\n",
        "HTTP/1.0 200 OK\r\nX-A: 1\r\n\tcont\r\n\r\n",
    };
    for (const std::string &r : replies) {
        SCOPED_TRACE(r);
        size_t blockEnd = r.find("\r\n\r\n");
        // Finds the length of the header block with its blank line. The bare-LF reply has "\n\n"
        // at offset 25, so its block is 27 bytes.
        blockEnd = blockEnd == std::string::npos ? r.find("\n\n") + 2 : blockEnd + 4;
        httpReplyReinit(rep);
        std::vector<char> buf;
        int result = 0;
        size_t fed = 0;
        for (; fed < r.size() && result == 0; ++fed) {
            buf.push_back(r[fed]);
            // The parser may rewrite its text, so it gets a fresh copy and buf keeps the bytes as
            // they arrived. The copy also moves the text between calls, which is allowed. The NUL
            // is not counted in the size passed.
            std::vector<char> text(buf);
            text.push_back('\0');
            // the caller keeps all bytes so far and calls again
            result = httpReplyParseMore(rep, text.data(), buf.size(), 0);
            // fed + 1 bytes have been given at this point. An answer before the block is complete
            // would be wrong, and ASSERT stops at the first such byte.
            if (fed + 1 < blockEnd) {
                ASSERT_EQ(result, 0) << "at byte " << fed;
            }
        }
        EXPECT_EQ(result, 1);
        // The loop ends at the first nonzero answer, after fed is incremented, so fed is the
        // number of bytes given. For the first reply the body "hello" is never fed.
        EXPECT_EQ(fed, blockEnd);
        EXPECT_EQ(rep->hdr_sz, (int)blockEnd);
        EXPECT_EQ(rep->pstate, psParsed);
    }
    EXPECT_EQ(rep->sline.status, 200);
    // rep now holds the last reply, which has no Content-Type; a value here would be left over
    // from the first reply and mean that httpReplyReinit did not clear the header.
    EXPECT_STREQ(httpHeaderStrValue(&rep->header, HDR_CONTENT_TYPE), nullptr);
}

// Whatever the bytes are, the answer must not depend on how they were split
// into reads.
TEST_F(HttpReplyTest, PiecesAndWholeAgree)
{
    // Stray CRs next to line ends are where a split could change the decision about the end of the
    // block. No expected result is written down: the parse of the whole text is the reference.
    const std::vector<std::string> replies = {
        "HTTP/1.0 200 OK\r\n\r\r\nbody",
        "HTTP/1.0 200 OK\r\n\rX: y\r\n\r\n",
        "HTTP/1.0 200 OK\rX: y\n\n",
        "HTTP/1.0 200 OK\r\r\r\nX: y\r\n\r\n",
    };
    for (const std::string &r : replies) {
        SCOPED_TRACE(r);
        HttpReply *whole = httpReplyNew();
        int wholeOk = httpReplyParseBuffer(whole, r.data(), r.size());
        httpReplyReinit(rep);
        std::string so_far;
        int result = 0;
        for (size_t i = 0; i < r.size() && result == 0; ++i) {
            so_far += r[i];
            std::string t = so_far;
            result = httpReplyParseMore(rep, t.data(), t.size(), 0);
        }
        // ParseMore has three answers and the whole parse two, so both are reduced to parsed or
        // not. Both 0 and -1 count as not parsed.
        EXPECT_EQ(result == 1, wholeOk != 0);
        EXPECT_EQ(rep->hdr_sz, whole->hdr_sz);
        EXPECT_EQ(rep->header.len, whole->header.len);
        httpReplyFree(whole);
    }
}

// A header that arrives a few bytes at a time must cost linear time: a call
// after an answer of 0 looks only at the bytes that are new. The bytes seen
// so far are made unreadable while more arrive, so a rescan faults.
TEST_F(HttpReplyTest, MoreBytesAreScannedFromWhereTheLastCallStopped)
{
    // Memory protection works on whole pages, so the part to be locked is exactly one page. Each
    // head is longer than that, because a page of filler follows its start.
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    struct Case {
        std::string head; // what arrives before the first page is locked
        std::string rest; // then byte by byte
        std::string tail; // then at once, with the first page readable again
    } cases[] = {
        {"HTTP/1.0 200 " + std::string(page, 'r'), std::string(300, 'r') + "\r\r\r", "\n\r\n"},
        {"HTTP/1.0 200 OK\r\n" + std::string(page, 'h'), ": v\r\nX-B: w\r\n\r", "\n"},
        // A line of CRs is a line, not the empty one: the head ends after it.
        {"HTTP/1.0 200 OK\r\n" + std::string(page, '\r'), std::string(100, '\r'), "\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rest);
        size_t total = c.head.size() + c.rest.size() + c.tail.size();
        // Rounds up and leaves room for the NUL after the last byte. With 4096-byte pages the
        // first case has 4415 bytes: 4415 / 4096 is 1, plus 2 gives three pages.
        size_t len = (total / page + 2) * page;
        char *buf = (char *)mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(buf, MAP_FAILED);
        httpReplyReinit(rep);
        size_t size = page;
        memcpy(buf, c.head.data(), size);
        buf[size] = '\0';
        ASSERT_EQ(httpReplyParseMore(rep, buf, size, 0), 0);
        // The first call took exactly one page, so the rest of the head is still to come and is
        // fed byte by byte, before c.rest.
        std::string more = c.head.substr(page) + c.rest;
        // The NUL at buf[page] lies on the second page, so it stays writable and the next byte can
        // replace it. A read of the locked page ends the test with a fault rather than a failed
        // check.
        ASSERT_EQ(mprotect(buf, page, PROT_NONE), 0);
        for (char ch : more) {
            buf[size++] = ch;
            buf[size] = '\0';
            ASSERT_EQ(httpReplyParseMore(rep, buf, size, 0), 0) << "at byte " << size;
        }
        // Finishing the block means parsing it from its first byte, so the page has to be readable
        // before the call that gets the tail.
        ASSERT_EQ(mprotect(buf, page, PROT_READ | PROT_WRITE), 0);
        memcpy(buf + size, c.tail.data(), c.tail.size());
        size += c.tail.size();
        buf[size] = '\0';
        EXPECT_EQ(httpReplyParseMore(rep, buf, size, 0), 1);
        // Nothing follows the blank line in these cases, so the header block is everything that
        // was fed.
        EXPECT_EQ(rep->hdr_sz, (int)size);
        EXPECT_EQ(rep->sline.status, 200);
        HttpReply *whole = httpReplyNew();
        EXPECT_TRUE(httpReplyParseBuffer(whole, buf, size));
        EXPECT_EQ(packReply(whole), packReply(rep));
        httpReplyFree(whole);
        munmap(buf, len);
    }
}

TEST_F(HttpReplyTest, ParsedFieldsAreCached)
{
    ASSERT_TRUE(parse("HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Type: text/html; charset=x\r\n"
                      "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nLast-Modified: Sun, 06 Nov 1994 08:00:00 GMT\r\n"
                      "Cache-Control: max-age=60\r\nContent-Range: bytes 0-4/10\r\n"
                      "Connection: keep-alive\r\n\r\n"));
    EXPECT_EQ(rep->content_length, 5);
    // The charset parameter is cut off; the cached value is the media type alone.
    EXPECT_STREQ(strBuf(rep->content_type), "text/html");
    EXPECT_EQ(rep->date, 784111777);
    // 08:00:00 is 49 minutes and 37 seconds before the Date of 08:49:37.
    EXPECT_EQ(rep->last_modified, 784111777 - 49 * 60 - 37);
    ASSERT_NE(rep->cache_control, nullptr);
    ASSERT_NE(rep->content_range, nullptr);
    EXPECT_EQ(rep->keep_alive, 1);
    // There is no Expires field, so this comes from Date plus max-age, 784111837.
    EXPECT_EQ(rep->expires, 784111777 + 60);
}

// The client side copies the reply the server side parsed instead of
// parsing the same bytes again: the copy must be what that parse gives, and
// outlive the reply it was made from.
TEST_F(HttpReplyTest, ACopyOfAParsedReplyIsWhatAParseGives)
{
    // Between them the replies have cached fields present and absent, repeated fields whose order
    // matters, and a reason that differs from the standard phrase.
    const std::vector<std::string> replies = {
        "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nContent-Type: text/html; charset=x\r\n"
        "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nLast-Modified: Sun, 06 Nov 1994 08:00:00 GMT\r\n"
        "Cache-Control: max-age=60, private\r\nContent-Range: bytes 0-4/10\r\n"
        "Connection: keep-alive\r\n\r\n",
        "HTTP/1.1 404 Gone Away\r\nX-Own: a\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\n"
        "Expires: Sun, 06 Nov 1994 09:00:00 GMT\r\nVary: Accept\r\nX-Own: b\r\n\r\n",
        "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nETag: \"x\"\r\n\r\n",
    };
    for (const std::string &text : replies) {
        SCOPED_TRACE(text);
        HttpReply *parsed = httpReplyNew();
        ASSERT_TRUE(httpReplyParseBuffer(parsed, text.data(), text.size()));
        HttpReply *copy = httpReplyCopyParsed(parsed);
        // Taken while parsed still exists, to be compared with the copy after parsed is freed.
        const std::string packed = packReply(parsed);
        EXPECT_EQ(copy->hdr_sz, parsed->hdr_sz);
        EXPECT_EQ(copy->header.len, parsed->header.len);
        EXPECT_EQ(copy->header.mask, parsed->header.mask);
        EXPECT_EQ(copy->content_length, parsed->content_length);
        EXPECT_EQ(copy->date, parsed->date);
        EXPECT_EQ(copy->last_modified, parsed->last_modified);
        EXPECT_EQ(copy->expires, parsed->expires);
        EXPECT_EQ(copy->keep_alive, parsed->keep_alive);
        // strBuf can give NULL for a reply without Content-Type, and a std::string must not be
        // built from NULL, so an absent type is compared as an empty one.
        EXPECT_EQ(std::string(strBuf(copy->content_type) ? strBuf(copy->content_type) : ""),
                  std::string(strBuf(parsed->content_type) ? strBuf(parsed->content_type) : ""));
        // Must be an ASSERT: the lines below read both records once the copy's pointer is set, so
        // a mismatch has to stop the test here.
        ASSERT_EQ(copy->cache_control != nullptr, parsed->cache_control != nullptr);
        if (copy->cache_control) {
            EXPECT_EQ(copy->cache_control->mask, parsed->cache_control->mask);
            EXPECT_EQ(copy->cache_control->max_age, parsed->cache_control->max_age);
        }
        EXPECT_EQ(copy->content_range != nullptr, parsed->content_range != nullptr);
        // Freed before the copy is packed, so a string or record still shared between the two
        // would show up as damaged output or a bad read.
        httpReplyFree(parsed);
        EXPECT_EQ(packReply(copy), packed);
        httpReplyFree(copy);
    }
}

TEST_F(HttpReplyTest, InvalidRepliesAreMarked)
{
    using namespace std::string_literals;
    // The s suffix keeps the NUL inside the first text; a plain literal would end there. The other
    // rows are a foreign protocol name, a status above the range and two Content-Length fields
    // that disagree.
    for (const std::string &bad :
         {"HTTP/1.0 200 OK\r\nBad\0Field: x\r\n\r\n"s, "FTP/1.0 200 OK\r\n\r\n"s, "HTTP/1.0 700 Odd\r\n\r\n"s,
          "HTTP/1.0 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"s}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse(bad));
        // The received status does not survive: both the 200 and the 700 rows end as 600, with no
        // fields left.
        EXPECT_EQ(rep->sline.status, 600);
        EXPECT_EQ(rep->header.len, 0);
    }
    // Without the at-end flag an unfinished header is not an answer yet;
    // with it the rest is the block.
    httpReplyReinit(rep);
    // An array, not a pointer to a literal, because the parser may write into it. sizeof(text) - 1
    // leaves the closing NUL out of the size but still in place behind the text.
    char text[] = "HTTP/1.0 200 OK\r\nX: y\r\n";
    EXPECT_EQ(httpReplyParseMore(rep, text, sizeof(text) - 1, 0), 0);
    // The same bytes again, now with the at-end flag, so the missing blank line no longer matters.
    EXPECT_EQ(httpReplyParseMore(rep, text, sizeof(text) - 1, 1), 1);
    String x = httpHeaderValueByName(&rep->header, "X");
    EXPECT_STREQ(strBuf(x), "y");
    stringRelease(&x);
}

TEST_F(HttpReplyTest, ExpiryTime)
{
    // The order is s-maxage, max-age, then Expires. A max-age without a Date expires at the
    // current time, 1000000000 and not 60 seconds later, and so does an unreadable Expires; -1
    // means nothing was said. An Expires equal to the Date is ignored only when the reply has Vary
    // and the flag is on.
    struct Case {
        const char *what;
        const char *fields;
        int varyIgnoreExpire;
        time_t expires;
        // clang-format off
    } cases[] = {
        {"max-age from Date", "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nCache-Control: max-age=60\r\n", 0,
         784111777 + 60},
        {"s-maxage wins", "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nCache-Control: max-age=60, s-maxage=5\r\n", 0,
         784111777 + 5},
        {"max-age without Date", "Cache-Control: max-age=60\r\n", 0, 1000000000},
        {"Expires", "Expires: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 0, 784111777},
        {"bad Expires", "Expires: 0\r\n", 0, 1000000000},
        {"nothing", "Content-Type: text/plain\r\n", 0, -1},
        {"Vary with Date = Expires, ignored",
         "Vary: a\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nExpires: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 1, -1},
        {"Vary with Date = Expires, kept",
         "Vary: a\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nExpires: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 0,
         784111777},
        {"cc without ages falls back to Expires",
         "Cache-Control: public\r\nExpires: Sun, 06 Nov 1994 08:49:37 GMT\r\n", 0, 784111777},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the parse, because expires is worked out there and stored; changing the flag
        // afterwards would not alter the field.
        httpReplyVaryIgnoreExpire = c.varyIgnoreExpire;
        ASSERT_TRUE(parse(std::string("HTTP/1.0 200 OK\r\n") + c.fields + "\r\n"));
        EXPECT_EQ(rep->expires, c.expires);
    }
}

TEST_F(HttpReplyTest, KeepAliveRules)
{
    // With version 1.0 a connection stays open only when asked, so no fields gives 0.
    // Proxy-Connection is preferred to Connection when both are there. Mozilla/3.01 and
    // Netscape/3.0 get 0 despite keep-alive, while Mozilla/4.0 gets 1. In "close,,keep-alive" the
    // empty item does no harm and keep-alive wins.
    struct Case {
        const char *fields;
        int keepAlive;
    } cases[] = {
        {"Connection: keep-alive\r\n", 1},
        {"Connection: close\r\n", 0},
        {"Proxy-Connection: close\r\nConnection: keep-alive\r\n", 0},
        {"Proxy-Connection: Keep-Alive\r\n", 1},
        {"", 0},
        {"User-Agent: Mozilla/3.01 (X11)\r\nConnection: keep-alive\r\n", 0},
        {"User-Agent: mozilla/3.0\r\nConnection: keep-alive\r\nVia: 1.0 other\r\n", 1},
        {"User-Agent: Netscape/3.0\r\nConnection: keep-alive\r\n", 0},
        {"User-Agent: Mozilla/4.0\r\nConnection: keep-alive\r\n", 1},
        {"Connection: close,,keep-alive\r\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fields);
        HttpHeader hdr;
        // Set up as a request header, since the rows use User-Agent. It lives on the stack, so
        // each row must clean it to release its fields.
        httpHeaderSetup(&hdr, hoRequest);
        ASSERT_EQ(httpTestParseHeader(&hdr, c.fields), 1);
        http_version_t v = {1, 0};
        EXPECT_EQ(httpMsgKeepAlive(v, METHOD_GET, &hdr), c.keepAlive);
        httpHeaderClean(&hdr);
    }
}

TEST_F(HttpReplyTest, ExpectedBodySize)
{
    // -1 means the length is unknown. HEAD and the statuses 100, 204 and 304 have no body, so they
    // give 0 whatever Content-Length says. A version 0.9 reply gives -1 even with a length of 3.
    struct Case {
        const char *reply;
        int method;
        int64_t size;
    } cases[] = {
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", METHOD_GET, 10},
        {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n", METHOD_HEAD, 0},
        {"HTTP/1.0 200 OK\r\n\r\n", METHOD_GET, -1},
        {"HTTP/1.0 204 No Content\r\nContent-Length: 10\r\n\r\n", METHOD_GET, 0},
        {"HTTP/1.0 304 Not Modified\r\nContent-Length: 10\r\n\r\n", METHOD_GET, 0},
        {"HTTP/1.1 100 Continue\r\n\r\n", METHOD_GET, 0},
        {"HTTP/1.0 404 Not Found\r\nContent-Length: 3\r\n\r\n", METHOD_POST, 3},
        {"HTTP/0.9 200 OK\r\nContent-Length: 3\r\n\r\n", METHOD_GET, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        ASSERT_TRUE(parse(c.reply));
        EXPECT_EQ(httpReplyExpectedBodySize(c.method, rep), c.size);
    }
}

TEST_F(HttpReplyTest, Pack304AndRefreshFrom304)
{
    ASSERT_TRUE(parse("HTTP/1.0 200 OK\r\nServer: s\r\nLast-Modified: Sun, 06 Nov 1994 08:00:00 GMT\r\n"
                      "Content-Type: text/plain\r\nExpires: Sun, 06 Nov 1994 10:00:00 GMT\r\n"
                      "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 10\r\n"
                      "Cache-Control: private\r\nX-Old: 1\r\n\r\n"));
    MemBuf mb = httpReplyPack304(rep);
    // Only the four fields, in their fixed order, whatever the reply's order.
    EXPECT_EQ(std::string(mb.buf, mb.size), "HTTP/1.0 304 Not Modified\r\n"
                                            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                            "Content-Type: text/plain\r\n"
                                            "Expires: Sun, 06 Nov 1994 10:00:00 GMT\r\n"
                                            "Last-Modified: Sun, 06 Nov 1994 08:00:00 GMT\r\n\r\n");
    memBufRelease(&mb);

    HttpReply *fresh = httpReplyNew();
    // Has two Cache-Control fields to show that both are taken, and a Content-Length and an X-Old
    // that must not reach the cached reply.
    std::string f = "HTTP/1.0 304 Not Modified\r\nDate: Sun, 06 Nov 1994 09:00:00 GMT\r\n"
                    "Cache-Control: max-age=60\r\nCache-Control: must-revalidate\r\n"
                    "Content-Length: 0\r\nX-Old: 2\r\n\r\n";
    ASSERT_TRUE(httpReplyParseBuffer(fresh, f.data(), f.size()));
    httpReplyRefreshFrom304(rep, fresh);
    // Replaced fields leave their old place and go to the end: Date moves, and "private" gives way
    // to the two new Cache-Control fields. Status line, Content-Length and X-Old stay as cached.
    EXPECT_EQ(packReply(rep), "HTTP/1.0 200 OK\r\nServer: s\r\nLast-Modified: Sun, 06 Nov 1994 08:00:00 GMT\r\n"
                              "Content-Type: text/plain\r\nExpires: Sun, 06 Nov 1994 10:00:00 GMT\r\n"
                              "Content-Length: 10\r\nX-Old: 1\r\n"
                              "Date: Sun, 06 Nov 1994 09:00:00 GMT\r\n"
                              "Cache-Control: max-age=60\r\nCache-Control: must-revalidate\r\n\r\n");
    EXPECT_EQ(rep->content_length, 10);
    EXPECT_EQ(rep->date, 784112400);
    // The cached values are recomputed after the merge. The new max-age counts from the new Date,
    // 784112460, and takes precedence over the kept Expires of 10:00:00.
    EXPECT_EQ(rep->expires, 784112400 + 60);
    // The refresh only reads fresh, so it is still the test's to free, unlike the reply given to
    // httpReplyAdopt below.
    httpReplyFree(fresh);
}

TEST_F(HttpReplyTest, ComposeRedirectAndAdopt)
{
    // The last two arguments are the Last-Modified and Expires times. A zero time leaves the field
    // out, so no Last-Modified is packed, while 5 becomes five seconds past the epoch.
    httpReplyComposeHeaders(rep, 1, 0, 200, nullptr, "text/plain", 12, 0, 5);
    EXPECT_EQ(packReply(rep), "HTTP/1.0 200 OK\r\nServer: quarn/0.1\r\nMime-Version: 1.0\r\n"
                              "Date: Sun, 09 Sep 2001 01:46:40 GMT\r\nContent-Type: text/plain\r\n"
                              "Content-Length: 12\r\nExpires: Thu, 01 Jan 1970 00:00:05 GMT\r\n\r\n");
    EXPECT_EQ(rep->content_length, 12);
    EXPECT_EQ(rep->date, curtime);
    HttpReply *other = httpReplyNew();
    httpReplyMakeRedirect(other, 302, "http://a/b");
    MemBuf body;
    memBufInitDefault(&body);
    memBufAppendf(&body, "%s", "moved");
    // The buffer now belongs to the body, so the test does not release it.
    httpBodySetBuffer(&other->body, &body);
    // other is freed in here and must not be used or freed afterwards. What rep held before is
    // gone, including the fields composed above.
    httpReplyAdopt(rep, other);
    EXPECT_EQ(packReply(rep), "HTTP/1.0 302 Moved Temporarily\r\nServer: quarn/0.1\r\n"
                              "Date: Sun, 09 Sep 2001 01:46:40 GMT\r\nContent-Length: 0\r\n"
                              "Location: http://a/b\r\n\r\nmoved");
    // The cached length came over with the header: it was 12 for the composed reply and is now the
    // redirect's 0.
    EXPECT_EQ(rep->content_length, 0);
}

} // namespace
