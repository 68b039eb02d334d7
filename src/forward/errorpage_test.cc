#include "errorpage.h"

#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "cache_cf.h"
#include "config_testlib.h"
#include "comm_testkit.h"
#include "fd.h"
#include "globals.h"
#include "log_capture_testlib.h"
#include "rfc1123.h"
#include "store_testlib.h"
#include "version.h"
#include "wordlist.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A scratch error directory holding a small template for every page that
// is read from a file; tests overwrite the ones they look at.
struct TemplateDir {
    std::string path;
    TemplateDir()
    {
        char tmpl[] = "/tmp/quarn-errors-XXXXXX";
        path = mkdtemp(tmpl);
        for (int i = ERR_NONE + 1; i < ERR_MAX; ++i)
            if (i != ERR_QUARN_SIGNATURE && i != TCP_RESET)
                write(errorIdNames[i], std::string("<P>") + errorIdNames[i] + "</P>");
    }
    ~TemplateDir() { std::system(("rm -rf " + path).c_str()); }
    void write(const std::string &name, const std::string &text)
    {
        std::ofstream(path + "/" + name, std::ios::binary) << text;
    }
    void remove(const std::string &name) { unlink((path + "/" + name).c_str()); }
};

std::string bodyOf(const HttpReply *rep)
{
    return rep->body.mb.buf ? std::string(rep->body.mb.buf, rep->body.mb.size) : std::string();
}

std::string headerOf(const HttpReply *rep, HttpHeaderId id)
{
    const char *v = httpHeaderStrValue(&rep->header, id);
    return v ? v : "(none)";
}

class ErrorPageTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        configApplyDefaults();
        setConfigString(&Config.visible_hostname, "cache.example");
        setConfigString(&Config.error_directory, dir.path.c_str());
    }
    void TearDown() override
    {
        errorClearPages();
        StoreTest::TearDown();
    }
    HttpReply *makeReply(ErrorState *err)
    {
        HttpReply *rep = errorMakeReply(err);
        errorStateDestroy(err);
        return rep;
    }
    ErrorState *withRequest(int kind, http_status status, const char *url)
    {
        ErrorState *err = errorStateCreate(kind, status);
        err->request = storeTestRequest(METHOD_GET, url);
        return err;
    }
    TemplateDir dir;
};

