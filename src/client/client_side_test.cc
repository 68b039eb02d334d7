// The client side on the real loop: a listening port, a client socket, and
// objects put straight into the store. What these tests hold the hot path
// to: a head that arrives a byte at a time is scanned once, and a hit on a
// kept-alive connection takes nothing from the heap once the pools are warm.
#include "client_side.h"

#include "comm_testkit.h"
#include "header_end_testlib.h"
#include "heap_allocations_testlib.h"

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "MemObject.h"
#include "client_side_reply.h"
#include "client_side_request.h"
#include "errorpage.h"
#include "HierarchyNote.h"
#include "store.h"
#include "store_testlib.h"
#include "url.h"
#include "rfc1123.h"

#include <ctime>
#include <string>
#include <sys/socket.h>

namespace {

class ClientSideTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        commtest::setUpProcess();
        static bool once = false;
        if (!once) {
            once = true;
            httpHeaderInitialize();
            httpReplyInitialize();
            urlInitialize();
            Config.visible_hostname = xstrdup("unit.test");
            auto *port = static_cast<http_port_list *>(xcalloc(1, sizeof(http_port_list)));
            port->s.sin_family = AF_INET;
            port->s.sin_addr = commtest::loopback();
            Config.http_port = port;
        }
        storeTestStartup();
        clientOpenListenPorts();
        struct sockaddr_in me;
        socklen_t len = sizeof(me);
        ASSERT_EQ(getsockname(httpListenFds[0], reinterpret_cast<struct sockaddr *>(&me), &len), 0);
        port_ = ntohs(me.sin_port);
    }
    void TearDown() override
    {
        clientCloseListenPorts();
        commtest::runUntil([] { return clientActiveRequestList.head == nullptr; }, 2.0);
        storeTestShutdown();
    }

    // A connected client socket, accepted by the server.
    int connectClient()
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr = commtest::loopback();
        to.sin_port = htons(port_);
        EXPECT_EQ(connect(s, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)), 0);
        return s;
    }

    // Reads one reply with a Content-Length from s into got (reserved by the
    // caller, so that reading takes nothing from the heap), pumping the loop.
    void readReply(int s, std::string &got)
    {
        struct Reading {
            int s;
            std::string *got;
            size_t want;
        } r = {s, &got, 0};
        got.clear();
        // One pointer captured: the loop's std::function keeps it inline.
        commtest::runUntil([p = &r] {
            char buf[8192];
            ssize_t n = recv(p->s, buf, sizeof(buf), MSG_DONTWAIT);
            if (n > 0)
                p->got->append(buf, (size_t)n);
            const size_t end = p->got->find("\r\n\r\n");
            if (p->want == 0 && end != std::string::npos) {
                const size_t cl = p->got->find("Content-Length: ");
                if (cl != std::string::npos && cl < end)
                    p->want = end + 4 + strtoul(p->got->c_str() + cl + 16, nullptr, 10);
            }
            return n == 0 || (p->want != 0 && p->got->size() >= p->want);
        });
    }

    int port_ = 0;
};

// A cached, public, complete object, as the forwarder leaves one.
void putObject(const char *url, const std::string &body, std::string reply = "")
{
    StoreEntry *e = storeCreateEntry(url, url, REQ_CACHABLE, METHOD_GET);
    if (reply.empty())
        reply = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n\r\n";
    ASSERT_TRUE(httpReplyParseBuffer(e->mem_obj->reply, reply.data(), reply.size()));
    storeSetPublicKey(e);
    storeAppend(e, reply.data(), (int)reply.size());
    storeAppend(e, body.data(), (int)body.size());
    storeSetTimesFromReply(e);
    storeComplete(e);
    storeUnlockObject(e);
}

