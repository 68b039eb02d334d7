/*
 * Exercises the cache manager from URL parsing to the finished reply, with a few small report
 * writers standing in for real modules. The fixture sets up the store, headers, error pages and
 * configuration, and its helpers feed in password lines, build requests and serve a URL into a
 * fresh entry. Some tests call the parsing and password functions directly, while others read the
 * reply text, the entry's state or the captured log. Registered actions outlive a test, whereas
 * password lines, error pages and do_shutdown are reset around each one. A served entry comes back
 * locked, and the test has to unlock it.
 */
#include "cachemgr.h"

#include "HttpHeader.h"
#include "Packer.h"
#include "cache_cf.h"
#include "config_testlib.h"
#include "errorpage.h"
#include "log_capture_testlib.h"
#include "store_testlib.h"

#include "base64.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Test actions, registered once for the whole process: the registry never
// forgets an action.
int writerCalls = 0;
// Starts at -1 so that the expected 0 can come only from slowReport having run, not from a writer
// that was never called.
int readerCallsSeenByWriter = -1;
// Raised by the reader's callback in ReadersSeeAReportOnlyWhenItIsWhole and sampled by slowReport.
int readerCalls = 0;

void publicReport(Packer *p)
{
    writerCalls++;
    packerAppendf(p, "first line\n");
    packerAppendf(p, "second line\n");
}

void secretReport(Packer *p)
{
    packerAppendf(p, "the secret report\n");
}

// A writer that checks, half-way, whether a reader has been woken.
void slowReport(Packer *p)
{
    packerAppendf(p, "part one\n");
    // Taken between the two parts: a value above 0 would mean that a reader ran while the report
    // was half-written.
    readerCallsSeenByWriter = readerCalls;
    packerAppendf(p, "part two\n");
}

// Runs for each test but registers only once. The built-ins go first, which puts "menu" ahead of
// the test actions in the listing, and the menu test checks that order.
void registerTestActions()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    cachemgrRegisterBuiltins();
    cachemgrRegister("public_report", "A Public Report", publicReport, 0, 1);
    // The 1 before the last marks the action as needing a password, so without a password line it
    // counts as hidden.
    cachemgrRegister("secret_report", "A Secret Report", secretReport, 1, 1);
    cachemgrRegister("slow_report", "A Report In Parts", slowReport, 0, 1);
}

std::string bodyOf(const std::string &reply)
{
    // The first blank line ends the header, and the 4 skips its "\r\n\r\n". A reply without one
    // gives an empty body, so a comparison with expected text fails instead of throwing.
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Gives each test a working store and configuration and keeps the requests it makes, dropping them
// at the end. Tests therefore unlock their entries but never release a request themselves.
class CacheMgrTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        memTypesInit();
        httpHeaderInitialize();
        httpReplyInitialize();
        configApplyDefaults();
        setConfigString(&Config.visible_hostname, "cache.example");
        // The error pages come from the source tree, so this variable must be set in the
        // environment; without it set-up stops here and the test fails.
        const char *src = getenv("QUARN_SOURCE_DIR");
        ASSERT_NE(src, nullptr);
        setConfigString(&Config.error_directory, (std::string(src) + "/etc/errors").c_str());
        // Must follow the setting of error_directory. The refusal tests look for the names of
        // error pages in the bodies.
        errorLoadPages();
        registerTestActions();
        // A process-wide flag that the "shutdown" action sets; cleared so that one test's shutdown
        // does not show in the next.
        do_shutdown = 0;
    }
    void TearDown() override
    {
        // Dropped only now, after the test body, so a request outlives the serving of its entry.
        for (request_t *r : requests)
            requestLinkDrop(r);
        free_cachemgrpasswd(&Config.cachemgr_passwd);
        errorClearPages();
        do_shutdown = 0;
        // The base class goes last, mirroring SetUp, where it went first.
        StoreTest::TearDown();
    }

    // Feeds the lines through the configuration parser in the given order, which matters because
    // the first matching line governs. A failed ASSERT leaves only this helper: the test is marked
    // as failed but its body goes on.
    void passwords(std::initializer_list<const char *> lines)
    {
        for (const char *line : lines) {
            std::string text = std::string("cachemgr_passwd ") + line;
            ASSERT_EQ(parse_line(text.data()), 1) << line;
        }
    }

    request_t *request(const char *url, const char *authorization = nullptr)
    {
        request_t *r = storeTestRequest(METHOD_GET, url);
        if (authorization)
            httpHeaderAddStr(&r->header, HDR_AUTHORIZATION, authorization);
        // Kept for TearDown, so the caller gets a borrowed pointer.
        requests.push_back(r);
        return r;
    }

    // Serves url as the client side would: a fresh private entry handed to
    // the manager. Returns the entry, still locked by the test.
    StoreEntry *serve(const char *url, const char *authorization = nullptr)
    {
        request_t *r = request(url, authorization);
        // The client side names the entry with the log form of the URL.
        StoreEntry *e = storeCreateEntry(url, nullptr, 0, METHOD_GET);
        // With -1 as the descriptor, the address in the log lines comes from the request and no
        // open connection is needed.
        objectcacheStart(-1, r, e);
        return e;
    }

    std::vector<request_t *> requests;
};

