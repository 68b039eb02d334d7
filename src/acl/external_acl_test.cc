// External ACL types against a real program: the exact line each format
// token and quoting gives, what each reply means, the result cache (ttl,
// negative_ttl 0, cache= with LRU eviction), one line for concurrent checks
// of the same key, an overloaded pool, and the dump reading back the same.
#include "external_acl.h"

#include "HttpHeader.h"
#include "HttpRequest.h"
#include "acl.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cf_types.h"
#include "client_side.h"
#include "comm_testkit.h"
#include "config_testlib.h"
#include "ident.h"
#include "ipcache.h"
#include "url.h"
#include "wordlist.h"

#include <algorithm>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <thread>

using namespace commtest;

namespace {

// Logs every line; answers by the text it holds: "stall" never, "die" by
// exiting, "lower"
// with "ok", "okuser" with OK and a user name, anything else with ERR.
const char *const Script = R"(#!/usr/bin/python3 -u
import sys
log = open(sys.argv[1], 'a')
for line in sys.stdin:
    log.write(line); log.flush()
    if 'stall' in line:
        continue
    elif 'die' in line:
        sys.exit(0)
    elif 'lower' in line:
        sys.stdout.write('ok\n')
    elif 'okuser' in line:
        sys.stdout.write('OK user=fred error="a b"\n')
    else:
        sys.stdout.write('ERR\n')
)";

struct Answer {
    int calls = 0;
    int answer = -1;
    std::string ident;
};

void noteAnswer(int answer, const char *, void *data)
{
    Answer *a = from<Answer>(data);
    a->calls++;
    a->answer = answer;
}

class ExternalAclTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setUpProcess();
        memTypesInit();
        httpHeaderInitialize();
        urlInitialize();
        ipcache_init();
    }
    std::string dir, script, linesLog;
    acl_access *list = nullptr;
    std::vector<request_t *> requests;
    std::vector<std::unique_ptr<Answer>> answers;
    std::vector<generic_cbdata *> cbs;

    void SetUp() override
    {
        configFileName = "quarn.conf";
        opt_send_signal = -1;
        char tmpl[] = "/tmp/quarn-extacl-test-XXXXXX";
        dir = mkdtemp(tmpl);
        chmod(dir.c_str(), 0777);
        script = dir + "/ext.py";
        linesLog = dir + "/lines";
        FILE *f = fopen(script.c_str(), "w");
        fputs(Script, f);
        fclose(f);
        chmod(script.c_str(), 0755);
        clockAdvance(100);
    }
    void TearDown() override
    {
        externalAclStopHelpers();
        aclDestroyAccessList(&list);
        for (request_t *r : requests)
            requestLinkDrop(r);
        requests.clear();
        aclDestroyAcls(&Config.acl);
        free_externalAclHelper(&Config.external_acl_type);
        for (generic_cbdata *c : cbs)
            cbdataFree(c);
        cbs.clear();
        // The programs end on their own once they read the end of their
        // input (a stalled one when this process ends); whatever they leave
        // to read is served quietly by whichever loop runs next.
        std::string rm = "rm -rf " + dir;
        (void)!system(rm.c_str());
    }

    // "external_acl_type t OPTIONS-AND-FORMAT <script> <log>", an element
    // "ext" of it with args, "allow ext" / "deny all"; the pool started.
    void setUpType(const std::string &options, const std::string &args = "",
                   const std::vector<const char *> &access = {"allow ext", "deny all"})
    {
        configApplyDefaultLine(("external_acl_type t " + options + " " + script + " " + linesLog).c_str());
        configApplyDefaultLine(("acl ext external t" + (args.empty() ? "" : " " + args)).c_str());
        configApplyDefaultLine("acl all src 0/0");
        for (const char *t : access) {
            std::vector<char> buf(t, t + strlen(t) + 1);
            configTokenReset(buf.data());
            aclParseAccessLine(&list);
        }
        externalAclStartHelpers();
    }

    request_t *request(const char *url, const char *header = "")
    {
        request_t *r = requestLinkAdd(urlParse(METHOD_GET, url));
        requests.push_back(r);
        inet_pton(AF_INET, "10.0.0.1", &r->client_addr);
        std::vector<char> buf(header, header + strlen(header) + 1);
        if (*header) {
            EXPECT_EQ(httpHeaderParseBlock(&r->header, buf.data(), buf.data() + strlen(header)), 1);
        }
        return r;
    }

    Answer *start(request_t *r)
    {
        answers.emplace_back(new Answer);
        Answer *a = answers.back().get();
        cbs.push_back(cbFor(a));
        aclCheck_t *c = aclChecklistNew(list, r, nullptr);
        aclCheckAsync(c, noteAnswer, cbs.back());
        return a;
    }

    int check(request_t *r)
    {
        Answer *a = start(r);
        EXPECT_TRUE(runUntil([&] { return a->calls > 0; }, 10));
        return a->answer;
    }

    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::istringstream in(fileText(linesLog));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
};