TEST_F(ErrorPageTest, ShippedTemplatesLoadAndEveryPageExpandsFully)
{
    const char *src = getenv("QUARN_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    setConfigString(&Config.error_directory, (std::string(src) + "/etc/errors").c_str());
    errorLoadPages();
    for (int id = ERR_NONE + 1; id < ERR_MAX; ++id) {
        if (id == ERR_QUARN_SIGNATURE || id == TCP_RESET)
            continue;
        ErrorState *err = withRequest(id, HTTP_BAD_GATEWAY, "http://origin.example/x");
        err->xerrno = ECONNREFUSED;
        HttpReply *rep = makeReply(err);
        const std::string body = bodyOf(rep);
        SCOPED_TRACE(errorIdNames[id]);
        EXPECT_NE(body.find("http://origin.example/x"), std::string::npos);
        EXPECT_NE(body.find("Generated "), std::string::npos);
        EXPECT_NE(body.find("by cache.example (" full_appname_string ")"), std::string::npos);
        EXPECT_EQ(body.find('%'), std::string::npos) << body; // no code left unexpanded
        EXPECT_EQ(headerOf(rep, HDR_X_QUARN_ERROR), std::string(errorIdNames[id]) + " 111");
        httpReplyFree(rep);
    }
}

TEST_F(ErrorPageTest, ReplyCarriesStatusTypeLengthAndErrorField)
{
    dir.write("ERR_CONNECT_FAIL", "<P>%E</P>");
    errorLoadPages();
    ErrorState *err = withRequest(ERR_CONNECT_FAIL, HTTP_SERVICE_UNAVAILABLE, "http://origin.example/");
    err->xerrno = ECONNREFUSED;
    HttpReply *rep = makeReply(err);
    EXPECT_EQ(rep->sline.status, HTTP_SERVICE_UNAVAILABLE);
    EXPECT_EQ(rep->sline.version.major, 1);
    EXPECT_EQ(rep->sline.version.minor, 0);
    EXPECT_EQ(headerOf(rep, HDR_CONTENT_TYPE), "text/html");
    EXPECT_EQ(headerOf(rep, HDR_X_QUARN_ERROR), "ERR_CONNECT_FAIL 111");
    EXPECT_TRUE(httpHeaderContains(&rep->header, HDR_DATE));
    const std::string body = bodyOf(rep);
    EXPECT_EQ(httpHeaderSizeValue(&rep->header, HDR_CONTENT_LENGTH), static_cast<int64_t>(body.size()));
    EXPECT_EQ(body.rfind("<P>(111) Connection refused</P>\n<BR clear=\"all\">", 0), 0u) << body;
    EXPECT_NE(body.find("</BODY></HTML>\n"), std::string::npos);
    httpReplyFree(rep);
}

// A page id that names no loaded text costs the page its wording, never
// the server: an id past the table, none at all, or a good id asked for
// while the pages are cleared for a reload. The status stays the caller's.
TEST_F(ErrorPageTest, APageWithoutTextIsSentBareWithItsStatus)
{
    struct Case {
        int page_id;
        bool loaded; // false: the signature is gone too
        // clang-format off
    } cases[] = {
        {ERR_ACCESS_DENIED, false},
        {ERR_MAX + 40, true},
        {ERR_NONE, true},
        {-3, true},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.page_id);
        if (c.loaded)
            errorLoadPages();
        else
            errorClearPages();
        ErrorState *err = withRequest(ERR_ACCESS_DENIED, HTTP_FORBIDDEN, "http://origin.example/");
        err->page_id = c.page_id;
        HttpReply *rep = makeReply(err);
        EXPECT_EQ(rep->sline.status, HTTP_FORBIDDEN);
        const std::string body = bodyOf(rep);
        // The kind the caller meant, which the bare page names.
        EXPECT_NE(body.find("<P>ERR_ACCESS_DENIED</P>"), std::string::npos) << body;
        EXPECT_EQ(body.find("Generated ") != std::string::npos, c.loaded) << body;
        EXPECT_EQ(httpHeaderSizeValue(&rep->header, HDR_CONTENT_LENGTH), static_cast<int64_t>(body.size()));
        httpReplyFree(rep);
    }
}

TEST_F(ErrorPageTest, SignatureIsAppendedOnlyToTemplatesWithoutTheVersionCode)
{
    dir.write("ERR_READ_ERROR", "A %s B");
    dir.write("ERR_WRITE_ERROR", "plain");
    dir.write("ERR_INVALID_RESP", "x %s y%"); // a lone '%' at the very end
    errorLoadPages();
    HttpReply *rep = makeReply(errorStateCreate(ERR_READ_ERROR, HTTP_BAD_GATEWAY));
    EXPECT_EQ(bodyOf(rep), "A " full_appname_string " B");
    httpReplyFree(rep);
    rep = makeReply(errorStateCreate(ERR_WRITE_ERROR, HTTP_BAD_GATEWAY));
    EXPECT_EQ(bodyOf(rep).rfind("plain\n<BR clear=\"all\">\n<HR noshade size=\"1px\">\n<ADDRESS>\nGenerated ", 0), 0u);
    EXPECT_NE(bodyOf(rep).find(" by cache.example (" full_appname_string ")\n</ADDRESS>\n</BODY></HTML>\n"),
              std::string::npos);
    httpReplyFree(rep);
    rep = makeReply(errorStateCreate(ERR_INVALID_RESP, HTTP_BAD_GATEWAY));
    EXPECT_EQ(bodyOf(rep), "x " full_appname_string " y%");
    httpReplyFree(rep);
}

TEST_F(ErrorPageTest, MissingTemplateIsFatal)
{
    dir.remove("ERR_TOO_BIG");
    EXPECT_DEATH(
        {
            debug_log = stderr;
            errorLoadPages();
        },
        "errorTryLoadText: '.*/ERR_TOO_BIG': No such file or directory(.|\n)*"
        "FATAL: failed to find or read error text file\\.");
}

