// Delay pools read from configuration text: which bucket a client gets,
// what a reader may take, the refill, the ids a rebuild clears and the
// report.
#include "delay_pools.h"

#include "HttpRequest.h"
#include "MemObject.h"
#include "Packer.h"
#include "cache_cf.h"
#include "config_testlib.h"
#include "report_text.h"
#include "store_client.h"
#include "url.h"

#include <arpa/inet.h>
#include <climits>
#include <gtest/gtest.h>

namespace {

// Pool 1: class 1 on 10.1/16; pool 2: class 2 on 10.2/16 with no host
// limit; pool 3: class 2 on 10.4/16; pool 4: class 3 on 10.3/16.
const char *const Pools = "acl p1 src 10.1.0.0/16\n"
                          "acl p2 src 10.2.0.0/16\n"
                          "acl p3 src 10.4.0.0/16\n"
                          "acl p4 src 10.3.0.0/16\n"
                          "delay_pools 4\n"
                          "delay_class 1 1\n"
                          "delay_class 2 2\n"
                          "delay_class 3 2\n"
                          "delay_class 4 3\n"
                          "delay_parameters 1 100/1000\n"
                          "delay_parameters 2 1000/4000 -1/-1\n"
                          "delay_parameters 3 -1/-1 100/400\n"
                          "delay_parameters 4 -1/-1 1000/8000 100/600\n"
                          "delay_access 1 allow p1\n"
                          "delay_access 2 allow p2\n"
                          "delay_access 3 allow p3\n"
                          "delay_access 4 allow p4\n";

// Each test starts with freshly built pools, so slots are handed out from 0 and levels stand at
// half of their maximum. Ids and byte counts in the tests rest on that.
class DelayPools : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(parseText(Pools), 0);
    }
    // Gives back the requests that idFor kept, then the configuration with its pools.
    void TearDown() override
    {
        for (request_t *r : requests)
            requestLinkDrop(r);
        configRelease();
    }
    // Sends a request from the given address through delayClient. The first call for a host also
    // creates its bucket, so the order of calls decides the slot numbers.
    DelayId idFor(const char *client)
    {
        request_t *r = requestLinkAdd(urlParse(METHOD_GET, "http://origin.test/"));
        // inet_addr returns network byte order, which is what delayClient converts from.
        r->client_addr.s_addr = inet_addr(client);
        requests.push_back(r);
        return delayClient(r);
    }
    std::vector<request_t *> requests;
};

TEST_F(DelayPools, ClientsMapToTheirBuckets)
{
    struct Case {
        const char *client;
        DelayId id;
        int wanted; // delayBytesWanted(id, 0, 8192) on a fresh bucket
    };
    // clang-format off
    const Case cases[] = {
        {"192.0.2.1", 0, 8192},                 // no pool allows it
        {"10.1.9.9", 1 << 16, 500},             // class 1: half of 1000
        {"10.2.0.7", (2 << 16) | 0, 2000},      // host rate -1: aggregate only
        {"10.4.0.255", (3 << 16) | 255, 200},   // host 255: the fixed slot
        {"10.4.0.8", (3 << 16) | 0, 200},       // the first map slot
        {"10.4.7.8", (3 << 16) | 0, 200},       // class 2 keys on the host only
        {"10.3.1.5", (4 << 16) | (0 << 8) | 0, 300},
        {"10.3.2.5", (4 << 16) | (1 << 8) | 0, 300},   // another network
        {"10.3.255.5", (4 << 16) | (255 << 8) | 0, 300},
    };
    // clang-format on
    for (const Case &c : cases) {
        const DelayId id = idFor(c.client);
        EXPECT_EQ(id, c.id) << c.client;
        // For pool 4 the host decides: 300 is half of 600, well below the 4000 of the network.
        EXPECT_EQ(delayBytesWanted(id, 0, 8192), c.wanted) << c.client;
    }
}

TEST_F(DelayPools, ChargesAreSharedOnlyWithinABucket)
{
    const DelayId a = idFor("10.3.1.5"), b = idFor("10.3.2.5"), a2 = idFor("10.3.1.6");
    // Takes the host from 300 to 50 and the network from 4000 to 3750.
    delayChargeBytes(a, 250);
    EXPECT_EQ(delayBytesWanted(a, 0, 8192), 50);
    EXPECT_EQ(delayBytesWanted(b, 0, 8192), 300);  // its own network and host
    EXPECT_EQ(delayBytesWanted(a2, 0, 8192), 300); // network 4000-250 still above its host's 300
    // The host is now at -950 and the network at 2750, so the host bucket alone holds this client
    // back.
    delayChargeBytes(a, 1000);
    // Below zero: the minimum still lets a reader make progress.
    EXPECT_EQ(delayBytesWanted(a, 1, 8192), 1);
    EXPECT_EQ(delayBytesWanted(a, 0, 8192), 0);
}