TEST_F(ExternalAclTest, EachTokenAndQuotingGivesItsExactLine)
{
    struct Case {
        const char *format;
        const char *args;
        const char *url;
        const char *header;
        const char *line;
    } cases[] = {
        {"%SRC %DST %PROTO %PORT %METHOD", "", "http://a.test:8080/x", "", "10.0.0.1 a.test http 8080 GET"},
        {"%{Host} %{X-None}", "one two", "http://a.test/", "Host: a.test:81\r\n", "a.test:81 - one two"},
        {"%{X-A:;m} %{X-A:k}", "", "http://a.test/", "X-A: k=1; m=two words; z\r\n",
         "\"two words\" \"1; m=two words; z\""}, // ',' splits nothing here
        {"%{X-A}", "", "http://a.test/", "X-A: tab\there\r\n", "\"tab\there\""},
        {"%{X-A}", "", "http://a.test/", "X-A: say \"hi\\\"\r\n", "\"say \\\"hi\\\\\\\"\""},
        {"quote=url %{X-A} %SRC", "w%x", "http://a.test/", "X-A: a b\tc\r\n", "a%20b%09c 10.0.0.1 w%25x"},
        {"%{X-A}", "", "http://a.test/", "X-A: first\r\n second\r\n", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        setUpType(c.format, c.args);
        EXPECT_EQ(check(request(c.url, c.header)), 0);
        std::vector<std::string> got = lines();
        ASSERT_EQ(got.size(), 1u);
        if (c.line) {
            EXPECT_EQ(got[0], c.line);
        } else { // a folded value: whatever it joins to, it stays on one line
            EXPECT_EQ(got[0].find('\r'), std::string::npos) << got[0];
        }
        TearDown();
        SetUp();
    }
}

// The line is built in one buffer kept from check to check, which starts at
// 2048 bytes and doubles: a value that fills it exactly is sent as it is,
// with nothing of an earlier line behind it, and so is one a byte longer.
TEST_F(ExternalAclTest, AValueThatFillsTheLineBufferExactlyIsSentWhole)
{
    setUpType("ttl=0 %{X-Pad}");
    std::vector<std::string> sent;
    for (int n : {2048, 4096, 8192, 8193}) {
        const std::string pad(n, (char)('a' + sent.size()));
        sent.push_back(pad);
        EXPECT_EQ(check(request("http://a.test/", ("X-Pad: " + pad + "\r\n").c_str())), 0);
    }
    EXPECT_EQ(lines(), sent);
}

TEST_F(ExternalAclTest, OnlyAnExactOkMatchesAndItsUserBecomesTheIdent)
{
    setUpType("ttl=60 %{X-A}");
    EXPECT_EQ(check(request("http://a.test/", "X-A: lower\r\n")), 0);
    EXPECT_EQ(check(request("http://a.test/", "X-A: other\r\n")), 0);
    ConnStateData *conn = cbdataAlloc(ConnStateData);
    answers.emplace_back(new Answer);
    Answer *b = answers.back().get();
    cbs.push_back(cbFor(b));
    aclCheck_t *ch = aclChecklistNew(list, request("http://a.test/", "X-A: okuser\r\n"), nullptr);
    aclChecklistSetConn(ch, conn);
    aclCheckAsync(ch, noteAnswer, cbs.back());
    ASSERT_TRUE(runUntil([&] { return b->calls > 0; }));
    EXPECT_EQ(b->answer, 1);
    EXPECT_STREQ(conn->rfc931, "fred");
    cbdataFree(conn);
    EXPECT_EQ(lines().size(), 3u);
}

TEST_F(ExternalAclTest, TheCacheKeepsAnswersForTheirLifetimeAndEvictsTheLeastRecentlyUsed)
{
    setUpType("ttl=60 negative_ttl=0 cache=2 %{X-A}");
    auto ask = [&](const char *value) {
        std::string h = std::string("X-A: ") + value + "\r\n";
        return check(request("http://a.test/", h.c_str()));
    };
    ASSERT_EQ(ask("okuser-1"), 1);
    EXPECT_EQ(ask("okuser-1"), 1);
    EXPECT_EQ(lines().size(), 1u); // cached
    EXPECT_EQ(ask("no"), 0);
    EXPECT_EQ(ask("no"), 0);
    EXPECT_EQ(lines().size(), 3u); // negative_ttl 0: asked each time
    ASSERT_EQ(ask("okuser-2"), 1); // "okuser-1" is now the least recent
    ASSERT_EQ(ask("okuser-3"), 1);
    size_t n = lines().size();
    EXPECT_EQ(ask("okuser-3"), 1);
    EXPECT_EQ(ask("okuser-1"), 1); // evicted: asked again
    EXPECT_EQ(lines().size(), n + 1);
    clockAdvance(61);
    EXPECT_EQ(ask("okuser-1"), 1); // expired: asked again
    EXPECT_EQ(lines().size(), n + 2);
}

TEST_F(ExternalAclTest, ALineThatEndsTheProgramFailsItsCheckOnceAndIsAskedAgainLater)
{
    setUpType("%{X-A}", "", {"deny !ext", "allow all"});
    EXPECT_EQ(check(request("http://a.test/", "X-A: die\r\n")), 0);
    EXPECT_EQ(lines().size(), 1u); // not sent again within the check
    EXPECT_EQ(check(request("http://a.test/", "X-A: die\r\n")), 0);
    EXPECT_EQ(lines().size(), 2u); // nothing was cached for it
}

TEST_F(ExternalAclTest, ConcurrentChecksOfOneKeySendOneLine)
{
    setUpType("%{X-A}");
    Answer *a = start(request("http://a.test/", "X-A: okuser\r\n"));
    Answer *b = start(request("http://a.test/", "X-A: okuser\r\n"));
    ASSERT_TRUE(runUntil([&] { return a->calls && b->calls; }));
    EXPECT_EQ(a->answer, 1);
    EXPECT_EQ(b->answer, 1);
    EXPECT_EQ(lines().size(), 1u);
}

// An element that cannot be decided ends the check with a denial, negated
// or not, on an allow or a deny line: neither "allow !ext" nor "deny !ext"
// (nor "deny ext") lets the request through. Two ways a lookup gives up:
// the pool is overloaded (the stalled program holds one line, another
// waits), or the program dies on the line.
TEST_F(ExternalAclTest, AnElementThatCannotBeDecidedDeniesInEitherSense)
{
    const char *access[][2] = {
        {"allow ext", "deny all"},
        {"allow !ext", "deny all"},
        {"deny ext", "allow all"},
        {"deny !ext", "allow all"},
    };
    for (const auto &l : access) {
        SCOPED_TRACE(l[0]);
        setUpType("children=1 %{X-A}", "", {l[0], l[1]});
        Answer *first = start(request("http://a.test/", "X-A: stall-1\r\n"));  // sent
        Answer *second = start(request("http://a.test/", "X-A: stall-2\r\n")); // waits in the pool
        const size_t logged = logText().size();
        Answer *third = start(request("http://a.test/", "X-A: stall-3\r\n")); // overload
        EXPECT_EQ(third->calls, 1);
        EXPECT_EQ(third->answer, ACCESS_DENIED);
        EXPECT_EQ(first->calls + second->calls, 0);
        EXPECT_NE(logText().find("aclMatchExternal: 't' queue overload. Request rejected.\n", logged),
                  std::string::npos);
        TearDown();
        SetUp();

        // Three programs, so that one death does not restart the pool.
        setUpType("children=3 %{X-A}", "", {l[0], l[1]});
        EXPECT_EQ(check(request("http://a.test/", "X-A: die\r\n")), ACCESS_DENIED);
        EXPECT_EQ(lines().size(), 1u);
        TearDown();
        SetUp();
    }
}

// A reconfigure while one lookup runs in the only program and another
// waits for it, each check following its list's slot. The definition of
// the same name that asks the same question takes the pool over: the busy
// program answers its line, the waiting line goes to the new program, and
// nothing is asked twice. One that asks otherwise, or none, leaves both
// lookups undecided (the waiting line is never sent), and the new list
// decides: it asks its own question again, or allows without asking.
TEST_F(ExternalAclTest, AReconfigureHandsPendingLookupsToTheSameQuestion)
{
    struct Case {
        const char *after; // the new definition of "t", or none
        std::vector<std::string> asked;
        // clang-format off
    } cases[] = {
        {"children=1 %{X-A}", {"okuser-1", "okuser-2"}},
        {"children=1 %{X-A} %SRC", {"okuser-1", "okuser-1 10.0.0.1", "okuser-2 10.0.0.1"}},
        {nullptr, {"okuser-1"}},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.after ? c.after : "removed");
        setUpType("children=1 %{X-A}");
        Answer *checks[2];
        for (int i = 0; i < 2; ++i) {
            answers.emplace_back(new Answer);
            checks[i] = answers.back().get();
            cbs.push_back(cbFor(checks[i]));
            const std::string header = "X-A: okuser-" + std::to_string(i + 1) + "\r\n";
            aclCheck_t *ch = aclChecklistNew(list, request("http://a.test/", header.c_str()), nullptr);
            aclChecklistFollow(ch, &list);
            aclCheckAsync(ch, noteAnswer, cbs.back());
        }
        reconfiguring = 1;
        externalAclStopHelpers();
        aclDestroyAccessList(&list);
        aclDestroyAcls(&Config.acl);
        free_externalAclHelper(&Config.external_acl_type);
        if (c.after) {
            setUpType(c.after);
        } else {
            configApplyDefaultLine("acl all src 0/0");
            char allow[] = "allow all";
            configTokenReset(allow);
            aclParseAccessLine(&list);
            externalAclStartHelpers();
        }
        reconfiguring = 0;
        EXPECT_EQ(checks[0]->calls + checks[1]->calls, 0); // nothing inside the move
        ASSERT_TRUE(runUntil([&] { return checks[0]->calls && checks[1]->calls; }, 10));
        EXPECT_EQ(checks[0]->answer, 1);
        EXPECT_EQ(checks[1]->answer, 1);
        std::vector<std::string> asked = lines();
        std::sort(asked.begin(), asked.end()); // the two ends come in either order
        EXPECT_EQ(asked, c.asked);
        TearDown();
        SetUp();
    }
}