// Once the server runs, a reconfigure whose templates cannot be read keeps
// each page as it was, and a deny_info page new to it denies with the
// access-denied text.
TEST_F(ErrorPageTest, MissingTemplateOnAReconfigureCostsOnlyItsPage)
{
    errorReservePageId("MY_DENIED");
    dir.write("MY_DENIED", "<P>go away</P>");
    dir.write("ERR_TOO_BIG", "<P>too big before</P>");
    errorLoadPages();
    configured_once = 1;
    errorClearPages();
    dir.remove("ERR_TOO_BIG");
    dir.remove("MY_DENIED");
    EXPECT_EQ(errorReservePageId("MY_DENIED"), ERR_MAX);
    EXPECT_EQ(errorReservePageId("NEW_DENIED"), ERR_MAX + 1);
    LogCapture log(4, 0);
    errorLoadPages();
    configured_once = 0;
    EXPECT_NE(log.text().find("ERROR: failed to find or read error text file ERR_TOO_BIG: the page keeps the text "
                              "it had\n"),
              std::string::npos)
        << log.text();
    EXPECT_NE(log.text().find("ERROR: failed to find or read error text file NEW_DENIED: the page answers with the "
                              "text of ERR_ACCESS_DENIED\n"),
              std::string::npos)
        << log.text();
    const struct {
        int page_id;
        const char *starts;
    } cases[] = {
        {ERR_TOO_BIG, "<P>too big before</P>"},
        {ERR_MAX, "<P>go away</P>"},
        {ERR_MAX + 1, "<P>ERR_ACCESS_DENIED</P>"},
    };
    for (const auto &c : cases) {
        ErrorState *err = errorStateCreate(ERR_ACCESS_DENIED, HTTP_FORBIDDEN);
        err->page_id = c.page_id;
        HttpReply *rep = makeReply(err);
        EXPECT_EQ(bodyOf(rep).rfind(c.starts, 0), 0u) << c.page_id << ": " << bodyOf(rep);
        httpReplyFree(rep);
    }
}

