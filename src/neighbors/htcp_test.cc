// HTCP packets byte for byte as other caches speak them, unpacking outside
// bytes, which TST replies reach the neighbour layer and what they tell it,
// and which senders get answers.
#include "htcp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cache_cf.h"
#include "hook_override.h"
#include "peer.h"
#include "store_testlib.h"

// Joins hex, then the raw characters of tail, then hex_after, so a packet's text field can be
// written as text between its binary parts. Hex digits are read in pairs; single spaces between
// pairs are skipped, and a lone digit at the end is ignored.
static std::vector<unsigned char> hexBytes(const std::string &hex, const std::string &tail = "",
                                           const std::string &hex_after = "")
{
    std::vector<unsigned char> v;
    auto addHex = [&v](const std::string &h) {
        for (size_t i = 0; i + 1 < h.size();) {
            if (h[i] == ' ') {
                i++;
                continue;
            }
            v.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    };
    addHex(hex);
    v.insert(v.end(), tail.begin(), tail.end());
    addHex(hex_after);
    return v;
}

// Runs the real packet builder into a buffer of the largest packet size and keeps the bytes it
// reports. A packet that does not fit gives a length of 0 and so an empty vector.
static std::vector<unsigned char> built(const htcpBuildArgs &args)
{
    std::vector<char> buf(HTCP_BUF_SZ);
    const size_t n = htcpBuildPacket(buf.data(), &args);
    return std::vector<unsigned char>(buf.begin(), buf.begin() + static_cast<long>(n));
}

static const char FixtureUrl[] = "http://127.0.0.1/x";

// The args hold plain pointers to text, not copies. These point at literals and a static array, so
// the struct may be returned by value; a test that sets its own uri must keep that string alive
// until built() has run.
static htcpBuildArgs fixtureQuery()
{
    htcpBuildArgs a = {};
    a.op = HTCP_TST;
    a.f1 = 1;
    a.msg_id = 7;
    a.method = "GET";
    a.uri = FixtureUrl;
    a.version = "1/0";
    return a;
}

TEST(HtcpTest, PacketsMatchTheBytesOtherCachesSend)
{
    htcpBuildArgs miss = {};
    miss.op = HTCP_TST;
    miss.rr = 1;
    miss.response = 1;
    miss.msg_id = 7;
    const struct {
        const char *name;
        htcpBuildArgs args;
        std::vector<unsigned char> bytes;
        // clang-format off
    } cases[] = {
        {"TST query", fixtureQuery(),
         hexBytes("00 2e 00 00 00 28 01 40 00 00 00 07 00 03 47 45 54 00 12", FixtureUrl, "00 03 31 2f 30 00 00 00 02")},
        {"its miss reply", miss, hexBytes("00 14 00 00 00 0e 11 80 00 00 00 07 00 00 00 00 00 00 00 02")},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(built(c.args), c.bytes);
    }
}

TEST(HtcpTest, SpecifierUnpacksOnlyWhenEveryLengthIsThere)
{
    const std::vector<unsigned char> pkt = built(fixtureQuery());
    // The specifier starts after 12 bytes: 4 of packet header and 8 of data header, the MSG-ID
    // being the last 4 of those. Its four texts each have a two-byte count in front: GET takes 5,
    // the 18-character URL 20, the version 5 and the absent headers 2, which makes 32.
    const char *op = reinterpret_cast<const char *>(pkt.data()) + 12;
    const int op_sz = 32;
    auto s = htcpUnpackSpecifier(op, op_sz);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->method, "GET");
    EXPECT_EQ(s->uri, FixtureUrl);
    EXPECT_EQ(s->version, "1/0");
    EXPECT_EQ(s->req_hdrs, "");
    // Every cut short of the whole specifier fails, whichever COUNTSTR it ends in.
    for (int n = 0; n < op_sz; n++)
        EXPECT_EQ(htcpUnpackSpecifier(op, n), nullptr) << n;

    // The count says 4 bytes, so 6 are consumed with the count itself, yet the text ends at the
    // NUL inside it. The caller's position must follow the count, not the length of the resulting
    // string.
    std::string text;
    const char with_nul[] = {0, 4, 'a', 0, 'b', 'c'};
    EXPECT_EQ(htcpUnpackCountstr(with_nul, sizeof(with_nul), &text), 6);
    EXPECT_EQ(text, "a");
    // Claims 65535 bytes with one present. The casts keep 0xff legal in a char array where char is
    // signed.
    const char too_long[] = {static_cast<char>(0xff), static_cast<char>(0xff), 'a'};
    EXPECT_EQ(htcpUnpackCountstr(too_long, sizeof(too_long), &text), -1);

    char room[8];
    // Even an absent text needs its two count bytes, so one byte of room fails. "abcd" needs 2 + 4
    // = 6: five bytes fail and six are just enough, which pins the bound from both sides.
    EXPECT_EQ(htcpBuildCountstr(room, 1, nullptr), -1);
    EXPECT_EQ(htcpBuildCountstr(room, 5, "abcd"), -1);
    EXPECT_EQ(htcpBuildCountstr(room, 6, "abcd"), 6);
}