// An ident service on a port of 127.0.0.1 that names every connection
// "okuser" (one answer, then it stops).
struct OneIdentAnswer {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unsigned short port = 0;
    std::thread thread;
    OneIdentAnswer()
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr = loopback();
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(fd, 4);
        thread = std::thread([this] {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[64];
            (void)!read(c, buf, sizeof(buf));
            const char reply[] = "1, 2 : USERID : UNIX : okuser\r\n";
            (void)!write(c, reply, sizeof(reply) - 1);
            close(c);
        });
    }
    ~OneIdentAnswer()
    {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        thread.join();
    }
};

TEST_F(ExternalAclTest, AnIdentTokenAsksTheIdentServiceFirst)
{
    identLookupTableInit();
    OneIdentAnswer service;
    identServicePort = service.port;
    setUpType("%IDENT %SRC");
    ConnStateData *conn = cbdataAlloc(ConnStateData);
    conn->me.sin_family = conn->peer.sin_family = AF_INET;
    conn->me.sin_addr = conn->peer.sin_addr = loopback();
    conn->me.sin_port = htons(3128);
    conn->peer.sin_port = htons(40000);
    answers.emplace_back(new Answer);
    Answer *a = answers.back().get();
    cbs.push_back(cbFor(a));
    aclCheck_t *ch = aclChecklistNew(list, request("http://a.test/"), nullptr);
    aclChecklistSetConn(ch, conn);
    aclCheckAsync(ch, noteAnswer, cbs.back());
    ASSERT_TRUE(runUntil([&] { return a->calls > 0; }));
    EXPECT_EQ(a->answer, 1);
    EXPECT_EQ(lines(), std::vector<std::string>{"okuser 10.0.0.1"});
    cbdataFree(conn);
}

