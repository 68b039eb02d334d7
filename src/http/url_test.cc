/*
 * Drives the URL parser and its helpers with tables of inputs and compares the results with exact
 * strings, codes or signs. A typical test sets the process-wide URL settings, parses a text into a
 * request, takes a link on it because a new request starts with none, compares its text forms, and
 * drops the link again. The fixture puts those settings back around each test, so a test may
 * change them freely. The table of method names is not put back, which is why the test that fills
 * its extension slots stands at the end.
 */
#include "url.h"

#include "HttpRequest.h"
#include "cache_cf.h"
#include "config_testlib.h"
#include "debug.h"
#include "http_testkit.h"
#include "mem.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Holds no data of its own; it exists to give each test the same three settings, which are globals
// and would otherwise carry over from one test to the next.
class UrlTest : public ::testing::Test {
protected:
    // Runs before each test, so the two initialisers are called again for every test that shares a
    // process.
    void SetUp() override
    {
        memTypesInit();
        httpHeaderInitialize();
        urlUriWhitespace = URI_WHITESPACE_STRIP;
        urlAppendDomain = nullptr;
        urlStripQueryTerms = 1;
    }
    // The append domain is only pointed away from, not released, since the tests set it to string
    // literals.
    void TearDown() override
    {
        urlUriWhitespace = URI_WHITESPACE_STRIP;
        urlAppendDomain = nullptr;
        urlStripQueryTerms = 1;
    }
};

