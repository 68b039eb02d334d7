/*
 * Feeds field lines to the header parser and checks what the container then packs, answers, logs
 * and counts. Most tests share the fixture's hdr, fill it through parse() and compare the packed
 * text with an exact string, often along with hdr.len, which must equal the packed size. The
 * parser's tolerance is a global switch, so tests that depend on it set it before they parse.
 * Further tests cover the list walker and its index, removal, refreshing one header from another,
 * and the mangling filter, whose rules are built from real access lines.
 */
#include "HttpHeader.h"

#include "HttpHeaderTools.h"
#include "acl.h"
#include "cache_cf.h"
#include "http_header_testlib.h"
#include "MemBuf.h"
#include "Packer.h"
#include "debug.h"
#include "mem.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string packFields(const HttpHeader *hdr)
{
    return packWith(hdr, httpHeaderPackFields);
}

// One block with its outcome in each mode. Index 0, 1 and 2 of both arrays stand for relaxed, warn
// and strict, in the order of the modes array in the test.
struct ParseCase {
    const char *what;
    // A std::string, because one case holds a NUL byte and needs an explicit length.
    std::string block;
    int ok[3];             // expected result with relaxed on, warn, off
    const char *packed[3]; // expected packed fields (when ok)
};

// The cases fall into three groups. Some blocks parse alike in every mode, such as bare LF line
// ends and folded lines, which are joined with one blank. Some are mended or lose a line in the
// tolerant modes and are refused in strict mode, such as a blank before the colon. The rest are
// refused everywhere, such as two Content-Length fields that differ, whichever is larger. Relaxed
// and warn always agree on the result; they differ in what they log.
TEST_F(HttpHeaderTest, ParseBlockUnderEachRelaxedMode)
{
    static const int modes[3] = {1, -1, 0};
    // Longer than the 65535 bytes at which a value no longer fits a field, so the tolerant modes
    // drop that one line and keep its neighbours.
    const std::string longValue(70000, 'v');
    // The header of a request: a field it cannot carry refuses it whole.
    // clang-format off
    const ParseCase cases[] = {
        {"CRLF lines", "Host: a\r\nAccept: */*\r\n\r\n", {1, 1, 1},
         {"Host: a\r\nAccept: */*\r\n", "Host: a\r\nAccept: */*\r\n", "Host: a\r\nAccept: */*\r\n"}},
        {"LF lines", "Host: a\nAccept: */*\n\n", {1, 1, 1},
         {"Host: a\r\nAccept: */*\r\n", "Host: a\r\nAccept: */*\r\n", "Host: a\r\nAccept: */*\r\n"}},
        {"double CR", "Host: a\r\r\nX: y\r\n", {1, 1, 0}, {"Host: a\r\nX: y\r\n", "Host: a\r\nX: y\r\n", ""}},
        {"stray CR inside a line", "Host: a\rb\r\n", {1, 1, 0}, {"Host: a b\r\n", "Host: a b\r\n", ""}},
        {"blank before colon", "X-Foo : b\r\n", {1, 1, 0}, {"X-Foo: b\r\n", "X-Foo: b\r\n", ""}},
        {"blank inside a name", "X Foo: b\r\nHost: h\r\n", {0, 0, 0}, {"", "", ""}},
        {"NUL", std::string("Host: a\r\nX: \0b\r\n", 16), {0, 0, 0}, {"", "", ""}},
        {"over-long value", "Host: a\r\nX-Big: " + longValue + "\r\nAccept: b\r\n", {1, 1, 0},
         {"Host: a\r\nAccept: b\r\n", "Host: a\r\nAccept: b\r\n", ""}},
        {"line without colon", "Host: a\r\ngarbage\r\nAccept: b\r\n", {1, 1, 0},
         {"Host: a\r\nAccept: b\r\n", "Host: a\r\nAccept: b\r\n", ""}},
        {"continuation with a tab", "X-A: one\r\n\ttwo\r\nHost: h\r\n", {1, 1, 1},
         {"X-A: one two\r\nHost: h\r\n", "X-A: one two\r\nHost: h\r\n", "X-A: one two\r\nHost: h\r\n"}},
        {"field hidden in a fold", "X-A: one\n  Content-Length: 5\r\nHost: h\r\n", {1, 1, 1},
         {"X-A: one Content-Length: 5\r\nHost: h\r\n", "X-A: one Content-Length: 5\r\nHost: h\r\n",
          "X-A: one Content-Length: 5\r\nHost: h\r\n"}},
        {"blank continuation line", "X-A: one\r\n \r\nHost: h\r\n", {0, 0, 0}, {"", "", ""}},
        {"empty line before more fields", "Host: a\r\n\r\nX: y\r\n", {0, 0, 0}, {"", "", ""}},
        {"no final LF", "Host: a\r\nX: y", {0, 0, 0}, {"", "", ""}},
        {"empty block", "", {1, 1, 1}, {"", "", ""}},
        {"same Content-Length twice", "Content-Length: 10\r\nContent-Length: 10\r\n", {1, 1, 0},
         {"Content-Length: 10\r\n", "Content-Length: 10\r\n", ""}},
        {"different Content-Length values", "Content-Length: 10\r\nContent-Length: 20\r\n", {0, 0, 0},
         {"", "", ""}},
        {"different Content-Length values, larger first", "Content-Length: 20\r\nContent-Length: 10\r\n", {0, 0, 0},
         {"", "", ""}},
        {"Content-Length with a sign", "Content-Length: +5\r\n", {0, 0, 0}, {"", "", ""}},
        {"negative Content-Length", "Content-Length: -5\r\n", {0, 0, 0}, {"", "", ""}},
        {"Content-Length with trailing text", "Content-Length: 5abc\r\n", {0, 0, 0}, {"", "", ""}},
        {"Content-Length as a list", "Content-Length: 5, 5\r\n", {0, 0, 0}, {"", "", ""}},
        {"folded Content-Length", "Content-Length: 5\r\n 6\r\n", {0, 0, 0}, {"", "", ""}},
        {"overflowing Content-Length", "Content-Length: 99999999999999999999\r\n", {0, 0, 0}, {"", "", ""}},
        {"Content-Length name with a blank", "Content-Length : 5\r\n", {1, 1, 0},
         {"Content-Length: 5\r\n", "Content-Length: 5\r\n", ""}},
        {"vertical tab after a name", "Content-Length\v: 5\r\nHost: h\r\n", {1, 1, 0},
         {"Content-Length: 5\r\nHost: h\r\n", "Content-Length: 5\r\nHost: h\r\n", ""}},
        {"control byte inside a name", "X\x01Y: 1\r\nHost: h\r\n", {0, 0, 0}, {"", "", ""}},
        {"control byte inside a value", "X-Y: a\x01b\r\nHost: h\r\n", {0, 0, 0}, {"", "", ""}},
        {"tab inside a value", "X-Y: a\tb\r\nHost: h\r\n", {1, 1, 1},
         {"X-Y: a\tb\r\nHost: h\r\n", "X-Y: a\tb\r\nHost: h\r\n", "X-Y: a\tb\r\nHost: h\r\n"}},
        {"line starting with a CR", "X: a\r\n\rY: b\r\nHost: h\r\n", {0, 0, 0}, {"", "", ""}},
        {"line break inside a name", "X-A\n B: c\r\nHost: h\r\n", {0, 0, 0}, {"", "", ""}},
    };
    // clang-format on
    for (const ParseCase &c : cases) {
        for (int m = 0; m < 3; ++m) {
            SCOPED_TRACE(std::string(c.what) + " mode " + std::to_string(modes[m]));
            httpHeaderRelaxedParser = modes[m];
            // Each round starts from an empty header; without this the fields of the previous mode
            // would be packed again.
            httpHeaderReinit(&hdr);
            EXPECT_EQ(parse(c.block), c.ok[m]);
            std::string packed = packFields(&hdr);
            // For a refused block the packed column is not read; its empty strings only fill the
            // place.
            if (c.ok[m])
                EXPECT_EQ(packed, c.packed[m]);
            else
                EXPECT_EQ(packed, "") << "a failed parse leaves the header empty";
            // The running length always equals what packing writes.
            EXPECT_EQ(hdr.len, (int)packed.size());
        }
    }
}