// Every code, with and without a request: outside text arrives quoted.
TEST_F(ErrorPageTest, CodeTable)
{
    errorLoadPages();
    setConfigString(&Config.err_html_text, "<b>operator's</b>");
    setConfigString(&Config.cache_mgr, "ops@cache.example");
    ErrorState *bare = errorStateCreate(ERR_DNS_FAIL, HTTP_SERVICE_UNAVAILABLE);
    ErrorState *full =
        withRequest(ERR_DNS_FAIL, HTTP_SERVICE_UNAVAILABLE, "http://u:secret@www.example.com:8080/p\"q?a=<1>&b");
    // Host names reach the page from Host fields too: quoted like the rest.
    strcpy(full->request->host, "www.<ex>.com");
    httpSetVersion(&full->request->http_ver, 1, 0);
    full->xerrno = ECONNREFUSED;
    inet_pton(AF_INET, "10.1.2.3", &full->src_addr);
    full->host = xstrdup("srv<1>");
    full->dnsserver_msg = xstrdup("Name <error>");
    full->ftp.request = xstrdup("RETR <x>");
    wordlistAppend(&full->ftp.server_msg, "550 <no>");
    wordlistAppend(&full->ftp.server_msg, "second");
    httpHeaderAddStr(&full->request->header, HDR_USER_AGENT, "agent <script>");
    ErrorState *raw = errorStateCreate(ERR_INVALID_REQ, HTTP_BAD_REQUEST);
    raw->request_hdrs = xstrdup("GARBAGE <x>\r\n");
    raw->url = xstrdup("error:<bad>");
    ErrorState *unparsed = errorStateCreate(ERR_INVALID_URL, HTTP_BAD_REQUEST);
    unparsed->url = xstrdup("http://u:secret@www.example.com/x");

    struct Case {
        char code;
        ErrorState *err;
        const char *want;
        // clang-format off
    } cases[] = {
        {'a', full, "-"},
        {'B', bare, "[no URL]"},
        {'B', full, "[no URL]"},  // not an FTP URL
        {'c', full, "ERR_DNS_FAIL"},
        {'e', full, "111"},
        {'E', full, "(111) Connection refused"},
        {'E', bare, "[No Error]"},
        {'f', full, "RETR &lt;x&gt;"},
        {'f', bare, "nothing"},
        {'F', full, ""},
        {'F', bare, "nothing"},
        {'g', full, "550 &lt;no&gt;\nsecond\n"},
        {'h', full, "cache.example"},
        {'H', full, "www.&lt;ex&gt;.com"},
        {'H', bare, "[unknown host]"},
        {'i', full, "10.1.2.3"},
        {'I', full, "srv&lt;1&gt;"},
        {'I', bare, "[unknown]"},
        {'L', full, "<b>operator's</b>"},  // raw: the operator's own HTML
        {'m', full, "[not available]"},
        {'M', full, "GET"},
        {'M', bare, "[unkown method]"},
        {'p', full, "8080"},
        {'p', bare, "[unknown port]"},
        {'P', full, "http"},
        {'P', bare, "[unkown protocol]"},
        {'R', full, "GET /p&quot;q?a=&lt;1&gt;&amp;b HTTP/1.0\nUser-Agent: agent &lt;script&gt;\r\n"},
        {'R', raw, "GARBAGE &lt;x&gt;\r\n"},
        {'R', bare, "[no request]"},
        {'s', full, full_appname_string},
        {'S', full, "[%S]"},
        {'u', raw, "error:&lt;bad&gt;"},
        {'u', bare, "[no URL]"},
        {'U', raw, "error:&lt;bad&gt;"},
        {'U', bare, "[no URL]"},
        {'u', unparsed, "http://u:secret@www.example.com/x"},
        {'U', unparsed, "http://www.example.com/x"},
        {'w', full, "ops@cache.example"},
        {'z', full, "Name &lt;error&gt;"},
        {'z', bare, "[unknown]"},
        {'%', full, "%"},
        {'Q', full, "%Q"},  // unknown letters stay, unquoted
        {'<', full, "%<"},
    };
    // clang-format on
    for (const Case &c : cases)
        EXPECT_EQ(errorConvert(c.code, c.err), std::string(c.want)) << "%" << c.code;

    // The URL codes: full URL quoted, the log form without the password.
    const std::string u = errorConvert('u', full);
    EXPECT_EQ(u.find('<'), std::string::npos) << u;
    EXPECT_NE(u.find("&lt;1&gt;"), std::string::npos) << u;
    const std::string U = errorConvert('U', full);
    EXPECT_EQ(U.find("secret"), std::string::npos) << U;
    EXPECT_EQ(U.find('<'), std::string::npos) << U;
    EXPECT_EQ(U.find('"'), std::string::npos) << U;
    EXPECT_EQ(std::string(errorConvert('T', full)), rfc1123Format(curtime));

    setConfigString(&Config.err_html_text, nullptr);
    EXPECT_EQ(std::string(errorConvert('L', full)), "[not available]");
    errorStateDestroy(bare);
    errorStateDestroy(full);
    errorStateDestroy(raw);
    errorStateDestroy(unparsed);
}

// A code's text is made in one buffer kept from call to call, which starts
// at 2048 bytes and doubles: a text that fills it exactly still ends where
// it should, and so does one a byte longer.
TEST_F(ErrorPageTest, ACodeWhoseTextFillsItsBufferExactlyEndsWhereItShould)
{
    errorLoadPages();
    ErrorState *raw = errorStateCreate(ERR_INVALID_REQ, HTTP_BAD_REQUEST);
    for (int n : {2048, 4096, 8192, 8193}) {
        SCOPED_TRACE(n);
        const std::string text(n, 'r');
        xrelease(raw->request_hdrs);
        raw->request_hdrs = xstrdup(text.c_str());
        EXPECT_EQ(std::string(errorConvert('R', raw)), text);
    }
    errorStateDestroy(raw);
}

