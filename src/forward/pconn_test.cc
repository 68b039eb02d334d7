// The idle-connection pool: order of hand-out, growth of a destination's
// set, what closes an idle connection, and the connection-use histograms.
#include "pconn.h"

#include "cachemgr_registry.h"
#include "report_text.h"
#include "comm_testkit.h"

#include <sys/socket.h>

namespace {

class PconnTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { commtest::setUpProcess(); }
    void SetUp() override
    {
        pconnSetup();
        debugLevels[48] = 3;
    }
    void TearDown() override
    {
        pconnFreeMemory();
        for (int s : peers)
            close(s);
        peers.clear();
    }
    // One end of a connected pair entered in the table as a server socket;
    // the other end plays the server.
    int serverSocket()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
        fd_open(sv[0], FD_SOCKET, "server");
        peers.push_back(sv[1]);
        return sv[0];
    }
    std::vector<int> peers;
};

std::string report()
{
    cachemgr_action *a = cachemgrFindAction("pconn");
    EXPECT_NE(a, nullptr);
    return a ? reportText(a->handler) : std::string();
}

TEST_F(PconnTest, NineConnectionsComeBackNewestFirstAndTheSetGoesWithTheLast)
{
    std::vector<int> fds;
    for (int i = 0; i < 9; i++) {
        fds.push_back(serverSocket());
        pconnPush(fds.back(), "o.test", 80);
    }
    EXPECT_NE(commtest::logText().find("pconnPush: growing FD array"), std::string::npos);
    EXPECT_EQ(pconnCount("o.test", 80), 9);
    EXPECT_EQ(pconnTake("o.test", 81), -1);
    for (int i = 8; i >= 0; i--) {
        EXPECT_EQ(pconnTake("o.test", 80), fds[i]);
        EXPECT_EQ(fd_table[fds[i]].read_handler, nullptr);
        EXPECT_EQ(fd_table[fds[i]].timeout, 0);
    }
    EXPECT_EQ(pconnTake("o.test", 80), -1);
    for (int fd : fds)
        comm_close(fd);
}

TEST_F(PconnTest, AnythingFromTheServerClosesAnIdleConnection)
{
    int a = serverSocket();
    int b = serverSocket();
    pconnPush(a, "o.test", 80);
    pconnPush(b, "o.test", 80);
    ASSERT_EQ(write(peers[0], "x", 1), 1); // stray byte on a
    shutdown(peers[1], SHUT_WR);           // b closed by the server
    ASSERT_TRUE(commtest::runUntil([] { return pconnCount("o.test", 80) == 0; }));
    EXPECT_FALSE(fd_table[a].flags.open);
    EXPECT_FALSE(fd_table[b].flags.open);
}

// On the loop's clock: closed in the second pconn_timeout falls due, not
// before (time-outs are kept in whole seconds and scanned once a second).
TEST_F(PconnTest, IdleConnectionTimesOut)
{
    Config.pconn_timeout = 30;
    int a = serverSocket();
    clockUpdate();
    const double pushed = loop_dtime;
    pconnPush(a, "o.test", 80);
    ASSERT_TRUE(commtest::runSkipping([] { return pconnCount("o.test", 80) == 0; }, 40));
    const double idle = loop_dtime - pushed;
    EXPECT_FALSE(fd_table[a].flags.open);
    EXPECT_GT(idle, 29.0);
    EXPECT_LT(idle, 31.0);
    Config.pconn_timeout = 120;
}

TEST_F(PconnTest, HistogramsCountConnectionsByRequestsCarried)
{
    pconnTallyRequests(0, 3);
    pconnTallyRequests(0, 3);
    pconnTallyRequests(1, 70000);
    std::string r = report();
    std::string client = r.substr(0, r.find("Server-side"));
    std::string server = r.substr(r.find("Server-side"));
    EXPECT_EQ(r.rfind("Client-side persistent connection counts:\n\n\treq/\n\tconn      count\n\t----  ---------\n", 0),
              0u)
        << r;
    EXPECT_NE(client.find("\t   3          2\n"), std::string::npos) << r;
    EXPECT_NE(server.find("\t65535          1\n"), std::string::npos) << r;
}

TEST_F(PconnTest, ClosingAServerConnectionCountsItsUses)
{
    int a = serverSocket();
    fd_table[a].uses = 4;
    comm_close(a);
    EXPECT_NE(report().find(
                  "Server-side persistent connection counts:\n\n\treq/\n\tconn      count\n\t----  ---------\n"
                  "\t   4          1\n"),
              std::string::npos);
}

} // namespace
