// The client database: connection counts for maxconn, what the collector
// keeps, the ICP cut-off, the report, the SNMP table and its walk.
#include "client_db.h"
#include "clock.h"

#include "cache_cf.h"
#include "event.h"
#include "globals.h"
#include "log_capture_testlib.h"
#include "report_text.h"
#include "stat_counters.h"
#include "url.h"

#include "snmp_pdu.h"
#include "snmp_vars.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

#include <algorithm>
#include <arpa/inet.h>
#include <set>
#include <string>
#include <vector>

namespace {

const time_t NOW = 1700000000;

struct in_addr inaddr(const char *text)
{
    struct in_addr a;
    inet_aton(text, &a);
    return a;
}

class ClientDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        eventModuleInit();
        configApplyDefaults();
        clockUpdate();
        curtime = NOW;
        clientdbSetup();
    }
    void TearDown() override
    {
        clientdbFreeAll();
        eventFreeAll();
    }

    // n requests of the protocol from addr, seen `age` seconds ago.
    static void requests(const char *addr, int n, int proto = PROTO_HTTP, int ltype = LOG_TCP_MISS, time_t age = 0)
    {
        const time_t saved = curtime;
        curtime = NOW - age;
        for (int i = 0; i < n; i++)
            clientdbUpdate(inaddr(addr), ltype, proto, 100);
        curtime = saved;
    }

    static std::set<std::string> addresses()
    {
        std::set<std::string> seen;
        for (struct in_addr *a = clientdbNextAddress(nullptr); a; a = clientdbNextAddress(a))
            seen.insert(inet_ntoa(*a));
        return seen;
    }

    // Lets the loop's clock run for `seconds` in steps, running due events,
    // while the wall clock stays at NOW.
    static void runFor(double seconds, double step = 0.15)
    {
        for (double t = 0; t < seconds; t += step) {
            clockAdvance(step);
            curtime = NOW;
            eventRun();
        }
    }
};

