// Announcements: the datagram on the wire (lines, file, NUL), the cut at
// 1023 characters, an unreadable file, and no ICP socket meaning no
// announcement and no next one.
#include "send_announce.h"

#include "comm_testkit.h"
#include "config_testlib.h"
#include "icp.h"
#include "ipcache.h"
#include "rfc1123.h"
#include "version.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <sys/socket.h>

namespace {

// Sends announcements to a real UDP receiver on the loopback address and compares the bytes that
// arrive. SetUp binds the receiver, points announce_host and announce_port at it and opens the ICP
// socket the datagram leaves from; a test then changes a setting or the socket, calls
// start_announce and reads through received(). The clock, the log and the event queue are shared
// by the process, so SetUp sets the time and starts the log, and TearDown empties the queue.
class AnnounceTest : public ::testing::Test {
protected:
    int receiver = -1;

    static void SetUpTestSuite()
    {
        commtest::setUpProcess();
        opt_dns_tests = 0;
        ipcache_init();
        // The 3999 expected in the "Running on" line comes from this port.
        std::string line = "http_port 127.0.0.1:3999";
        ASSERT_EQ(parse_line(line.data()), 1);
    }
    void SetUp() override
    {
        commtest::startLog();
        receiver = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        socklen_t len = sizeof(a);
        // Port zero was passed to bind, so the kernel chose one; announce_port needs the number
        // read back here.
        getsockname(receiver, reinterpret_cast<sockaddr *>(&a), &len);
        // Without this one second limit recv would block for good in the test where nothing is
        // sent.
        struct timeval tv = {1, 0};
        setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        theOutIcpConnection = comm_open_simple(SOCK_DGRAM, IPPROTO_UDP, a.sin_addr, 0, COMM_OPEN_NONBLOCK, "ICP");
        ASSERT_GE(theOutIcpConnection, 0);
        setConfigString(&Config.announce_host, "127.0.0.1");
        setConfigString(&Config.visible_hostname, "cache.test");
        setConfigString(&Config.cache_mgr, "admin@cache.test");
        setConfigString(&Config.announce_file, nullptr);
        Config.announce_port = ntohs(a.sin_port);
        Config.announce_period = 7200;
        Config.announceEnabled = 1;
        curtime = 1700000000;
    }
    void TearDown() override
    {
        if (theOutIcpConnection >= 0)
            comm_close(theOutIcpConnection);
        theOutIcpConnection = -1;
        close(receiver);
        eventFreeAll();
    }
    // A timeout gives an empty string. The buffer is larger than the 1024 bytes an announcement
    // may take, so an overlong datagram would show.
    std::string received()
    {
        char buf[4096];
        ssize_t n = recv(receiver, buf, sizeof(buf), 0);
        return n < 0 ? std::string() : std::string(buf, n);
    }
};

TEST_F(AnnounceTest, DatagramCarriesTheLinesAndTheFile)
{
    const std::string head =
        std::string("cache_version QUARN/") + version_string + "\nRunning on cache.test 3999 3130\n";
    const std::string when = "generated 1700000000 [" + std::string(httpdLogTimeFormat(1700000000)) + "]\n";
    const std::string path = writeFile("announce.txt", "Operated by the test.\n");
    struct {
        const char *admin;
        const char *file;
        std::string want;
    } cases[] = {
        {"admin@cache.test", path.c_str(), head + "cache_admin: admin@cache.test\n" + when + "Operated by the test.\n"},
        {nullptr, nullptr, head + when},
        {nullptr, "/nonexistent/announce", head + when},
    };
    for (const auto &c : cases) {
        setConfigString(&Config.cache_mgr, c.admin);
        setConfigString(&Config.announce_file, c.file);
        start_announce(nullptr);
        EXPECT_EQ(received(), c.want + '\0');
        EXPECT_TRUE(eventIsScheduled(start_announce, nullptr));
        // Drops the event just checked, so that the next round's check can only be met by its own
        // call.
        eventFreeAll();
    }
    EXPECT_NE(commtest::logText().find("send_announce: /nonexistent/announce: No such file or directory"),
              std::string::npos);
}

TEST_F(AnnounceTest, LongFileIsCutAt1023Characters)
{
    // The cut falls inside the run of x: index 1022 is the last character of the text and index
    // 1023 the NUL, 1024 bytes in all.
    setConfigString(&Config.announce_file, writeFile("long.txt", std::string(5000, 'x')).c_str());
    start_announce(nullptr);
    const std::string got = received();
    ASSERT_EQ(got.size(), 1024u);
    EXPECT_EQ(got.back(), '\0');
    EXPECT_EQ(got[1022], 'x');
}

TEST_F(AnnounceTest, NoIcpSocketNoAnnouncement)
{
    comm_close(theOutIcpConnection);
    // Also keeps TearDown from closing the same descriptor a second time.
    theOutIcpConnection = -1;
    start_announce(nullptr);
    EXPECT_EQ(received(), "");
    EXPECT_FALSE(eventIsScheduled(start_announce, nullptr));
}

} // namespace
