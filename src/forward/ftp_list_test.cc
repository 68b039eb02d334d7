/*
 * Checks the FTP gateway's text handling against fixed examples: reading one directory listing
 * line, turning it into HTML, and cutting replies out of the control connection's byte stream.
 * Most tests walk a table of inputs and expected results and print the input when a check fails.
 * The HTML tests share a fixture whose state object goes into each call; the code under test both
 * reads its flags and sets one in it. So within such a test the order of calls matters, and flags
 * are assigned afresh for each table row where they differ.
 */
#include "ftp.h"

#include "cache_cf.h"
#include "wordlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

// Each row gives a listing line, the flags in force and the fields expected back. The flags change
// how the same kind of text is read: loose spacing drops the extra blanks before a name, and the
// NLST flag makes the whole line a name.
TEST(FtpListLine, Forms)
{
    struct {
        const char *line;
        unsigned int flags;
        bool parsed;
        // Zero stands for an unknown type, as in the NLST row, where no letter or format tells
        // what the name is.
        char type;
        int64_t size;
        // The word "ctime" is a marker for the EPLF rows, not an expected text. UNIX dates are 12
        // characters in both forms: "Jan 10  2003" has two blanks inside, "Jan 10 2003 " has one
        // inside and one at the end. That trailing blank is why the name after it starts at the
        // right letter.
        const char *date; // nullptr: none
        const char *name;
        const char *link; // nullptr: none
        // clang-format off
    } cases[] = {
        // UNIX: year in a five-character column, time, owner numbers.
        {"drwxr-xr-x   2 ftp      ftp          4096 Jan 10  2003 pub", 0, true, 'd', 4096, "Jan 10  2003", "pub",
         nullptr},
        {"-rw-r--r--   1 0        0           20480 Mar  5 14:02 data.bin", 0, true, '-', 20480, "Mar  5 14:02",
         "data.bin", nullptr},
        // One blank before the year: the left-aligned form ends in the
        // separator, and the name keeps its first letter.
        {"drwxr-xr-x 2 a b 4096 Jan 10 2003 pub", 0, true, 'd', 4096, "Jan 10 2003 ", "pub", nullptr},
        {"drwxr-xr-x 2 a b 4096 Jan 10 2003  lead", 0, true, 'd', 4096, "Jan 10 2003 ", " lead", nullptr},
        {"drwxr-xr-x 2 a b 4096 Jan 10 2003    wide", FTP_FLAG_LOOSE_SPACING, true, 'd', 4096, "Jan 10 2003 ",
         "wide", nullptr},
        {"-rw-r--r-- 1 a b 9 Jan 10 2003 ", 0, false, 0, 0, nullptr, nullptr, nullptr},
        {"lrwxrwxrwx   1 root     root            7 Feb 28  2019 bin -> usr/bin", 0, true, 'l', 7, "Feb 28  2019",
         "bin", "usr/bin"},
        // A device: "major, minor" stands where the size would.
        {"crw-rw-rw-   1 root     root       1,   3 Jan 10  2003 null", 0, true, 'c', 3, "Jan 10  2003", "null",
         nullptr},
        // Blanks inside and around names are kept (one separator eaten).
        {"-rw-r--r--   1 ftp      ftp             1 Dec  1 10:00 my file.txt", 0, true, '-', 1, "Dec  1 10:00",
         "my file.txt", nullptr},
        {"-rw-r--r--   1 ftp      ftp             1 Dec  1 10:00  lead", 0, true, '-', 1, "Dec  1 10:00", " lead",
         nullptr},
        // A server that pads the name column: only with loose spacing.
        {"-rw-r--r--   1 ftp      ftp             1 Dec  1 10:00     wide", FTP_FLAG_LOOSE_SPACING, true, '-', 1,
         "Dec  1 10:00", "wide", nullptr},
        {"-rw-r--r--   1 ftp      ftp             1 Dec  1  2020", 0, false, 0, 0, nullptr, nullptr, nullptr},
        // DOS: <DIR> in any case, sizes, names with blanks.
        {"01-22-03  10:15AM       <dir>          Program Files", 0, true, 'd', 0, "01-22-03 10:15AM",
         "Program Files", nullptr},
        {"01-22-03  10:15am       <DIR>          x", 0, true, 'd', 0, "01-22-03 10:15am", "x", nullptr},
        {"01-22-03  10:15AM               123456 report.doc", 0, true, '-', 123456, "01-22-03 10:15AM", "report.doc",
         nullptr},
        // EPLF.
        {"+i8388621.48594,m825718503,r,s280,\tdjb.html", 0, true, '-', 280, "ctime", "djb.html", nullptr},
        {"+i8388621.50690,m824255907,/,\t514", 0, true, 'd', 0, "ctime", "514", nullptr},
        {"+m12x,s5,\tbad-time", 0, true, '-', 5, nullptr, "bad-time", nullptr},
        // Times the C library cannot show leave the date unknown.
        {"+m99999999999999999999,\tover", 0, true, '-', 0, nullptr, "over", nullptr},
        {"+m9000000000000000000,\tfar", 0, true, '-', 0, nullptr, "far", nullptr},
        {"+s5,r", 0, false, 0, 0, nullptr, nullptr, nullptr},
        // NLST: the whole line is a name of unknown type.
        {"some name", FTP_FLAG_NLST_TRIED, true, 0, 0, nullptr, "some name", nullptr},
        // Nothing to parse.
        {"", 0, false, 0, 0, nullptr, nullptr, nullptr},
        {"garbage line without a date", 0, false, 0, 0, nullptr, nullptr, nullptr},
    };
    // clang-format on
    for (const auto &c : cases) {
        // A new entry for each row keeps fields of an earlier line from passing as results of this
        // one.
        ftpListEntry e;
        const bool parsed = ftpParseListLine(c.line, c.flags, &e);
        ASSERT_EQ(parsed, c.parsed) << c.line;
        // For a refused line the remaining columns are placeholders, so the entry is not looked
        // at.
        if (!parsed)
            continue;
        EXPECT_EQ(e.type, c.type) << c.line;
        EXPECT_EQ(e.size, c.size) << c.line;
        EXPECT_EQ(e.name, c.name) << c.line;
        EXPECT_EQ(e.has_link, c.link != nullptr) << c.line;
        if (c.link) {
            EXPECT_EQ(e.link, c.link) << c.line;
        }
        EXPECT_EQ(e.has_date, c.date != nullptr) << c.line;
        if (c.date && strcmp(c.date, "ctime") == 0) {
            // The ctime text of the m fact, without its newline.
            const char *m = strstr(c.line, ",m") + 2;
            // The marker rows must carry the m fact after a comma, or strstr finds nothing to
            // point at; rows that begin with "+m" expect no date and do not get here. atoll stops
            // at the next comma, so ",m825718503,r" gives 825718503.
            const time_t t = (time_t)atoll(m);
            // ctime uses the local time zone, so the expected text is computed here; a fixed
            // string would fail on machines in other zones.
            std::string want = ctime(&t);
            want.pop_back();
            EXPECT_EQ(e.date, want) << c.line;
        } else if (c.date) {
            EXPECT_EQ(e.date, c.date) << c.line;
        }
    }
}

