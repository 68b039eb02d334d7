/*
 * Drives the access log through its public calls and compares what reaches the disk, byte for byte
 * where the layout is fixed. The fixture gives each test a temporary directory, a frozen clock and
 * default settings; a test then alters the settings or a sample record, and a helper opens the
 * log, writes the record, closes the log and reads the file back. Reopening appends, so tests that
 * write several lines either pick out the last one or delete the file first. The escape function
 * and the counting tables are tested directly, the tables through their report text.
 */
#include "access_log.h"

#include "MemBuf.h"
#include "Packer.h"
#include "cache_cf.h"
#include "config_testlib.h"
#include "cachemgr_registry.h"
#include "comm_testkit.h"
#include "heap_allocations_testlib.h"
#include "logfile.h"
#include "report_text.h"
#include "globals.h"
#include "url.h"
#include "util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Reads in binary so that line ends are compared as written. A file that does not exist gives an
// empty string.
std::string fileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class AccessLogTest : public ::testing::Test {
protected:
    // Sets up the configuration but does not open the log, so a test can still change Config
    // before accessLogStart reads it.
    void SetUp() override
    {
        commtest::setUpProcess(); // log files live in the descriptor table
        configApplyDefaults();
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/quarn-access-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/access.log";
        setConfigString(&Config.cache_access_log, path.c_str());
        current_time.tv_sec = 1700000000;
        // 42999 microseconds must be logged as .042: the milliseconds are cut, where rounding
        // would give .043.
        current_time.tv_usec = 42999;
        curtime = current_time.tv_sec;
    }
    void TearDown() override
    {
        // Also runs after tests that stopped the log themselves; accessLogStop checks what is
        // still open, so a second call does nothing.
        accessLogStop();
        std::system(("rm -rf " + dir).c_str());
    }
    // A finished GET of a miss fetched directly.
    AccessLogRecord record()
    {
        AccessLogRecord al = {};
        al.url = "http://www.example.com/x";
        al.http.method = METHOD_GET;
        al.http.code = HTTP_OK;
        al.http.content_type = "text/html";
        httpSetVersion(&al.http.version, 1, 1);
        inet_pton(AF_INET, "192.0.2.1", &al.cache.caddr);
        // The two sizes differ so that a line shows which one its format took: 1234 in the native
        // format, 1000 in the common one.
        al.cache.size = 1234;
        al.cache.body_size = 1000;
        al.cache.code = LOG_TCP_MISS;
        al.cache.msec = 57;
        hierarchyNoteSet(&al.hier, HIER_DIRECT, "www.example.com");
        return al;
    }
    // The one line written for al.
    std::string lineOf(AccessLogRecord al)
    {
        // The record comes by value because accessLogWriteEntry fills in method_str and replaces
        // empty fields with "-"; the caller's copy stays as it was. Stopping before the read
        // matters, as lines sit in the log's buffer until then. The result is the whole file,
        // earlier lines included.
        accessLogStart();
        accessLogWriteEntry(&al);
        accessLogStop();
        return fileText(path);
    }
    std::string dir;
    std::string path;
};