TEST(HtcpTest, PacketThatDoesNotFitIsNotBuilt)
{
    const std::string uri = "http://127.0.0.1/" + std::string(HTCP_BUF_SZ, 'x');
    htcpBuildArgs a = fixtureQuery();
    a.uri = uri.c_str();
    EXPECT_TRUE(built(a).empty());
    // Apart from the URL, the fixture query takes 28 bytes. This URL is 17 + HTCP_BUF_SZ - 64
    // characters long, so the packet ends 19 bytes short of the limit, showing that the failure
    // above comes from size alone.
    const std::string fits = "http://127.0.0.1/" + std::string(HTCP_BUF_SZ - 64, 'x');
    a.uri = fits.c_str();
    EXPECT_FALSE(built(a).empty());
}

// A neighbour on a UDP socket of its own, configured as an "htcp" peer.
class HtcpPeerTest : public StoreTest {
protected:
    // Builds three sockets on the same address: the peer's, this cache's, and one that no peer
    // entry names. Since only the port differs, a test that tells the peer from the stranger also
    // proves that the port is compared.
    void SetUp() override
    {
        StoreTest::SetUp();
        neighbour = bindLoopback();
        ours = bindLoopback();
        stranger = bindLoopback();
        // Zeroing p also leaves p.next null, so the configured peer list has exactly one entry
        // until a test links another.
        memset(&p, 0, sizeof(p));
        p.host = const_cast<char *>("127.0.0.1");
        p.options = PEER_HTCP;
        p.icp.port = portOf(neighbour);
        Config.cache_peer = &p;
        // One socket serves both directions. Tests read queries and answers from the far ends and
        // pass incoming packets straight to htcpHandle, so nothing has to be received on this one.
        htcpInSocket = htcpOutSocket = ours;
        replies.clear();
    }
    // Config points into this fixture object and the HTCP globals name its descriptor, so both are
    // reset before the sockets close and the object goes away.
    void TearDown() override
    {
        Config.cache_peer = nullptr;
        htcpInSocket = htcpOutSocket = -1;
        close(neighbour);
        close(ours);
        close(stranger);
        StoreTest::TearDown();
        configRelease();
    }
    // Each line is copied because parse_line takes a writable buffer. A failed ASSERT here leaves
    // only this function: the test is marked failed but its body goes on.
    static void configure(std::initializer_list<const char *> lines)
    {
        for (const char *line : lines) {
            std::string l = line;
            ASSERT_EQ(parse_line(l.data()), 1) << line;
        }
    }
    // Whether a datagram is waiting on fd (taking it).
    static bool answered(int fd)
    {
        // MSG_DONTWAIT makes the cases that expect silence return at once instead of sitting out
        // the socket's two-second timeout.
        char buf[HTCP_BUF_SZ];
        return recv(fd, buf, sizeof(buf), MSG_DONTWAIT) > 0;
    }
    // The port stays 0, so the kernel picks a free one and tests running side by side do not
    // collide; portOf() reads it back.
    static int bindLoopback()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
        // Bounds the blocking recv calls: if an expected packet never comes, the test fails after
        // two seconds instead of hanging.
        struct timeval tv = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        return fd;
    }
    // Returns host byte order, as p.icp.port is set from it; addressOf() converts back for the
    // socket address.
    static uint16_t portOf(int fd)
    {
        struct sockaddr_in a = {};
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }
    // Given to htcpHandle as the sender, this address is also where an answer goes, so the answer
    // can be read from the same fd.
    static struct sockaddr_in addressOf(int fd)
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(portOf(fd));
        return a;
    }
    // Stands in for the neighbour layer. It copies out the values the tests check, so nothing in
    // replies refers to the result object after the call ends.
    static void recordReply(peer *, const cache_key *key, htcpTstResult *r, const struct sockaddr_in *)
    {
        replies.push_back({storeKeyFromBytes(key), r->hit, httpHeaderContains(&r->hdr, HDR_AGE) != 0, r->cto.rtt,
                           r->cto.samples, r->cto.hops});
    }
    struct Reply {
        StoreKey key;
        int hit;
        bool has_age;
        double cto_rtt;
        int cto_samples, cto_hops;
    };
    // Static because the handler is called without a fixture object. It therefore outlives each
    // test, and SetUp and the test loops must clear it.
    static std::vector<Reply> replies;
    HookOverride<decltype(htcpHooks.replyHandler)> replyHook{htcpHooks.replyHandler, recordReply};
    int neighbour = -1, ours = -1, stranger = -1;
    peer p;
};
std::vector<HtcpPeerTest::Reply> HtcpPeerTest::replies;

