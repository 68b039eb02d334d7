// The exchange client: a scripted parent's body, sent in pieces that split
// records, taken in under the parent's name; a corrupt record ends it with
// what came before kept; a reply other than 200 takes nothing.
#include "net_db.h"

#include "dns_testkit.h"
#include "fetch_testlib.h"
#include "peer.h"
#include "stream_steps_testlib.h"

#include <gtest/gtest.h>

namespace {

using namespace fetchtest;

struct in_addr inaddr(const char *text)
{
    struct in_addr a;
    inet_aton(text, &a);
    return a;
}

std::string field(int tag, uint32_t net)
{
    std::string f(1, static_cast<char>(tag));
    f.append(reinterpret_cast<const char *>(&net), 4);
    return f;
}

// n records for 10.x.y.0 with RTT i + 1.5 ms and 2 hops, the fields in an
// order that turns with i; record 100 has RTT 0 and record 200 the network
// 0.0.0.0, which are both passed over.
std::string body(int n)
{
    std::string b;
    for (int i = 0; i < n; i++) {
        std::string addr = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0";
        std::string f[3] = {field(NETDB_EX_NETWORK, i == 200 ? 0 : inaddr(addr.c_str()).s_addr),
                            field(NETDB_EX_RTT, htonl(i == 100 ? 0 : 1000 * i + 1500)),
                            field(NETDB_EX_HOPS, htonl(2000))};
        b += f[i % 3] + f[(i + 1) % 3] + f[(i + 2) % 3];
    }
    return b;
}

// Sends reply in pieces of 1000 bytes, each read on its own, so that
// records are split.
ConnScript inPieces(const std::string &reply)
{
    return [reply](int fd, Origin &o) {
        if (o.take(fd).empty())
            return;
        std::vector<std::string> pieces;
        for (size_t at = 0; at < reply.size(); at += 1000)
            pieces.push_back(reply.substr(at, 1000));
        // False when the client stops at a fault: the rest is not sent.
        (void)streamsteps::writeInSteps(fd, pieces);
    };
}

class NetdbExchangeTest : public ::testing::Test {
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
        Config.visible_hostname = xstrdup("proxy.test");
        xrelease(Config.cache_store_log);
        Config.cache_store_log = xstrdup("none");
    }
    std::string dir;
    void SetUp() override
    {
        clockUpdate();
        storeSettingsDefaults();
        storeStartup();
        debugLevels[38] = 3;
        char tmpl[] = "/tmp/quarn-netdb-x-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string line = "cache_dir ufs " + dir + " 1 4 4";
        ASSERT_EQ(parse_line(line.data()), 1);
        netdbStart();
    }
    void TearDown() override
    {
        netdbFreeMemory();
        free_peer(&Config.cache_peer);
        free_cachedir(&Config.cacheSwap);
        pconnFreeMemory();
        pconnSetup();
        commtest::runUntil([] { return fwdStatesInUse() == 0; }, 2);
        eventFreeAll();
        storeFreeMemory();
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    peer *parentAt(unsigned short port)
    {
        std::string line = "cache_peer 127.0.0.1 parent " + std::to_string(port) + " 0 no-query";
        EXPECT_EQ(parse_line(line.data()), 1);
        return Config.cache_peer;
    }
    // Runs one exchange with the parent to its end.
    void exchange(peer *p)
    {
        const size_t from = commtest::logText().size();
        netdbExchangeStart(p);
        EXPECT_TRUE(commtest::runUntil(
            [&] { return commtest::logText().find("netdbExchangeDone", from) != std::string::npos; }));
    }
};

TEST_F(NetdbExchangeTest, RecordsInAnyOrderAcrossPiecesAreTakenIn)
{
    Origin o({inPieces("HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n" + body(300))});
    peer *p = parentAt(o.port);
    exchange(p);
    ASSERT_EQ(o.received().size(), 1u);
    EXPECT_EQ(o.received()[0].rfind("GET /quarn-internal-dynamic/netdb HTTP/1.0\r\n", 0), 0u) << o.received()[0];
    // 298 networks, and the parent's own, pinged as the host of every fetch is.
    EXPECT_EQ(netdbNetworkCount(), 298 + 1);
    netdbEntry *n = netdbLookupAddr(inaddr("10.1.43.0")); // record 299
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->n_peers, 1);
    EXPECT_STREQ(n->peers[0].peername, "127.0.0.1");
    EXPECT_DOUBLE_EQ(n->peers[0].rtt, 300.5);
    EXPECT_DOUBLE_EQ(n->peers[0].hops, 2.0);
    EXPECT_EQ(netdbLookupAddr(inaddr("10.0.100.0")), nullptr);
    EXPECT_EQ(n->pings_sent, 0); // nothing of this cache's own
}

TEST_F(NetdbExchangeTest, CorruptRecordEndsTheExchangeKeepingWhatCameBefore)
{
    std::string b = body(300);
    b[24 * 15 + 10] = 9; // record 25's third field
    Origin o({inPieces("HTTP/1.0 200 OK\r\n\r\n" + b)});
    exchange(parentAt(o.port));
    EXPECT_EQ(netdbNetworkCount(), 24 + 1);
    EXPECT_NE(commtest::logText().find("netdbExchangeHandleReply: corrupt data, aborting"), std::string::npos);
}

TEST_F(NetdbExchangeTest, ReplyOtherThanOkTakesNothing)
{
    Origin o({inPieces("HTTP/1.0 404 Not Found\r\n\r\n" + body(10))});
    exchange(parentAt(o.port));
    EXPECT_EQ(netdbNetworkCount(), 0 + 1);
    EXPECT_NE(commtest::logText().find("netdbExchangeHandleReply: reply status 404"), std::string::npos);
}

} // namespace