// Builds an Authorization value from plain "user:password" text, so the cases below stay readable.
std::string basic(const char *credentials)
{
    return std::string("Basic ") + base64Encode(credentials);
}

// Checks the parser alone, without an entry. Only the first '@' splits, so "public_report@pw@more"
// gives the password "pw@more"; a missing action falls back to "menu" with no password.
TEST_F(CacheMgrTest, UrlsNameTheirActionAndPassword)
{
    struct Case {
        const char *url;
        const char *action; // NULL: refused
        const char *passwd;
        // clang-format off
    } cases[] = {
        {"cache_object://cache.example", "menu", nullptr},
        {"cache_object://cache.example/", "menu", nullptr},
        {"cache_object://cache.example/public_report", "public_report", nullptr},
        {"cache_object://cache.example/public_report@pw@more", "public_report", "pw@more"},
        {"cache_object://cache.example/no_such_action", nullptr, nullptr},
        {"cache_object://cache.example/Public_Report", nullptr, nullptr},  // names are case-sensitive
        // Needs a password and none is configured: hidden, as if unknown.
        {"cache_object://cache.example/secret_report@guess", nullptr, nullptr},
    };
    // clang-format on
    for (const Case &c : cases) {
        cachemgrRequestState *mgr = cachemgrParseUrl(c.url);
        if (!c.action) {
            EXPECT_EQ(mgr, nullptr) << c.url;
            // Does nothing for the expected NULL; it frees the state when a URL was accepted by
            // mistake.
            cachemgrStateFree(mgr);
            continue;
        }
        ASSERT_NE(mgr, nullptr) << c.url;
        EXPECT_STREQ(mgr->action, c.action) << c.url;
        // EXPECT_STREQ takes two NULLs as equal, so a case can demand that there is no password at
        // all.
        EXPECT_STREQ(mgr->passwd, c.passwd) << c.url;
        EXPECT_EQ(mgr->user_name, nullptr);
        cachemgrStateFree(mgr);
    }
}

// Runs one table through both functions that read the password lines, so that what the menu shows
// and what a request gets cannot drift apart.
TEST_F(CacheMgrTest, PasswordLinesDecideProtectionAndAccess)
{
    struct Case {
        const char *name;
        // The order counts: with "first secret_report" ahead of "second secret_report all", the
        // password "second" is refused even though the later line names the action too.
        std::initializer_list<const char *> lines;
        const char *action;
        const char *given; // password of the request, or NULL
        const char *protection;
        int refused;
        // clang-format off
    } cases[] = {
        {"no line, public action", {}, "public_report", nullptr, "public", 0},
        {"no line, password action", {}, "secret_report", "x", "hidden", 1},
        {"none for all", {"none all"}, "secret_report", nullptr, "public", 0},
        {"none for all covers the built-ins", {"none all"}, "shutdown", nullptr, "public", 0},
        {"right password", {"s3cret secret_report"}, "secret_report", "s3cret", "protected", 0},
        {"wrong password", {"s3cret secret_report"}, "secret_report", "S3CRET", "protected", 1},
        {"password prefix", {"s3cret secret_report"}, "secret_report", "s3cre", "protected", 1},
        {"no password given", {"s3cret secret_report"}, "secret_report", nullptr, "protected", 1},
        {"a public action can be protected", {"pw public_report"}, "public_report", nullptr, "protected", 1},
        {"first line governs", {"first secret_report", "second secret_report all"}, "secret_report", "second",
         "protected", 1},
        {"first line governs, right", {"first secret_report", "second all"}, "secret_report", "first",
         "protected", 0},
        {"all after a named line", {"first public_report", "second all"}, "secret_report", "second", "protected",
         0},
        {"disable", {"disable public_report"}, "public_report", nullptr, "disabled", 1},
        {"disable ignores passwords", {"disable public_report"}, "public_report", "disable", "disabled", 1},
    };
    // clang-format on
    for (const Case &c : cases) {
        passwords(c.lines);
        cachemgr_action *a = cachemgrFindAction(c.action);
        ASSERT_NE(a, nullptr) << c.name;
        EXPECT_STREQ(cachemgrActionProtection(a), c.protection) << c.name;
        cachemgrRequestState mgr = {};
        // The casts hold because cachemgrCheckPassword only reads the strings. This state must not
        // go to cachemgrStateFree, which would release string literals.
        mgr.action = const_cast<char *>(c.action);
        mgr.passwd = const_cast<char *>(c.given);
        // A refusal can be any non-zero value, since strcmp's result is passed on; only zero or
        // non-zero is compared.
        EXPECT_EQ(cachemgrCheckPassword(&mgr) != 0, c.refused != 0) << c.name;
        // Without this the lines of one case would stay ahead of those of the next and govern it.
        free_cachemgrpasswd(&Config.cachemgr_passwd);
    }
}

