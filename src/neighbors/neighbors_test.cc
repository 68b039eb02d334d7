// Neighbour decisions that need no network: the query time-out, which
// peers a request may use by domain and type, the round-robin parent, the
// sender lookup, and the ICP message layout and request-number ring.
#include "neighbors.h"

#include "HttpRequest.h"
#include "cache_cf.h"
#include "config_testlib.h"
#include "globals.h"
#include "icp.h"
#include "report_text.h"
#include "store.h"
#include "url.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

namespace {

// Checks peer selection, query time-outs, ICP messages and the peer report by calling the
// functions directly on peers built from configuration text. A test passes its cache_peer lines to
// configure(), which also fills in the addresses a lookup would supply, then makes requests with
// request() and compares the answers. The fixture owns those requests until it is destroyed, after
// TearDown has released the configuration. Peers live in the global Config and use_private_keys is
// global too, so TearDown puts both back for the next test.
class NeighborsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        configRelease();
        use_private_keys = 1;
    }

    // Reads the lines and gives every peer its own address as if resolved.
    void configure(const std::string &lines)
    {
        // An ASSERT needs a void function and leaves only configure() when it fails, not the
        // calling test.
        ASSERT_EQ(parseText(lines), 0);
        for (peer *p = Config.cache_peer; p; p = p->next) {
            // This works because the tests name their peers by dotted address; inet_aton does no
            // name lookup.
            inet_aton(p->host, &p->addresses[0]);
            p->n_addresses = 1;
            p->in_addr.sin_family = AF_INET;
            p->in_addr.sin_addr = p->addresses[0];
            // The sender test matches on this port, so it must be the ICP port and not the HTTP
            // one.
            p->in_addr.sin_port = htons(p->icp.port);
        }
    }

    // The returned pointer is borrowed: the fixture keeps the link and drops it at the end, so a
    // test must not drop it itself.
    request_t *request(const char *url, unsigned int flags = REQ_HIERARCHICAL)
    {
        request_t *r = requestLinkAdd(urlParse(METHOD_GET, url));
        r->flags = flags;
        requests.emplace_back(r);
        return r;
    }

    // Requests are counted by links, so the deleter gives back the one taken in request() instead
    // of deleting the object.
    struct Drop {
        void operator()(request_t *r) const { requestLinkDrop(r); }
    };
    std::vector<std::unique_ptr<request_t, Drop>> requests;
};

// The RTT arguments are sums over a class, and the expected wait is twice the class average:
// parents of 100 and 300 ms give 2 * 400 / 2 = 400, and three multicast replies totalling 300 give
// 2 * 300 / 3 = 200. With three parents and a sum of 1 the integer result is 0, which counts as no
// measurement, so the wait becomes the cap, or 2000 when the cap is 0.
TEST_F(NeighborsTest, QueryTimeOutFollowsTheFirstClassWithRepliesAndItsCap)
{
    struct Case {
        const char *name;
        int fixed, cap;
        int parents, parent_rtt, siblings, sibling_rtt, mcast, mcast_rtt;
        int expected;
    } cases[] = {
        {"two parents of 100 and 300 ms, a sibling", 0, 0, 2, 400, 1, 50, 0, 0, 400},
        {"the same under a 300 ms cap", 0, 300, 2, 400, 1, 50, 0, 0, 300},
        {"nobody expected to answer", 0, 2000, 0, 0, 0, 0, 0, 0, 2000},
        {"siblings only", 0, 2000, 0, 0, 2, 60, 0, 0, 60},
        {"multicast before siblings", 0, 2000, 0, 0, 1, 500, 3, 300, 200},
        {"no RTT measured yet waits, capped", 0, 1500, 1, 0, 0, 0, 0, 0, 1500},
        {"sub-millisecond replies wait too", 0, 0, 3, 1, 0, 0, 0, 0, 2000},
        {"a fixed time-out wins", 750, 300, 2, 400, 0, 0, 0, 0, 750},
    };
    for (const Case &c : cases) {
        Config.icp_query_timeout = c.fixed;
        Config.maximum_icp_query_timeout = c.cap;
        EXPECT_EQ(neighborsQueryTimeout(c.parents, c.parent_rtt, c.siblings, c.sibling_rtt, c.mcast, c.mcast_rtt),
                  c.expected)
            << c.name;
    }
}