TEST_F(HtcpPeerTest, QueryCarriesTheVersionAndOnlyItsOwnReplyCounts)
{
    StoreEntry *e = storeTestEntry("http://origin.test/obj");
    request_t *r = storeTestRequest(METHOD_GET, "http://origin.test/obj");
    r->http_ver.major = 1;
    r->http_ver.minor = 1;
    ASSERT_EQ(htcpQuery(e, r, &p), 1);
    char buf[HTCP_BUF_SZ];
    const ssize_t n = recv(neighbour, buf, sizeof(buf), 0);
    ASSERT_GT(n, 12);
    // Besides the 12 bytes in front, the 2-byte authentication field at the end is left out, hence
    // 14 in all.
    auto s = htcpUnpackSpecifier(buf + 12, static_cast<int>(n) - 14);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->method, "GET");
    EXPECT_EQ(s->uri, "http://origin.test/obj");
    EXPECT_EQ(s->version, "1/1");
    // The MSG-ID sits at offset 8 in network order. It is copied out because the char buffer
    // promises no alignment for a 32-bit read.
    uint32_t id;
    memcpy(&id, buf + 8, 4);
    id = ntohl(id);

    htcpBuildArgs hit = {};
    hit.op = HTCP_TST;
    hit.rr = 1;
    // In a TST reply 0 means a hit and 1 a miss, so a zeroed struct with rr set is already a hit.
    hit.response = 0;
    hit.resp_hdrs = "Age: 3\r\n";
    const struct sockaddr_in from_peer = addressOf(neighbour);
    // A second configured peer, on another port: it did not get this query.
    struct sockaddr_in other_port = from_peer;
    other_port.sin_port = htons(static_cast<uint16_t>(ntohs(from_peer.sin_port) + 1));
    // Copied while p.next is still null, so the list becomes p, then other, and ends there.
    peer other = p;
    other.icp.port = ntohs(other_port.sin_port);
    p.next = &other;
    // Makes sure the second address really resolves to a configured peer. Otherwise its reply
    // would be dropped as a stranger's, and the case would say nothing about matching a reply to
    // the peer that was asked.
    ASSERT_EQ(htcpSenderPeer(&other_port), &other);
    const struct {
        const char *name;
        uint32_t msg_id;
        const struct sockaddr_in *from;
        bool counted;
        // clang-format off
    } cases[] = {
        {"another MSG-ID", id + 256, &from_peer, false},  // same ring slot, another query
        {"another peer", id, &other_port, false},
        {"the query's reply", id, &from_peer, true},
    };
    // clang-format on
    for (const auto &c : cases) {
        // The genuine reply comes last on purpose: it must still count after two mismatched ones,
        // so a refused reply may not use up the pending query.
        SCOPED_TRACE(c.name);
        replies.clear();
        hit.msg_id = c.msg_id;
        const std::vector<unsigned char> pkt = built(hit);
        htcpHandle(reinterpret_cast<const char *>(pkt.data()), static_cast<int>(pkt.size()), c.from);
        ASSERT_EQ(replies.size(), c.counted ? 1u : 0u);
        if (c.counted) {
            EXPECT_TRUE(replies[0].key == storeEntryKey(e));
            EXPECT_EQ(replies[0].hit, 1);
            EXPECT_TRUE(replies[0].has_age);
        }
    }
    // other is a local, so the fixture's peer must let go of it before the test returns.
    p.next = nullptr;
    requestLinkDrop(r);
    storeUnlockObject(e);
}