// The same line is parsed twice, and only the switch differs. Each half has a capture of its own,
// so the second cannot pass on text logged during the first.
TEST_F(HttpHeaderTest, RelaxedNoticesAreLoggedAtLevelTwoWhenOnAndOneWhenWarn)
{
    {
        LogCapture log(55, 1);
        httpHeaderRelaxedParser = 1;
        ASSERT_EQ(parse("X-Foo : b\r\n"), 1);
        // The parse succeeds, yet the notice must stay out of a level 1 log: a tolerated oddity is
        // not worth a line by default.
        EXPECT_EQ(log.text().find("NOTICE: Whitespace after header name"), std::string::npos);
    }
    // Empties the header between the halves, so that the second parse does not add to the first
    // one's fields.
    httpHeaderReinit(&hdr);
    {
        LogCapture log(55, 1);
        httpHeaderRelaxedParser = -1;
        ASSERT_EQ(parse("X-Foo : b\r\n"), 1);
        EXPECT_NE(log.text().find("NOTICE: Whitespace after header name in 'X-Foo : b'"), std::string::npos);
    }
}

// Peer text that is quoted in the log must not be able to begin a line of its own there. The stray
// CR therefore has to appear as the four characters \x0d.
TEST_F(HttpHeaderTest, LogLinesEscapeLineBreaksOfPeerText)
{
    LogCapture log(55, 1);
    // Only strict mode refuses a stray CR; the tolerant modes would turn it into a blank and the
    // parse would answer 1.
    httpHeaderRelaxedParser = 0;
    ASSERT_EQ(parse("Host: a\rFAKE LOG LINE\r\n"), 0);
    std::string t = log.text();
    EXPECT_NE(t.find("suspicious CR"), std::string::npos);
    EXPECT_EQ(t.find("\rFAKE"), std::string::npos);
    EXPECT_NE(t.find("\\x0dFAKE"), std::string::npos);
    // 8-bit bytes too: a raw 0x9b starts a control sequence on some terminals.
    const char high[] = "X-Name: caf\xc3\xa9\x9b";
    // The length leaves out the array's closing NUL, which would otherwise be part of the text to
    // show.
    EXPECT_STREQ(httpHeaderDebugText(high, high + sizeof(high) - 1), "X-Name: caf\\xc3\\xa9\\x9b");
}