// Parses one URL under each whitespace mode. Only the path changes with the mode: "/a b" becomes
// "/ab", "/a b", "/a%20b" or "/a", or the URL is refused. The last row uses 7, which is no defined
// mode, and expects the same result as strip.
TEST_F(UrlTest, WhitespaceModes)
{
    struct Case {
        int mode;
        const char *full; // NULL: refused
        const char *log;
    } cases[] = {
        {URI_WHITESPACE_STRIP, "http://U:P@www.ex.com:8080/ab", "http://U@www.ex.com:8080/ab"},
        {URI_WHITESPACE_ALLOW, "http://U:P@www.ex.com:8080/a b", "http://U@www.ex.com:8080/a b"},
        {URI_WHITESPACE_ENCODE, "http://U:P@www.ex.com:8080/a%20b", "http://U@www.ex.com:8080/a%20b"},
        {URI_WHITESPACE_CHOP, "http://U:P@www.ex.com:8080/a", "http://U@www.ex.com:8080/a"},
        {URI_WHITESPACE_DENY, nullptr, nullptr},
        {7, "http://U:P@www.ex.com:8080/ab", "http://U@www.ex.com:8080/ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        urlUriWhitespace = c.mode;
        request_t *r = urlParse(METHOD_GET, "http://U:P@WWW.Ex.COM:8080/a b");
        // A NULL expected text stands for a refusal, so this one comparison covers both outcomes;
        // it is an ASSERT because the lines after it use the request.
        ASSERT_EQ(r != nullptr, c.full != nullptr);
        if (!r)
            continue;
        requestLinkAdd(r);
        // The host is lower-cased while the login keeps its case, since a user name or password
        // may depend on it.
        EXPECT_STREQ(r->host, "www.ex.com");
        EXPECT_STREQ(r->login, "U:P");
        EXPECT_EQ(r->port, 8080);
        EXPECT_EQ(r->protocol, PROTO_HTTP);
        // The full text belongs to the request, so it has to be compared before the link is
        // dropped.
        EXPECT_STREQ(urlFormatFull(r), c.full);
        EXPECT_STREQ(urlFormatForLog(r), c.log);
        requestLinkDrop(r);
    }
}

// Checks the limits and syntax of both URL forms, the plain one and the "host:port" of CONNECT.
// Accepted rows also show what is normalised: a trailing host dot and a default port vanish,
// "file" becomes "ftp", and CONNECT without a port gets 443. A line break in the path ends the URL
// there, but in a login or a URN it causes a refusal.
TEST_F(UrlTest, AcceptedAndRefusedUrls)
{
    const std::string big = "http://h/" + std::string(4096 - 9, 'x');
    const std::string fits = "http://h/" + std::string(4095 - 9, 'x');
    struct Case {
        int method;
        std::string url;
        const char *full; // NULL: refused
    } cases[] = {
        {METHOD_GET, "http://a_b.com/", nullptr},
        {METHOD_GET, "http://a..b.com/", nullptr},
        {METHOD_GET, "http://.a.com/", nullptr},
        {METHOD_GET, "http://a.com./x", "http://a.com/x"},
        {METHOD_GET, "http://a.com:0/", nullptr},
        {METHOD_GET, "http://a.com:65536/", nullptr},
        {METHOD_GET, "http://a.com:65535/", "http://a.com:65535/"},
        {METHOD_GET, "http://a.com:99999999999999999999/", nullptr},
        {METHOD_GET, "http://a.com:80/", "http://a.com/"},
        {METHOD_GET, "http://a.com:/", "http://a.com/"},
        {METHOD_GET, big, nullptr},
        {METHOD_GET, fits, nullptr}, // filled in below
        {METHOD_GET, "http://" + std::string(256, 'a') + "/", nullptr},
        {METHOD_GET, "http://" + std::string(255, 'a') + "/", nullptr}, // filled in below
        {METHOD_GET, "file://host/pub/x", "ftp://host/pub/x"},
        {METHOD_GET, "FTP://host/", "ftp://host/"},
        {METHOD_GET, "gopher://host/1", "gopher://host/1"},
        {METHOD_GET, "unknown://host/", nullptr},
        {METHOD_GET, "http:/host/", nullptr},
        {METHOD_GET, "http://", nullptr},
        {METHOD_GET, "http:///path", nullptr},
        {METHOD_GET, "http://u@/", nullptr},
        {METHOD_GET, "http://h/a\r\nInjected: x", "http://h/a"},
        {METHOD_GET, "http://u\r\nInjected: x@h/", nullptr},
        {METHOD_GET, "http://u v@h/", nullptr},
        {METHOD_GET, "http://a@b@h/", "http://a@b@h/"},
        {METHOD_GET, "urn:isbn:123", "urn:isbn:123"},
        {METHOD_GET, "urn:isbn:1\r\nInjected: x", nullptr},
        {METHOD_CONNECT, "h", "h:443"},
        {METHOD_CONNECT, "H.example:8443", "h.example:8443"},
        {METHOD_CONNECT, "h:0", nullptr},
        {METHOD_CONNECT, ":443", nullptr},
        {METHOD_CONNECT, "h:x", nullptr},
        {METHOD_CONNECT, "h:", "h:443"},
        {METHOD_GET, "", nullptr},
    };
    cases[11].full = nullptr;
    std::string fitsFull = fits;
    // The index is the row's position in the table, so a row inserted above it must shift this
    // number and the 13 below. The string has to outlive the loop, as the table keeps only a
    // pointer into it.
    cases[11].full = fitsFull.c_str();
    std::string host255 = "http://" + std::string(255, 'a') + "/";
    // A host of 255 characters just fits QUARNHOSTNAMELEN with its NUL; the row before it, with
    // 256, is refused.
    cases[13].full = host255.c_str();
    for (const Case &c : cases) {
        // Cut to 80 characters so that a failure on one of the 4 KB URLs stays readable.
        SCOPED_TRACE(c.url.substr(0, 80));
        request_t *r = urlParse(c.method, c.url.c_str());
        ASSERT_EQ(r != nullptr, c.full != nullptr);
        if (!r)
            continue;
        requestLinkAdd(r);
        EXPECT_STREQ(urlFormatFull(r), c.full);
        requestLinkDrop(r);
    }
    // An unknown scheme has no default port to fall back on.
    request_t *r = urlParse(METHOD_GET, "unknown://host/");
    EXPECT_EQ(r, nullptr);
    // A login that does not fit the request whole is refused, never cut
    // (cut, it would log in with another password).
    for (const std::string &login : {std::string(100, 'u') + ":" + std::string(26, 'p'),
                                    std::string(100, 'u') + ":" + std::string(27, 'p'), std::string(128, 'u')}) {
        SCOPED_TRACE(login.size());
        const std::string url = "ftp://" + login + "@h/";
        r = urlParse(METHOD_GET, url.c_str());
        // The logins are 127, 128 and 128 characters long (100 + 1 + 26, 100 + 1 + 27, and 128
        // without a colon). Only the first leaves room for the NUL in MAX_LOGIN_SZ bytes.
        ASSERT_EQ(r != nullptr, login.size() < MAX_LOGIN_SZ);
        if (!r)
            continue;
        requestLinkAdd(r);
        EXPECT_EQ(urlFormatFull(r), url);
        requestLinkDrop(r);
    }
}

// A leading zero is still decimal, so "08080" is 8080, while signs, blanks, hex prefixes and
// trailing text refuse the whole URL instead of being skipped.
TEST_F(UrlTest, PortIsDigitsAloneWithinRange)
{
    const struct {
        const char *port;
        // Zero can serve as the mark for a refusal because it is not a valid port itself.
        int expected; // 0: refused
        // clang-format off
    } cases[] = {
        {"443", 443}, {"1", 1}, {"65535", 65535}, {"08080", 8080},
        {"443abc", 0}, {"42050junk", 0}, {"8o", 0}, {"0x50", 0}, {"+80", 0}, {"-1", 0},
        {" 80", 0}, {"80 ", 0}, {"443:1", 0}, {"0", 0}, {"65536", 0},
        {"4294967377", 0},  // 2^32 + 81: no wrapping round to port 81
        {"99999999999999999999", 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        const std::string authority = std::string("127.0.0.1:") + c.port;
        // Each port goes through both parsing paths, as a CONNECT authority and inside an http
        // URL, which must agree. The temporary URL string may end with this expression because the
        // parser does not keep the text.
        for (request_t *r : {urlParse(METHOD_CONNECT, authority.c_str()),
                             urlParse(METHOD_GET, ("http://" + authority + "/x").c_str())}) {
            ASSERT_EQ(r != nullptr, c.expected != 0);
            if (!r)
                continue;
            requestLinkAdd(r);
            EXPECT_EQ(r->port, c.expected);
            requestLinkDrop(r);
        }
    }
}

TEST_F(UrlTest, RefusalsAreLoggedWithoutRawControlCharacters)
{
    // The capture has to exist before the first parse, as the checks at the end search the text of
    // all the calls together.
    LogCapture log(23, 3);
    // The literal is split because a hex escape takes every hex digit that follows it: unsplit,
    // "\x01b" would be the single byte 0x1b. The "jo\x01" literal further down is split before its
    // "e" for the same reason.
    EXPECT_EQ(urlParse(METHOD_GET, "http://a\x01"
                                   "b.com/"),
              nullptr);
    EXPECT_EQ(urlParse(METHOD_GET, "http://a.com:0/"), nullptr);
    EXPECT_EQ(urlParse(METHOD_GET, "http://\xc3\xa9\x9b.com/"), nullptr);
    EXPECT_EQ(urlParse(METHOD_CONNECT, "h:443\x1b"), nullptr);
    // The refusal happens in the login, so its log line has to name the user without the password
    // that follows the colon.
    EXPECT_EQ(urlParse(METHOD_GET, "http://jo\x01"
                                   "e:secret@h/"),
              nullptr);
    // With whitespace allowed, this URL is accepted and still logged. In that line the space stays
    // as it is, but the carriage return is written as %0d, so it cannot break the log line.
    urlUriWhitespace = URI_WHITESPACE_ALLOW;
    request_t *r = urlParse(METHOD_GET, "http://joe:secret@h/a b\rc");
    ASSERT_NE(r, nullptr);
    requestLinkAdd(r);
    requestLinkDrop(r);
    std::string t = log.text();
    EXPECT_NE(t.find("urlParse: URI has whitespace: {http://joe@h/a b%0dc}"), std::string::npos) << t;
    // Covers both URLs with a password, the refused one and the accepted one.
    EXPECT_EQ(t.find("secret"), std::string::npos);
    EXPECT_NE(t.find("urlParse: Illegal character in hostname 'a%01b.com'"), std::string::npos) << t;
    EXPECT_NE(t.find("urlParse: Invalid port '0'"), std::string::npos);
    EXPECT_NE(t.find("urlParse: Illegal character in hostname '%c3%a9%9b.com'"), std::string::npos) << t;
    EXPECT_NE(t.find("urlParse: Invalid port '443%1b'"), std::string::npos) << t;
    EXPECT_NE(t.find("urlParse: Illegal character in login 'jo%01e'"), std::string::npos) << t;
}

TEST_F(UrlTest, AppendDomainOnlyOnDotlessHosts)
{
    urlAppendDomain = ".example.com";
    request_t *a = requestLinkAdd(urlParse(METHOD_GET, "http://www/x"));
    request_t *b = requestLinkAdd(urlParse(METHOD_GET, "http://www.other.org/x"));
    EXPECT_STREQ(a->host, "www.example.com");
    EXPECT_STREQ(b->host, "www.other.org");
    requestLinkDrop(a);
    requestLinkDrop(b);
}

// Results share one static buffer, so each is compared before the next call overwrites it. Port 80
// is left out of the URL, and a NULL directory adds nothing between the authority and the name.
TEST_F(UrlTest, InternalUris)
{
    EXPECT_STREQ(internalMakeRemoteUri("Peer.Example.COM", 80, "/quarn-internal-dynamic/", "netdb"),
                 "http://peer.example.com/quarn-internal-dynamic/netdb");
    EXPECT_STREQ(internalMakeRemoteUri("peer.example.com", 3128, nullptr, "/x"), "http://peer.example.com:3128/x");
    // A neighbour named without its domain gets append_domain.
    EXPECT_STREQ(internalMakeRemoteUri("peer", 8080, "/d/", "n"), "http://peer:8080/d/n");
    urlAppendDomain = ".example.org";
    EXPECT_STREQ(internalMakeRemoteUri("peer", 8080, "/d/", "n"), "http://peer.example.org:8080/d/n");
    EXPECT_STREQ(internalMakeRemoteUri("peer.other", 8080, "/d/", "n"), "http://peer.other:8080/d/n");
    const std::string longHost(300, 'h');
    // An overlong host is cut to 255 characters here, unlike in urlParse, which refuses it. The
    // append domain is still set, but the cut name leaves no room for it.
    EXPECT_EQ(std::string(internalMakeRemoteUri(longHost.c_str(), 80, nullptr, "/n")),
              "http://" + longHost.substr(0, 255) + "/n");
    urlAppendDomain = nullptr;

    setConfigString(&Config.visible_hostname, "Proxy.Example.NET");
    EXPECT_STREQ(internalMakeLocalUri("/quarn-internal-static/icons/", "dir.png"),
                 "http://proxy.example.net:3128/quarn-internal-static/icons/dir.png");
    // The fixture does not restore Config, so the host name has to be reset here or later tests
    // would see it.
    setConfigString(&Config.visible_hostname, nullptr);
}

// Whitespace is allowed so that the tab survives parsing and reaches the formatters.
TEST_F(UrlTest, LogFormDropsPasswordAndQueryAndEscapesControls)
{
    urlUriWhitespace = URI_WHITESPACE_ALLOW;
    request_t *r = requestLinkAdd(urlParse(METHOD_GET, "http://joe:secret@h/p?q=1\tz"));
    EXPECT_STREQ(urlFormatFull(r), "http://joe:secret@h/p?q=1\tz");
    // Stripping cuts behind the "?", so a log still shows that there was a query.
    EXPECT_STREQ(urlFormatForLog(r), "http://joe@h/p?");
    // The same request is formatted again under the new setting, which works because the log form
    // is built on each call, whereas the full form is built once and kept.
    urlStripQueryTerms = 0;
    EXPECT_STREQ(urlFormatForLog(r), "http://joe@h/p?q=1%09z");
    requestLinkDrop(r);
}

// The position of a name in the list is its method code, so a method added to the enumeration must
// be added at the same place here.
TEST_F(UrlTest, MethodAndProtocolTables)
{
    // clang-format off
    static const char *const fixed[26] = {"NONE",     "GET",       "POST",       "PUT",       "HEAD",   "CONNECT",
                                          "TRACE",    "PURGE",     "OPTIONS",    "DELETE",    "PROPFIND",
                                          "PROPPATCH", "MKCOL",    "COPY",       "MOVE",      "LOCK",   "UNLOCK",
                                          "BMOVE",    "BDELETE",   "BPROPFIND",  "BPROPPATCH", "BCOPY", "SEARCH",
                                          "SUBSCRIBE", "UNSUBSCRIBE", "POLL"};
    // clang-format on
    for (int m = 1; m < 26; ++m) {
        EXPECT_STREQ(MethodNames[m], fixed[m]);
        EXPECT_EQ(urlMethodLookup(fixed[m]), m);
    }
    // POLL is 25, so the twenty extension slots take 26 to 45 and ERROR follows at 46. A new fixed
    // method moves these numbers, and with them the "enum=26" expected in the extension test.
    EXPECT_EQ(METHOD_EXT00, 26);
    EXPECT_EQ(METHOD_ERROR, 46);
    // A name beginning with "%" marks an empty slot and must not be found, or a client could send
    // "%EXT00" as a method.
    EXPECT_EQ(urlMethodLookup("%EXT00"), METHOD_NONE);
    EXPECT_EQ(urlMethodLookup("FETCH"), METHOD_NONE);
    struct P {
        const char *scheme;
        int proto;
        int port;
    } protos[] = {{"http", PROTO_HTTP, 80},
                  {"HTTPS", PROTO_HTTPS, 443},
                  {"ftp", PROTO_FTP, 21},
                  {"file", PROTO_FTP, 21},
                  {"gopher", PROTO_GOPHER, 70},
                  {"wais", PROTO_WAIS, 210},
                  {"cache_object", PROTO_CACHEOBJ, 3128},
                  {"urn", PROTO_URN, 0},
                  {"whois", PROTO_WHOIS, 43},
                  {"internal", PROTO_INTERNAL, 3128},
                  {"icp", PROTO_NONE, 0},
                  {"mailto", PROTO_NONE, 0}};
    for (const P &p : protos) {
        SCOPED_TRACE(p.scheme);
        // Lookup ignores case and maps "file" to FTP. "icp" has a protocol code but is not
        // accepted as a scheme, so it gives PROTO_NONE like an unknown one; port 0 means there is
        // no default.
        EXPECT_EQ(urlProtocolLookup(p.scheme), p.proto);
        EXPECT_EQ(urlProtocolDefaultPort(p.proto), p.port);
    }
    EXPECT_STREQ(ProtocolNames[PROTO_MAX], "TOTAL");
}

// What is allowed depends on the scheme: FTP takes PUT but not POST, gopher takes HEAD but not
// PUT. PURGE on FTP and TRACE on WAIS are expected to pass as well.
TEST_F(UrlTest, RequestSupported)
{
    struct Case {
        const char *url;
        int method;
        int ok;
        // clang-format off
    } cases[] = {
        {"ftp://h/", METHOD_PUT, 1},   {"ftp://h/", METHOD_POST, 0},    {"gopher://h/", METHOD_HEAD, 1},
        {"gopher://h/", METHOD_PUT, 0}, {"whois://h/", METHOD_POST, 0}, {"http://h/", METHOD_PROPFIND, 1},
        {"ftp://h/", METHOD_PURGE, 1}, {"wais://h/", METHOD_TRACE, 1},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        request_t *r = requestLinkAdd(urlParse(c.method, c.url));
        EXPECT_EQ(urlRequestSupported(r), c.ok);
        requestLinkDrop(r);
    }
}

TEST_F(UrlTest, HostFromTextAndPercentDecode)
{
    // This helper only cuts out the host, without login and port, and keeps its case, unlike the
    // parser.
    EXPECT_STREQ(urlHostFromText("http://user:pw@Host.example:80/path"), "Host.example");
    EXPECT_STREQ(urlHostFromText("cache_object://localhost/info"), "localhost");
    EXPECT_EQ(urlHostFromText("no-colon"), nullptr);
    struct Case {
        const char *in;
        // A std::string rather than a C string, because one expected result has a NUL inside; its
        // length of 7 is given explicitly for that reason.
        std::string out;
        // clang-format off
    } cases[] = {
        {"a%41b%2", "aAb%2"},
        {"%4", "%4"},
        {"x%4gy", "x%4gy"},                       // half a pair: kept, nothing dropped
        {"%ag%-1%+1", "%ag%-1%+1"},
        {"abc%zzdef", "abc%zzdef"},
        {"abc%00def", std::string("abc\0def", 7)}, // a NUL inside, not the end
        {"%E9%e9", "\xe9\xe9"},
    };
    // clang-format on
    for (const Case &c : cases) {
        std::string in(c.in);
        // An arbitrary start value, so that a call which failed to store the length would show up.
        size_t len = 12345;
        // The copying call comes first, because the in-place call below overwrites the input. Rows
        // such as "%-1" and "%+1" make sure that a sign is not read as part of a hex number.
        char *d = urlPercentDecode(in.data(), 1, &len);
        EXPECT_EQ(std::string(d, len), c.out) << c.in;
        EXPECT_EQ(in, c.in) << "the copy flag leaves the text alone";
        xrelease(d);
        EXPECT_EQ(std::string(urlPercentDecode(in.data(), 0, &len), len), c.out) << c.in;
    }
}

// The references of a reply's Location and Content-Location, resolved
// against the request URL http://Host.Example:8080/a/b/c?q.
TEST_F(UrlTest, ResolveReference)
{
    request_t *base = requestLinkAdd(urlParse(METHOD_POST, "http://Host.Example:8080/a/b/c?q"));
    ASSERT_NE(base, nullptr);
    struct Case {
        const char *ref;
        const char *url;
        // clang-format off
    } cases[] = {
        {"http://other.example/x", "http://other.example/x"},   // absolute: as it is
        {"HTTPS://h/x#frag", "HTTPS://h/x"},                     // fragments never reach a key
        {"//h2:81/p", "http://h2:81/p"},                          // the base's scheme
        {"/top?x=1", "http://host.example:8080/top?x=1"},
        {"d", "http://host.example:8080/a/b/d"},
        {"./d/", "http://host.example:8080/a/b/d/"},
        {"../d", "http://host.example:8080/a/d"},
        {"../../../../d", "http://host.example:8080/d"},          // never above the root
        {"/a/./b/../c/.", "http://host.example:8080/a/c/"},
        {"..", "http://host.example:8080/a/"},
        {"?z", "http://host.example:8080/a/b/c?z"},
        {"", "http://host.example:8080/a/b/c?q"},
        {" d ", "http://host.example:8080/a/b/d"},
        {"d?x/../y", "http://host.example:8080/a/b/d?x/../y"},  // a query is not a path
        {"mailto:x@y", "mailto:x@y"},
    };
    // clang-format on
    for (const Case &c : cases) {
        char *url = urlResolveReference(base, c.ref);
        ASSERT_NE(url, nullptr) << c.ref;
        EXPECT_STREQ(url, c.url) << c.ref;
        xrelease(url);
    }
    // The path alone has 4097 characters, so the result is too long before scheme and host are
    // added.
    const std::string huge = "/" + std::string(MAX_URL, 'x');
    EXPECT_EQ(urlResolveReference(base, huge.c_str()), nullptr);
    requestLinkDrop(base);
}

// A leading dot in the pattern takes in the names below it, so "x.foo.com" matches ".foo.com" but
// not "foo.com". The match must begin at a label: "x-foo.com" does not match. Leading dots of the
// host are ignored.
TEST_F(UrlTest, MatchDomainName)
{
    urlInitialize(); // its self-test aborts on a failed assertion
    struct Case {
        const char *host;
        const char *domain;
        int sign;
        // clang-format off
    } cases[] = {
        {"foo.com", "foo.com", 0},       {".foo.com", "foo.com", 0},   {"foo.com", ".foo.com", 0},
        {".foo.com", ".foo.com", 0},     {"x.foo.com", ".foo.com", 0}, {"x.foo.com", "foo.com", 1},
        {"foo.com", "x.foo.com", -1},    {"foo.com", "FOO.COM", 0},    {"a.net", "a.com", 1},
        {"a.com", "a.net", -1},          {"x-foo.com", ".foo.com", 1}, {"xfoo.com", "foo.com", 1},
        {"foo.com", "bfoo.com", -1},     {"...foo.com", "foo.com", 0},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.host) + " vs " + c.domain);
        int r = matchDomainName(c.host, c.domain);
        // Only the sign is part of the contract, so the result is reduced to -1, 0 or 1. Swapped
        // pairs such as "a.net" and "a.com" must give opposite signs, or a tree ordered by this
        // function would lose entries.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
    }
}