TEST_F(ErrorPageTest, FtpRootedUrlShowsTheUserButNeverThePassword)
{
    errorLoadPages();
    ErrorState *err = withRequest(ERR_FTP_NOT_FOUND, HTTP_NOT_FOUND, "ftp://joe:pw@ftp.example:2121/pub/x?y");
    EXPECT_EQ(std::string(errorConvert('B', err)), "ftp://joe@ftp.example:2121/%2f/pub/x");
    errorStateDestroy(err);
}

TEST_F(ErrorPageTest, CustomPagesAreNumberedFromTheEndOfTheTableAndLoaded)
{
    EXPECT_EQ(errorReservePageId("ERR_ACCESS_DENIED"), ERR_ACCESS_DENIED);
    EXPECT_EQ(errorReservePageId("MY_DENIED"), ERR_MAX);
    EXPECT_EQ(errorReservePageId("http://block.example/?%s"), ERR_MAX + 1);
    EXPECT_EQ(errorReservePageId("MY_DENIED"), ERR_MAX);
    EXPECT_EQ(errorPageIdOf("MY_DENIED"), ERR_MAX);
    EXPECT_EQ(errorPageNameOf(ERR_MAX + 1), std::string("http://block.example/?%s"));
    EXPECT_EQ(errorPageNameOf(ERR_MAX + 2), std::string("ERR_UNKNOWN"));
    EXPECT_EQ(errorPageNameOf(-1), std::string("ERR_UNKNOWN"));

    dir.write("MY_DENIED", "<P>go away, %i</P>");
    errorLoadPages(); // the redirect page needs no file
    ErrorState *err = errorStateCreate(ERR_ACCESS_DENIED, HTTP_FORBIDDEN);
    err->page_id = ERR_MAX;
    inet_pton(AF_INET, "192.0.2.7", &err->src_addr);
    HttpReply *rep = makeReply(err);
    EXPECT_EQ(bodyOf(rep).rfind("<P>go away, 192.0.2.7</P>\n<BR", 0), 0u);
    EXPECT_EQ(headerOf(rep, HDR_X_QUARN_ERROR), "MY_DENIED 0");
    httpReplyFree(rep);

    errorClearPages();
    EXPECT_EQ(errorPageIdOf("MY_DENIED"), -1);
    EXPECT_EQ(errorReservePageId("OTHER"), ERR_MAX);
}

// The target is the operator's text, never a format: only its first "%s"
// takes the escaped URL, other conversions stay literally.
TEST_F(ErrorPageTest, DenyInfoUrlRedirectsWithTheEscapedUrl)
{
    const int id = errorReservePageId("http://block.example/why?u=%s&n=%n%d&again=%s");
    errorLoadPages();
    ErrorState *err = withRequest(ERR_ACCESS_DENIED, HTTP_FORBIDDEN, "http://www.example.com/a?b=c&d");
    err->page_id = id;
    HttpReply *rep = makeReply(err);
    EXPECT_EQ(rep->sline.status, HTTP_MOVED_TEMPORARILY);
    EXPECT_EQ(headerOf(rep, HDR_LOCATION),
              "http://block.example/why?u=http%3a%2f%2fwww.example.com%2fa%3fb%3dc%26d&n=%n%d&again=%s");
    EXPECT_EQ(headerOf(rep, HDR_X_QUARN_ERROR), "403 Access Denied");
    EXPECT_EQ(headerOf(rep, HDR_CONTENT_TYPE), "text/html");
    EXPECT_EQ(bodyOf(rep), "");
    httpReplyFree(rep);

    // The target is a third party: it gets the user, not the password.
    err = withRequest(ERR_ACCESS_DENIED, HTTP_FORBIDDEN, "http://joe:sekrit99@www.example.com/x");
    err->page_id = id;
    rep = makeReply(err);
    EXPECT_EQ(headerOf(rep, HDR_LOCATION),
              "http://block.example/why?u=http%3a%2f%2fjoe%40www.example.com%2fx&n=%n%d&again=%s");
    httpReplyFree(rep);

    // Without a request there is no URL to send the client to.
    err = errorStateCreate(ERR_ACCESS_DENIED, HTTP_FORBIDDEN);
    err->page_id = id;
    rep = makeReply(err);
    EXPECT_EQ(rep->sline.status, HTTP_MOVED_TEMPORARILY);
    EXPECT_FALSE(httpHeaderContains(&rep->header, HDR_LOCATION));
    httpReplyFree(rep);
}