TEST_F(HtcpPeerTest, QueryTextsReachTheLogEscapedAndWithoutCredentials)
{
    htcpBuildArgs q = fixtureQuery();
    q.uri = "http://joe:pw@origin.test/x\r\nforged line";
    q.req_hdrs = "Authorization: Basic c2VjcmV0\r\nAccept: */*\r\n";
    const std::vector<unsigned char> pkt = built(q);
    const struct sockaddr_in from_peer = addressOf(neighbour);
    // Captures up to level 9, since the line that quotes a query is not among the level 1 lines
    // the access tests look at.
    LogCapture log(31, 9);
    htcpHandle(reinterpret_cast<const char *>(pkt.data()), static_cast<int>(pkt.size()), &from_peer);
    char buf[HTCP_BUF_SZ];
    EXPECT_GT(recv(neighbour, buf, sizeof(buf), 0), 0); // answered (a miss)
    const std::string text = log.text();
    // Must hold before the checks below mean anything: text that was never logged would pass all
    // of them.
    EXPECT_NE(text.find("htcpHandleTstRequest: GET"), std::string::npos) << text;
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
    EXPECT_EQ(text.find(":pw@"), std::string::npos) << text;
    // Only a raw line break before the words is ruled out, as it would start a log line of the
    // sender's choosing. The words themselves may appear, escaped, within the query's own line.
    EXPECT_EQ(text.find("\nforged line"), std::string::npos) << text;
}

// An answer is never larger than its question, or a forged sender address
// would have us multiply traffic toward it: a hit whose headers do not fit
// in the query's size goes without them.
TEST_F(HtcpPeerTest, AnswerIsNeverLargerThanTheQuery)
{
    StoreEntry *e = storeTestEntry("http://o.test/h");
    // Five seconds old gives the "Age: 5" looked for below, and an expiry an hour ahead keeps the
    // entry fresh, so both queries are hits.
    e->timestamp = curtime - 5;
    e->expires = curtime + 3600;
    e->lastmod = curtime - 86400;
    const struct {
        const char *name;
        const char *req_hdrs;
        bool has_headers;
        // clang-format off
    } cases[] = {
        {"as a peer asks", "Host: o.test\r\nAccept: */*\r\nVia: 1.0 peer.test\r\nX-Forwarded-For: 10.0.0.1\r\n"
                           "Cache-Control: max-age=259200\r\n", true},
        {"a bare question", nullptr, false},
    };
    // clang-format on
    const struct sockaddr_in from_peer = addressOf(neighbour);
    // The bare query is 28 + 15 = 43 bytes and a reply without headers is 20, which leaves 23
    // bytes, too few for the hit's headers. The first row's request headers make the question long
    // enough to carry them back.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        htcpBuildArgs q = fixtureQuery();
        q.uri = "http://o.test/h";
        q.req_hdrs = c.req_hdrs;
        const std::vector<unsigned char> pkt = built(q);
        htcpHandle(reinterpret_cast<const char *>(pkt.data()), static_cast<int>(pkt.size()), &from_peer);
        char buf[HTCP_BUF_SZ];
        const ssize_t n = recv(neighbour, buf, sizeof(buf), 0);
        // 20 is the smallest TST reply: 4 bytes of header, 8 of data header, three empty texts of
        // 2 bytes each and 2 of authentication.
        ASSERT_GE(n, 20);
        EXPECT_LE(static_cast<size_t>(n), pkt.size());
        EXPECT_EQ(static_cast<unsigned char>(buf[6]) >> 4, 0) << "a hit";
        // The data length is big-endian. Without the unsigned casts a byte of 0x80 or more would
        // be sign-extended and spoil the sum. It counts the 8-byte data header, which is taken off
        // to leave the three texts: 14 - 8 = 6 when all are empty.
        const int data_len = (static_cast<unsigned char>(buf[4]) << 8) | static_cast<unsigned char>(buf[5]);
        auto d = htcpUnpackDetail(buf + 12, data_len - 8);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->resp_hdrs.find("Age: 5") != std::string::npos, c.has_headers) << d->resp_hdrs;
        EXPECT_EQ(!d->entity_hdrs.empty(), c.has_headers) << d->entity_hdrs;
    }
    storeUnlockObject(e);
}