// Calls the refill directly with chosen seconds, so the results do not depend on the clock.
TEST_F(DelayPools, RefillAddsWholeSecondsUpToTheMaximum)
{
    const DelayId c1 = idFor("10.1.0.1"), c3 = idFor("10.3.1.5");
    delayChargeBytes(c1, 500); // 0 left
    delayChargeBytes(c3, 300); // host 0, network 3700
    // Adds 3 x 100 to the class 1 aggregate and to the host, and 3 x 1000 to the network, which
    // then stands at 6700.
    delayPoolsRefill(3);
    EXPECT_EQ(delayBytesWanted(c1, 0, 8192), 300);
    EXPECT_EQ(delayBytesWanted(c3, 0, 8192), 300);
    // 100 x 100 would bring both buckets to 10300; they stop at their maximum of 1000 and 600.
    delayPoolsRefill(100);
    EXPECT_EQ(delayBytesWanted(c1, 0, 8192), 1000);
    EXPECT_EQ(delayBytesWanted(c3, 0, 8192), 600);
    // Rates that would overflow 32 bits still stop at the maximum.
    delayPoolsRefill(INT_MAX);
    EXPECT_EQ(delayBytesWanted(c1, 0, INT_MAX), 1000);
}

// Joins one reader from a class 3 pool and one from a class 1 pool on the same entry. The slower
// one is first in the list, so taking the first reader would fail the test.
TEST_F(DelayPools, ReadersOfAnEntryReadForTheMostGenerousAndAtLeastOneByte)
{
    MemObject mem{};
    store_client slow{}, fast{};
    slow.delay_id = idFor("10.3.1.5"); // 300 now
    fast.delay_id = idFor("10.1.0.1"); // 500 now
    dlinkPushTail(&slow, &slow.node, &mem.clients);
    dlinkPushTail(&fast, &fast.node, &mem.clients);
    int read_sz = 8192;
    EXPECT_EQ(delayObjectPickId(&mem, &read_sz), fast.delay_id);
    EXPECT_EQ(read_sz, 500);
    EXPECT_EQ(delayObjectBytesWanted(&mem, 8192), 500);
    // Both readers go far below zero, to -4700 for the slow host and -4500 for the fast aggregate.
    delayChargeBytes(slow.delay_id, 5000);
    delayChargeBytes(fast.delay_id, 5000);
    read_sz = 8192;
    delayObjectPickId(&mem, &read_sz);
    // Both allowances are 0, so the pick cuts the read to its floor of 1 byte, while
    // delayObjectBytesWanted has no such floor and answers 0.
    EXPECT_EQ(read_sz, 1);
    EXPECT_EQ(delayObjectBytesWanted(&mem, 8192), 0);
    // Without readers the maximum comes back unchanged, unlike the 0 just above.
    MemObject nobody{};
    EXPECT_EQ(delayObjectBytesWanted(&nobody, 8192), 8192);
}

// Reading the same text again releases the old pools and builds new ones. The held id would be a
// valid number in the new set too, so only the clearing can make it 0.
TEST_F(DelayPools, ARebuildClearsTrackedIds)
{
    DelayId held = idFor("10.1.0.1");
    delayIdTrack(&held);
    ASSERT_NE(held, 0u);
    ASSERT_EQ(parseText(Pools), 0);
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(delayBytesWanted(held, 0, 8192), 8192);
    // The rebuild has already emptied the set, so this also shows that untracking an address no
    // longer in it is harmless.
    delayIdUntrack(&held);
}

TEST_F(DelayPools, Report)
{
    // These calls only create buckets for the report to list. Host 255 is printed after the mapped
    // hosts whatever the order of use, and the network and host levels are the untouched halves,
    // 4000 and 300.
    idFor("10.4.0.8");
    idFor("10.4.0.255");
    idFor("10.3.1.5");
    const std::string text = reportText(delayPoolStats);
    const std::string expected = "Delay pools configured: 4\n\n"
                                 "Pool: 1\n\tClass: 1\n\n"
                                 "\tAggregate:\n\t\tMax: 1000\n\t\tRestore: 100\n\t\tCurrent: 500\n\n"
                                 "Pool: 2\n\tClass: 2\n\n"
                                 "\tAggregate:\n\t\tMax: 4000\n\t\tRestore: 1000\n\t\tCurrent: 2000\n\n"
                                 "\tIndividual:\n\t\tDisabled.\n\n"
                                 "Pool: 3\n\tClass: 2\n\n"
                                 "\tAggregate:\n\t\tDisabled.\n\n"
                                 "\tIndividual:\n\t\tMax: 400\n\t\tRate: 100\n\t\tCurrent: 8:200 255:200 \n\n"
                                 "Pool: 4\n\tClass: 3\n\n"
                                 "\tAggregate:\n\t\tDisabled.\n\n"
                                 "\tNetwork:\n\t\tMax: 8000\n\t\tRate: 1000\n\t\tCurrent: 1:4000 \n\n"
                                 "\tIndividual:\n\t\tMax: 600\n\t\tRate: 100\n"
                                 "\t\tCurrent [Network 1]: 5:300 \n\n";
    // Only the beginning is compared word for word. The memory line after it depends on the struct
    // sizes of the platform, so the test just checks that it is there.
    ASSERT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_NE(text.find("Memory Used: "), std::string::npos);
}

} // namespace