// Dots fall on odd columns whatever the start, so they line up under each other from row to row.
// From column 5 to 10 they stand at 5, 7 and 9; from 6 the fill begins with a blank and the dots
// stand at 7 and 9. A start past the width breaks the line and indents the next one.
TEST(FtpListLine, FillLinesUpDots)
{
    EXPECT_EQ(ftpListFill(5, 10), ". . .");
    EXPECT_EQ(ftpListFill(6, 10), " . .");
    EXPECT_EQ(ftpListFill(10, 10), "");
    EXPECT_EQ(ftpListFill(11, 10), "\n" + std::string(13, ' '));
}

// Fixture for the HTML tests. googletest builds a new one for each test, so flags set in the state
// by one test do not reach the next.
class FtpListHtml : public ::testing::Test {
protected:
    // The expected cuts and columns below are worked out for a width of 32.
    void SetUp() override { Config.ftp_list_width = 32; }
    FtpStateData state;

    std::string html(const char *line) { return ftpListLineHtml(line, &state); }
};

TEST_F(FtpListHtml, FileLine)
{
    const std::string h = html("-rw-r--r--   1 ftp ftp 123456 Jan 10  2003 a&b<c>.bin");
    // The name is escaped twice in different ways: percent codes in the link, HTML entities in the
    // visible text.
    EXPECT_NE(h.find("<A HREF=\"a%26b%3cc%3e.bin\">"), std::string::npos) << h;
    EXPECT_NE(h.find(">a&amp;b&lt;c&gt;.bin</A>"), std::string::npos) << h;
    // 123456 bytes is 121 K (rounded up), in an eight-character column.
    EXPECT_NE(h.find("Jan 10  2003    121K"), std::string::npos) << h;
    // The largest size a listing can give (larger ones read as it).
    const std::string big = html("-rw-r--r--   1 ftp ftp 99999999999999999999 Jan 10  2003 big");
    // The largest 64-bit signed size is 2^63 - 1 bytes; divided by 2^30 and rounded up that is
    // 2^33, or 8589934592G. It is wider than the column, which grows instead of losing digits.
    EXPECT_NE(big.find(" 8589934592G"), std::string::npos) << big;
    EXPECT_EQ(h.find("<c>"), std::string::npos) << h;
    EXPECT_EQ(h.back(), '\n');
}