TEST_F(ClientDbTest, ConnectionsAreCountedPerAddressAndNotWhileOff)
{
    EXPECT_EQ(clientdbAdjustConnections(inaddr("10.0.0.1"), 1), 1);
    EXPECT_EQ(clientdbAdjustConnections(inaddr("10.0.0.1"), 1), 2);
    EXPECT_EQ(clientdbAdjustConnections(inaddr("10.0.0.2"), 1), 1);
    EXPECT_EQ(clientdbAdjustConnections(inaddr("10.0.0.1"), -1), 1);
    EXPECT_EQ(clientdbAdjustConnections(inaddr("10.0.0.1"), 0), 1);
    // A close of a connection that was never counted (accepted while the
    // database was off) does not leave a negative count behind.
    EXPECT_EQ(clientdbAdjustConnections(inaddr("10.0.0.3"), -1), 0);
    EXPECT_EQ(clientdbAdjustConnections(inaddr("10.0.0.3"), 1), 1);

    Config.client_db = 0;
    EXPECT_EQ(clientdbAdjustConnections(inaddr("10.0.0.1"), 1), 0);
    EXPECT_EQ(clientdbAdjustConnections(inaddr("10.0.0.9"), 1), 0);
    requests("10.0.0.8", 1);
    Config.client_db = 1;
    EXPECT_EQ(addresses(), (std::set<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    EXPECT_EQ(statCounter.client_http.clients, 3);
}

// What one sweep of the collector keeps: the more requests a client made,
// the longer it may stay away; open connections keep it whatever its age.
TEST_F(ClientDbTest, TheCollectorRemovesIdleClientsByAgeAndActivity)
{
    struct Case {
        const char *addr;
        int http, icp;
        time_t age;
        bool kept;
    };
    // clang-format off
    const Case cases[] = {
        {"10.1.0.1", 2, 0, 4 * 60, true},
        {"10.1.0.2", 2, 0, 6 * 60, false},
        {"10.1.0.3", 0, 2, 4 * 60, true},
        {"10.1.0.4", 1, 0, 59, true},
        {"10.1.0.5", 1, 0, 61, false},
        {"10.1.0.6", 11, 0, 3 * 3600, true},
        {"10.1.0.7", 0, 11, 5 * 3600, false},
        {"10.1.0.8", 101, 0, 23 * 3600, true},
        {"10.1.0.9", 101, 0, 25 * 3600, false},
    };
    // clang-format on
    std::set<std::string> expected;
    for (const Case &c : cases) {
        requests(c.addr, c.http, PROTO_HTTP, LOG_TCP_MISS, c.age);
        requests(c.addr, c.icp, PROTO_ICP, LOG_UDP_MISS, c.age);
        if (c.kept)
            expected.insert(c.addr);
    }
    clientdbAdjustConnections(inaddr("10.1.0.10"), 1); // never made a request
    expected.insert("10.1.0.10");
    // Enough idle clients to pass the high-water mark, which starts a sweep.
    for (int i = 1; i <= 30; i++)
        requests(("10.2.0." + std::to_string(i)).c_str(), 1, PROTO_HTTP, LOG_TCP_MISS, 3600);
    ASSERT_EQ(statCounter.client_http.clients, 40);

    LogCapture log(49, 2);
    runFor(89, 1);
    EXPECT_EQ(statCounter.client_http.clients, 40) << "a sweep starts 90 seconds after the mark is passed";
    runFor(1 + 467 * 0.15 + 1);
    EXPECT_EQ(addresses(), expected);
    EXPECT_EQ(statCounter.client_http.clients, (int)expected.size());
    EXPECT_NE(log.text().find("clientdbGC: Removed 34 entries\n"), std::string::npos) << log.text();

    // The connection's close leaves the client to the next sweep.
    clientdbAdjustConnections(inaddr("10.1.0.10"), -1);
    runFor(3 * 3600, 5);
    runFor(467 * 0.15 + 1);
    EXPECT_EQ(addresses().count("10.1.0.10"), 0u);
}

TEST_F(ClientDbTest, MostlyDeniedIcpQueriesCutANeighbourOffForAnHour)
{
    struct Case {
        const char *addr;
        int queries, denied;
        bool cut;
    };
    const Case cases[] = {
        {"10.3.0.1", 150, 143, true},  // 95.3 %
        {"10.3.0.2", 150, 142, false}, // 94.7 %
        {"10.3.0.3", 10, 10, false},   // fewer than 150 count as 150
    };
    for (const Case &c : cases) {
        requests(c.addr, c.denied, PROTO_ICP, LOG_UDP_DENIED);
        requests(c.addr, c.queries - c.denied, PROTO_ICP, LOG_UDP_MISS);
    }
    LogCapture log(1, 0);
    for (const Case &c : cases)
        EXPECT_EQ(clientdbIcpDeniedCutoff(inaddr(c.addr)), c.cut) << c.addr;
    EXPECT_FALSE(clientdbIcpDeniedCutoff(inaddr("10.3.0.99")));
    const std::string text = log.text();
    EXPECT_NE(text.find("WARNING: Probable misconfigured neighbor at 10.3.0.1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WARNING: 143 of the last 150 ICP replies are DENIED\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WARNING: No replies will be sent for the next 3600 seconds\n"), std::string::npos) << text;

    // The window lasts an hour; after it only queries since the cut-off count.
    curtime = NOW + 3599;
    EXPECT_TRUE(clientdbIcpDeniedCutoff(inaddr("10.3.0.1")));
    curtime = NOW + 3600;
    EXPECT_FALSE(clientdbIcpDeniedCutoff(inaddr("10.3.0.1")));
    requests("10.3.0.1", 143, PROTO_ICP, LOG_UDP_DENIED);
    EXPECT_TRUE(clientdbIcpDeniedCutoff(inaddr("10.3.0.1")));
}

TEST_F(ClientDbTest, ClientListReportsCountsPerClientAndTotals)
{
    requests("10.4.0.1", 3, PROTO_HTTP, LOG_TCP_MISS);
    requests("10.4.0.1", 1, PROTO_HTTP, LOG_TCP_MEM_HIT);
    requests("10.4.0.1", 2, PROTO_ICP, LOG_UDP_HIT);
    clientdbAdjustConnections(inaddr("10.4.0.1"), 1);
    EXPECT_EQ(reportText(clientdbDump), "Cache Clients:\n"
                                        "Address: 10.4.0.1\n"
                                        "Name: 10.4.0.1\n"
                                        "Currently established connections: 1\n"
                                        "    ICP Requests 2\n"
                                        "        UDP_HIT                    2 100%\n"
                                        "    HTTP Requests 4\n"
                                        "        TCP_MISS                   3  75%\n"
                                        "        TCP_MEM_HIT                1  25%\n"
                                        "\n"
                                        "TOTALS\n"
                                        "ICP : 2 Queries, 2 Hits (100%)\n"
                                        "HTTP: 4 Requests, 1 Hits ( 25%)\n");
}

TEST_F(ClientDbTest, SnmpTableAnswersEachColumnOfAKnownClient)
{
    // 3 requests of 1000 bytes, one a hit; 2 ICP queries of 600 bytes, both hits.
    for (int i = 0; i < 3; i++)
        clientdbUpdate(inaddr("10.5.0.1"), i ? LOG_TCP_MISS : LOG_TCP_HIT, PROTO_HTTP, 1000);
    for (int i = 0; i < 2; i++)
        clientdbUpdate(inaddr("10.5.0.1"), LOG_UDP_HIT, PROTO_ICP, 600);
    const int expected[] = {0, 3, 2, 1, 0, 2, 1, 2, 1};
    for (int column = 1; column <= 10; column++) {
        SCOPED_TRACE(column);
        oid name[] = {1, 3, 6, 1, 4, 1, 99999, 1, 5, 2, 1, (oid)column, 10, 5, 0, 1};
        snmp_varbind *var = snmp_varbind_make(name, 16);
        int errstat = -1;
        snmp_varbind *answer = snmp_meshCtblFn(var, &errstat);
        if (column == 10) {
            EXPECT_EQ(answer, nullptr);
            EXPECT_EQ(errstat, SNMP_ERR_NOSUCHNAME);
        } else if (column == 1) {
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(errstat, SNMP_ERR_NOERROR);
            EXPECT_EQ(answer->type, SMI_IPADDRESS);
            ASSERT_EQ(answer->val_len, 4);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(answer->val), 4), std::string("\x0a\x05\x00\x01", 4));
        } else {
            ASSERT_NE(answer, nullptr);
            EXPECT_EQ(errstat, SNMP_ERR_NOERROR);
            EXPECT_EQ(answer->type, SMI_COUNTER32);
            EXPECT_EQ(*reinterpret_cast<int *>(answer->val), expected[column - 1]);
        }
        snmp_varbind_release(answer);
        snmp_varbind_release(var);
    }
    // Unknown addresses, ones no address can be, and names of the known
    // address that are not exactly column.a.b.c.d.
    const std::vector<oid> unknown[] = {
        {1, 3, 6, 1, 4, 1, 99999, 1, 5, 2, 1, 2, 10, 5, 0, 2},
        {1, 3, 6, 1, 4, 1, 99999, 1, 5, 2, 1, 2, 10, 5, 0, 257},
        {1, 3, 6, 1, 4, 1, 99999, 1, 5, 2, 1, 2, 10, 5, 256 + 0, 1},
        {1, 3, 6, 1, 4, 1, 99999, 1, 5, 2, 1, 2, 9, 10, 5, 0, 1},
        {1, 3, 6, 1, 4, 1, 99999, 1, 5, 2, 1, 2, 10, 5, 0, 1, 0},
        {1, 5, 2, 1, 2, 10, 5, 0, 1},
    };
    for (const std::vector<oid> &name : unknown) {
        snmp_varbind *var = snmp_varbind_make(name.data(), (int)name.size());
        int errstat = -1;
        EXPECT_EQ(snmp_meshCtblFn(var, &errstat), nullptr) << name.size();
        EXPECT_EQ(errstat, SNMP_ERR_NOSUCHNAME);
        snmp_varbind_release(var);
    }
}

