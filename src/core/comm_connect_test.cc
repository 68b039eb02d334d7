// Outgoing connects through the IP cache: a host with several addresses is
// tried on each of them before the connect fails, and a name that does not
// resolve is a DNS failure.
#include "comm.h"

#include "dns_testkit.h"
#include "ipcache.h"

#include <set>

using namespace dnstest;

namespace {

class CommConnectTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        commtest::setUpProcess();
        configure({addr(1)});
        opt_dns_tests = 0;
        ipcache_init();
        idnsInitialize();
    }
    void SetUp() override
    {
        debugLevels[14] = 2; // the IP cache logs every address marked bad
        Config.connect_timeout = 60;
        Config.maximum_single_addr_tries = 1;
        Config.balance_on_multiple_ip = 1;
    }
};

struct Outcome {
    int calls = 0;
    int status = 1;
};

void done(int, int status, void *data)
{
    Outcome *o = commtest::from<Outcome>(data);
    o->calls++;
    o->status = status;
}

TEST_F(CommConnectTest, EveryAddressRefusingEndsInConnectFailed)
{
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) {
        return std::vector<std::string>{reply(q, 0, {A(addr(2)), A(addr(3)), A(addr(4))})};
    };
    Outcome o;
    generic_cbdata *g = commtest::cbFor(&o);
    int fd = comm_open(SOCK_STREAM, 0, addrAny, 0, COMM_OPEN_NONBLOCK, 0, "three addresses");
    size_t logStart = commtest::logText().size();
    commtest::RefusingPort refusing;
    commConnectStart(fd, "three.test", refusing.port, done, g);
    ASSERT_TRUE(runUntil([&] { return o.calls > 0; }));
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.status, COMM_CONNECT_FAILED);
    std::string log = commtest::logText().substr(logStart);
    char attempt[64];
    snprintf(attempt, sizeof(attempt), "connect FD %d: ", fd);
    // Tries 1 to 4: the last one ends with tries > the number of addresses.
    EXPECT_EQ(commtest::countOf(log, attempt), 4) << log;
    // The first three attempts went to three different addresses.
    std::set<std::string> tried;
    for (const std::string &a : {addr(2), addr(3), addr(4)})
        if (log.find("ipcacheMarkBadAddr: three.test [" + a + "]") != std::string::npos)
            tried.insert(a);
    EXPECT_EQ(tried.size(), 3u) << log;
    EXPECT_EQ(s.queries.size(), 1u); // later attempts are answered from the cache
    comm_close(fd);
    cbdataFree(g);
}

TEST_F(CommConnectTest, UnknownHostIsDnsFailed)
{
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) { return std::vector<std::string>{reply(q, 3)}; };
    Outcome o;
    generic_cbdata *g = commtest::cbFor(&o);
    int fd = comm_open(SOCK_STREAM, 0, addrAny, 0, COMM_OPEN_NONBLOCK, 0, "unknown");
    commConnectStart(fd, "nosuch.test", 80, done, g);
    ASSERT_TRUE(runUntil([&] { return o.calls > 0; }));
    EXPECT_EQ(o.status, COMM_DNS_FAILED);
    ASSERT_NE(dns_error_message, nullptr);
    EXPECT_STRNE(dns_error_message, "");
    EXPECT_TRUE(fd_table[fd].flags.open);
    comm_close(fd);
    cbdataFree(g);
}

} // namespace