TEST_F(ClientSideTest, AHeadArrivingAByteAtATimeIsScannedOnce)
{
    Config.request_header_max_size = 256 * 1024;
    ConnStateData *conn = cbdataAlloc(ConnStateData);
    std::string head = "GET http://slow.test/ HTTP/1.0\r\n";
    int fillers = 0;
    for (; head.size() < 64 * 1024; fillers++)
        head += "X-Filler: " + std::string(70, 'f') + "\r\n";
    head += "\r\n";
    conn->in.size = head.size() + 1;
    conn->in.buf = static_cast<char *>(xmalloc(conn->in.size));
    clientHttpRequest *http = nullptr;
    ClientParseError error;
    // Processor time, not wall time: a loaded machine must not fail this.
    const std::clock_t t0 = std::clock();
    for (size_t i = 0; i < head.size() && !http; i++) {
        conn->in.buf[i] = head[i];
        conn->in.offset = i + 1;
        conn->in.buf[i + 1] = '\0';
        http = parseHttpRequest(conn, &error);
    }
    const double seconds = double(std::clock() - t0) / CLOCKS_PER_SEC;
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(error.page, ERR_NONE);
    ASSERT_NE(http->request, nullptr);
    EXPECT_EQ(http->request->method, METHOD_GET);
    EXPECT_STREQ(http->request->host, "slow.test");
    int fields = 0;
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (httpHeaderNextEntry(&http->request->header, &pos))
        fields++;
    EXPECT_EQ(fields, fillers);
    EXPECT_EQ(http->req_sz, head.size());
    EXPECT_EQ(conn->in.offset, 0u);
    EXPECT_STREQ(strBuf(http->uri), "http://slow.test/");
    // Scanning from the start at every byte would take seconds here.
    EXPECT_LT(seconds, 0.5);
    EXPECT_EQ(conn->chr, http);
    httpRequestFree(http);
    xrelease(conn->in.buf);
    cbdataFree(conn);
    Config.request_header_max_size = 20 * 1024;
}

TEST_F(ClientSideTest, HeadsSplitAtEveryPointParseAlike)
{
    // A CR alone at a line start, blanks, and the end split in two.
    const std::string head = "GET http://split.test/a HTTP/1.1\r\nHost: split.test\r\n\rX: y\r\n\r\n";
    for (size_t cut = 1; cut < head.size(); cut++) {
        ConnStateData *conn = cbdataAlloc(ConnStateData);
        conn->in.size = 4096;
        conn->in.buf = static_cast<char *>(xmalloc(conn->in.size));
        ClientParseError error;
        memcpy(conn->in.buf, head.data(), cut);
        conn->in.offset = cut;
        conn->in.buf[cut] = '\0';
        EXPECT_EQ(parseHttpRequest(conn, &error), nullptr) << cut;
        memcpy(conn->in.buf, head.data(), head.size());
        conn->in.offset = head.size();
        conn->in.buf[head.size()] = '\0';
        clientHttpRequest *http = parseHttpRequest(conn, &error);
        ASSERT_NE(http, nullptr) << cut;
        EXPECT_EQ(http->req_sz, head.size()) << cut;
        EXPECT_EQ(http->http_ver.minor, 1);
        EXPECT_EQ(conn->chr, http);
        httpRequestFree(http);
        xrelease(conn->in.buf);
        cbdataFree(conn);
    }
}

// The request parser finds the head's end where every other reader of a
// head does (HttpMsg_test runs the same table through the reply paths),
// whether the head came in one read or two; the block it hands on parses
// as the table says.
TEST_F(ClientSideTest, RequestHeadEndsWhereEveryReaderSaysItDoes)
{
    const std::string line = "GET http://end.test/ HTTP/1.0\r\n";
    for (const HeaderEndCase &c : headerEndCases()) {
        SCOPED_TRACE(c.what);
        const std::string text = line + c.block;
        const size_t want = c.end ? line.size() + c.end : 0;
        ConnStateData *conn = cbdataAlloc(ConnStateData);
        conn->in.size = text.size() + 1;
        conn->in.buf = static_cast<char *>(xmalloc(conn->in.size));
        ClientParseError error;
        clientHttpRequest *http = nullptr;
        for (size_t upto : {line.size() + c.cut, text.size()}) {
            memcpy(conn->in.buf, text.data(), upto);
            conn->in.offset = upto;
            conn->in.buf[upto] = '\0';
            http = parseHttpRequest(conn, &error);
            if (http)
                break;
            EXPECT_EQ(error.page, ERR_NONE);
        }
        if (!want) {
            EXPECT_EQ(http, nullptr);
        } else {
            ASSERT_NE(http, nullptr);
            // A NUL is refused by the request parser itself, other faults by
            // the header parser that reads the block next: either way the
            // request comes back with an error page to answer.
            const bool ok = error.page == ERR_NONE;
            if (ok) {
                EXPECT_EQ(http->req_sz, want);
            }
            EXPECT_EQ(ok, c.request_ok);
            if (error.request)
                requestLinkDrop(error.request);
            xrelease(error.raw_text);
            EXPECT_EQ(conn->chr, http);
            httpRequestFree(http);
        }
        xrelease(conn->in.buf);
        cbdataFree(conn);
    }
}