// A list holding only a negated domain admits whatever it does not name, while a list of plain
// domains admits nothing else. That is why elsewhere.test gives 1 for the first peer and 0 for the
// second.
TEST_F(NeighborsTest, DomainListsAndRequestFlagsDecideWhichPeersARequestMayUse)
{
    configure("cache_peer 192.0.2.1 parent 3128 3130\n"
              "cache_peer_domain 192.0.2.1 !.example.com\n"
              "cache_peer 192.0.2.2 parent 3128 3130\n"
              "cache_peer_domain 192.0.2.2 .example.com .example.org\n"
              "cache_peer 192.0.2.3 sibling 3128 3130\n"
              "neighbor_type_domain 192.0.2.3 parent .example.net\n");
    peer *negated = peerLookupByName("192.0.2.1");
    peer *listed = peerLookupByName("192.0.2.2");
    peer *sibling = peerLookupByName("192.0.2.3");
    struct Case {
        const char *url;
        unsigned int flags;
        int negated, listed, sibling;
    } cases[] = {
        {"http://www.example.com/", REQ_HIERARCHICAL, 0, 1, 1},
        {"http://www.example.org/", REQ_HIERARCHICAL, 1, 1, 1},
        {"http://elsewhere.test/", REQ_HIERARCHICAL, 1, 0, 1},
        // A sibling is not asked for what it would have to fetch.
        {"http://elsewhere.test/", REQ_HIERARCHICAL | REQ_NOCACHE, 1, 0, 0},
        {"http://elsewhere.test/", REQ_HIERARCHICAL | REQ_LOOP, 1, 0, 0},
        // ...but as a parent for this domain it is.
        {"http://www.example.net/", REQ_HIERARCHICAL | REQ_NOCACHE, 1, 0, 1},
    };
    for (const Case &c : cases) {
        request_t *r = request(c.url, c.flags);
        EXPECT_EQ(peerAllowedForRequest(negated, r), c.negated) << c.url;
        EXPECT_EQ(peerAllowedForRequest(listed, r), c.listed) << c.url;
        EXPECT_EQ(peerAllowedForRequest(sibling, r), c.sibling) << c.url << " " << c.flags;
    }
    // neighbor_type_domain changes the type per request: the same configured sibling acts as a
    // parent under example.net and stays a sibling elsewhere.
    EXPECT_EQ(peerTypeForRequest(sibling, request("http://a.example.net/")), PEER_PARENT);
    EXPECT_EQ(peerTypeForRequest(sibling, request("http://a.example.com/")), PEER_SIBLING);
    // Non-hierarchical requests query no sibling.
    request_t *plain = request("http://elsewhere.test/", 0);
    // The same plain request still queries the parent below, so it is the peer's type that decides
    // here and not the domain.
    EXPECT_EQ(peerWantsQuery(sibling, plain), 0);
    EXPECT_EQ(peerWantsQuery(negated, plain), 1);
}

TEST_F(NeighborsTest, RoundRobinTakesTheLeastUsedAndTheLaterOnATie)
{
    configure("cache_peer 192.0.2.1 parent 3128 3130 round-robin no-query\n"
              "cache_peer 192.0.2.2 parent 3128 3130 round-robin no-query\n"
              "cache_peer 192.0.2.3 parent 3128 3130 no-query\n");
    request_t *r = request("http://example.com/");
    std::vector<std::string> chosen;
    for (int i = 0; i < 4; i++)
        chosen.push_back(getRoundRobinParent(r)->host);
    EXPECT_EQ(chosen, (std::vector<std::string>{"192.0.2.2", "192.0.2.1", "192.0.2.2", "192.0.2.1"}));
    // Four calls shared by two peers leave each with a count of 2.
    EXPECT_EQ(peerLookupByName("192.0.2.1")->rr_count, 2);
    // No peer was configured as a default parent, so there is none to return, whereas the first
    // parent that is up follows the configuration order.
    EXPECT_EQ(getDefaultParent(r), nullptr);
    EXPECT_STREQ(getFirstUpParent(r)->host, "192.0.2.1");
}

// tcp_up works as a countdown from 10: nine failures leave 1 and the peer still counts as up, the
// tenth reaches 0 and flips logged_state. One success restores the full 10 instead of adding 1.
TEST_F(NeighborsTest, DeadAfterTenFailedConnectsAndAPeerWithoutAddressIsNeverUp)
{
    configure("cache_peer 192.0.2.1 parent 3128 3130 no-query\n");
    peer *p = peerLookupByName("192.0.2.1");
    EXPECT_TRUE(peerIsUp(p));
    for (int i = 0; i < 9; i++)
        peerNoteConnectFailure(p);
    EXPECT_EQ(p->tcp_up, 1);
    EXPECT_EQ(p->stats.logged_state, 1);
    peerNoteConnectFailure(p);
    EXPECT_EQ(p->tcp_up, 0);
    EXPECT_EQ(p->stats.logged_state, 0);
    peerNoteConnectSuccess(p);
    EXPECT_EQ(p->tcp_up, 10);
    EXPECT_EQ(p->stats.logged_state, 1);
    // The connect state is good again at this point, so the missing address alone makes the peer
    // unusable.
    p->n_addresses = 0;
    EXPECT_FALSE(peerIsUp(p));
}

TEST_F(NeighborsTest, SenderIsAPeerOnlyByAddressAndIcpPort)
{
    configure("cache_peer 192.0.2.1 sibling 3128 3130\n"
              "cache_peer 192.0.2.2 sibling 3128 4827\n");
    struct sockaddr_in from {};
    from.sin_family = AF_INET;
    inet_aton("192.0.2.2", &from.sin_addr);
    from.sin_port = htons(4827);
    EXPECT_STREQ(whichPeer(&from)->host, "192.0.2.2");
    from.sin_port = htons(3130);
    EXPECT_EQ(whichPeer(&from), nullptr);
}