TEST_F(ClientDbTest, TheTableWalkVisitsEveryClientOnceInAddressOrder)
{
    EXPECT_EQ(clientdbNextAddress(nullptr), nullptr);
    std::vector<uint32_t> walked;
    for (int i = 50; i >= 1; i--)
        requests(("10.6." + std::to_string(i % 3) + "." + std::to_string(i * 5)).c_str(), 1);
    for (struct in_addr *a = clientdbNextAddress(nullptr); a; a = clientdbNextAddress(a))
        walked.push_back(ntohl(a->s_addr));
    EXPECT_EQ(walked.size(), 50u);
    EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
    EXPECT_EQ(std::set<uint32_t>(walked.begin(), walked.end()).size(), 50u);
    // From an address no client has, the next one above it.
    struct in_addr between = inaddr("10.6.0.16");
    EXPECT_STREQ(inet_ntoa(*clientdbNextAddress(&between)), "10.6.0.30");
    const struct in_addr last = inaddr("10.6.2.250");
    EXPECT_EQ(clientdbNextAddress(&last), nullptr);
    // A client that comes later takes its place in the order.
    requests("10.6.0.17", 1);
    EXPECT_STREQ(inet_ntoa(*clientdbNextAddress(&between)), "10.6.0.17");
}

} // namespace