// Secret fields are known by name in any case and with a blank before the colon, as the
// proxy-authorization line shows. The name stays in the log and the value becomes [hidden]. The
// line without a colon has no value to hide and appears as it came.
TEST_F(HttpHeaderTest, LogLinesHideCredentialsAndCookies)
{
    LogCapture log(55, 1);
    httpHeaderRelaxedParser = -1; // warn: the whole block is logged at level 1
    ASSERT_EQ(parse("Host: a\r\nAuthorization: Basic c2VjcmV0\r\nproxy-authorization : Basic c2VjcmV0\r\n"
                    "Cookie: id=secret\r\nProxy-Authenticate: NTLM c2VjcmV0\r\ngarbage\r\n"),
              1);
    std::string t = log.text();
    // Two searches, because the cookie carries its secret as plain text while the other fields
    // carry an encoded one.
    EXPECT_EQ(t.find("secret"), std::string::npos) << t;
    EXPECT_EQ(t.find("c2VjcmV0"), std::string::npos) << t;
    EXPECT_NE(t.find(" in {Host: a\\x0d\\x0aAuthorization: [hidden]\\x0d\\x0aproxy-authorization: [hidden]"
                     "\\x0d\\x0aCookie: [hidden]\\x0d\\x0aProxy-Authenticate: [hidden]\\x0d\\x0agarbage\\x0d\\x0a}"),
              std::string::npos)
        << t;
    EXPECT_STREQ(httpHeaderDebugText("Cookie", "Cookie" + 6), "Cookie") << "a bare name has no value to hide";
    // Lines folded into a hidden value are part of it.
    const char folded[] = "Cookie: a=1\r\n b=secret\r\n\tc=secret\r\nHost: a\r\n";
    // Both kinds of continuation, one led by a blank and one by a tab, vanish into the single
    // [hidden]. Showing resumes at Host, the first line that starts a new field.
    EXPECT_STREQ(httpHeaderDebugText(folded, folded + sizeof(folded) - 1),
                 "Cookie: [hidden]\\x0d\\x0aHost: a\\x0d\\x0a");
}

