// The ident client against a scripted ident service: the query it sends,
// the name it takes out of each kind of answer, silence past ident_timeout,
// a refused connection, and two lookups for one connection sharing one.
#include "ident.h"

#include "cache_cf.h"
#include "comm_testkit.h"
#include "ipcache.h"

#include <atomic>
#include <thread>

using namespace commtest;

namespace {

// Accepts connections on 127.0.0.1 and answers each query with `reply`
// (none when stall); records what each connection sent.
class IdentService {
public:
    // Binding to port zero lets the kernel choose a free port, which getsockname() reads back. The
    // thread starts last, so serve() finds the socket already listening.
    explicit IdentService(std::string reply, bool stall = false) : reply_(std::move(reply)), stall_(stall)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr = loopback();
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~IdentService()
    {
        // Wakes the thread blocked in accept(), which then fails and lets serve() return. The join
        // comes before held_ is walked because serve() appends to it.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        for (int c : held_)
            close(c);
    }
    unsigned short port = 0;
    std::atomic<int> connections{0};
    std::string query; // what the last connection sent

private:
    // Handles one connection at a time. query is stored before the reply or close that lets a
    // lookup finish, so a test can read it once its callback has run.
    void serve()
    {
        for (;;) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            connections++;
            char buf[256];
            std::string got;
            // TCP may deliver the query in pieces, so reads are joined until CRLF appears.
            while (got.find("\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof(buf));
                if (n <= 0)
                    break;
                got.append(buf, n);
            }
            query = got;
            if (stall_) {
                // Closing here would end the lookup at once with a read of zero bytes; the open
                // socket makes the client wait for its timeout.
                held_.push_back(c);
                continue;
            }
            (void)!write(c, reply_.data(), reply_.size());
            close(c);
        }
    }
    std::string reply_;
    bool stall_;
    int fd_;
    std::thread thread_;
    std::vector<int> held_;
};

struct Result {
    bool called = false;
    bool null = false;
    std::string name;
};

void identDone(const char *ident, void *data)
{
    Result *r = from<Result>(data);
    r->called = true;
    r->null = ident == nullptr;
    r->name = ident ? ident : "";
}

class IdentTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setUpProcess();
        ipcache_init();
        identLookupTableInit();
    }
    struct sockaddr_in me = {};
    struct sockaddr_in peer = {};
    void SetUp() override
    {
        me.sin_family = peer.sin_family = AF_INET;
        me.sin_addr = peer.sin_addr = loopback();
        // These ports give the query "40001, 3128", the peer's port first.
        me.sin_port = htons(3128);
        peer.sin_port = htons(40001);
    }
};

TEST_F(IdentTest, TheNameComesFromTheTextAfterTheLastColonOfAUseridAnswer)
{
    // For "a:b" strrchr() finds the second colon, giving "b". An empty name becomes NULL in
    // identCallback(), while the ERROR answer gets its NULL from identClose(). The two-line answer
    // is cut at its first CR, so the second USERID is not seen.
    struct Case {
        const char *reply;
        const char *name; // NULL: no name
    } cases[] = {
        {"40001 , 3128 : USERID : UNIX : fred\r\n", "fred"},
        {"40001,3128:USERID:UNIX:   fred\n", "fred"},
        {"40001 , 3128 : USERID : UNIX : a:b\r\n", "b"},
        {"40001 , 3128 : ERROR : NO-USER\r\n", nullptr},
        {"40001 , 3128 : USERID : UNIX :\r\n", nullptr},
        {"40001 , 3128 : USERID : UNIX : fred\r\nUSERID : x : mallory\r\n", "fred"},
        {"", nullptr}, // closed without a word
    };
    for (const Case &c : cases) {
        IdentService service(c.reply);
        identServicePort = service.port;
        Result r;
        generic_cbdata *cb = cbFor(&r);
        identLookupStart(&me, &peer, identDone, cb);
        ASSERT_TRUE(runUntil([&] { return r.called; })) << c.reply;
        EXPECT_EQ(service.query, "40001, 3128\r\n");
        EXPECT_EQ(r.null, c.name == nullptr) << c.reply;
        if (c.name) {
            EXPECT_EQ(r.name, c.name) << c.reply;
        }
        cbdataFree(cb);
    }
}

TEST_F(IdentTest, SilenceAndRefusalGiveNoName)
{
    // With a limit of 10, moving the clock by 5 must leave the lookup waiting.
    Config.ident_timeout = 10;
    {
        IdentService service("", true);
        identServicePort = service.port;
        Result r;
        generic_cbdata *cb = cbFor(&r);
        identLookupStart(&me, &peer, identDone, cb);
        ASSERT_TRUE(runUntil([&] { return service.connections == 1; }));
        clockAdvance(5);
        EXPECT_FALSE(r.called); // within ident_timeout
        ASSERT_TRUE(runSkipping([&] { return r.called; }, 30));
        EXPECT_TRUE(r.null);
        cbdataFree(cb);
    }
    RefusingPort refusing;
    identServicePort = refusing.port;
    Result r;
    generic_cbdata *cb = cbFor(&r);
    identLookupStart(&me, &peer, identDone, cb);
    // The failed connect makes identConnectDone() close the descriptor, and identClose() then
    // gives the NULL.
    ASSERT_TRUE(runUntil([&] { return r.called; }));
    EXPECT_TRUE(r.null);
    cbdataFree(cb);
}

TEST_F(IdentTest, TwoLookupsForOneConnectionShareOneQuery)
{
    IdentService service("40001 , 3128 : USERID : UNIX : fred\r\n");
    identServicePort = service.port;
    Result a, b, gone;
    generic_cbdata *ca = cbFor(&a), *cb = cbFor(&b), *cg = cbFor(&gone);
    // The three calls build the same key, so the first opens the socket and the others join its
    // client list.
    identLookupStart(&me, &peer, identDone, ca);
    identLookupStart(&me, &peer, identDone, cg);
    identLookupStart(&me, &peer, identDone, cb);
    // This client sits between a and b in the list, so b's answer also shows that identCallback()
    // skips an invalid client and goes on.
    cbdataFree(cg); // its asker went away meanwhile
    ASSERT_TRUE(runUntil([&] { return a.called && b.called; }));
    EXPECT_EQ(a.name, "fred");
    EXPECT_EQ(b.name, "fred");
    EXPECT_FALSE(gone.called);
    EXPECT_EQ(service.connections, 1);
    // Nothing is kept: the next lookup asks again.
    Result c;
    generic_cbdata *cc = cbFor(&c);
    identLookupStart(&me, &peer, identDone, cc);
    ASSERT_TRUE(runUntil([&] { return c.called; }));
    // identReadReply() closes the descriptor right after the callbacks and identClose() erases the
    // key, so the same addresses open a second connection.
    EXPECT_EQ(service.connections, 2);
    cbdataFree(ca);
    cbdataFree(cb);
    cbdataFree(cc);
}

} // namespace