// Each case starts from the URL password "frompath" and shows whether the field replaces it. Other
// schemes and an empty "Basic" leave it alone, while ":onlypw" sets an empty user name, which is
// not the same as NULL.
TEST_F(CacheMgrTest, AuthorizationReplacesTheUrlPassword)
{
    struct Case {
        std::string authorization; // empty: none
        const char *user;
        const char *passwd;
    } cases[] = {
        {"", nullptr, "frompath"},
        {"Basic", nullptr, "frompath"},
        {"Digest abc", nullptr, "frompath"},
        {basic("admin:fromheader"), "admin", "fromheader"},
        {basic(":onlypw"), "", "onlypw"},
        {basic("admin:with:colons"), "admin", "with:colons"},
        // Without a ':' the credentials are unusable: the URL's password stays.
        {basic("nocolon"), nullptr, "frompath"},
    };
    for (const Case &c : cases) {
        const std::string &auth = c.authorization;
        request_t *r =
            request("cache_object://cache.example/public_report@frompath", auth.empty() ? nullptr : auth.c_str());
        // The state is parsed anew for each case, so a password set by one header does not reach
        // the next.
        cachemgrRequestState *mgr = cachemgrParseUrl("cache_object://cache.example/public_report@frompath");
        ASSERT_NE(mgr, nullptr);
        cachemgrParseHeaders(mgr, r);
        EXPECT_STREQ(mgr->user_name, c.user) << auth;
        EXPECT_STREQ(mgr->passwd, c.passwd) << auth;
        cachemgrStateFree(mgr);
    }
}

TEST_F(CacheMgrTest, ReportIsServedAsPlainTextAndCompleted)
{
    StoreEntry *e = serve("cache_object://cache.example/public_report");
    const std::string reply = storeTestEntryText(e);
    // rfind with position 0 can match only at the start, so this tests the status line as a
    // prefix.
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << reply;
    // The header is written before the handler runs, when the length of the report is not known.
    EXPECT_EQ(reply.find("Content-Length"), std::string::npos) << reply;
    EXPECT_EQ(bodyOf(reply), "first line\nsecond line\n");
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_EQ(e->mem_obj->reply->sline.status, HTTP_OK);
    // hdr_sz has to cover the status line, the fields and the blank line, which is all that comes
    // before the body.
    EXPECT_EQ(e->mem_obj->reply->hdr_sz, static_cast<int>(reply.size() - bodyOf(reply).size()));
    // Expiry equal to the current time keeps a report from counting as fresh later.
    EXPECT_EQ(e->expires, curtime);
    storeUnlockObject(e);
}