// Pins the numbering and the names together: a field added in the middle of the enum shifts every
// later id and must be added at the same place in this list.
TEST_F(HttpHeaderTest, FieldTableOrderAndNames)
{
    // clang-format off
    static const char *const names[HDR_ENUM_END] = {
        "Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Accept-Ranges", "Age", "Allow",
        "Authorization", "Cache-Control", "Connection", "Content-Base", "Content-Disposition", "Content-Encoding",
        "Content-Language", "Content-Length", "Content-Location", "Content-MD5", "Content-Range", "Content-Type",
        "Cookie", "Date", "ETag", "Expires", "From", "Host", "If-Match", "If-Modified-Since", "If-None-Match",
        "If-Range", "Last-Modified", "Link", "Location", "Max-Forwards", "Mime-Version", "Pragma",
        "Proxy-Authenticate", "Proxy-Authentication-Info", "Proxy-Authorization", "Proxy-Connection", "Public",
        "Range", "Request-Range", "Referer", "Retry-After", "Server", "Set-Cookie", "Title", "Transfer-Encoding",
        "Upgrade", "User-Agent", "Vary", "Via", "Warning", "WWW-Authenticate", "Authentication-Info", "X-Cache",
        "X-Cache-Lookup", "X-Forwarded-For", "X-Request-URI", "X-Quarn-Error", "Negotiate", "Other:"};
    // clang-format on
    EXPECT_EQ(HDR_OTHER, 61);
    // Type codes start at 63, just above this end mark, so no type equals an id. From ftInt at 63,
    // eight steps lead to ftSize at 71.
    EXPECT_EQ(HDR_ENUM_END, 62);
    EXPECT_EQ(ftInt, 63);
    EXPECT_EQ(ftSize, 71);
    int lists = 0;
    for (int id = 0; id < HDR_ENUM_END; ++id) {
        SCOPED_TRACE(names[id]);
        EXPECT_STREQ(httpHeaderNameOfId((HttpHeaderId)id), names[id]);
        // HDR_OTHER is left out because its name is a label and not a field that can be looked up.
        if (id < HDR_OTHER) {
            EXPECT_EQ(httpHeaderIdOfName(names[id], -1), id);
            std::string lower(names[id]);
            for (char &c : lower)
                c = (char)tolower((unsigned char)c);
            EXPECT_EQ(httpHeaderIdOfName(lower.c_str(), -1), id) << "names match in any case";
        }
        // Adds up the answers, so httpHeaderIsList must return exactly 0 or 1 for the total of 23
        // to hold.
        lists += httpHeaderIsList((HttpHeaderId)id);
    }
    EXPECT_EQ(httpHeaderIdOfName("Other:", -1), HDR_OTHER) << "the HDR_OTHER name never matches";
    EXPECT_EQ(httpHeaderIdOfName("Hos", -1), HDR_OTHER);
    // With a length given, only the first four bytes count.
    EXPECT_EQ(httpHeaderIdOfName("Hostx", 4), HDR_HOST);
    EXPECT_EQ(lists, 23);
    // Place 41 holds Referer although id 41 is HDR_REQUEST_RANGE and Referer's id is 42. Code that
    // used an id as an index into HeaderFieldDefs would mix up these two.
    EXPECT_EQ(HeaderFieldDefs[41].id, HDR_REFERER) << "Referer stands before Request-Range in the static table";
    EXPECT_EQ(httpHeaderTypeOfId(HDR_CONTENT_LENGTH), ftSize);
    EXPECT_EQ(httpHeaderTypeOfId(HDR_IF_RANGE), ftDate_1123_or_ETag);
    // Types are looked up by id, not by place in the static table.
    EXPECT_EQ(httpHeaderTypeOfId(HDR_REFERER), ftStr);
    // With the two swapped, Referer would be typed as a range, and reading it as a string would be
    // a type mismatch.
    EXPECT_EQ(httpHeaderTypeOfId(HDR_REQUEST_RANGE), ftRange);
    ASSERT_EQ(parse("Referer: http://a/\r\nRequest-Range: bytes=0-9\r\n"), 1);
    EXPECT_STREQ(httpHeaderStrValue(&hdr, HDR_REFERER), "http://a/");
}

// Known fields point at the field table's static names: no string per name,
// and entries outlive a rebuild of the table.
TEST_F(HttpHeaderTest, KnownFieldNamesAreTheTablesOwn)
{
    // A baseline, so that only what this parse allocates is compared below.
    const int64_t inuse = TheMeter.inuse.level;
    ASSERT_EQ(parse("Content-Type: text/html\r\nX-Foo: bar\r\n"), 1);
    const HttpHeaderEntry *ct = httpHeaderLookupEntry(&hdr, HDR_CONTENT_TYPE);
    ASSERT_NE(ct, nullptr);
    // Compares the pointers, not the characters: an equal copy of the name would fail.
    EXPECT_EQ(strBuf(ct->name), httpHeaderNameOfId(HDR_CONTENT_TYPE));
    // Two values and one unknown name (36-byte strings), two entries, and
    // the 16 slots of the entry vector (one 128-byte string).
    EXPECT_EQ(TheMeter.inuse.level - inuse,
              3 * 36 + 2 * (int64_t)MemPools[MEM_HTTP_HDR_ENTRY]->obj_size + 16 * (int64_t)sizeof(void *));
    // The copy belongs to the test until it is appended below, after which the header frees it.
    HttpHeaderEntry *copy = httpHeaderEntryCopy(ct);
    // The table is torn down and built again while entries still point at its names. This works
    // only because those names are static text that the table borrows too.
    httpHeaderFinish();
    httpHeaderInitialize();
    httpHeaderAppendEntry(&hdr, copy);
    EXPECT_EQ(packFields(&hdr), "Content-Type: text/html\r\nX-Foo: bar\r\nContent-Type: text/html\r\n");
}