TEST_F(AccessLogTest, NativeLineHasTheExactLayout)
{
    const std::string line = lineOf(record());
    // The elapsed time is six wide, so 57 gets four blanks of padding after the separating one.
    EXPECT_EQ(line, "1700000000.042     57 192.0.2.1 TCP_MISS/200 1234 GET http://www.example.com/x - "
                    "DIRECT/www.example.com text/html\n");
    // The fields of any line: time, elapsed, client, tag/status, size,
    // method, URL, user, hierarchy/host, content type.
    const std::regex native(
        R"(^\d{10}\.\d{3} {1,6}\d+ \S+ [A-Z_]+/\d{3} \d+ \S+ \S+ \S+ (TIMEOUT_)?[A-Z_]+/\S+ \S+\n$)");
    EXPECT_TRUE(std::regex_match(line, native)) << line;

    AccessLogRecord al = record();
    // A null URL, an empty content type and an empty host each have to appear as "-", or the
    // columns after them would shift.
    al.url = nullptr;
    al.http.content_type = "";
    al.hier.host[0] = '\0';
    al.hier.code = HIER_NONE;
    al.hier.ping.timedout = 1;
    al.cache.code = LOG_TCP_DENIED;
    al.http.code = HTTP_FORBIDDEN;
    al.cache.size = 0;
    // Seven digits exceed the column's width of six: the number is written in full and only the
    // separating blank remains before it.
    al.cache.msec = 1234567;
    const std::string denied = lineOf(al);
    // The file now holds two lines; the second begins after the first newline.
    EXPECT_EQ(denied.substr(denied.find('\n') + 1),
              "1700000000.042 1234567 192.0.2.1 TCP_DENIED/403 0 GET - - TIMEOUT_NONE/- -\n");
    EXPECT_TRUE(std::regex_match(denied.substr(denied.find('\n') + 1), native));

    // A reply cut short: its tag says so.
    al = record();
    al.cache.aborted = 1;
    const std::string cut = lineOf(al);
    // The search starts before the final newline, so it finds the one that ends the previous line;
    // what follows is the last line.
    EXPECT_EQ(cut.substr(cut.rfind('\n', cut.size() - 2) + 1),
              "1700000000.042     57 192.0.2.1 TCP_MISS_ABORTED/200 1234 GET http://www.example.com/x - "
              "DIRECT/www.example.com text/html\n");

    // Widths and zero padding as the layout's printf form gives them, also
    // for an elapsed time that a clock set back made negative.
    al = record();
    // The sign counts towards the width: -3 takes two places and gets four blanks of padding. The
    // status 0 and the 7 milliseconds are filled with zeros instead, to 000 and 007.
    al.cache.msec = -3;
    al.http.code = 0;
    current_time.tv_usec = 7000;
    const std::string padded = lineOf(al);
    EXPECT_EQ(padded.substr(padded.rfind('\n', padded.size() - 2) + 1),
              "1700000000.007     -3 192.0.2.1 TCP_MISS/000 1234 GET http://www.example.com/x - "
              "DIRECT/www.example.com text/html\n");
}

// Who the line names, and how outside text is kept inside its field.
TEST_F(AccessLogTest, UserAndOutsideTextAreEscaped)
{
    // A non-empty authuser wins over ident; an empty one falls back to it. CR and LF become \r and
    // \n in a user name but %0d and %0a in the other fields. The last case tries to start a forged
    // line from within the URL and must stay one field.
    struct Case {
        const char *authuser;
        const char *ident;
        const char *url;
        const char *content_type;
        const char *want; // user, URL and content type columns
        // clang-format off
    } cases[] = {
        {nullptr, nullptr, "http://a/", "text/html", "http://a/ - DIRECT/a text/html"},
        {"joe blow", "identd", "http://a/", "text/html", "http://a/ joe%20blow DIRECT/a text/html"},
        {"", "ident%", "http://a/", "text/html", "http://a/ ident%25 DIRECT/a text/html"},
        {"a\r\nb\xff", nullptr, "http://a/", "text/html", "http://a/ a\\r\\nb%ff DIRECT/a text/html"},
        {nullptr, nullptr, "http://a/x\r\n9 TCP_HIT", "text/html\r\nX", "http://a/x%0d%0a9%20TCP_HIT - DIRECT/a text/html%0d%0aX"},
    };
    // clang-format on
    for (const Case &c : cases) {
        // Starts each case with an empty log, so that lineOf returns just this line.
        std::remove(path.c_str());
        AccessLogRecord al = record();
        al.cache.authuser = c.authuser;
        al.cache.rfc931 = c.ident;
        al.url = c.url;
        al.http.content_type = c.content_type;
        hierarchyNoteSet(&al.hier, HIER_DIRECT, "a");
        const std::string line = lineOf(al);
        // Skips the five characters of " GET ", which leaves the columns from the URL to the end
        // of the line.
        EXPECT_EQ(line.substr(line.find(" GET ") + 5), std::string(c.want) + "\n") << c.want;
    }
}