// A number moves to the next unit when it exceeds 10240, and division rounds up. So 10240 stays in
// bytes, 10241 becomes 11K, and 10737418240 is exactly 10240M and stays there. G is the last unit
// in the table, so 20000G is not reduced further.
TEST_F(FtpListHtml, SizeUnits)
{
    struct {
        const char *size;
        const char *shown;
        // clang-format off
    } cases[] = {
        {"10240", " 10240 "},
        {"10241", "    11K"},
        {"5242880", "  5120K"},
        {"10737418240", "  10240M"},
        {"21474836480000", "  20000G"},
    };
    // clang-format on
    for (const auto &c : cases) {
        const std::string line = std::string("-rw-r--r-- 1 u g ") + c.size + " Jan 10  2003 f";
        const std::string h = html(line.c_str());
        EXPECT_NE(h.find(c.shown), std::string::npos) << c.size << ": " << h;
    }
}

TEST_F(FtpListHtml, LongNameIsCutWithAMark)
{
    const std::string name(40, 'n');
    const std::string line = "-rw-r--r-- 1 u g 1 Jan 10  2003 " + name;
    const std::string h = html(line.c_str());
    // The cut name is 31 letters and a ">" mark, 32 columns in all; the entity counts as one
    // column. The first ">" here only closes the opening tag.
    EXPECT_NE(h.find(">" + std::string(31, 'n') + "&gt;</A>"), std::string::npos) << h;
    // The link still names the whole file.
    EXPECT_NE(h.find("HREF=\"" + name + "\""), std::string::npos) << h;
}

TEST_F(FtpListHtml, DirectoriesLinksAndDots)
{
    // The entries for the directory itself and its parent give no output at all, not even an empty
    // line.
    EXPECT_EQ(html("drwxr-xr-x 2 u g 4096 Jan 10  2003 ."), "");
    EXPECT_EQ(html("drwxr-xr-x 2 u g 4096 Jan 10  2003 .."), "");
    const std::string d = html("drwxr-xr-x 2 u g 4096 Jan 10  2003 pub");
    // The closing slash makes a browser resolve relative links on the next page inside pub and not
    // beside it.
    EXPECT_NE(d.find("<A HREF=\"pub/\">"), std::string::npos) << d;
    EXPECT_NE(d.find("ALT=\"[DIR] \""), std::string::npos) << d;
    const std::string l = html("lrwxrwxrwx 1 u g 7 Jan 10  2003 bin -> usr/<b>");
    EXPECT_NE(l.find(" -> <A HREF=\"usr/%3cb%3e\">usr/&lt;b&gt;</A>"), std::string::npos) << l;
}