TEST_F(ExternalAclTest, TheReportNeverShowsALineWithCredentials)
{
    setUpType("children=1 %{Cookie} %{X-A}");
    Answer *a = start(request("http://a.test/", "Cookie: session=s3cret\r\nX-A: stall\r\n"));
    ASSERT_TRUE(runUntil([&] { return lines().size() == 1; }));
    EXPECT_EQ(a->calls, 0);
    std::string report = reportText(cachemgrFindAction("external_acl")->handler);
    EXPECT_NE(report.find("External ACL Statistics: t\n"), std::string::npos) << report;
    EXPECT_NE(report.find("(hidden: holds credentials)"), std::string::npos) << report;
    EXPECT_EQ(report.find("s3cret"), std::string::npos) << report;
}

TEST_F(ExternalAclTest, TheDumpReadsBackTheSame)
{
    const std::string line =
        "external_acl_type t ttl=60 negative_ttl=0 concurrency=2 cache=2 quote=url %SRC %LOGIN %{X-A:;m} "
        "%{Host:port} %{Host} /bin/cat -u\n";
    configApplyDefaultLine(line.substr(0, line.size() - 1).c_str());
    std::string dump =
        reportText([](Packer *p) { externalAclDumpTypes(p, "external_acl_type", Config.external_acl_type); });
    EXPECT_EQ(dump, line);
    free_externalAclHelper(&Config.external_acl_type);
    configApplyDefaultLine(dump.substr(0, dump.size() - 1).c_str());
    EXPECT_EQ(reportText([](Packer *p) { externalAclDumpTypes(p, "external_acl_type", Config.external_acl_type); }),
              line);
}

} // namespace
