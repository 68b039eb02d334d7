// The ICP server's answer to a query for an object it does not hold, over a
// real loopback socket: a plain miss, or "do not fetch it through me" while
// the cache directories rebuild under -Y or in hit-only mode.
#include "icp.h"

#include "acl.h"
#include "cache_cf.h"
#include "client_side_request.h"
#include "globals.h"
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
        char access[] = "icp_access allow all";
        ASSERT_TRUE(parse_line(acl) && parse_line(access));
        Config.log_icp_queries = 0;
        server = boundSocket(&server_addr);
        client = boundSocket(&client_addr);
    }
    void TearDown() override
    {
        close(server);
        close(client);
        store_dirs_rebuilding = 0;
        opt_reload_hit_only = 0;
        hit_only_mode_until = 0;
        storeTestShutdown();
        configRelease();
    }

    static int boundSocket(struct sockaddr_in *addr)
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        memset(addr, 0, sizeof(*addr));
        addr->sin_family = AF_INET;
        addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

    int server = -1, client = -1;
    struct sockaddr_in server_addr, client_addr;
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

// Anybody can have answers sent to a spoofed address: none is larger than
// the query it answers, also when the URL's blanks would be escaped.
TEST_F(IcpServerTest, NoAnswerIsLargerThanItsQuery)
{
    for (bool denied : {false, true}) {
        SCOPED_TRACE(denied ? "denied" : "allowed");
        if (denied) {
            aclDestroyAccessList(&Config.icp_access);
            char deny[] = "icp_access deny all";
            ASSERT_TRUE(parse_line(deny));
        }
        const std::string url = "http://example.com/" + std::string(300, ' ');
        icpHeader *q = icpCreateMessage(ICP_QUERY, 0, url.c_str(), 31, 0);
        const int len = ntohs(q->length);
        static char buf[16384];
        memcpy(buf, q, len);
        buf[len] = '\0';
        xrelease(q);
        icpHandleDatagram(server, &client_addr, buf, len);
        char reply[4096];
        const ssize_t n = recv(client, reply, sizeof(reply), MSG_DONTWAIT);
        ASSERT_GE(n, 20);
        EXPECT_LE(n, len);
        EXPECT_EQ(reply[0], denied ? ICP_DENIED : ICP_ERR);
    }
}

} // namespace