TEST_F(ClientSideTest, OneWakeUpAcceptsAtMostTenConnections)
{
    comm_poll(0); // the loop's own descriptors exist from its first pass
    int clients[15];
    for (int &c : clients)
        c = connectClient();
    const int before = open_fd_count;
    httpAccept(httpListenFds[0], nullptr);
    EXPECT_EQ(open_fd_count - before, 10);
    httpAccept(httpListenFds[0], nullptr);
    EXPECT_EQ(open_fd_count - before, 15);
    for (int c : clients)
        close(c);
    // The server sees each end of file and closes its side.
    commtest::runUntil([before] { return open_fd_count == before; }, 5.0);
    EXPECT_EQ(open_fd_count, before);
}

TEST_F(ClientSideTest, ConnectFailuresStartHitOnlyMode)
{
    request_failure_ratio = 0.0;
    hit_only_mode_until = 0;
    clockUpdate();
    // Requests that went nowhere do not count.
    clientFailureRatioUpdate(ERR_CONNECT_FAIL, HIER_NONE);
    EXPECT_EQ(request_failure_ratio, 0.0);
    int failures = 0;
    while (hit_only_mode_until == 0 && failures < 200) {
        clientFailureRatioUpdate(ERR_CONNECT_FAIL, HIER_DIRECT);
        failures++;
    }
    EXPECT_EQ(failures, 70);
    EXPECT_EQ(hit_only_mode_until, curtime + 300);
    EXPECT_EQ(request_failure_ratio, 0.8);
    // While it lasts the ratio moves but nothing restarts the mode.
    clientFailureRatioUpdate(ERR_DNS_FAIL, HIER_DIRECT);
    EXPECT_EQ(hit_only_mode_until, curtime + 300);
    EXPECT_GT(request_failure_ratio, 0.8);
    // Good requests bring it down again.
    for (int i = 0; i < 100; i++)
        clientFailureRatioUpdate(ERR_NONE, HIER_DIRECT);
    EXPECT_LT(request_failure_ratio, 0.2);
    request_failure_ratio = 0.0;
    hit_only_mode_until = 0;
}

