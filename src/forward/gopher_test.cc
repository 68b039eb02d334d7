/*
 * Table-driven checks of the two gopher helpers that need no connection: path splitting and the
 * rendering of one menu line as HTML. Each test calls the helper directly with literal input and
 * compares the exact result, so a change in escaping, spacing or the trailing newline of the
 * output fails here.
 */
#include "gopher.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(GopherTest, ParsePathSplitsTypeAndUnescapedSelector)
{
    struct Case {
        const char *path;
        int rc;
        char type;
        // Null in the refused rows, where the loop compares neither type nor selector; a row with
        // rc 0 needs a real string here.
        const char *selector;
    } cases[] = {
        {"", 0, '1', ""},
        {"/", 0, '1', ""},
        {"/0/docs/a%20b.txt", 0, '0', "/docs/a b.txt"},
        {"/7sel?word", 0, '7', "sel?word"},
        {"/2", 0, '2', ""},
        {"/0sel%0D%0Aother", -1, 0, nullptr},
        {"/0sel%0Aother", -1, 0, nullptr},
        {"/0sel%00other", -1, 0, nullptr},
    };
    for (const Case &c : cases) {
        char type = 0;
        char selector[GOPHER_SELECTOR_MAX + 1];
        // A wrong return code ends the whole test, since the outputs mean nothing then; the path
        // in the message tells which row failed.
        ASSERT_EQ(gopherParsePath(c.path, &type, selector, sizeof(selector)), c.rc) << c.path;
        if (c.rc == 0) {
            EXPECT_EQ(type, c.type) << c.path;
            EXPECT_STREQ(selector, c.selector) << c.path;
        }
    }
}

TEST(GopherTest, ParsePathRefusesASelectorLongerThanItsBuffer)
{
    char type;
    // Room for seven characters and the NUL: "abcdefgh" would need nine bytes and is refused
    // rather than cut, while "abcdefg" fills all eight.
    char selector[8];
    EXPECT_EQ(gopherParsePath("/0abcdefgh", &type, selector, sizeof(selector)), -1);
    EXPECT_EQ(gopherParsePath("/0abcdefg", &type, selector, sizeof(selector)), 0);
    EXPECT_STREQ(selector, "abcdefg");
}

// No MIME table is loaded here: icon URLs are empty.
TEST(GopherTest, MenuLinesBecomeLinks)
{
    struct Case {
        const char *line;
        // Empty for lines that must yield no output, such as those with a missing or empty host
        // field.
        const char *html;
    } cases[] = {
        {"0About\t/about.txt\thost.example\t70",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"gopher://host.example:70/0/about.txt\">About</A>\n"},
        {"1Top\t\thost.example\t7070\r\n",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"gopher://host.example:7070/1\">Top</A>\n"},
        // Port 0 means none; fields after the port are dropped.
        {"9Blob\t/b?x#y\th\t0\t+", "<IMG border=\"0\" SRC=\"\"> <A HREF=\"gopher://h/9/b%3fx%23y\">Blob</A>\n"},
        {"8Guest\tguest\ttelnet.example\t23",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"telnet://guest@telnet.example:23/\">Guest</A>\n"},
        {"TIBM\t\tibm.example\t0", "<IMG border=\"0\" SRC=\"\"> <A HREF=\"telnet://ibm.example/\">IBM</A>\n"},
        {"hWeb\tGET /a b.html\tweb.example\t80",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"http://web.example:80/a%20b.html\">Web</A>\n"},
        {"iJust text & more\tfake\t(NULL)\t0", "\tJust text &amp; more\n"},
        {"0<b>x</b>\t/t\t\"><script>\t70",
         "<IMG border=\"0\" SRC=\"\"> <A HREF=\"gopher://&quot;&gt;&lt;script&gt;:70/0/t\">&lt;b&gt;x&lt;/b&gt;</A>\n"},
        // The type is a byte of the server's like the others.
        {"\"Quote\tsel\th\t70", "<IMG border=\"0\" SRC=\"\"> <A HREF=\"gopher://h:70/%22sel\">Quote</A>\n"},
        {"0Name only", ""},
        {"0No host\t/sel", ""},
        {"0Empty host\t/sel\t\t70", ""},
        {".", ""},
        {"", ""},
    };
    // EXPECT lets the remaining rows run after a mismatch, so one run shows all the failing lines.
    for (const Case &c : cases)
        EXPECT_EQ(gopherMenuLineToHtml(c.line), c.html) << c.line;
}

} // namespace