TEST_F(ErrorPageTest, StoredPageCompletesTheEntryNegativelyCachedAndPrivate)
{
    dir.write("ERR_READ_TIMEOUT", "<P>%U timed out</P>%s");
    errorLoadPages();
    StoreEntry *e = storeTestEntry("http://www.example.com/slow");
    ErrorState *err = withRequest(ERR_READ_TIMEOUT, HTTP_GATEWAY_TIMEOUT, "http://www.example.com/slow");
    EXPECT_EQ(err->request->link_count, 1);
    request_t *r = requestLinkAdd(err->request);
    EBIT_SET(e->flags, ENTRY_FWD_HDR_WAIT);
    errorStoreReply(e, err);
    EXPECT_EQ(r->link_count, 1); // the state's link went with it
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_NEGCACHED));
    EXPECT_EQ(e->expires, curtime + StoreConfig.negative_ttl);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_TRUE(EBIT_TEST(e->flags, KEY_PRIVATE));
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_FWD_HDR_WAIT));
    EXPECT_FALSE(EBIT_TEST(e->flags, DELAY_SENDING));
    EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_BAD_LENGTH));
    const HttpReply *rep = e->mem_obj->reply;
    EXPECT_EQ(rep->sline.status, HTTP_GATEWAY_TIMEOUT);
    EXPECT_EQ(rep->content_length,
              static_cast<int64_t>(strlen("<P>http://www.example.com/slow timed out</P>" full_appname_string)));
    EXPECT_EQ(e->mem_obj->inmem_hi, rep->hdr_sz + rep->content_length);
    EXPECT_EQ(r->flags & REQ_RESET, 0u);
    requestLinkDrop(r);
    storeUnlockObject(e);
}