TEST_F(ClientSideTest, AKeptAliveHitTakesNothingFromTheHeap)
{
    ASSERT_NE(heap_allocations_counted, 0);
    // Every timer set at start fires once before anything is counted: the
    // first time one fires, the pool of timer records makes room to keep
    // its record (a heap allocation that a loaded machine, slow enough for a
    // timer to fall due between two rounds, would charge to a request).
    commtest::runSkipping([] { return false; }, 20.0);
    const std::string body(10000, 'h');
    // Fresh for a day: a second that ticks over between two rounds must not
    // make the object stale and the next round a revalidation.
    putObject("http://hit.test/object", body,
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nCache-Control: max-age=86400\r\nDate: " +
                  std::string(rfc1123Format(time(nullptr))) + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n");
    const int s = connectClient();
    const std::string request = "GET http://hit.test/object HTTP/1.0\r\nProxy-Connection: keep-alive\r\n"
                                "User-Agent: unit\r\nAccept: */*\r\n\r\n";
    long per_request[8];
    std::string reply;
    reply.reserve(64 * 1024);
    for (int round = 0; round < 8; round++) {
        // The loop's clock moves a second before every round, so timers
        // fall due and descriptor time-outs are scanned within the rounds
        // counted, as on a loaded machine.
        clockAdvance(1.0);
        const long before = heap_allocations;
        ASSERT_EQ(send(s, request.data(), request.size(), 0), (ssize_t)request.size());
        readReply(s, reply);
        per_request[round] = heap_allocations - before;
        ASSERT_EQ(reply.compare(0, 15, "HTTP/1.0 200 OK"), 0) << reply;
        ASSERT_NE(reply.find("X-Cache: HIT from unit.test"), std::string::npos) << reply;
        ASSERT_EQ(reply.compare(reply.size() - body.size(), body.size(), body), 0);
    }
    // The first rounds fill the pools; after that, with pools recycling as a
    // running server's do, nothing is taken. Without them every record comes
    // from the heap, but no more of them from one request to the next.
    const char *pools = getenv("QUARN_MEMORY_POOLS");
    const bool recycling = pools != nullptr && strcmp(pools, "on") == 0;
    for (int round = 4; round < 8; round++)
        EXPECT_EQ(per_request[round], recycling ? 0 : per_request[3]) << "round " << round;
    close(s);
}

// Hits build their head from what the object keeps of its first hit; with
// log_mime_hdrs on, every hit parses the stored header anew. Both must put
// the same bytes on the wire, whatever the stored header holds.
TEST_F(ClientSideTest, AHitHeadIsTheSameWhetherKeptOrParsedAnew)
{
    const std::string body(3000, 'k');
    // Fresh for a day, ten seconds old: every hit carries an Age (an object
    // dated now would gain one only once a second ticks over).
    const std::string length = "Content-Length: " + std::to_string(body.size()) +
                               "\r\nCache-Control: max-age=86400\r\nDate: " + rfc1123Format(time(nullptr) - 10) +
                               "\r\n";
    // Two dates in one expression would share rfc1123Format's buffer.
    const std::string expires = rfc1123Format(time(nullptr) + 3600);
    const struct {
        const char *name;
        std::string head;
        // clang-format off
    } cases[] = {
        {"plain", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + length + "\r\n"},
        {"hop-by-hop", "HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
                       "Proxy-Connection: keep-alive\r\nSet-Cookie: a=b\r\nAge: 100\r\nX-End: e\r\n" +
                           length + "WWW-Authenticate: NTLM\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n"},
        {"reason", "HTTP/1.0 203 Some Reason Here\r\ncontent-length: " + std::to_string(body.size()) +
                       "\r\nexpires: " + expires + "\r\nx-lower: v\r\ndate: " +
                       rfc1123Format(time(nullptr) - 10) + "\r\n\r\n"},
    };
    // clang-format on
    std::string reply;
    reply.reserve(64 * 1024);
    for (const auto &c : cases) {
        const std::string url = std::string("http://kept.test/") + c.name;
        putObject(url.c_str(), body, c.head);
        std::string got[3];
        for (int round = 0; round < 3; round++) {
            Config.log_mime_hdrs = round == 1;
            const int s = connectClient();
            const std::string req = "GET " + url + " HTTP/1.0\r\nProxy-Connection: keep-alive\r\n\r\n";
            ASSERT_EQ(send(s, req.data(), req.size(), 0), (ssize_t)req.size());
            readReply(s, reply);
            close(s);
            // The age may tick between two rounds.
            const size_t age = reply.find("\r\nAge: ");
            if (age != std::string::npos)
                reply.replace(age + 7, reply.find("\r\n", age + 2) - age - 7, "N");
            got[round] = reply;
        }
        Config.log_mime_hdrs = 0;
        EXPECT_NE(got[0].find("X-Cache: HIT from unit.test"), std::string::npos) << c.name << got[0];
        EXPECT_EQ(got[0].compare(got[0].size() - body.size(), body.size(), body), 0) << c.name;
        EXPECT_EQ(got[0], got[1]) << c.name;
        EXPECT_EQ(got[2], got[1]) << c.name;
    }
}

} // namespace