// A URL that the parser refuses ends in a 404, a password that fails ends in a 401. The disabled
// menu shows both: asked for by name the parser turns it down, but the bare "/" gets past the
// parser and fails at the password check.
TEST_F(CacheMgrTest, RefusalsAnswer404Or401WithTheActionAsRealm)
{
    passwords({"s3cret secret_report", "disable menu"});
    struct Case {
        const char *url;
        std::string authorization; // empty: none
        int status;
        const char *body; // expected in the body
        // clang-format off
    } cases[] = {
        {"cache_object://cache.example/no_such_action", "", 404, "ERR_INVALID_URL"},
        {"cache_object://cache.example/menu", "", 404, "ERR_INVALID_URL"},  // disabled by name
        {"cache_object://cache.example/", "", 401, "ERR_CACHE_MGR_ACCESS_DENIED"},  // disabled, reached anyway
        {"cache_object://cache.example/secret_report", "", 401, "ERR_CACHE_MGR_ACCESS_DENIED"},
        {"cache_object://cache.example/secret_report@wrong", "", 401, "ERR_CACHE_MGR_ACCESS_DENIED"},
        {"cache_object://cache.example/secret_report@s3cret", basic("admin:wrong"), 401,
         "ERR_CACHE_MGR_ACCESS_DENIED"},
        {"cache_object://cache.example/secret_report@s3cret", "", 200, "the secret report"},
        {"cache_object://cache.example/secret_report", basic("admin:s3cret"), 200, "the secret report"},
    };
    // clang-format on
    for (const Case &c : cases) {
        StoreEntry *e = serve(c.url, c.authorization.empty() ? nullptr : c.authorization.c_str());
        const std::string reply = storeTestEntryText(e);
        EXPECT_EQ(e->mem_obj->reply->sline.status, c.status) << c.url;
        // Refusals have to complete the entry as well, or a client would go on waiting for the
        // rest.
        EXPECT_EQ(e->store_status, STORE_OK) << c.url;
        EXPECT_NE(reply.find(c.body), std::string::npos) << c.url << "\n" << reply;
        if (c.status == 401) {
            // The realm is the action's name, so the bare URL must be challenged as "menu"
            // although the URL does not say so.
            const std::string realm = strstr(c.url, "secret_report") ? "secret_report" : "menu";
            EXPECT_NE(reply.find("\r\nWWW-Authenticate: Basic realm=\"" + realm + "\"\r\n"), std::string::npos)
                << c.url << "\n"
                << reply;
        } else {
            // A challenge belongs to a 401 alone; neither the 404 page nor a served report may
            // carry one.
            EXPECT_EQ(reply.find("WWW-Authenticate"), std::string::npos) << c.url;
        }
        storeUnlockObject(e);
    }
}

// Attaches a reader before the report is made, so it is already waiting when the writer starts. An
// early wake-up would then show in slowReport's sample.
TEST_F(CacheMgrTest, ReadersSeeAReportOnlyWhenItIsWhole)
{
    static char buf[4096];
    StoreEntry *e = storeCreateEntry("cache_object://cache.example/slow_report", nullptr, 0, METHOD_GET);
    generic_cbdata *owner = cbdataAlloc(generic_cbdata);
    store_client *sc = storeClientAttach(e, owner);
    readerCalls = 0;
    // Static because the callback is a lambda without captures, which can reach only statics and
    // globals.
    static std::string got;
    got.clear();
    storeClientCopy(
        sc, e, 0, 0, sizeof(buf), buf,
        [](void *, char *data, ssize_t size) {
            readerCalls++;
            if (size > 0)
                got.assign(data, size);
        },
        owner);
    objectcacheStart(-1, request("cache_object://cache.example/slow_report"), e);
    // Runs whatever the store has queued, so the reader's callback is done before the counts are
    // checked.
    storeTestRunEvents();
    EXPECT_EQ(readerCallsSeenByWriter, 0);
    // Exactly one call shows that both parts came in a single delivery.
    EXPECT_EQ(readerCalls, 1);
    EXPECT_EQ(bodyOf(got), "part one\npart two\n");
    // The reader is detached before its owner is freed, and the entry is unlocked last, since
    // detaching still uses it.
    storeUnregister(sc, e, owner);
    cbdataFree(owner);
    storeUnlockObject(e);
}

TEST_F(CacheMgrTest, MenuListsEveryActionWithItsProtection)
{
    // Turns offline_toggle public, while shutdown, with no line of its own, stays hidden; the menu
    // has to show both.
    passwords({"none offline_toggle"});
    StoreEntry *e = serve("cache_object://cache.example/menu");
    const std::string body = bodyOf(storeTestEntryText(e));
    // Names are padded to 22 characters before the tab, so "menu" is followed by 18 spaces.
    EXPECT_NE(body.find(" menu                  \tThis Cachemanager Menu\tpublic\n"), std::string::npos) << body;
    EXPECT_NE(body.find(" shutdown              \tShut Down the Quarn Process\thidden\n"), std::string::npos);
    EXPECT_NE(body.find(" offline_toggle        \tToggle offline_mode setting\tpublic\n"), std::string::npos);
    EXPECT_NE(body.find(" secret_report         \tA Secret Report\thidden\n"), std::string::npos);
    // Registration order.
    EXPECT_LT(body.find(" menu "), body.find(" public_report "));
    // The spaces around the names keep the search from matching inside a longer word.
    EXPECT_LT(body.find(" public_report "), body.find(" slow_report "));
    storeUnlockObject(e);
}