// Values go in through the typed adders and come back through the matching getters, and the packed
// text then shows the exact form of each, in the order of adding.
TEST_F(HttpHeaderTest, TypedAddersAndGetters)
{
    httpHeaderAddInt(&hdr, HDR_MAX_FORWARDS, 7);
    // Larger than 32 bits can hold, so a narrowing anywhere on the way in or out would show.
    httpHeaderAddSize(&hdr, HDR_CONTENT_LENGTH, 5000000000LL);
    httpHeaderAddTime(&hdr, HDR_DATE, 784111777);
    httpHeaderAddStr(&hdr, HDR_HOST, "example.com");
    httpHeaderAddStrf(&hdr, HDR_X_CACHE, "MISS from %s", "here");
    httpHeaderAddExt(&hdr, "X-Custom", "v");
    httpHeaderAddAuthChallenge(&hdr, "Basic", "proxy");
    EXPECT_EQ(httpHeaderIntValue(&hdr, HDR_MAX_FORWARDS), 7);
    EXPECT_EQ(httpHeaderSizeValue(&hdr, HDR_CONTENT_LENGTH), 5000000000LL);
    EXPECT_EQ(httpHeaderTimeValue(&hdr, HDR_DATE), 784111777);
    EXPECT_STREQ(httpHeaderStrValue(&hdr, HDR_HOST), "example.com");
    // Numbers and times report a missing field as -1, while strings report it as a null pointer.
    EXPECT_EQ(httpHeaderIntValue(&hdr, HDR_AGE), -1) << "absent";
    EXPECT_EQ(httpHeaderTimeValue(&hdr, HDR_EXPIRES), -1);
    EXPECT_EQ(httpHeaderStrValue(&hdr, HDR_FROM), nullptr);
    EXPECT_EQ(packFields(&hdr), "Max-Forwards: 7\r\nContent-Length: 5000000000\r\n"
                                "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nHost: example.com\r\n"
                                "X-Cache: MISS from here\r\nX-Custom: v\r\n"
                                "WWW-Authenticate: Basic realm=\"proxy\"\r\n");
    EXPECT_EQ(hdr.len, (int)packFields(&hdr).size());
    String v = httpHeaderValueByName(&hdr, "x-custom");
    EXPECT_STREQ(strBuf(v), "v");
    // httpHeaderValueByName hands out a new String each time, so the caller has to release it.
    stringRelease(&v);
    // Text too long for a field is left out, not an abort.
    const int before = hdr.len;
    const std::string huge(70000, 'u');
    httpHeaderAddStr(&hdr, HDR_LOCATION, huge.c_str());
    httpHeaderAddExt(&hdr, "X-Huge", huge.c_str());
    // Here the text only becomes too long through formatting, so the check has to come after the
    // value is built.
    httpHeaderAddStrf(&hdr, HDR_VIA, "1.0 %s", huge.c_str());
    // An unchanged len shows that none of the three adders left an entry behind; the Location
    // check below covers the mask bit as well.
    EXPECT_EQ(hdr.len, before);
    EXPECT_FALSE(httpHeaderContains(&hdr, HDR_LOCATION));
}

TEST_F(HttpHeaderTest, UnparsableNumbersAreAbsentValues)
{
    // The parser keeps both fields as text, since neither is checked on the way in. The failure
    // comes later, in the typed getters, which answer as if the field were absent.
    ASSERT_EQ(parse("Max-Forwards: x\r\nDate: yesterday\r\n"), 1);
    EXPECT_EQ(httpHeaderIntValue(&hdr, HDR_MAX_FORWARDS), -1);
    EXPECT_EQ(httpHeaderTimeValue(&hdr, HDR_DATE), -1);
    // A Content-Length that is not plain digits refuses the whole block.
    httpHeaderReinit(&hdr);
    EXPECT_EQ(parse("Content-Length: abc\r\n"), 0);
    // The value is unknown here because the refused block left the header empty.
    EXPECT_EQ(httpHeaderSizeValue(&hdr, HDR_CONTENT_LENGTH), -1);
    // Added by our own code, a negative-looking value still reads as unknown.
    httpHeaderAppendEntry(&hdr, httpHeaderEntryNew(HDR_CONTENT_LENGTH, nullptr, "-5"));
    // This entry went around the parser's digit check, and "-5" does convert to a number, so the
    // getter itself has to turn a negative size into -1.
    EXPECT_EQ(httpHeaderSizeValue(&hdr, HDR_CONTENT_LENGTH), -1);
}

// The scheme matches in any case but must end at a blank: "basic" serves for "Basic", while
// "Basicx" does not, although it starts with the same letters. On a match the credentials come
// back decoded.
TEST_F(HttpHeaderTest, AuthCredentialsNeedSchemeAndBlank)
{
    ASSERT_EQ(parse("Authorization: basic dXNlcjpwYXNz\r\nProxy-Authorization: Basicx dXNlcjpwYXNz\r\n"), 1);
    EXPECT_STREQ(httpHeaderAuthCredentials(&hdr, HDR_AUTHORIZATION, "Basic"), "user:pass");
    EXPECT_EQ(httpHeaderAuthCredentials(&hdr, HDR_PROXY_AUTHORIZATION, "Basic"), nullptr);
    EXPECT_EQ(httpHeaderAuthCredentials(&hdr, HDR_AUTHORIZATION, "Digest"), nullptr);
}