TEST_F(HtcpPeerTest, OtherSendersAreAnsweredWhenIcpAccessLetsThemAsk)
{
    configure({"acl all src 0/0", "acl to_origin url_regex ^http://origin\\.test/", "icp_access allow to_origin",
               "icp_access deny all"});
    htcpBuildArgs q = fixtureQuery();
    const std::vector<unsigned char> to_origin = [&] {
        q.uri = "http://origin.test/x";
        return built(q);
    }();
    const std::vector<unsigned char> elsewhere = built(fixtureQuery());
    std::vector<unsigned char> length_one_over = to_origin;
    // Raises the low byte of the packet length from 48 to 49 without adding a byte, so the packet
    // claims more than was received. Access would have let this query through, so the silence is
    // due to its form.
    length_one_over[1]++;
    htcpBuildArgs reply = {};
    reply.op = HTCP_TST;
    reply.rr = 1;
    reply.response = 1;
    reply.f1 = 1; // from a peer, worth a line: an error condition
    reply.msg_id = 7;
    const std::vector<unsigned char> a_reply = built(reply);
    const struct sockaddr_in from_peer = addressOf(neighbour);
    const struct sockaddr_in from_stranger = addressOf(stranger);
    // pkt is a reference, so the packets above must outlive the table. The first row uses the URL
    // that icp_access denies, which shows that a configured peer is answered without asking the
    // list.
    const struct {
        const char *name;
        const struct sockaddr_in *from;
        int answer_to;
        const std::vector<unsigned char> &pkt;
        bool answered;
        const char *logged; // at level 1, or NULL for no HTCP line there
        // clang-format off
    } cases[] = {
        {"the configured peer, whatever icp_access says", &from_peer, neighbour, elsewhere, true, nullptr},
        {"another sender that icp_access allows", &from_stranger, stranger, to_origin, true, nullptr},
        {"another sender that icp_access denies", &from_stranger, stranger, elsewhere, false,
         "htcpHandleTstRequest: Access Denied for 127.0.0.1 by all.\n"},
        {"another sender's malformed query", &from_stranger, stranger, length_one_over, false, nullptr},
        {"another sender's reply", &from_stranger, stranger, a_reply, false, nullptr},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A second of its own: the refusals before it leave the lines unlimited.
        storeTestSetTime(curtime + 1);
        replies.clear();
        // A new capture for each row, so a line logged for one sender cannot satisfy or spoil the
        // check for the next.
        LogCapture log(31, 1);
        htcpHandle(reinterpret_cast<const char *>(c.pkt.data()), static_cast<int>(c.pkt.size()), c.from);
        EXPECT_EQ(answered(c.answer_to), c.answered);
        EXPECT_TRUE(replies.empty());
        const std::string text = log.text();
        if (c.logged)
            EXPECT_NE(text.find(c.logged), std::string::npos) << text;
        else
            EXPECT_EQ(text.find("htcp"), std::string::npos) << text;
    }
}