// The common format counts the body sent, not the head before it.
TEST_F(AccessLogTest, CommonFormat)
{
    Config.emulate_httpd_log = 1;
    AccessLogRecord al = record();
    const std::string line = lineOf(al);
    // The time is matched by its shape only, so the result does not depend on the machine's time
    // zone.
    const std::regex common(R"(^192\.0\.2\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] )"
                            R"("GET http://www\.example\.com/x HTTP/1\.1" 200 1000 TCP_MISS:DIRECT\n$)");
    EXPECT_TRUE(std::regex_match(line, common)) << line;

    std::remove(path.c_str());
    al.cache.rfc931 = "id ent";
    al.cache.authuser = "joe";
    const std::string named = lineOf(al);
    // rfind from position 0 can match only at the start, so this tests a prefix. Both names appear
    // here, ident first, whereas the native line shows one of them.
    EXPECT_EQ(named.rfind("192.0.2.1 id%20ent joe [", 0), 0u) << named;

    std::remove(path.c_str());
    al.cache.aborted = 1;
    const std::string cut = lineOf(al);
    EXPECT_NE(cut.find("\" 200 1000 TCP_MISS_ABORTED:DIRECT\n"), std::string::npos) << cut;
}

TEST_F(AccessLogTest, HeadersAreEscapedAndSecretsMasked)
{
    Config.log_mime_hdrs = 1;
    AccessLogRecord al = record();
    // Field names match in any case and are logged as sent. The two authorization fields keep
    // their scheme and lose everything after it; the cookie loses its whole value. The brackets in
    // X-Odd must be escaped because plain ones delimit the header blocks.
    al.headers.request = "GET http://a/ HTTP/1.0\r\n"
                         "X-Odd: [50%] back\\slash\r\n"
                         "authorization: Basic am9lOnNlY3JldA==\r\n"
                         "Proxy-Authorization: Digest username=\"joe\", response=\"abc\"\r\n"
                         "Cookie: session=s3cr3t\r\n"
                         "\r\n";
    const std::string line = lineOf(al);
    const size_t at = line.find(" [");
    ASSERT_NE(at, std::string::npos) << line;
    // The reply block was left null and still gets its empty brackets, so a line has two blocks
    // whatever is known.
    EXPECT_EQ(line.substr(at), " [GET http://a/ HTTP/1.0\\r\\n"
                               "X-Odd: %5b50%25%5d back\\\\slash\\r\\n"
                               "authorization: Basic ***\\r\\n"
                               "Proxy-Authorization: Digest ***\\r\\n"
                               "Cookie: ***\\r\\n"
                               "\\r\\n] []\n");
    // Searches the whole line, so a secret showing up outside the header block would be found too.
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(line.find("am9l"), std::string::npos);

    std::remove(path.c_str());
    al.headers.request = nullptr;
    al.headers.reply = "HTTP/1.0 200 OK\r\nSet-Cookie: id=1\r\n\r\n";
    EXPECT_NE(lineOf(al).find(" [] [HTTP/1.0 200 OK\\r\\nSet-Cookie: ***\\r\\n\\r\\n]\n"), std::string::npos);

    // The request parser takes a line folded into a value and blanks before
    // the colon; a password may hold an '@'.
    std::remove(path.c_str());
    al.headers.reply = nullptr;
    // The lines folded into the cookie must vanish with it, and X-Next shows that the hiding ends
    // at the next unfolded line. The password in the request line holds an '@', so the host begins
    // after the last one: "joe:pa@ss@a" leaves "a".
    al.headers.request = "GET http://joe:pa@ss@a/ HTTP/1.0\r\n"
                         "Cookie: a=1\r\n b=s3cr3t\r\n\tc=s3cr3t\r\n"
                         "Authorization : Basic am9lOnNlY3JldA==\r\n"
                         "Referer: http://joe:s3cr3t@b/page\r\n"
                         "X-Next: 1\r\n"
                         "\r\n";
    // Location, like Referer above, keeps its URL and loses only the user name and password.
    al.headers.reply = "HTTP/1.0 302 Found\r\nLocation: ftp://joe:s3cr3t@c/f\r\n\r\n";
    const std::string more = lineOf(al);
    EXPECT_NE(more.find(" [GET http://a/ HTTP/1.0\\r\\nCookie: ***\\r\\nAuthorization : Basic ***\\r\\n"
                        "Referer: http://b/page\\r\\nX-Next: 1\\r\\n\\r\\n] "
                        "[HTTP/1.0 302 Found\\r\\nLocation: ftp://c/f\\r\\n\\r\\n]\n"),
              std::string::npos)
        << more;
}

// A line per request: once warm, writing one costs no heap allocation.
TEST_F(AccessLogTest, WritingALineAllocatesNothing)
{
    accessLogStart();
    AccessLogRecord al = record();
    // The blank forces an escape, so the line really uses a scratch buffer; a name in need of none
    // would not prove less for the URL, which is logged without a copy when it is plain.
    al.cache.authuser = "joe blow";
    // This first write lets the scratch buffers grow. They are kept between lines and released by
    // accessLogStop, so the log stays open for the whole measurement; lineOf would start cold each
    // time.
    accessLogWriteEntry(&al);
    const long before = heap_allocations;
    for (int i = 0; i < 10; ++i) {
        AccessLogRecord next = record();
        next.cache.authuser = "joe blow";
        accessLogWriteEntry(&next);
    }
    EXPECT_EQ(heap_allocations - before, 0);
    accessLogStop();
    const std::string text = fileText(path);
    // The warming line and the ten measured ones.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
}

TEST_F(AccessLogTest, EscapeOfHeaderText)
{
    EXPECT_STREQ(accessLogEscape(nullptr), "");
    EXPECT_STREQ(accessLogEscape("a b~"), "a b~");
    // A control byte, DEL and a byte above ASCII all lie outside the printable range and become
    // %xx.
    EXPECT_STREQ(accessLogEscape("\t\x7f\x80"), "%09%7f%80");
    EXPECT_STREQ(accessLogEscape("[%]\\\r\n"), "%5b%25%5d\\\\\\r\\n");
}

// The escapes build their text in buffers that start at 2048 bytes and
// double: escaped text that fills one exactly must still end where it
// should, and so must text one byte longer.
TEST_F(AccessLogTest, EscapedTextThatFillsItsBufferExactlyEndsWhereItShould)
{
    using Setter = void (*)(AccessLogRecord *, const char *);
    // One entry for each field and format under test: common selects the format and set puts the
    // text into the field.
    struct Site {
        const char *name;
        bool common;
        Setter set;
    } sites[] = {
        {"native user", false, [](AccessLogRecord *al, const char *v) { al->cache.authuser = v; }},
        {"native ident", false, [](AccessLogRecord *al, const char *v) { al->cache.rfc931 = v; }},
        {"native URL", false, [](AccessLogRecord *al, const char *v) { al->url = v; }},
        {"native content type", false, [](AccessLogRecord *al, const char *v) { al->http.content_type = v; }},
        {"common ident", true, [](AccessLogRecord *al, const char *v) { al->cache.rfc931 = v; }},
        {"common user", true, [](AccessLogRecord *al, const char *v) { al->cache.authuser = v; }},
        {"common URL", true, [](AccessLogRecord *al, const char *v) { al->url = v; }},
    };
    for (const Site &site : sites) {
        Config.emulate_httpd_log = site.common;
        std::remove(path.c_str());
        AccessLogRecord al = record();
        // "@@" needs no escape and occurs nowhere else in the line, so it marks the place where
        // the long text belongs.
        site.set(&al, "@@");
        const std::string shortLine = lineOf(al);
        // 8192 is the starting size of 2048 doubled twice.
        for (int escapedLen : {8192, 8193}) {
            SCOPED_TRACE(std::string(site.name) + " " + std::to_string(escapedLen));
            // The blank is escaped to three bytes, and the escape is what
            // takes a buffer in every field.
            const std::string value = std::string(escapedLen - 3, 'u') + " ";
            std::string want = shortLine.substr(0, shortLine.size() - 1);
            want.replace(want.find("@@"), 2, std::string(escapedLen - 3, 'u') + "%20");
            // The line's text is cut to LOGFILE_FORMAT_SZ - 1 characters, the last place being the
            // terminator's. The newline is appended separately and so survives the cut.
            want = want.substr(0, LOGFILE_FORMAT_SZ - 1) + "\n";
            std::remove(path.c_str());
            al = record();
            site.set(&al, value.c_str());
            EXPECT_EQ(lineOf(al), want);
        }
    }
    // The header escape keeps its buffer from call to call.
    for (int escapedLen : {2048, 4096, 8192, 8193}) {
        SCOPED_TRACE(escapedLen);
        const std::string text = std::string(escapedLen - 3, 'h') + "\t";
        EXPECT_EQ(accessLogEscape(text.c_str()), std::string(escapedLen - 3, 'h') + "%09");
    }
}

TEST_F(AccessLogTest, IcpLinesShowTheOpcode)
{
    AccessLogRecord al = record();
    // A non-zero opcode replaces the method's name, so the record's GET must not appear; the
    // status stays that of the record.
    al.icp.opcode = 1;
    al.cache.code = LOG_UDP_HIT;
    const std::string line = lineOf(al);
    EXPECT_NE(line.find(" UDP_HIT/200 1234 ICP_QUERY http://www.example.com/x "), std::string::npos) << line;
}

TEST_F(AccessLogTest, NoneWritesNothingAndCountsNothing)
{
    // The capitals show that "none" is recognised in any case. accessLogStart then returns before
    // it creates the tables, and counting and reporting have to cope with null ones.
    setConfigString(&Config.cache_access_log, "NONE");
    accessLogStart();
    AccessLogRecord al = record();
    accessLogWriteEntry(&al);
    accessLogCountVia("1.0 peer");
    EXPECT_EQ(reportText(accessLogViaReport), "");
    accessLogStop();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    // The directory still exists, so the file is absent because nothing was written, not because
    // its place is gone.
    EXPECT_EQ(access(dir.c_str(), F_OK), 0);
}

TEST_F(AccessLogTest, ALogThatCannotBeOpenedIsNoLog)
{
    setConfigString(&Config.cache_access_log, dir.c_str()); // a directory
    accessLogStart();
    AccessLogRecord al = record();
    // With no log open, the write returns at once, the pending count is 0 and the cycle has
    // nothing to rotate; none of them may touch the null handle.
    accessLogWriteEntry(&al); // the server went on to die here
    EXPECT_EQ(accessLogPending(), 0);
    accessLogCycle();
    accessLogStop();
}

TEST_F(AccessLogTest, ViaAndForwardedForCounts)
{
    accessLogStart();
    ASSERT_NE(cachemgrFindAction("via_headers"), nullptr);
    EXPECT_STREQ(cachemgrFindAction("forw_headers")->desc, "X-Forwarded-For Request Headers");
    for (int i = 0; i < 3; ++i)
        accessLogCountVia("1.1 upstream (x/1)");
    accessLogCountForwardedFor("10.0.0.1");
    // The count is right-aligned in nine places and followed by a blank.
    EXPECT_EQ(reportText(accessLogViaReport), "        3 1.1 upstream (x/1)\n");
    EXPECT_EQ(reportText(accessLogForwardedForReport), "        1 10.0.0.1\n");

    // The cycle replaces both tables with empty ones, so counting starts afresh.
    accessLogCycle();
    EXPECT_EQ(reportText(accessLogViaReport), "");
}

// A client inventing a new value per request must not grow the table
// without end; values already counted still count.
TEST_F(AccessLogTest, CountingTablesAreBounded)
{
    accessLogStart();
    accessLogCountForwardedFor("first");
    // "first" already holds one place, so 999 of these 1050 values get in and the last 51 are
    // dropped.
    for (int i = 0; i < ACCESS_LOG_COUNT_MAX + 50; ++i)
        accessLogCountForwardedFor(std::to_string(i).c_str());
    accessLogCountForwardedFor("first");
    const std::string r = reportText(accessLogForwardedForReport);
    EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), ACCESS_LOG_COUNT_MAX);
    EXPECT_NE(r.find("        2 first\n"), std::string::npos);

    const std::string huge(100000, 'v');
    accessLogCountVia(huge.c_str());
    // Nine places of count and a blank make 10, then the value cut to 1024 bytes, then the
    // newline. The Via table is separate, so the full one above does not keep this value out.
    EXPECT_EQ(reportText(accessLogViaReport).size(), 10u + ACCESS_LOG_COUNT_VALUE_MAX + 1);
}

TEST_F(AccessLogTest, HierarchyNoteKeepsAtMost255Characters)
{
    HierarchyNote note = {};
    const std::string longname(300, 'h');
    hierarchyNoteSet(&note, FIRST_PARENT_MISS, longname.c_str());
    EXPECT_EQ(note.code, FIRST_PARENT_MISS);
    EXPECT_EQ(std::string(note.host), longname.substr(0, 255));
    // Names are looked up by their code's position, so an entry missing from a table would shift
    // those after it; these two spot checks would show that.
    EXPECT_STREQ(hierarchyCodeNames[CARP], "CARP");
    EXPECT_STREQ(logTypeNames[LOG_TCP_CLIENT_REFRESH_MISS], "TCP_CLIENT_REFRESH_MISS");
}

} // namespace