TEST_F(HttpHeaderTest, ListWalkerSkipsEmptyItemsAndRespectsQuotes)
{
    // The two quoted cases show what keeps a comma inside an item. In the second, the escaped
    // quote does not close the text, so the comma after it still belongs to the first item and
    // only the later one separates.
    struct Case {
        const char *list;
        std::vector<std::string> items;
    } cases[] = {
        {"a, b ,c", {"a", "b", "c"}},
        {"public,,no-store", {"public", "no-store"}},
        {"a, ,b", {"a", "b"}},
        {",a,", {"a"}},
        {"x=\"1,2\", y", {"x=\"1,2\"", "y"}},
        {"x=\"a\\\",b\", y", {"x=\"a\\\",b\"", "y"}},
        {"", {}},
        {" , ", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        String s;
        ASSERT_EQ(stringFromCstr(&s, c.list), 0);
        std::vector<std::string> got;
        const char *item;
        int ilen;
        // A null pos starts the walk; a position left over from the previous list would point into
        // a String already released.
        const char *pos = nullptr;
        while (httpListNextItem(&s, ',', &item, &ilen, &pos))
            got.emplace_back(item, ilen);
        EXPECT_EQ(got, c.items);
        stringRelease(&s);
    }
    String l;
    ASSERT_EQ(stringFromCstr(&l, "close,,X-Private"), 0);
    EXPECT_TRUE(httpListHasItem(&l, "x-private", ','));
    // An item must match in full, so the beginning of X-Private is not enough.
    EXPECT_FALSE(httpListHasItem(&l, "X-Priv", ','));
    // The substring test knows nothing of items: this text begins in one, crosses the empty one
    // and ends in another.
    EXPECT_TRUE(httpListHasSubstr(&l, "e,,X", ','));
    EXPECT_FALSE(httpListHasSubstr(&l, "x-private", ','));
    ASSERT_TRUE(httpListAppend(&l, "more", ','));
    // Appending leaves the empty item alone and only adds the delimiter, a blank and the new item.
    EXPECT_STREQ(strBuf(l), "close,,X-Private, more");
    stringRelease(&l);
}

// The index must answer exactly as a walk of the list: a name of an
// item's length still needs the comparison, an item of 63 bytes or more
// shares one length mark with every other long item, and an empty list
// has nothing.
TEST_F(HttpHeaderTest, ListIndexAnswersAsTheWalk)
{
    const std::string long_item(70, 'x');
    // Trimmed, the items are 5, 9, 5 and 70 bytes long. The quoted one counts its quotes, and its
    // comma does not split it.
    const std::string list = "close,, X-Private ,\"a,b\"," + long_item;
    struct Case {
        const char *list;
        std::string word;
        bool has;
    };
    // clang-format off
    const Case cases[] = {
        {list.c_str(), "x-private", true},
        {list.c_str(), "X-Privatf", false},  // an item's length, another name
        {list.c_str(), "X-Priv", false},
        {list.c_str(), "CLOSE", true},
        {list.c_str(), "\"a,b\"", true},
        {list.c_str(), long_item, true},
        {list.c_str(), std::string(64, 'x'), false},  // long, but not that long item
        {list.c_str(), std::string(71, 'x'), false},
        {"", "close", false},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        String l;
        ASSERT_EQ(stringFromCstr(&l, c.list), 0);
        // The index only points at l, so l must stay unchanged until both questions are answered.
        HttpListIndex index;
        httpListIndexInit(&index, &l, ',');
        EXPECT_EQ(httpListIndexHasItem(&index, c.word.c_str(), (int)c.word.size()) != 0, c.has);
        // The plain walk is held to the same expected answer, so the two functions cannot drift
        // apart unnoticed.
        EXPECT_EQ(httpListHasItem(&l, c.word.c_str(), ',') != 0, c.has);
        stringRelease(&l);
    }
}

// Fields of the same name are joined in the order they came, with a comma and a blank, even when
// other fields stand between them or the names differ in case.
TEST_F(HttpHeaderTest, JoinedListsAndConnectionTokens)
{
    ASSERT_EQ(parse("Cache-Control: public\r\nConnection: close\r\nCache-Control: max-age=5\r\n"
                    "Proxy-Connection: keep-alive\r\nX-Ext: a\r\nx-ext: b\r\nVia: 1.0 a\r\n"),
              1);
    String cc = httpHeaderJoinList(&hdr, HDR_CACHE_CONTROL);
    EXPECT_STREQ(strBuf(cc), "public, max-age=5");
    stringRelease(&cc);
    String ext = httpHeaderValueByName(&hdr, "X-EXT");
    EXPECT_STREQ(strBuf(ext), "a, b");
    stringRelease(&ext);
    // Yields only what follows the equals sign of the member, taken from the joined list.
    String m = httpHeaderListMemberById(&hdr, HDR_CACHE_CONTROL, "max-age", ',');
    EXPECT_STREQ(strBuf(m), "5");
    stringRelease(&m);
    String none = httpHeaderListMemberByName(&hdr, "Cache-Control", "Max-age", ',');
    EXPECT_EQ(strLen(none), 0) << "member names are case-sensitive";
    stringRelease(&none);
    // Proxy-Connection, when present, is asked instead of Connection.
    EXPECT_TRUE(httpHeaderHasConnToken(&hdr, "keep-alive"));
    // The block does say "Connection: close", but the Proxy-Connection field hides it.
    EXPECT_FALSE(httpHeaderHasConnToken(&hdr, "close"));
}

// A token is found in whichever of several Connection fields holds it, as
// an item of its list and never as part of a longer one.
TEST_F(HttpHeaderTest, ConnectionTokensInAnyOfSeveralFields)
{
    // "x-close" ends in the token asked for last, which catches a search by substring. The other
    // two tokens stand only in the second field, which catches one that stops at the first.
    ASSERT_EQ(parse("Connection: x-close\r\nHost: a\r\nConnection: te, keep-alive\r\n"), 1);
    EXPECT_TRUE(httpHeaderHasConnToken(&hdr, "keep-alive"));
    EXPECT_TRUE(httpHeaderHasConnToken(&hdr, "te"));
    EXPECT_FALSE(httpHeaderHasConnToken(&hdr, "close"));
}

// Removes by position, by id and by name in turn. After each the mask must match what is left, and
// at the end len must be back at 0, which holds only if every removal subtracted exactly what its
// line added.
TEST_F(HttpHeaderTest, RemovalKeepsMaskAndLengthExact)
{
    ASSERT_EQ(parse("Host: a\r\nAge: 1\r\nAge: 2\r\nX-A: 1\r\n"), 1);
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    // Removes the entry the walk stands on, which must not make the walk skip or repeat the ones
    // after it.
    while ((e = httpHeaderNextEntry(&hdr, &pos)))
        if (e->id == HDR_HOST)
            httpHeaderRemoveAt(&hdr, pos);
    EXPECT_FALSE(httpHeaderContains(&hdr, HDR_HOST)) << "the last Host line is gone, so is its bit";
    EXPECT_EQ(httpHeaderLookupEntry(&hdr, HDR_HOST), nullptr);
    // Answers how many entries went, so a second call on the same id gives 0.
    EXPECT_EQ(httpHeaderRemoveById(&hdr, HDR_AGE), 2);
    EXPECT_FALSE(httpHeaderContains(&hdr, HDR_AGE));
    EXPECT_EQ(httpHeaderRemoveById(&hdr, HDR_AGE), 0);
    EXPECT_EQ(httpHeaderRemoveByName(&hdr, "x-a"), 1);
    EXPECT_EQ(hdr.len, 0);
    EXPECT_EQ(packFields(&hdr), "");
}

// Fields present in fresh replace those of the same id in hdr, except for ids in skip. All the old
// lines have to go before new ones are added: removing them line by line would let the second
// Cache-Control wipe out the first.
TEST_F(HttpHeaderTest, RefreshKeepsEveryLineOfARepeatedField)
{
    HttpHeader fresh;
    httpHeaderSetup(&fresh, hoReply);
    ASSERT_EQ(parse("Cache-Control: private\r\nContent-Length: 10\r\nETag: \"old\"\r\nX-Keep: 1\r\n"), 1);
    std::string f = "Cache-Control: max-age=5\r\nCache-Control: no-transform\r\nContent-Length: 99\r\n"
                    "ETag: \"new\"\r\nX-Keep: 2\r\n";
    // A copy in a vector, because the parser may write into the text it reads.
    std::vector<char> buf(f.begin(), f.end());
    ASSERT_EQ(httpHeaderParseBlock(&fresh, buf.data(), buf.data() + buf.size()), 1);
    HttpFieldMask skip = 0;
    httpFieldMaskSet(&skip, HDR_CONTENT_LENGTH);
    // This one bit stands for every field the table does not know, so X-Keep stays at 1.
    httpFieldMaskSet(&skip, HDR_OTHER);
    httpHeaderRefreshFrom(&hdr, &fresh, skip);
    // Kept fields come first and refreshed ones are appended, so ETag moves to the end.
    EXPECT_EQ(packFields(&hdr), "Content-Length: 10\r\nX-Keep: 1\r\nCache-Control: max-age=5\r\n"
                                "Cache-Control: no-transform\r\nETag: \"new\"\r\n");
    EXPECT_EQ(hdr.len, (int)packFields(&hdr).size());
    // The fixture knows only hdr; a header made here must be cleaned here.
    httpHeaderClean(&fresh);
}

TEST_F(HttpHeaderTest, RepeatedRefreshesDoNotGrowTheHeader)
{
    HttpHeader fresh;
    httpHeaderSetup(&fresh, hoReply);
    ASSERT_EQ(parse("Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nETag: \"a\"\r\nX-Keep: 1\r\n"), 1);
    std::string f = "Date: Mon, 07 Nov 1994 08:49:37 GMT\r\nETag: \"b\"\r\n";
    std::vector<char> buf(f.begin(), f.end());
    ASSERT_EQ(httpHeaderParseBlock(&fresh, buf.data(), buf.data() + buf.size()), 1);
    for (int i = 0; i < 100; i++)
        httpHeaderRefreshFrom(&hdr, &fresh, 0);
    // Counts slots, deleted ones included. If every round left its two emptied slots behind, the
    // count would pass 200 although the packed text stayed the same.
    EXPECT_EQ(hdr.entries.count, 3);
    EXPECT_EQ(packFields(&hdr), "X-Keep: 1\r\nDate: Mon, 07 Nov 1994 08:49:37 GMT\r\nETag: \"b\"\r\n");
    httpHeaderClean(&fresh);
}

// One access line read as the configuration reads it.
acl_access *accessLine(const char *text)
{
    // A writable copy with its NUL, which lives just long enough for the line to be parsed.
    std::vector<char> buf(text, text + strlen(text) + 1);
    configTokenReset(buf.data());
    // Starts as an empty list that the parser fills; the caller destroys it with
    // aclDestroyAccessList.
    acl_access *list = nullptr;
    aclParseAccessLine(&list);
    return list;
}

// Covers each way a field can go: denied with a replacement (User-Agent), denied outright (Via,
// From), allowed (Host), without an access list (Accept), and unknown names under a named rule or
// the "Other" one. It needs httpHeaderMangleAccessHook to be set, since without it every field
// would be kept.
TEST_F(HttpHeaderTest, HeaderAccessAndReplaceFilter)
{
    char all[] = "all src 0.0.0.0/0";
    configTokenReset(all);
    // The ACL has to exist before the access lines below refer to it by name.
    aclParseAclLine(&Config.acl);
    acl_access *allow = accessLine("allow all");
    acl_access *deny = accessLine("deny all");
    // Zeroed, so every id not set below has no access list and keeps its field.
    HeaderMangleRule rules[HDR_ENUM_END] = {};
    char replacement[] = "Mozilla/5.0 (masked)";
    char named[] = "x-secret";
    HeaderMangleRule secretRule = {deny, nullptr, named, nullptr};
    rules[HDR_USER_AGENT] = {deny, replacement, nullptr, nullptr};
    rules[HDR_VIA] = {deny, nullptr, nullptr, nullptr};
    rules[HDR_FROM] = {deny, nullptr, nullptr, nullptr};
    rules[HDR_HOST] = {allow, nullptr, nullptr, nullptr};
    // The named rule hangs from this one and is tried first; this rule takes the unknown names
    // left over.
    rules[HDR_OTHER] = {deny, nullptr, nullptr, &secretRule};
    httpHeaderMangleRules = rules;
    ASSERT_EQ(parse(
                  "Host: h\r\nUser-Agent: real\r\nFrom: f\r\nVia: 1.0 x\r\nX-Secret: s\r\nAccept: a\r\nX-Other: o\r\n"),
              1);
    httpHeaderFilterAll(&hdr, nullptr);
    EXPECT_EQ(packFields(&hdr), "Host: h\r\nUser-Agent: Mozilla/5.0 (masked)\r\nAccept: a\r\n");
    // The longer User-Agent value and the removed lines must both have been booked in len.
    EXPECT_EQ(hdr.len, (int)packFields(&hdr).size());
    EXPECT_FALSE(httpHeaderContains(&hdr, HDR_VIA));
    EXPECT_EQ(httpHeaderLookupEntry(&hdr, HDR_FROM), nullptr) << "a filtered field leaves no stale bit";
    // The named rule matches without regard to case; the Other rule covers the rest.
    rules[HDR_OTHER].access_list = allow;
    httpHeaderReinit(&hdr);
    ASSERT_EQ(parse("X-SECRET: s\r\nX-Other: o\r\n"), 1);
    httpHeaderFilterAll(&hdr, nullptr);
    // X-SECRET still goes, by its own rule, although the "Other" rule now allows everything.
    EXPECT_EQ(packFields(&hdr), "X-Other: o\r\n");
    // Several rules share these two lists, so each is destroyed once here and not once per rule.
    // The lists go before the ACLs they refer to.
    aclDestroyAccessList(&allow);
    aclDestroyAccessList(&deny);
    aclDestroyAcls(&Config.acl);
}

} // namespace