// Runs last in this file: extension slots stay filled for the process.
TEST_F(UrlTest, ExtensionMethodSlots)
{
    LogCapture log(23, 2);
    // One word more than there are slots, in writable arrays because loading upper-cases the words
    // in place.
    char words[21][16];
    char *list[21];
    for (int i = 0; i < 21; ++i) {
        snprintf(words[i], sizeof(words[i]), "ext%02d", i);
        list[i] = words[i];
    }
    // Twenty words fill the slots EXT00 to EXT19 completely, which the next two calls depend on.
    urlLoadExtensionMethods(list, 20);
    EXPECT_STREQ(MethodNames[METHOD_EXT00], "EXT00") << "words are upper-cased";
    EXPECT_STREQ(MethodNames[METHOD_EXT19], "EXT19");
    EXPECT_EQ(urlMethodLookup("EXT07"), METHOD_EXT07);
    // A name already in the table is only reported, and the word after it finds no free slot.
    urlAddExtensionMethod("EXT03");
    urlLoadExtensionMethods(list + 20, 1);
    std::string t = log.text();
    EXPECT_NE(t.find("Extension method 'EXT00' added, enum=26"), std::string::npos);
    EXPECT_NE(t.find("Extension method 'EXT03' already exists"), std::string::npos);
    EXPECT_NE(t.find("WARNING: Could not add new extension method 'EXT20' due to lack of array space"),
              std::string::npos);
    // ERROR is the entry right behind the last slot, so it shows that the surplus word was not
    // written past the slots.
    EXPECT_STREQ(MethodNames[METHOD_ERROR], "ERROR");
}

} // namespace