// A relative target such as "javascript:alert(1)" would be read by a browser as a URL with its own
// scheme. Prefixing "./" makes it a path again. This applies when a letter, then letters, digits,
// "+", "-" or ".", run up to a colon with no slash before it.
TEST_F(FtpListHtml, LinkTargetsStayOnTheServer)
{
    struct {
        unsigned int flags;
        const char *target;
        const char *href;
        // clang-format off
    } cases[] = {
        {0, "javascript:alert(1)", "./javascript:alert(1)"},
        {0, "JavaScript:alert(1)", "./JavaScript:alert(1)"},
        {0, "http://elsewhere.test/x", "./http://elsewhere.test/x"},
        {0, "a+b.c-d:e", "./a+b.c-d:e"},
        // Not a scheme: a path segment comes first, or the word does not
        // begin with a letter.
        {0, "dir/a:b", "dir/a:b"},
        {0, "1abc:x", "1abc:x"},
        {0, "/abs:x", "/abs:x"},
        {0, "plain", "plain"},
        // Behind the directory prefix the target is a path already.
        {FTP_FLAG_PATH_NO_SLASH, "javascript:alert(1)", "pub/javascript:alert(1)"},
    };
    // clang-format on
    char cwd[] = "pub";
    state.cwd_path = cwd;
    for (const auto &c : cases) {
        // Assignment, not OR, so the flag of one row does not carry over to the next.
        state.flags = c.flags;
        const std::string line = std::string("lrwxrwxrwx 1 u g 7 Jan 10  2003 y -> ") + c.target;
        const std::string h = html(line.c_str());
        EXPECT_NE(h.find(std::string(" -> <A HREF=\"") + c.href + "\">"), std::string::npos) << c.target << ": " << h;
    }
    // cwd is a local array that ends with this function, while the state lives on until the
    // fixture is destroyed, so the pointer must not stay behind.
    state.cwd_path = nullptr;
}

// A blank line is passed through without the flag, while other unparsable text sets it. The blank
// line has to come first, because the flag would otherwise be set already.
TEST_F(FtpListHtml, UnparsableLinesAreQuotedAndNoted)
{
    EXPECT_EQ(html("   "), "   \n");
    EXPECT_EQ(state.flags & FTP_FLAG_UNKNOWN_FORMAT, 0u);
    EXPECT_EQ(html("<script>x</script>"), "&lt;script&gt;x&lt;/script&gt;\n");
    EXPECT_NE(state.flags & FTP_FLAG_UNKNOWN_FORMAT, 0u);
    // Quoting turns each "<" into four characters, so this line would grow to 8000; no raw "<" may
    // slip through at that length either.
    const std::string longline(2000, '<');
    const std::string h = html(longline.c_str());
    EXPECT_EQ(h.find('<'), std::string::npos);
}