// A query has four more bytes between the 20-byte header and the URL than other messages. With
// this 19-character URL and its closing zero byte the query is 20 + 4 + 19 + 1 = 44 bytes long and
// the hit 40.
TEST_F(NeighborsTest, MessagesCarryTheirUrlAfterTheHeaderInNetworkOrder)
{
    const char *url = "http://example.com/";
    icpHeader *q = icpCreateMessage(ICP_QUERY, ICP_FLAG_SRC_RTT, url, 0x01020304, 0);
    const unsigned char *b = reinterpret_cast<const unsigned char *>(q);
    ASSERT_EQ(ntohs(q->length), 25 + strlen(url));
    EXPECT_EQ(b[0], ICP_QUERY);
    EXPECT_EQ(b[1], 2);
    // Request number 0x01020304 must have its high byte first, so byte 4 holds 1 and byte 7 holds
    // 4 whatever the byte order of the host.
    EXPECT_EQ(b[4], 1);
    EXPECT_EQ(b[7], 4);
    EXPECT_EQ(b[8], 0x40);
    EXPECT_EQ(memcmp(b + 20, "\0\0\0\0", 4), 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(b + 24), url);
    EXPECT_EQ(b[24 + strlen(url)], 0);
    xrelease(q);
    icpHeader *hit = icpCreateMessage(ICP_HIT, 0, url, 9, 0);
    EXPECT_EQ(ntohs(hit->length), 21 + strlen(url));
    EXPECT_STREQ(reinterpret_cast<const char *>(hit) + 20, url);
    xrelease(hit);
}

// The ring has 8192 slots, picked by the low 13 bits of the request number. Another 8192 calls
// come back to the slot of n with a different number, so a reply still carrying n must be refused
// and not given the second key.
TEST_F(NeighborsTest, AReplyNamingAReusedRingSlotIsLate)
{
    StoreKey first = storeKeyPublicForUrl("http://a.test/", METHOD_GET);
    StoreKey second = storeKeyPublicForUrl("http://b.test/", METHOD_GET);
    int n = icpSetCacheKey(first);
    ASSERT_GT(n, 0);
    StoreKey got;
    // The URL differs from the stored one on purpose: with private keys the number alone finds the
    // key.
    ASSERT_TRUE(icpGetCacheKey("http://ignored/", n, &got));
    EXPECT_EQ(memcmp(got.bytes, first.bytes, sizeof(got.bytes)), 0);
    int m = 0;
    for (int i = 0; i < 8192; i++)
        m = icpSetCacheKey(second);
    EXPECT_EQ(m & 8191, n & 8191);
    EXPECT_FALSE(icpGetCacheKey("http://a.test/", n, &got));
    // Without private keys the reply's URL names the entry.
    use_private_keys = 0;
    ASSERT_TRUE(icpGetCacheKey("http://a.test/", n, &got));
    EXPECT_EQ(memcmp(got.bytes, first.bytes, sizeof(got.bytes)), 0);
}

} // namespace

namespace {

// Acknowledged pings are a share of those sent, 4 of 8 or 50%. Fetches, ignored replies and the
// histogram are shares of the acknowledged ones, so 1 of 4 shows as 25% and 3 of 4 as 75%.
TEST_F(NeighborsTest, ServerListShowsStatisticsWithoutTheLoginPassword)
{
    configure("cache_peer 192.0.2.1 parent 3128 3130 proxy-only round-robin login=user:secret\n"
              "cache_peer_domain 192.0.2.1 !example.com example.org\n");
    peer *p = peerLookupByName("192.0.2.1");
    // Times are set relative to curtime, so the ages in the report come out as 5 seconds whenever
    // the test runs.
    p->stats.last_query = p->stats.last_reply = curtime - 5;
    p->stats.pings_sent = 8;
    p->stats.pings_acked = 4;
    p->stats.fetches = 1;
    p->stats.ignored_replies = 1;
    p->icp.counts[ICP_MISS] = 3;
    p->icp.counts[ICP_HIT] = 1;
    p->stats.rtt = 12;
    EXPECT_EQ(reportText(neighborDumpPeers), "\n"
                                             "Parent     : 192.0.2.1/3128/3130\n"
                                             "Flags      : proxy-only round-robin login=user:XXXXXXXXXX\n"
                                             "Address[0] : 192.0.2.1\n"
                                             "Status     : Up\n"
                                             "AVG RTT    : 12 msec\n"
                                             "OPEN CONNS : 0\n"
                                             "LAST QUERY :        5 seconds ago\n"
                                             "LAST REPLY :        5 seconds ago\n"
                                             "PINGS SENT :        8\n"
                                             "PINGS ACKED:        4  50%\n"
                                             "FETCHES    :        1  25%\n"
                                             "IGNORED    :        1  25%\n"
                                             "Histogram of PINGS ACKED:\n"
                                             "         ICP_HIT :        1  25%\n"
                                             "        ICP_MISS :        3  75%\n"
                                             "DOMAIN LIST: !example.com example.org \n"
                                             "keep-alive ratio: 0%\n");
    neighborsFreeNonPeers();
    EXPECT_EQ(reportText(neighborDumpNonPeers), "There are no neighbors installed.\n");
}

} // namespace