TEST_F(CacheMgrTest, RegisteringANameTwiceKeepsTheFirst)
{
    // Each argument after the name differs from the first registration, so a partial overwrite
    // would show in the description, the handler or the flag.
    cachemgrRegister("public_report", "Another Description", secretReport, 1, 0);
    cachemgr_action *a = cachemgrFindAction("public_report");
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->desc, "A Public Report");
    EXPECT_EQ(a->handler, publicReport);
    EXPECT_EQ(a->flags.pw_req, 0u);
}

TEST_F(CacheMgrTest, ShutdownAndOfflineToggleNeedTheirPassword)
{
    passwords({"adminpw shutdown offline_toggle"});
    StoreEntry *e = serve("cache_object://cache.example/shutdown");
    EXPECT_EQ(e->mem_obj->reply->sline.status, HTTP_UNAUTHORIZED);
    // The status alone would not prove that the handler was held back; the flag shows that it did
    // not run.
    EXPECT_EQ(do_shutdown, 0);
    storeUnlockObject(e);

    e = serve("cache_object://cache.example/shutdown@adminpw");
    EXPECT_EQ(e->mem_obj->reply->sline.status, HTTP_OK);
    EXPECT_EQ(do_shutdown, 1); // an ordinary shutdown, not SIGINT's
    storeUnlockObject(e);

    // Starts from a known state, so the first toggle must report ON and the second OFF, ending at
    // 0 again.
    Config.offline_mode = 0;
    for (const char *want : {"offline_mode is now ON\n", "offline_mode is now OFF\n"}) {
        e = serve("cache_object://cache.example/offline_toggle@adminpw");
        EXPECT_EQ(bodyOf(storeTestEntryText(e)), want);
        storeUnlockObject(e);
    }
    EXPECT_EQ(Config.offline_mode, 0);
}

// The requests take the different logging paths: a wrong password from the URL, the right one, one
// from the header, credentials without a ':', and an unknown action that carries a password.
TEST_F(CacheMgrTest, PasswordsNeverReachTheLog)
{
    passwords({"pw-in-config secret_report"});
    LogCapture log;
    for (const auto &[url, authorization] : std::vector<std::pair<const char *, std::string>>{
             {"cache_object://cache.example/secret_report@pw-in-url", ""},
             {"cache_object://cache.example/secret_report@pw-in-config", ""},
             {"cache_object://cache.example/secret_report", basic("admin:pw-in-header")},
             {"cache_object://cache.example/secret_report", basic("pw-without-user")},
             {"cache_object://cache.example/no_such_action@pw-for-nothing", ""},
         }) {
        StoreEntry *e = serve(url, authorization.empty() ? nullptr : authorization.c_str());
        storeUnlockObject(e);
    }
    const std::string text = log.text();
    // Guards against an empty pass: if nothing had been captured, the searches for the secrets
    // below would succeed without proving anything.
    EXPECT_NE(text.find("CACHEMGR: admin@"), std::string::npos) << text; // the log did run
    EXPECT_NE(text.find("incorrect password for 'secret_report'"), std::string::npos) << text;
    for (const char *secret : {"pw-in-url", "pw-in-config", "pw-in-header", "pw-without-user", "pw-for-nothing"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
}

// Sends a user name with line breaks once with a wrong and once with the right password, because
// the refusal and the accepted request write the name in separate log calls.
TEST_F(CacheMgrTest, UserNameCannotForgeALogLine)
{
    passwords({"pw secret_report"});
    LogCapture log;
    storeUnlockObject(serve("cache_object://cache.example/secret_report", basic("ad\nFAKE LINE\r:wrong").c_str()));
    storeUnlockObject(serve("cache_object://cache.example/secret_report", basic("ad\nFAKE LINE\r:pw").c_str()));
    const std::string text = log.text();
    EXPECT_EQ(text.find("\nFAKE"), std::string::npos) << text;
    // The escaped name holds a backslash and an 'n' as two characters, so the whole entry stays on
    // one line.
    EXPECT_NE(text.find("CACHEMGR: ad\\nFAKE LINE\\r@"), std::string::npos) << text;
    EXPECT_NE(text.find(" requesting 'secret_report'"), std::string::npos) << text;
}

} // namespace
