// Fetches through the forwarder against scripted origins on the real event
// loop: what the origin receives, what the entry ends up holding, when a
// connection is retried, reused or given up, and which error page a failure
// leaves.
#include "forward.h"

#include "Packer.h"
#include "acl.h"
#include "cf_types.h"
#include "errorpage.h"
#include "dns_testkit.h"
#include "fetch_testlib.h"
#include "peer_select.h"
#include "report_text.h"
#include "store_key_md5.h"
#include "version.h"

#include <array>
#include <atomic>
#include <chrono>
#include <poll.h>
#include <regex>
#include <thread>

using namespace fetchtest;

namespace {

class ForwardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        commtest::setUpProcess();
        dnstest::configure({dnstest::addr(1)});
        opt_dns_tests = 0;
        httpHeaderInitialize();
        httpReplyInitialize();
        urlInitialize();
        ipcache_init();
        idnsInitialize();
        pconnSetup();
        fwdRegisterStats();
        xrelease(Config.error_directory);
        Config.error_directory = xstrdup((std::string(getenv("QUARN_SOURCE_DIR")) + "/etc/errors").c_str());
        errorLoadPages();
        Config.visible_hostname = xstrdup("proxy.test");
        xrelease(Config.cache_store_log);
        Config.cache_store_log = xstrdup("none");
        snprintf(cacheViaLabel, sizeof(cacheViaLabel), "%s:%d (%s)", "proxy.test", 3128, full_appname_string);
    }
    static void TearDownTestSuite() { errorClearPages(); }
    void SetUp() override
    {
        clockUpdate();
        storeSettingsDefaults();
        storeStartup();
        Config.connect_timeout = 60;
        Config.read_timeout = 900;
        Config.forward_timeout = 240;
        fdsAtStart = openDescriptors();
        debugLevels[11] = debugLevels[17] = 3;
        logStart = commtest::logText().size();
    }
    void TearDown() override
    {
        for (Fetch *f : fetches) {
            fetchEnd(f);
            delete f;
        }
        pconnFreeMemory();
        pconnSetup();
        commtest::runUntil([] { return fwdStatesInUse() == 0; }, 2);
        EXPECT_EQ(fwdStatesInUse(), 0);
        eventFreeAll();
        storeFreeMemory();
    }
    Fetch *newFetch()
    {
        fetches.push_back(new Fetch);
        return fetches.back();
    }
    std::string log() { return commtest::logText().substr(logStart); }
    std::vector<Fetch *> fetches;
    int fdsAtStart = 0;
    size_t logStart = 0;
};

std::string headOf(const std::string &request)
{
    return request.substr(0, request.find("\r\n\r\n") + 4);
}