TEST_F(ErrorPageTest, StoredPageMarksTheRequestFailedUnlessItAnswersASuccessfulUpload)
{
    errorLoadPages();
    struct {
        int kind;
        http_status status;
        int err_type;
    } cases[] = {
        {ERR_CONNECT_FAIL, HTTP_SERVICE_UNAVAILABLE, ERR_CONNECT_FAIL},
        {ERR_READ_ERROR, HTTP_BAD_GATEWAY, ERR_READ_ERROR},
        {ERR_ACCESS_DENIED, HTTP_FORBIDDEN, ERR_ACCESS_DENIED},
        {ERR_FTP_PUT_CREATED, HTTP_CREATED, ERR_NONE},
        {ERR_FTP_PUT_MODIFIED, HTTP_ACCEPTED, ERR_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(errorPageNameOf(c.kind));
        StoreEntry *e = storeTestEntry("http://www.example.com/x");
        ErrorState *err = withRequest(c.kind, c.status, "http://www.example.com/x");
        request_t *r = requestLinkAdd(err->request);
        errorStoreReply(e, err);
        EXPECT_EQ(r->err_type, c.err_type);
        requestLinkDrop(r);
        storeUnlockObject(e);
    }
}

TEST_F(ErrorPageTest, ResetPageMarksTheRequest)
{
    errorLoadPages();
    StoreEntry *e = storeTestEntry("http://www.example.com/rst");
    ErrorState *err = withRequest(ERR_READ_ERROR, HTTP_BAD_GATEWAY, "http://www.example.com/rst");
    err->page_id = TCP_RESET;
    request_t *r = requestLinkAdd(err->request);
    errorStoreReply(e, err);
    EXPECT_NE(r->flags & REQ_RESET, 0u);
    EXPECT_EQ(e->store_status, STORE_OK);
    requestLinkDrop(r);
    storeUnlockObject(e);
}

TEST_F(ErrorPageTest, PageForAnAbortedEntryIsDropped)
{
    errorLoadPages();
    StoreEntry *e = storeTestEntry("http://www.example.com/gone");
    storeAbort(e);
    ErrorState *err = withRequest(ERR_READ_ERROR, HTTP_BAD_GATEWAY, "http://www.example.com/gone");
    request_t *r = requestLinkAdd(err->request);
    errorStoreReply(e, err);
    EXPECT_EQ(r->link_count, 1);
    EXPECT_EQ(e->mem_obj->inmem_hi, 0);
    requestLinkDrop(r);
    storeUnlockObject(e);
}

struct SendResult {
    int calls = 0;
    int fd = -1;
    size_t size = 0;
};

void sendDone(int fd, void *data, size_t size)
{
    SendResult *res = commtest::from<SendResult>(data);
    res->calls++;
    res->fd = fd;
    res->size = size;
}

std::string readAll(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        s.append(buf, n);
    return s;
}

class ErrorSendTest : public ErrorPageTest {
protected:
    void SetUp() override
    {
        commtest::setUpProcess(); // before the configuration the page tests set
        ErrorPageTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fd_open(sv[0], FD_SOCKET, "client");
        dir.write("ERR_SHUTTING_DOWN", "<P>bye %s</P>");
        errorLoadPages();
    }
    void TearDown() override
    {
        if (fd_table[sv[0]].flags.open)
            comm_close(sv[0]);
        close(sv[1]);
        ErrorPageTest::TearDown();
    }
    int sv[2];
};

TEST_F(ErrorSendTest, WritesThePageThenCallsBack)
{
    SendResult res;
    generic_cbdata *g = commtest::cbFor(&res);
    ErrorState *err = withRequest(ERR_SHUTTING_DOWN, HTTP_SERVICE_UNAVAILABLE, "http://www.example.com/");
    err->callback = sendDone;
    err->callback_data = g;
    request_t *r = requestLinkAdd(err->request);
    errorSend(sv[0], err);
    EXPECT_EQ(res.calls, 0); // never before errorSend returns
    EXPECT_EQ(r->err_type, ERR_SHUTTING_DOWN);
    ASSERT_TRUE(commtest::runUntil([&] { return res.calls > 0; }));
    EXPECT_EQ(res.fd, sv[0]);
    EXPECT_TRUE(fd_table[sv[0]].flags.open);
    shutdown(sv[0], SHUT_WR);
    const std::string wire = readAll(sv[1]);
    EXPECT_EQ(res.size, wire.size());
    EXPECT_EQ(wire.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0), 0u) << wire;
    EXPECT_NE(wire.find("\r\nX-Quarn-Error: ERR_SHUTTING_DOWN 0\r\n"), std::string::npos);
    EXPECT_EQ(wire.substr(wire.size() - strlen("<P>bye " full_appname_string "</P>")),
              "<P>bye " full_appname_string "</P>");
    EXPECT_EQ(r->link_count, 1);
    requestLinkDrop(r);
    cbdataFree(g);
}

TEST_F(ErrorSendTest, WithoutCallbackTheDescriptorIsClosed)
{
    errorSend(sv[0], errorStateCreate(ERR_SHUTTING_DOWN, HTTP_SERVICE_UNAVAILABLE));
    ASSERT_TRUE(commtest::runUntil([&] { return !fd_table[sv[0]].flags.open; }));
    EXPECT_EQ(readAll(sv[1]).rfind("HTTP/1.0 503 ", 0), 0u);
}

TEST_F(ErrorSendTest, CallbackOfFreedDataIsSkipped)
{
    SendResult res;
    generic_cbdata *g = commtest::cbFor(&res);
    ErrorState *err = errorStateCreate(ERR_SHUTTING_DOWN, HTTP_SERVICE_UNAVAILABLE);
    err->callback = sendDone;
    err->callback_data = g;
    errorSend(sv[0], err);
    cbdataFree(g);
    // The write still ends and frees the state; nothing calls the owner.
    const int before = cbdataInUseCount();
    ASSERT_TRUE(commtest::runUntil([&] { return cbdataInUseCount() < before; }));
    EXPECT_EQ(res.calls, 0);
    EXPECT_TRUE(fd_table[sv[0]].flags.open);
}

} // namespace
