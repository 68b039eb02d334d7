// The ICP server's answer to a query for an object it does not hold, over a
// real loopback socket: a plain miss, or "do not fetch it through me" while
// the cache directories rebuild under -Y or in hit-only mode; answers never
// larger than their questions; bad datagrams in the log, a few a second.
#include "icp.h"

#include "cache_cf.h"
#include "client_side_request.h"
#include "globals.h"
#include "log_capture_testlib.h"
#include "store_testlib.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class IcpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        storeTestSetTime(1000000);
        storeTestStartup();
        char acl[] = "acl all src 0/0";
        char stranger_acl[] = "acl stranger src 127.0.0.2/32";
        char deny[] = "icp_access deny stranger";
        char access[] = "icp_access allow all";
        ASSERT_TRUE(parse_line(acl) && parse_line(stranger_acl) && parse_line(deny) && parse_line(access));
        Config.log_icp_queries = 0;
        server = boundSocket(&server_addr);
        client = boundSocket(&client_addr);
        stranger = boundSocket(&stranger_addr, "127.0.0.2");
    }
    void TearDown() override
    {
        close(server);
        close(client);
        close(stranger);
        store_dirs_rebuilding = 0;
        opt_reload_hit_only = 0;
        hit_only_mode_until = 0;
        storeTestShutdown();
        configRelease();
    }

    static int boundSocket(struct sockaddr_in *addr, const char *ip = "127.0.0.1")
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        memset(addr, 0, sizeof(*addr));
        addr->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &addr->sin_addr);
        bind(fd, reinterpret_cast<struct sockaddr *>(addr), sizeof(*addr));
        socklen_t len = sizeof(*addr);
        getsockname(fd, reinterpret_cast<struct sockaddr *>(addr), &len);
        return fd;
    }

    // The opcode of the reply to a query for url, -1 when none came.
    int ask(const char *url, int version)
    {
        icpHeader *q = icpCreateMessage(ICP_QUERY, 0, url, 31, 0);
        q->version = static_cast<uint8_t>(version);
        int len = ntohs(q->length);
        static char buf[16384];
        memcpy(buf, q, len);
        buf[len] = '\0';
        xrelease(q);
        icpHandleDatagram(server, &client_addr, buf, len);
        char reply[4096];
        ssize_t n = recv(client, reply, sizeof(reply), MSG_DONTWAIT);
        if (n < 20)
            return -1;
        EXPECT_EQ(reply[1], ICP_VERSION_2);
        return reply[0];
    }

    // The whole answer to a datagram from the socket fd, bound at from;
    // empty when none came.
    std::string answer(const std::string &datagram, int fd, const struct sockaddr_in *from)
    {
        static char buf[16384];
        memcpy(buf, datagram.data(), datagram.size());
        buf[datagram.size()] = '\0';
        icpHandleDatagram(server, from, buf, static_cast<int>(datagram.size()));
        static char reply[65536];
        ssize_t n = recv(fd, reply, sizeof(reply), MSG_DONTWAIT);
        return n > 0 ? std::string(reply, static_cast<size_t>(n)) : std::string();
    }

    static std::string query(const std::string &url)
    {
        icpHeader *q = icpCreateMessage(ICP_QUERY, 0, url.c_str(), 31, 0);
        std::string datagram(reinterpret_cast<const char *>(q), ntohs(q->length));
        xrelease(q);
        return datagram;
    }

    int server = -1, client = -1, stranger = -1;
    struct sockaddr_in server_addr, client_addr, stranger_addr;
};

TEST_F(IcpServerTest, MissesSayNoFetchWhileRebuildingUnderReloadHitOnlyOrInHitOnlyMode)
{
    struct Case {
        const char *name;
        int rebuilding, reload_hit_only, hit_only_for;
        int version;
        int expected;
    } cases[] = {
        {"serving", 0, 0, 0, 2, ICP_MISS},
        {"rebuilding without -Y", 1, 0, 0, 2, ICP_MISS},
        {"rebuilding with -Y", 1, 1, 0, 2, ICP_MISS_NOFETCH},
        {"rebuilding with -Y, version 3", 1, 1, 0, 3, ICP_MISS_NOFETCH},
        {"hit-only mode", 0, 0, 300, 2, ICP_MISS_NOFETCH},
        {"hit-only mode over", 0, 0, -1, 2, ICP_MISS},
    };
    for (const Case &c : cases) {
        store_dirs_rebuilding = c.rebuilding;
        opt_reload_hit_only = c.reload_hit_only;
        hit_only_mode_until = c.hit_only_for ? curtime + c.hit_only_for : 0;
        EXPECT_EQ(ask("http://example.com/not-here", c.version), c.expected) << c.name;
    }
}

// Whoever forges a sender's address must not get us to send that address
// more than he sent: the URL of an ERR or DENIED answer goes back escaped
// only when the escaped text fits the question's size.
TEST_F(IcpServerTest, AnswerIsNeverLargerThanTheQuery)
{
    const std::string blanks(16000, ' '); // a query of 16,025 bytes
    struct Case {
        const char *name;
        std::string url;
        bool from_stranger;
        int opcode;
        std::string answered_url;
    } cases[] = {
        {"blanks, denied", blanks, true, ICP_DENIED, blanks},
        {"blanks, allowed", blanks, false, ICP_ERR, blanks},
        // Each escape adds two bytes; a query has four more than its answer.
        {"two blanks: escaped, just fits", "http://a/  ", true, ICP_DENIED, "http://a/%20%20"},
        {"three blanks: as received", "http://a/   ", false, ICP_ERR, "http://a/   "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string q = query(c.url);
        const std::string a =
            answer(q, c.from_stranger ? stranger : client, c.from_stranger ? &stranger_addr : &client_addr);
        ASSERT_GE(a.size(), sizeof(icpHeader) + 1);
        EXPECT_LE(a.size(), q.size());
        EXPECT_EQ(a[0], c.opcode);
        EXPECT_EQ(a.substr(sizeof(icpHeader)), c.answered_url + '\0');
    }
}

// Datagrams from anyone, as fast as the network carries them: the lines they
// cause are written a few a second, their bytes escaped.
TEST_F(IcpServerTest, BadDatagramsAreLoggedAFewASecondWithTheirBytesEscaped)
{
    LogCapture log(12, 1);
    debugLevels[23] = 1; // the URL parser's refusals
    const time_t now = curtime;
    curtime = now + 1000;
    std::string unknown = query("http://a.test/");
    unknown[0] = 30;
    std::string version = query("http://a.test/");
    version[1] = 7;
    const std::string eight_bit = query("http://\xff\xfe.test/");
    for (int i = 0; i < 20; ++i) {
        answer(unknown, stranger, &stranger_addr);
        answer(version, stranger, &stranger_addr);
        EXPECT_EQ(answer(eight_bit, client, &client_addr)[0], ICP_ERR);
    }
    curtime = now + 1001;
    answer(unknown, stranger, &stranger_addr);
    curtime = now;
    const std::string text = log.text();
    auto count = [&text](const std::string &what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("UNKNOWN OPCODE: 30 from 127.0.0.2") + count("Unused ICP version 7"), 10u + 1) << text;
    EXPECT_EQ(count("| WARNING: 30 more bad ICP datagrams were not logged\n"), 1u) << text;
    EXPECT_EQ(count("Illegal character in hostname '%ff%fe.test'"), 10u) << text;
    EXPECT_EQ(text.find('\xff'), std::string::npos);
}

} // namespace