TEST_F(HtcpPeerTest, RefusedQueriesAreLoggedAFewASecondAndTheRestCounted)
{
    configure({"acl all src 0/0", "icp_access deny all"});
    const std::vector<unsigned char> pkt = built(fixtureQuery());
    const struct sockaddr_in from = addressOf(stranger);
    auto refuse = [&] {
        htcpHandle(reinterpret_cast<const char *>(pkt.data()), static_cast<int>(pkt.size()), &from);
        EXPECT_FALSE(answered(stranger));
    };
    // Moves to a second in which nothing has been refused yet, so the count starts from zero
    // whatever ran before.
    storeTestSetTime(curtime + 1);
    LogCapture log(31, 1);
    for (int i = 0; i < 25; ++i)
        refuse();
    // The summary of suppressed lines comes out with the first refusal of a later second, so time
    // must move on and one more query must be refused.
    storeTestSetTime(curtime + 1);
    refuse();
    const std::string text = log.text();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("Access Denied for 127.0.0.1 by all.\n", at)) != std::string::npos; ++at)
        ++lines;
    // Of the 25 refusals in the first second 10 are logged and 15 only counted; the one in the
    // next second adds a line of its own, 10 + 1 = 11.
    EXPECT_EQ(lines, 11u) << text;
    EXPECT_NE(text.find("| WARNING: 15 more refused HTCP queries were not logged\n"), std::string::npos) << text;
}

TEST_F(HtcpPeerTest, ReplyTellsTheOriginDistanceOnlyWhenItsCacheToOriginReads)
{
    StoreEntry *e = storeTestEntry("http://origin.test/obj");
    request_t *r = storeTestRequest(METHOD_GET, "http://origin.test/obj");
    const struct sockaddr_in from_peer = addressOf(neighbour);
    // The value reads as host, samples, round-trip time, hops: "origin.test 3 0.046000 7" gives 3,
    // 0.046 and 7. Header case and extra spaces do not matter. A missing or extra field, a
    // negative, non-finite or oversized number, or a second such header voids the whole value,
    // leaving all three at 0 rather than keeping the fields that did parse.
    const struct {
        const char *cache_hdrs;
        double rtt;
        int samples, hops;
        // clang-format off
    } cases[] = {
        {"Cache-to-Origin: origin.test 3 0.046000 7\r\n", 0.046, 3, 7},
        {"cache-to-origin:  origin.test 1 1.5 0 \r\n", 1.5, 1, 0},
        {"", 0, 0, 0},
        {"Cache-to-Origin: origin.test 3 0.046000\r\n", 0, 0, 0},
        {"Cache-to-Origin: origin.test 3 0.046000 7 9\r\n", 0, 0, 0},
        {"Cache-to-Origin: origin.test 3 -0.5 7\r\n", 0, 0, 0},
        {"Cache-to-Origin: origin.test 3 nan 7\r\n", 0, 0, 0},
        {"Cache-to-Origin: origin.test 3 1e300 7\r\n", 0, 0, 0},
        {"Cache-to-Origin: origin.test 3 0.04 99999999999\r\n", 0, 0, 0},
        {"Cache-to-Origin: origin.test x3 0.04 7\r\n", 0, 0, 0},
        {"Cache-to-Origin: a 1 0.01 1\r\nCache-to-Origin: b 1 0.02 1\r\n", 0, 0, 0},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cache_hdrs);
        // Each row asks anew and answers under that query's MSG-ID, as a reply that matches no
        // query would never reach the handler.
        ASSERT_EQ(htcpQuery(e, r, &p), 1);
        char buf[HTCP_BUF_SZ];
        const ssize_t n = recv(neighbour, buf, sizeof(buf), 0);
        ASSERT_GT(n, 12);
        uint32_t id;
        memcpy(&id, buf + 8, 4);
        htcpBuildArgs hit = {};
        hit.op = HTCP_TST;
        hit.rr = 1;
        hit.msg_id = ntohl(id);
        hit.resp_hdrs = "Age: 3\r\n";
        hit.cache_hdrs = c.cache_hdrs;
        const std::vector<unsigned char> pkt = built(hit);
        replies.clear();
        htcpHandle(reinterpret_cast<const char *>(pkt.data()), static_cast<int>(pkt.size()), &from_peer);
        // Even with an unreadable Cache-to-Origin the reply itself still counts; only the distance
        // is lost.
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_DOUBLE_EQ(replies[0].cto_rtt, c.rtt);
        EXPECT_EQ(replies[0].cto_samples, c.samples);
        EXPECT_EQ(replies[0].cto_hops, c.hops);
    }
    requestLinkDrop(r);
    storeUnlockObject(e);
}