TEST_F(ForwardTest, MissGoesOutAsHttp10WithForwardingFieldsAndIsKept)
{
    Origin o({answer(okReply("hello"))});
    Fetch *f = newFetch();
    ASSERT_TRUE(
        fetch(f, o.url("/a/b?c"), METHOD_GET, "Accept: */*\r\nVia: 1.1 inner\r\nProxy-Connection: keep-alive\r\n"));
    EXPECT_EQ(f->status(), 200);
    EXPECT_EQ(f->body(), "hello");
    EXPECT_FALSE(EBIT_TEST(f->entry->flags, KEY_PRIVATE));
    EXPECT_FALSE(EBIT_TEST(f->entry->flags, RELEASE_REQUEST));
    EXPECT_EQ(f->entry->store_status, STORE_OK);
    EXPECT_EQ(f->request->hier.code, HIER_DIRECT);
    EXPECT_STREQ(f->request->hier.host, "127.0.0.1");

    ASSERT_EQ(o.received().size(), 1u);
    std::string head = headOf(o.received()[0]);
    EXPECT_EQ(head.rfind("GET /a/b?c HTTP/1.0\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(o.port) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nVia: 1.1 inner, 1.1 proxy.test:3128 (quarn/"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Forwarded-For: 127.0.0.1\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nCache-Control: max-age=259200\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nConnection: keep-alive\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccept: */*\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Proxy-Connection"), std::string::npos) << head;
    EXPECT_EQ(commtest::countOf(head, "Host:"), 1) << head;
}

TEST_F(ForwardTest, RequestInTheDebugLogShowsNoCredentials)
{
    debugLevels[11] = 6;
    Origin o({answer(okReply("x"))});
    Fetch *f = newFetch();
    ASSERT_TRUE(fetch(f, o.url("/secret"), METHOD_GET,
                      "Authorization: Basic dXNlcjpzZWNyZXQ=\r\nProxy-Authorization: Digest username=\"u\"\r\n"));
    ASSERT_NE(o.received()[0].find("Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos);
    std::string text = log();
    EXPECT_NE(text.find("GET /secret HTTP/1.0"), std::string::npos) << text;
    EXPECT_NE(text.find("Authorization: Basic ****"), std::string::npos) << text;
    EXPECT_EQ(text.find("dXNlcjpzZWNyZXQ="), std::string::npos) << text;
}

TEST_F(ForwardTest, KeepAliveConnectionIsParkedAndReused)
{
    Origin o({keepAnswering(okReply("one", "", true))});
    Fetch *a = newFetch();
    ASSERT_TRUE(fetch(a, o.url("/1")));
    EXPECT_EQ(a->body(), "one");
    EXPECT_EQ(pconnCount("127.0.0.1", o.port), 1);
    Fetch *b = newFetch();
    ASSERT_TRUE(fetch(b, o.url("/2")));
    EXPECT_EQ(b->body(), "one");
    EXPECT_EQ(o.connections, 1);
    EXPECT_EQ(o.received().size(), 2u);
    EXPECT_NE(log().find("fwdConnectStart: reusing pconn FD"), std::string::npos);
}

TEST_F(ForwardTest, ReusedConnectionClosedWithoutReplyIsRetriedOnANewOne)
{
    std::string reply = okReply("fresh", "", true);
    Origin o({[reply](int fd, Origin &org) {
                  if (!org.take(fd).empty())
                      writeAll(fd, reply);
                  org.take(fd); // the second request: closed unanswered
              },
              answer(okReply("second"))});
    Fetch *a = newFetch();
    ASSERT_TRUE(fetch(a, o.url("/1")));
    ASSERT_EQ(pconnCount("127.0.0.1", o.port), 1);
    // The origin takes the second request and closes; the client must not
    // see it.
    Fetch *b = newFetch();
    ASSERT_TRUE(fetch(b, o.url("/2")));
    EXPECT_EQ(b->status(), 200);
    EXPECT_EQ(b->body(), "second");
    EXPECT_EQ(o.connections, 2);
}

TEST_F(ForwardTest, IdleConnectionIsNotUsedForPost)
{
    Origin o({keepAnswering(okReply("x", "", true))});
    Fetch *a = newFetch();
    ASSERT_TRUE(fetch(a, o.url("/1")));
    ASSERT_EQ(pconnCount("127.0.0.1", o.port), 1);
    Fetch *b = newFetch();
    ASSERT_TRUE(fetch(b, o.url("/form"), METHOD_POST));
    EXPECT_EQ(b->status(), 200);
    EXPECT_EQ(o.connections, 2);
}

TEST_F(ForwardTest, MissAccessDenialIsAnErrorPageAndNothingIsFetched)
{
    configApplyDefaultLine("acl local src 127.0.0.1/32");
    configApplyDefaultLine("miss_access deny local");
    Origin o({answer(okReply("x"))});
    Fetch *f = newFetch();
    ASSERT_TRUE(fetch(f, o.url("/denied")));
    EXPECT_EQ(f->status(), 403);
    EXPECT_EQ(f->errorName(), "ERR_FORWARDING_DENIED");
    o.stop();
    EXPECT_EQ(o.connections, 0);
    aclDestroyAccessList(&Config.miss_access);
    aclDestroyAcls(&Config.acl);
}

TEST_F(ForwardTest, NeverDirectWithoutParentsLeavesNoWayToForward)
{
    configApplyDefaultLine("acl local src 127.0.0.1/32");
    configApplyDefaultLine("never_direct allow local");
    Origin o({answer(okReply("x"))});
    Fetch *f = newFetch();
    ASSERT_TRUE(fetch(f, o.url("/nowhere")));
    EXPECT_EQ(f->status(), 503);
    EXPECT_EQ(f->errorName(), "ERR_CANNOT_FORWARD");
    EXPECT_NE(log().find("Failed to select source for '" + o.url("/nowhere") + "'"), std::string::npos);
    // always_direct wins over never_direct.
    configApplyDefaultLine("always_direct allow local");
    Fetch *g = newFetch();
    ASSERT_TRUE(fetch(g, o.url("/direct")));
    EXPECT_EQ(g->status(), 200);
    o.stop();
    EXPECT_EQ(o.connections, 1);
    aclDestroyAccessList(&Config.never_direct);
    aclDestroyAccessList(&Config.always_direct);
    aclDestroyAcls(&Config.acl);
}

TEST_F(ForwardTest, OutgoingAddressIsChosenByTheFirstMatchingRule)
{
    configApplyDefaultLine("acl denied_path urlpath_regex ^/none");
    configApplyDefaultLine("acl local src 127.0.0.1/32");
    configApplyDefaultLine("tcp_outgoing_address 127.0.0.3 denied_path");
    configApplyDefaultLine("tcp_outgoing_address 127.0.0.2 local");
    Origin o({answer(okReply("x"))});
    Fetch *f = newFetch();
    ASSERT_TRUE(fetch(f, o.url("/from")));
    EXPECT_EQ(f->status(), 200);
    ASSERT_EQ(o.sources().size(), 1u);
    EXPECT_EQ(o.sources()[0], "127.0.0.2");
    free_acl_address(&Config.tcp_outgoing_address);
    aclDestroyAcls(&Config.acl);
}

struct FailureCase {
    const char *name;
    std::string reply; // what every connection answers ("" closes at once)
    int status;
    const char *error;
    int connections; // connections the origin saw
    int method = METHOD_GET;
};

TEST_F(ForwardTest, ServerFailuresBecomeErrorPagesAfterTheAllowedRetries)
{
    const FailureCase cases[] = {
        // Accept-and-close: tried until the third direct attempt.
        {"accept-and-close", "", 502, "ERR_ZERO_SIZE_OBJECT", 3},
        // The origin may have acted on a POST before it closed: not again.
        {"POST without body, accept-and-close", "", 502, "ERR_ZERO_SIZE_OBJECT", 1, METHOD_POST},
        {"header too large", "HTTP/1.0 200 OK\r\nX-Big: " + std::string(30 * 1024, 'a') + "\r\n\r\nbody", 502,
         "ERR_TOO_BIG", 1},
        {"invalid status line", "HTTP/1.0 abc\r\nContent-Length: 2\r\n\r\nok", 502, "ERR_INVALID_RESP", 1},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        Origin o({c.reply.empty() ? acceptAndClose() : answer(c.reply)});
        Fetch *f = newFetch();
        ASSERT_TRUE(fetch(f, o.url("/x"), c.method));
        EXPECT_EQ(f->status(), c.status);
        EXPECT_EQ(f->errorName(), c.error);
        EXPECT_TRUE(EBIT_TEST(f->entry->flags, KEY_PRIVATE));
        o.stop();
        EXPECT_EQ(o.connections, c.connections);
    }
}

// Reads what the proxy sends until term has arrived (or the proxy closes).
void readUntil(int fd, const std::string &term)
{
    std::string data;
    char buf[4096];
    while (data.find(term) == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return;
        data.append(buf, n);
    }
}

// The write method of a connection whose sending side is gone: the kernel
// refuses its first byte, as it does once the server has reset it.
int writeAfterShutdown(int fd, char *buf, int len)
{
    shutdown(fd, SHUT_WR);
    return fdDefaultWrite(fd, buf, len);
}

// Gives every proxy socket connecting to port that write method; false
// when there is none.
bool breakSendingTo(unsigned short port)
{
    bool found = false;
    for (int fd = 0; fd <= biggest_fd; fd++) {
        fd_entry &F = fd_table[fd];
        if (F.flags.open && F.type == FD_SOCKET && F.remote_port == port) {
            F.write_method = writeAfterShutdown;
            found = true;
        }
    }
    return found;
}

// A read error, an empty answer, a write error and a time-out are the same
// fault whichever protocol meets it: the client gets one status for each.
TEST_F(ForwardTest, ServerFailuresGetOneStatusWhateverTheProtocol)
{
    enum Failure { RESET, EMPTY, WRITE, STALL };
    const char *const failure_names[] = {"reset", "empty", "write", "stall"};
    struct Case {
        const char *scheme;
        const char *path;
        const char *request_end; // how far the origin reads before it acts
        Failure failure;
        int status;
        const char *error;
        int xerrno;
    } cases[] = {
        {"http", "/x", "\r\n\r\n", RESET, 502, "ERR_READ_ERROR", ECONNRESET},
        {"gopher", "/1/menu", "\n", RESET, 502, "ERR_READ_ERROR", ECONNRESET},
        {"wais", "/db", "\r\n\r\n", RESET, 502, "ERR_READ_ERROR", ECONNRESET},
        {"whois", "/AS1", "\n", RESET, 502, "ERR_READ_ERROR", ECONNRESET},
        {"http", "/x", "\r\n\r\n", EMPTY, 502, "ERR_ZERO_SIZE_OBJECT", 0},
        {"gopher", "/1/menu", "\n", EMPTY, 502, "ERR_ZERO_SIZE_OBJECT", 0},
        {"wais", "/db", "\r\n\r\n", EMPTY, 502, "ERR_ZERO_SIZE_OBJECT", 0},
        {"whois", "/AS1", "\n", EMPTY, 502, "ERR_ZERO_SIZE_OBJECT", 0},
        // A whois query goes out without waiting for its write to end: a
        // failed one shows on the read.
        {"http", "/x", "", WRITE, 502, "ERR_WRITE_ERROR", EPIPE},
        {"gopher", "/1/menu", "", WRITE, 502, "ERR_WRITE_ERROR", EPIPE},
        {"wais", "/db", "", WRITE, 502, "ERR_WRITE_ERROR", EPIPE},
        {"http", "/x", "", STALL, 504, "ERR_READ_TIMEOUT", 0},
        {"gopher", "/1/menu", "", STALL, 504, "ERR_READ_TIMEOUT", 0},
        {"wais", "/db", "", STALL, 504, "ERR_READ_TIMEOUT", 0},
        {"whois", "/AS1", "", STALL, 504, "ERR_READ_TIMEOUT", 0},
    };
    Config.read_timeout = 30;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.scheme) + " " + failure_names[c.failure]);
        const std::string end = c.request_end;
        ConnScript script;
        if (c.failure == RESET)
            script = [end](int fd, Origin &) {
                readUntil(fd, end);
                struct linger reset = {1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            };
        else if (c.failure == EMPTY)
            script = [end](int fd, Origin &) { readUntil(fd, end); };
        else // holds the connection, reading nothing, until the origin stops
            script = [](int, Origin &o) {
                while (!o.stopping)
                    usleep(10000);
            };
        Origin o({script});
        Fetch *f = newFetch();
        const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(o.port) + c.path;
        if (c.failure == WRITE) {
            // The connect is under way when fwdStart returns and ends in the
            // loop, so the first write meets the broken socket. A POST is
            // tried once: that one attempt is what the client hears of.
            fetchStart(f, url, METHOD_POST);
            ASSERT_TRUE(breakSendingTo(o.port));
        } else {
            fetchStart(f, url);
        }
        if (c.failure == STALL) // nothing is coming: the loop's clock runs to the time-outs
            ASSERT_TRUE(commtest::runSkipping([&] { return f->done; }, 200));
        else
            ASSERT_TRUE(commtest::runUntil([&] { return f->done; }, 30));
        EXPECT_EQ(f->status(), c.status);
        // The page names the fault and keeps the system's error number.
        const char *error = httpHeaderStrValue(&f->entry->mem_obj->reply->header, HDR_X_QUARN_ERROR);
        EXPECT_EQ(std::string(error ? error : ""), std::string(c.error) + " " + std::to_string(c.xerrno));
        o.stop();
    }
}

TEST_F(ForwardTest, ClosedPortIsAConnectFailure)
{
    commtest::RefusingPort refusing;
    Fetch *f = newFetch();
    ASSERT_TRUE(fetch(f, "http://127.0.0.1:" + std::to_string(refusing.port) + "/"));
    EXPECT_EQ(f->status(), 503);
    EXPECT_EQ(f->errorName(), "ERR_CONNECT_FAIL");
}

TEST_F(ForwardTest, UnknownHostFailsAtOnce)
{
    dnstest::ScriptedServer dns(dnstest::addr(1));
    dns.script = [](const dnstest::Query &q) { return std::vector<std::string>{dnstest::reply(q, 3)}; };
    Fetch *f = newFetch();
    fetchStart(f, "http://no-such-host.test/");
    ASSERT_TRUE(dnstest::runUntil([&] { return f->done; }));
    EXPECT_EQ(fwdStatesInUse(), 0); // gone: no second attempt can follow
    EXPECT_EQ(f->status(), 503);
    EXPECT_EQ(f->errorName(), "ERR_DNS_FAIL");
    EXPECT_EQ(commtest::countOf(log(), "fwdConnectStart: got addr"), 1);
}

TEST_F(ForwardTest, ReplyWithoutStatusLineIsRelayedAsHttp09)
{
    Origin o({answer("just some bytes, no header at all\n")});
    Fetch *f = newFetch();
    ASSERT_TRUE(fetch(f, o.url("/old")));
    EXPECT_EQ(f->object, "just some bytes, no header at all\n");
    EXPECT_EQ(f->entry->mem_obj->reply->sline.version.major, 0);
    EXPECT_EQ(f->entry->mem_obj->reply->sline.version.minor, 9);
}

TEST_F(ForwardTest, BytesBeyondContentLengthAreNotStoredAndTheConnectionIsNotKept)
{
    Origin o({keepAnswering(okReply("12345", "", true) + "EXTRA")});
    Fetch *f = newFetch();
    ASSERT_TRUE(fetch(f, o.url("/x")));
    EXPECT_EQ(f->body(), "12345");
    EXPECT_EQ(pconnCount("127.0.0.1", o.port), 0);
    EXPECT_NE(log().find("Excess data from \"GET " + o.url("/x") + "\""), std::string::npos) << log();
}

// Once the header is in, a body of known length is read straight into the
// object's pages. It must arrive whole whatever pieces it comes in (past
// the size of one read too), and bytes beyond its length must neither be
// stored nor let the connection be kept.
TEST_F(ForwardTest, BodyReadIntoThePagesIsExactAndExcessStillCounts)
{
    const struct {
        const char *name;
        std::vector<std::string> pieces; // written after the head, with pauses between
        std::string body;
        bool kept;
        // clang-format off
    } cases[] = {
        {"one piece", {std::string(70000, 'a')}, std::string(70000, 'a'), true},
        {"pieces past one read",
         {std::string(100, 'b'), std::string(300000, 'c'), std::string(4096, 'd'), std::string(1, 'e')},
         std::string(100, 'b') + std::string(300000, 'c') + std::string(4096, 'd') + "e", true},
        {"excess", {std::string(9000, 'f') + "EXTRA"}, std::string(9000, 'f'), false},
        {"excess past one read", {std::string(270000, 'g') + "EXTRA"}, std::string(270000, 'g'), false},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string head = okReply("", "", true);
        const std::string with_length = head.substr(0, head.find("Content-Length: ")) +
                                        "Content-Length: " + std::to_string(c.body.size()) +
                                        head.substr(head.find("\r\n", head.find("Content-Length: ")));
        const std::vector<std::string> pieces = c.pieces;
        // Body bytes the proxy has stored as the loop last saw it; -1 until
        // the head is in. Each piece goes once all before it are stored, so
        // it comes to a read of its own.
        std::atomic<int64_t> stored{-1};
        Origin o({[with_length, pieces, &stored](int fd, Origin &origin) {
            if (origin.take(fd).empty())
                return;
            writeAll(fd, with_length);
            int64_t sent = 0;
            for (const std::string &p : pieces) {
                while (stored < sent && !origin.stopping)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                writeAll(fd, p);
                sent += (int64_t)p.size();
            }
            while (!origin.stopping)
                usleep(10000);
        }});
        Fetch *f = newFetch();
        logStart = commtest::logText().size();
        fetchStart(f, o.url("/direct"));
        ASSERT_TRUE(commtest::runUntil(
            [&] {
                const HttpReply *rep = f->entry->mem_obj->reply;
                if (rep->hdr_sz > 0)
                    stored = f->offset - rep->hdr_sz;
                return f->done;
            },
            10));
        EXPECT_EQ(f->body().size(), c.body.size());
        EXPECT_TRUE(f->body() == c.body);
        EXPECT_EQ(pconnCount("127.0.0.1", o.port), c.kept ? 1 : 0);
        EXPECT_EQ(log().find("Excess data from") != std::string::npos, !c.kept) << log();
        pconnFreeMemory();
        pconnSetup();
    }
}

TEST_F(ForwardTest, KeepAliveReplyWithoutLengthEndsAtClose)
{
    std::string reply =
        "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nLast-Modified: " + std::string(rfc1123Format(curtime - 3600)) +
        "\r\n\r\n" + std::string(20000, 'z');
    Origin o({answer(reply)});
    Fetch *f = newFetch();
    ASSERT_TRUE(fetch(f, o.url("/nolen")));
    EXPECT_EQ(f->body(), std::string(20000, 'z'));
    EXPECT_EQ(pconnCount("127.0.0.1", o.port), 0);
}

TEST_F(ForwardTest, StalledServerTimesOut)
{
    Config.read_timeout = 1;
    Origin o({stall()});
    Fetch *f = newFetch();
    ASSERT_TRUE(fetch(f, o.url("/slow"), METHOD_GET, "", 5));
    EXPECT_EQ(f->status(), 504);
    EXPECT_EQ(f->errorName(), "ERR_READ_TIMEOUT");
}

TEST_F(ForwardTest, ConnectThatNeverCompletesTimesOut)
{
    // A listener whose queue is full drops further handshakes: the connect
    // hangs until the time-out.
    unsigned short port;
    int l = listenOnLoopback(0, &port);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        fillers.push_back(c);
    }
    Config.connect_timeout = 1;
    Fetch *f = newFetch();
    ASSERT_TRUE(fetch(f, "http://127.0.0.1:" + std::to_string(port) + "/", METHOD_GET, "", 15));
    EXPECT_EQ(f->status(), 504);
    EXPECT_EQ(f->errorName(), "ERR_CONNECT_FAIL");
    for (int c : fillers)
        close(c);
    close(l);
}

struct Cachability {
    const char *name;
    std::string reply;
    bool kept; // public and not released
    bool negative;
};

TEST_F(ForwardTest, WhetherAReplyIsKeptDependsOnItsStatusAndFields)
{
    const std::string lm = "Last-Modified: " + std::string(rfc1123Format(curtime - 3600)) + "\r\n";
    const std::string dt = "Date: " + std::string(rfc1123Format(curtime)) + "\r\n";
    // clang-format off
    const Cachability cases[] = {
        {"200 with Last-Modified", "HTTP/1.0 200 OK\r\n" + dt + lm + "Content-Length: 1\r\n\r\nx", true, false},
        {"200 without Last-Modified", "HTTP/1.0 200 OK\r\n" + dt + "Content-Length: 1\r\n\r\nx", false, false},
        {"302 without Expires", "HTTP/1.0 302 Found\r\n" + dt + "Location: /y\r\nContent-Length: 0\r\n\r\n", false,
         false},
        {"404", "HTTP/1.0 404 Not Found\r\n" + dt + "Content-Length: 1\r\n\r\nx", true, true},
        {"private", "HTTP/1.0 200 OK\r\n" + dt + lm + "Cache-Control: private\r\nContent-Length: 1\r\n\r\nx", false,
         false},
        {"no-store", "HTTP/1.0 200 OK\r\n" + dt + lm + "Cache-Control: no-store\r\nContent-Length: 1\r\n\r\nx", false,
         false},
        {"Vary *", "HTTP/1.0 200 OK\r\n" + dt + lm + "Vary: *\r\nContent-Length: 1\r\n\r\nx", false, false},
        {"server push",
         "HTTP/1.0 200 OK\r\n" + dt + lm + "Content-Type: multipart/x-mixed-replace;boundary=b\r\nContent-Length: 1\r\n\r\nx",
         false, false},
        {"Pragma no-cache", "HTTP/1.0 200 OK\r\n" + dt + lm + "Pragma: no-cache\r\nContent-Length: 1\r\n\r\nx", false,
         false},
    };
    // clang-format on
    int n = 0;
    for (const Cachability &c : cases) {
        SCOPED_TRACE(c.name);
        Origin o({answer(c.reply)});
        Fetch *f = newFetch();
        const time_t before = curtime;
        ASSERT_TRUE(fetch(f, o.url("/c" + std::to_string(n++))));
        bool kept = !EBIT_TEST(f->entry->flags, KEY_PRIVATE) && !EBIT_TEST(f->entry->flags, RELEASE_REQUEST);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(EBIT_TEST(f->entry->flags, ENTRY_NEGCACHED) != 0, c.negative);
        if (c.negative) {
            // Counted from when the reply came, somewhere in the fetch: the
            // clock may pass a second boundary meanwhile.
            EXPECT_GE(f->entry->expires, before + StoreConfig.negative_ttl);
            EXPECT_LE(f->entry->expires, curtime + StoreConfig.negative_ttl);
        }
    }
}

TEST_F(ForwardTest, VaryingReplyIsFiledUnderTheRequestsMark)
{
    Origin o({keepAnswering(okReply("en text", "Vary: Accept-Language\r\n", true))});
    Fetch *f = newFetch();
    ASSERT_TRUE(fetch(f, o.url("/v"), METHOD_GET, "Accept-Language: en\r\n"));
    ASSERT_NE(f->entry->mem_obj->vary_headers, nullptr);
    EXPECT_STREQ(f->entry->mem_obj->vary_headers, "accept-language=\"en\"");
    EXPECT_FALSE(EBIT_TEST(f->entry->flags, KEY_PRIVATE));
}

TEST_F(ForwardTest, ForwardReportCountsReplyStatusesByAttempt)
{
    Origin o({answer("HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")});
    int before = fwdStatusCount(1, 502);
    Fetch *f = newFetch();
    ASSERT_TRUE(fetch(f, o.url("/bad")));
    EXPECT_EQ(f->status(), 502);
    EXPECT_EQ(fwdStatusCount(1, 502), before + 1);
    const std::string text = reportText(fwdReportStatuses);
    EXPECT_EQ(text.rfind("Status\ttry#1\ttry#2\ttry#3\ttry#4\ttry#5\ttry#6\ttry#7\ttry#8\ttry#9\ttry#10\n", 0), 0u);
    EXPECT_NE(text.find("\n502\t" + std::to_string(before + 1) + "\t0\t0\t0\t0\t0\t0\t0\t0\t0\n"), std::string::npos)
        << text;
}

// The client side's body reader, serving a string in pieces.
struct BodySource {
    std::string data;
    size_t sent = 0;
};

void bodyReader(request_t *request, char *buf, ssize_t size, CBCB *callback, void *cbdata)
{
    BodySource *src = commtest::from<BodySource>(request->body_reader_data);
    if (size < 0)
        return;
    size_t n = std::min<size_t>(size, src->data.size() - src->sent);
    memcpy(buf, src->data.data() + src->sent, n);
    src->sent += n;
    if (n)
        request->flags |= REQ_BODY_STARTED;
    callback(buf, (ssize_t)n, cbdata);
}

// Starts a POST of src's data to url, read back by f.
void startPost(Fetch *f, const std::string &url, BodySource *src, generic_cbdata **srcData)
{
    request_t *r = urlParse(METHOD_POST, url.c_str());
    ASSERT_NE(r, nullptr);
    requestLinkAdd(r);
    std::string block = "Content-Length: " + std::to_string(src->data.size()) + "\r\n\r\n";
    char *text = xstrdup(block.c_str());
    char *cursor = text;
    ASSERT_TRUE(requestParseHeaderBlock(r, &cursor));
    xrelease(text);
    r->content_length = (int64_t)src->data.size();
    *srcData = commtest::cbFor(src);
    r->body_reader = bodyReader;
    r->body_reader_data = *srcData;
    cbdataLock(*srcData);
    f->request = r;
    f->entry = storeCreateEntry(url.c_str(), nullptr, 0, METHOD_POST);
    f->cb = commtest::cbFor(f);
    f->sc = storeClientAttach(f->entry, f->cb);
    fwdStart(-1, f->entry, r);
    fetchNext(f);
}

TEST_F(ForwardTest, RequestBodyArrivesByteExact)
{
    Origin o({answer(okReply("got it"))});
    BodySource src;
    src.data.resize(1 << 20);
    for (size_t i = 0; i < src.data.size(); i++)
        src.data[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    Fetch *f = newFetch();
    generic_cbdata *srcData = nullptr;
    startPost(f, o.url("/upload"), &src, &srcData);
    ASSERT_TRUE(commtest::runUntil([&] { return f->done; }, 20));
    EXPECT_EQ(f->body(), "got it");
    ASSERT_EQ(o.received().size(), 1u);
    std::string got = o.received()[0];
    std::string body = got.substr(got.find("\r\n\r\n") + 4);
    EXPECT_TRUE(body == src.data) << "body of " << body.size() << " bytes differs";
    cbdataFree(srcData);
}

TEST_F(ForwardTest, BrokenPostsGetALineEndAfterTheBody)
{
    configApplyDefaultLine("acl broken urlpath_regex ^/broken");
    configApplyDefaultLine("broken_posts allow broken");
    // The origin reads the announced body, then whatever follows it.
    Origin o({[](int fd, Origin &org) {
        std::string r = org.take(fd);
        std::string after = r.substr(r.find("\r\n\r\n") + 4 + strlen("a=1&b=2"));
        char extra[8];
        struct pollfd pfd = {fd, POLLIN, 0};
        if (after.empty() && poll(&pfd, 1, 300) == 1) {
            ssize_t n = read(fd, extra, sizeof(extra));
            after.assign(extra, n > 0 ? n : 0);
        }
        writeAll(fd, okReply(after.empty() ? "none" : after == "\r\n" ? "crlf" : "other"));
    }});
    for (const char *path : {"/broken", "/fine"}) {
        SCOPED_TRACE(path);
        BodySource src;
        src.data = "a=1&b=2";
        Fetch *f = newFetch();
        generic_cbdata *srcData = nullptr;
        startPost(f, o.url(path), &src, &srcData);
        ASSERT_TRUE(commtest::runUntil([&] { return f->done; }, 10));
        EXPECT_EQ(f->body(), strcmp(path, "/broken") == 0 ? "crlf" : "none");
        cbdataFree(srcData);
    }
    aclDestroyAccessList(&Config.broken_posts);
    aclDestroyAcls(&Config.acl);
}

TEST_F(ForwardTest, ReaderLeavingMidFetchAbortsItAndFreesTheServerSide)
{
    // A slow origin: the header and part of a big body, then nothing.
    std::string head =
        "HTTP/1.0 200 OK\r\nContent-Length: 5242880\r\nLast-Modified: " + std::string(rfc1123Format(curtime - 3600)) +
        "\r\n\r\n";
    Origin o({[head](int fd, Origin &org) {
        org.take(fd);
        writeAll(fd, head + std::string(200000, 'b'));
        while (!org.stopping)
            usleep(10000);
    }});
    StoreConfig.quick_abort_min = 0; // a fetch nobody waits for is not worth finishing
    StoreConfig.quick_abort_max = 0;
    Fetch *f = newFetch();
    fetchStart(f, o.url("/big"));
    ASSERT_TRUE(commtest::runUntil([&] { return f->offset > 100000; }));
    EXPECT_GT(fwdStatesInUse(), 0);
    fetchEnd(f);
    ASSERT_TRUE(commtest::runUntil([&] { return fwdStatesInUse() == 0; }, 3));
    o.stop();
    EXPECT_EQ(openDescriptors(), fdsAtStart);
}

} // namespace