TEST_F(FtpListHtml, ParentDirectoryLine)
{
    struct {
        unsigned int flags;
        const char *title;
        const char *href;
        const char *text;
        const char *extra;
    } cases[] = {
        {0, "ftp://h/a/b/", "../", "Parent Directory", ""},
        {FTP_FLAG_PATH_NO_SLASH, "ftp://h/a/b/", "./", "Parent Directory", ""},
        {FTP_FLAG_AT_ROOT, "ftp://h/", "%2e%2e/", "Parent Directory", "(<A HREF=\"%2f/\">Root Directory</A>)"},
        {FTP_FLAG_DOTDOT_CWD, "ftp://h/a/b/", "%2e%2e/", "Parent Directory", "(<A HREF=\"/a/\">Back</A>)"},
        {FTP_FLAG_DOTDOT_CWD | FTP_FLAG_AT_ROOT, "ftp://h/", "/", "Home Directory", ""},
    };
    for (const auto &c : cases) {
        state.flags = c.flags;
        state.title_url = c.title;
        const std::string h = html("<internal-dirup>");
        const std::string want_tail =
            std::string("</A> <A HREF=\"") + c.href + "\">" + c.text + "</A> " + c.extra + "\n";
        // The opening text before the address is 9 characters long. This checks the link around
        // the icon, and the tail below checks the one around the text; both must lead to the same
        // place.
        EXPECT_EQ(h.substr(0, 9 + strlen(c.href)), std::string("<A HREF=\"") + c.href) << h;
        // Must stop the test here, since the unsigned subtraction in the next check would wrap
        // around on a shorter result.
        ASSERT_GE(h.size(), want_tail.size());
        EXPECT_EQ(h.substr(h.size() - want_tail.size()), want_tail) << h;
        EXPECT_NE(h.find("ALT=\"[DIRUP]\""), std::string::npos) << h;
    }
}

// Covers single and multi-line replies, bare line feeds, blank lines ahead of a reply, and a
// doubled 0xff byte, which reads as one.
TEST(FtpControlReply, Parse)
{
    struct {
        const char *text;
        const char *lines; // joined by '|'; nullptr: not complete
        int code;
        // Counts the bytes taken, with leading blank lines and the line end included, so that what
        // follows is left for the next reply. In the second row 13 + 13 + 11 gives 37, and "rest"
        // remains.
        size_t used;
    } cases[] = {
        {"220 ready\r\n", "ready", 220, 11},
        {"220-Welcome\r\n220-NetWare\r\n220 ready\r\nrest", "Welcome|NetWare|ready", 220, 37},
        {"230-a\r\n continued\r\n230 done\r\n", "a| continued|done", 230, 29},
        {"220-first\r\n", nullptr, 0, 0},
        {"220 no line end", nullptr, 0, 0},
        {"\r\n\r\n150 go\n226 done\n", "go", 150, 11},
        {"257 \"a\xff\xff\" made\r\n", "\"a\xff\" made", 257, 16},
    };
    for (const auto &c : cases) {
        // Read a byte at a time, the quick look finds a whole reply at the
        // same byte as the parse, without going back over lines it passed.
        size_t checked = 0;
        // Feeds growing prefixes, from no bytes to the whole text, as if the reply trickled in. An
        // unfinished reply runs to the end without either function reporting it whole.
        for (size_t n = 0; n <= strlen(c.text); ++n) {
            const size_t before = checked;
            int code = 0;
            size_t used = 0;
            wordlist *whole = ftpParseControlReply(c.text, n, &code, &used, 1);
            EXPECT_EQ(ftpControlReplyComplete(c.text, n, &checked), whole != nullptr) << c.text << " at " << n;
            EXPECT_GE(checked, before);
            wordlistFreeAll(&whole);
            if (ftpControlReplyComplete(c.text, n, &checked))
                break;
        }
        int code = 0;
        size_t used = 0;
        wordlist *w = ftpParseControlReply(c.text, strlen(c.text), &code, &used, 1);
        if (!c.lines) {
            EXPECT_EQ(w, nullptr) << c.text;
            // Without a complete reply there is no list to free and no code or length to compare.
            continue;
        }
        ASSERT_NE(w, nullptr) << c.text;
        std::string joined;
        for (const wordlist *x = w; x; x = x->next)
            joined += std::string(joined.empty() ? "" : "|") + x->key;
        EXPECT_EQ(joined, c.lines);
        EXPECT_EQ(code, c.code);
        // For "150 go" followed by "226 done" this is 11: four bytes of blank lines and seven of
        // the first reply, with the second left untouched.
        EXPECT_EQ(used, c.used) << c.text;
        wordlistFreeAll(&w);
    }
}

} // namespace
