// The SNMP agent: the library's log hook, the MIB tree's GET and GETNEXT
// (a property test against an instance list built here from the MIB), the
// table rows, and whole datagrams answered or dropped as a manager sees
// them.
#include "snmp_core.h"
#include "clock.h"

#include "cache_cf.h"
#include "client_db.h"
#include "comm_testkit.h"
#include "event.h"
#include "globals.h"
#include "log_capture_testlib.h"
#include "mem.h"
#include "peer.h"
#include "snmp_api.h"
#include "url.h"
#include "util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <random>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace {

using Oid = std::vector<oid>;

// The root that at() and expectedInstances() put their numbers under. Names in the tests that are
// spelled out from 1.3.6 instead are meant to lie above or outside this subtree.
const Oid E = {SNMP_MIB_BASE};

Oid at(std::initializer_list<oid> rest, const Oid &base = E)
{
    Oid o = base;
    o.insert(o.end(), rest);
    return o;
}

Oid operator+(Oid a, const Oid &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Dotted form with a leading dot, ".1.3.6". Tests compare these strings rather than the vectors so
// that a failure prints readable names. An empty Oid, which next() returns when nothing follows,
// becomes the empty string.
std::string text(const Oid &o)
{
    std::string s;
    for (oid x : o)
        s += "." + std::to_string(x);
    return s;
}

Oid addressOid(const char *dotted)
{
    struct in_addr a;
    inet_aton(dotted, &a);
    const uint32_t h = ntohl(a.s_addr);
    return {h >> 24, (h >> 16) & 0xff, (h >> 8) & 0xff, h & 0xff};
}

// Encodes one request as a manager would send it.
std::vector<unsigned char> request(int command, const std::vector<Oid> &names, int version = SNMP_VERSION_1,
                                   const std::string &community = "public", int reqid = 77)
{
    snmp_pdu_record *pdu = snmp_pdu_create(command);
    pdu->reqid = reqid;
    pdu->errstat = 0;
    pdu->errindex = 0;
    // Asks for five repetitions of each binding. The GETBULK test needs a number above one here,
    // since it shows that a binding still gets a single answer.
    if (command == SNMP_PDU_GETBULK) {
        pdu->non_repeaters = 0;
        pdu->max_repetitions = 5;
    }
    // tail is the link to fill next: first pdu->variables, then the next field of the binding just
    // made. So the bindings keep the order of names, which matters because errindex counts them.
    snmp_varbind **tail = &pdu->variables;
    for (const Oid &n : names) {
        *tail = snmp_varbind_make(n.data(), (int)n.size());
        tail = &(*tail)->next;
    }
    // The session points into community instead of copying it, which is enough as it ends with
    // this function. The length goes along with the pointer, so a community with a zero byte
    // inside is encoded whole.
    snmp_session session = {version, (unsigned char *)community.data(), (int)community.size()};
    std::vector<unsigned char> out(65536);
    int length = (int)out.size();
    EXPECT_EQ(snmp_build(&session, pdu, out.data(), &length), 0);
    out.resize(length);
    snmp_pdu_free(pdu);
    return out;
}

// One reply as a manager reads it. When the agent stays silent, sent is false and the numbers keep
// -1, so they cannot pass for "no error". names, types and values run in parallel, one element per
// binding.
struct Answer {
    bool sent = false;
    int errstat = -1, errindex = -1, reqid = -1, version = -1;
    std::vector<Oid> names;
    std::vector<unsigned char> types;
    std::vector<std::string> values; // the value bytes
};

Answer ask(const std::vector<unsigned char> &datagram, const char *from = "127.0.0.1")
{
    struct sockaddr_in sender = {};
    sender.sin_family = AF_INET;
    inet_aton(from, &sender.sin_addr);
    sender.sin_port = htons(40000);
    // Exactly sized, so that the sanitizers catch a read past the datagram.
    std::unique_ptr<unsigned char[]> in(new unsigned char[datagram.size() + 1]);
    std::copy(datagram.begin(), datagram.end(), in.get());
    unsigned char out[SNMP_REQUEST_SZ];
    Answer a;
    int length = snmpAgentAnswer(in.get(), (int)datagram.size(), &sender, out);
    EXPECT_LE(length, SNMP_REQUEST_SZ);
    if (length <= 0)
        return a;
    a.sent = true;
    snmp_session session;
    snmp_pdu_record *pdu = snmp_pdu_create(0);
    // The community comes back in a buffer of its own, released below apart from the pdu; what the
    // Answer needs is copied before both go. The checks are EXPECT because gtest's ASSERT macros
    // need a function that returns void.
    unsigned char *community = snmpLibParse(&session, pdu, out, length);
    EXPECT_NE(community, nullptr);
    EXPECT_EQ(pdu->command, SNMP_PDU_RESPONSE);
    a.errstat = pdu->errstat;
    a.errindex = pdu->errindex;
    a.reqid = pdu->reqid;
    a.version = session.Version;
    for (snmp_varbind *v = pdu->variables; v; v = v->next) {
        a.names.emplace_back(v->name, v->name + v->name_length);
        a.types.push_back(v->type);
        a.values.emplace_back(reinterpret_cast<char *>(v->val), v->val_len);
    }
    snmp_pdu_free(pdu);
    xrelease(community);
    return a;
}

int intValue(const std::string &bytes)
{
    int v;
    EXPECT_EQ(bytes.size(), sizeof(v));
    memcpy(&v, bytes.data(), sizeof(v));
    return v;
}

class SnmpAgentTest : public ::testing::Test {
protected:
    // Runs once for a suite, not for each test. SnmpSocketTest inherits it, so it runs again for
    // that suite.
    static void SetUpTestSuite() { memTypesInit(); }
    void SetUp() override
    {
        eventModuleInit();
        configFileName = "quarn.conf";
        configApplyDefaults();
        // The acl lines come before the snmp_access lines that name them. The allow rule needs
        // both the community and the address to match, and the last rule refuses the rest, so a
        // test can get one of the two wrong and see the request dropped.
        for (const char *line : {"acl all src 0/0", "acl pub snmp_community public", "acl lo src 127.0.0.1",
                                 "snmp_access allow pub lo", "snmp_access deny all"})
            configApplyDefaultLine(line);
        clockUpdate();
        snmpInit();
        clientdbSetup();
    }
    void TearDown() override
    {
        clientdbFreeAll();
        configRelease();
        eventFreeAll();
    }

    // Neighbours as the configuration lists them; the address is what the
    // neighbour module sets once it resolved the host (none: unresolved).
    static void peers(std::initializer_list<std::pair<const char *, const char *>> list)
    {
        for (auto [line, address] : list) {
            configApplyDefaultLine((std::string("cache_peer ") + line).c_str());
            if (!address)
                continue;
            // The peer just configured is looked up as the last of the list. A peer without an
            // address does not get this far: it stays unresolved, and the tests expect no table
            // row for it.
            peer *p = Config.cache_peer;
            while (p->next)
                p = p->next;
            // As the neighbour module leaves a peer whose name resolved.
            inet_aton(address, &p->in_addr.sin_addr);
            p->addresses[0] = p->in_addr.sin_addr;
            p->n_addresses = 1;
        }
    }

    static void clients(std::initializer_list<const char *> list)
    {
        for (const char *c : list) {
            struct in_addr a;
            inet_aton(c, &a);
            // Counts one request of 2048 bytes. An address named twice makes one row with 2
            // requests and 4 KB, which TableRowsCarryTheirValues reads back.
            clientdbUpdate(a, LOG_TCP_MISS, PROTO_HTTP, 2048);
        }
    }

    static Oid next(const Oid &name)
    {
        oid out[MAX_NAME_LEN];
        // Starts at -1 so that the check below notices a success that left the length unset. An
        // empty result marks the end of the MIB, as an instance has at least one number.
        int len = -1;
        if (!snmpTreeNext(name.data(), (int)name.size(), out, &len))
            return {};
        EXPECT_GT(len, 0);
        return Oid(out, out + len);
    }

    // Every instance in OID order, as the MIB lists them: the scalars, the
    // three medians of each column, then one row per distinct resolved
    // peer address and per client, column by column.
    static std::vector<Oid> expectedInstances(std::vector<Oid> peerRows, std::vector<Oid> clientRows)
    {
        std::vector<Oid> all;
        // Each entry is a group and the number of its scalars, which count from 1 and have
        // instance 0. They add up to 3 + 4 + 4 + 11 + 15 + 8 + 7 + 3 = 55. A scalar added to the
        // MIB has to be added here too.
        const struct {
            Oid group;
            int leaves;
        } scalars[] = {{{1}, 3},        {{2}, 4},    {{2, 5}, 4}, {{3, 1}, 11},
                       {{3, 2, 1}, 15}, {{4, 1}, 8}, {{4, 2}, 7}, {{4, 3}, 3}};
        for (const auto &s : scalars)
            for (oid i = 1; i <= (oid)s.leaves; ++i)
                all.push_back(E + s.group + Oid{i, 0});
        // Ten columns for 1, 5 and 60 minutes make 30 names, which with the 55 scalars gives the
        // 85 of the property test.
        for (oid c = 1; c <= 10; ++c)
            for (oid t : {1, 5, 60})
                all.push_back(at({3, 2, 2, 1, c, t}));
        for (auto [column, columns, rows] :
             {std::tuple{Oid{5, 1, 1}, 13, &peerRows}, std::tuple{Oid{5, 2, 1}, 9, &clientRows}})
            for (oid c = 1; c <= (oid)columns; ++c)
                for (const Oid &r : *rows)
                    all.push_back(E + column + Oid{c} + r);
        // Vectors compare element by element with a prefix first, which is OID order. The loops
        // above may therefore push in whatever order suits them, while the walk comparison and
        // std::upper_bound in the property test rely on the sorted list.
        std::sort(all.begin(), all.end());
        return all;
    }
};

} // namespace

TEST_F(SnmpAgentTest, LibraryMessagesGoToSection49AtTheirLevelWithoutTheCommunity)
{
    {
        LogCapture log(49, 4);
        // A cut request: the library's decoding failure reaches the log.
        std::vector<unsigned char> cut = request(SNMP_PDU_GET, {at({1, 1, 0})}, SNMP_VERSION_2c, "s3cret-word");
        // Three bytes end inside the length of the outer header, laid out as 30 82 LL LL, so the
        // library fails before it reaches the version or the community.
        cut.resize(3);
        EXPECT_FALSE(ask(cut).sent);
        std::string text = log.text();
        EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\| snmp_msg_Decode:Error )"
                                                       R"(decoding SNMP Messsage Header \(Header\)!\n)",
                                                       std::regex::multiline)))
            << text;
        EXPECT_NE(text.find("| Failed SNMP agent query from : 127.0.0.1.\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
    }
    // A higher level brings out the encoding and parsing messages as well. request() runs under
    // this capture too, so what it logs while encoding is searched for the community like the
    // agent's own lines.
    LogCapture log(49, 9);
    Answer a = ask(request(SNMP_PDU_GET, {at({1, 1, 0})}, SNMP_VERSION_2c, "s3cret-word"));
    EXPECT_FALSE(a.sent); // the community is not allowed
    a = ask(request(SNMP_PDU_GET, {at({1, 1, 0})}, SNMP_VERSION_2c));
    EXPECT_TRUE(a.sent);
    std::string text = log.text();
    // Six is the length of "public": the log may tell how long a community is, but not what it is.
    // Searching for just the start of the other word below also catches a shortened copy of it.
    EXPECT_NE(text.find("| snmp_msg_Encode: Encoding community (length 6)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("| snmpAgentParse: reqid=[77]\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("public"), std::string::npos) << text;
}

TEST_F(SnmpAgentTest, GetNextAnswersTheFollowingInstance)
{
    // Listed in descending order, so the answers show that rows are sorted by address and not by
    // arrival.
    clients({"127.0.0.3", "127.0.0.2"});
    const Oid firstClient = at({5, 2, 1, 1, 127, 0, 0, 2});
    // The starting names need not exist. 127.0.256 lies above each 127.0.0.x row, so column 1 is
    // used up and column 2 begins; 126.300 lies below 127, so the first row of column 1 follows.
    // Past the last row of column 9 nothing is left.
    const struct {
        Oid from;
        Oid to; // empty: no next object
    } cases[] = {
        {at({1, 1}), at({1, 1, 0})},
        {at({1, 1, 0}), at({1, 2, 0})},
        {at({1, 3, 0}), at({2, 1, 0})},
        {at({1, 3, 0, 5}), at({2, 1, 0})},
        {at({2, 9}), at({3, 1, 1, 0})},
        {at({3, 2, 2, 1, 2, 7}), at({3, 2, 2, 1, 2, 60})},
        {at({3, 2, 2, 1, 2, 60}), at({3, 2, 2, 1, 3, 1})},
        {at({3, 2, 2, 1, 10, 60}), at({4, 1, 1, 0})},
        {{1, 3, 6, 1, 2, 1}, at({1, 1, 0})},
        {{0, 0}, at({1, 1, 0})},
        {{}, at({1, 1, 0})},
        {E, at({1, 1, 0})},
        {at({5, 1}), firstClient}, // no neighbours: straight to the clients
        {at({5, 1, 1, 13, 255, 255, 255, 255}), firstClient},
        {at({5, 2, 1, 1, 127, 0, 0, 2}), at({5, 2, 1, 1, 127, 0, 0, 3})},
        {at({5, 2, 1, 1, 127, 0, 0, 3}), at({5, 2, 1, 2, 127, 0, 0, 2})},
        {at({5, 2, 1, 1, 127, 0, 0}), at({5, 2, 1, 1, 127, 0, 0, 2})},
        {at({5, 2, 1, 1, 127, 0, 0, 2, 9}), at({5, 2, 1, 1, 127, 0, 0, 3})},
        {at({5, 2, 1, 1, 127, 0, 256}), at({5, 2, 1, 2, 127, 0, 0, 2})},
        {at({5, 2, 1, 1, 126, 300}), firstClient},
        {at({5, 2, 1, 9, 127, 0, 0, 2}), at({5, 2, 1, 9, 127, 0, 0, 3})},
        {at({5, 2, 1, 9, 127, 0, 0, 3}), {}},
        {at({5, 2, 1, 10}), {}},
        {at({6}), {}},
        {{1, 3, 6, 1, 4, 1, SNMP_ENTERPRISE + 1}, {}},
        {{2}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text(next(c.from)), text(c.to)) << "from " << text(c.from);
}

// For identifiers anywhere, GETNEXT gives the smallest instance of the
// whole MIB above it, or none exactly when none is above it; the walk from
// nothing visits every instance once, ascending.
TEST_F(SnmpAgentTest, GetNextIsTheSmallestGreaterInstanceForAnyIdentifier)
{
    peers({{"127.0.0.21 parent 3128 3130", "127.0.0.21"},
           {"127.0.0.20 sibling 3129 3131", "127.0.0.20"},
           {"again.test parent 3128 0", "127.0.0.21"}, // one row per address
           {"unresolved.test parent 3128 3130", nullptr}});
    clients({"127.0.0.3", "127.0.0.2", "10.0.0.1", "192.168.255.255"});
    const std::vector<Oid> all = expectedInstances({addressOid("127.0.0.20"), addressOid("127.0.0.21")},
                                                   {addressOid("10.0.0.1"), addressOid("127.0.0.2"),
                                                    addressOid("127.0.0.3"), addressOid("192.168.255.255")});
    // 85 + 26 + 36 = 147: two neighbour rows of 13 columns and four client rows of 9. Four peers
    // give two rows, as two share an address and one has none.
    ASSERT_EQ(all.size(), 85u + 2 * 13 + 4 * 9);

    std::vector<Oid> walked;
    // The size limit lets the walk go one past the expected count and then stops it, so a GETNEXT
    // that runs in a circle fails the comparison below instead of looping for ever.
    for (Oid o = next({}); !o.empty() && walked.size() <= all.size(); o = next(o))
        walked.push_back(o);
    ASSERT_EQ(walked, all);
    for (const Oid &o : all)
        EXPECT_NE(snmpTreeGet(o.data(), (int)o.size()), nullptr) << text(o);

    std::mt19937 rng(4242);
    // clang-format off
    const oid near[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 20, 21, 59, 60, 61, 126, 127,
                        128, 255, 256, SNMP_ENTERPRISE - 1, SNMP_ENTERPRISE, SNMP_ENTERPRISE + 1, 0xffffffffu};
    // clang-format on
    auto anyNear = [&] { return near[rng() % (sizeof(near) / sizeof(near[0]))]; };
    for (int i = 0; i < 20000; ++i) {
        // A start of a real instance, then anything near the tree's numbers,
        // now and then one subidentifier moved by one.
        const Oid &base = all[rng() % all.size()];
        // Keeps from none to all of the instance's numbers and then cuts or fills the name to a
        // length from 0 to 20. A prefix of 12 with length 15 gets three numbers from near[]; with
        // length 8 it loses four. Such names fall close to real ones, where the order is easiest
        // to get wrong.
        Oid probe(base.begin(), base.begin() + rng() % (base.size() + 1));
        const size_t length = rng() % 21;
        probe.resize(std::min(probe.size(), length));
        while (probe.size() < length)
            probe.push_back(anyNear());
        if (!probe.empty() && rng() % 4 == 0)
            probe[rng() % probe.size()] += (rng() % 2) ? 1 : -1;
        // The first element strictly greater than the probe is what GETNEXT has to return, so a
        // probe equal to an instance expects the one after it.
        auto above = std::upper_bound(all.begin(), all.end(), probe);
        const Oid expected = above == all.end() ? Oid{} : *above;
        ASSERT_EQ(text(next(probe)), text(expected)) << "from " << text(probe);
    }
}

TEST_F(SnmpAgentTest, GetAnswersInstancesAndNoSuchNameElsewhere)
{
    peers({{"127.0.0.21 parent 3128 3130", "127.0.0.21"}});
    clients({"127.0.0.2"});
    // Numbers above 255 are there because 258 cut to a byte would be 2 and hit the existing client
    // row. A median answers for minute 7 although GETNEXT lists just 1, 5 and 60, but not for
    // minute 0 or 61.
    const struct {
        Oid name;
        bool answers;
    } cases[] = {
        {at({1, 1, 0}), true},
        {at({1, 1, 7}), true}, // a scalar answers whatever instance is named
        {at({1, 4, 0}), false},
        {at({9, 0}), false},
        {at({2, 5}), false},
        {at({3, 2, 2, 1, 2, 7}), true},
        {at({3, 2, 2, 1, 2, 0}), false},
        {at({3, 2, 2, 1, 2, 61}), false},
        {at({3, 2, 2, 1, 2, 60, 1}), false},
        {at({3, 2, 2, 1, 11, 5}), false},
        {at({5, 1, 1, 3, 127, 0, 0, 21}), true},
        {at({5, 1, 1, 3}), false},
        {at({5, 1, 1, 3, 127, 0, 0, 300}), false},
        {at({5, 1, 1, 3, 127, 0, 0, 21, 0}), false},
        {at({5, 1, 1, 14, 127, 0, 0, 21}), false},
        {at({5, 2, 1, 3, 127, 0, 0, 2}), true},
        {at({5, 2, 1, 3, 127, 0, 0, 3}), false},
        {at({5, 2, 1, 3, 127, 0, 0, 258}), false},
        {at({5, 2, 1, 3, 9, 127, 0, 0, 2}), false},
        {at({5, 2, 1, 3, 0, 2}), false},
        {{1, 3, 6}, false},
        {{0, 0}, false},
    };
    for (const auto &c : cases) {
        Answer a = ask(request(SNMP_PDU_GET, {c.name}));
        ASSERT_TRUE(a.sent) << text(c.name);
        EXPECT_EQ(a.errstat, c.answers ? SNMP_ERR_NOERROR : SNMP_ERR_NOSUCHNAME) << text(c.name);
        // errindex counts bindings from 1, so the single binding of this request is 1 when it
        // fails; 0 goes with no error.
        EXPECT_EQ(a.errindex, c.answers ? 0 : 1) << text(c.name);
        ASSERT_EQ(a.names.size(), 1u);
        EXPECT_EQ(text(a.names[0]), text(c.name));
    }
}

TEST_F(SnmpAgentTest, TableRowsCarryTheirValues)
{
    peers({{"127.0.0.21 parent 3128 3130", "127.0.0.21"}, {"again.test sibling 8080 0", "127.0.0.21"}});
    Config.cache_peer->stats.pings_sent = 7;
    Config.cache_peer->stats.rtt = 12;
    clients({"127.0.0.2", "127.0.0.2"});
    const Oid peerRow = addressOid("127.0.0.21"), clientRow = addressOid("127.0.0.2");
    const struct {
        Oid name;
        unsigned char type;
        std::string value; // bytes, or the decimal of an integer type
    } cases[] = {
        {at({5, 1, 1, 1}) + peerRow, ASN_OCTET_STR, "127.0.0.21"}, // the first peer of the address
        {at({5, 1, 1, 2}) + peerRow, SMI_IPADDRESS, std::string("\x7f\x00\x00\x15", 4)},
        {at({5, 1, 1, 3}) + peerRow, ASN_INTEGER, "3128"},
        {at({5, 1, 1, 4}) + peerRow, ASN_INTEGER, "3130"},
        {at({5, 1, 1, 5}) + peerRow, ASN_INTEGER, "2"},
        {at({5, 1, 1, 6}) + peerRow, ASN_INTEGER, "1"},
        {at({5, 1, 1, 7}) + peerRow, SMI_COUNTER32, "7"},
        {at({5, 1, 1, 10}) + peerRow, ASN_INTEGER, "12"},
        {at({5, 1, 1, 13}) + peerRow, SMI_COUNTER32, "0"},
        {at({5, 2, 1, 1}) + clientRow, SMI_IPADDRESS, std::string("\x7f\x00\x00\x02", 4)},
        {at({5, 2, 1, 2}) + clientRow, SMI_COUNTER32, "2"},
        {at({5, 2, 1, 3}) + clientRow, SMI_COUNTER32, "4"},
        {at({5, 2, 1, 4}) + clientRow, SMI_COUNTER32, "0"},
        {at({2, 2, 0}), ASN_OCTET_STR, "quarn"},
        {at({2, 5, 3, 0}), ASN_INTEGER, "95"},
        {at({3, 1, 8, 0}), SMI_TIMETICKS, "0"},
        {at({3, 2, 1, 15, 0}), SMI_GAUGE32, "1"},
        {at({3, 2, 2, 1, 1, 5}), ASN_INTEGER, "5"},
        {at({4, 3, 3, 0}), SMI_COUNTER32, "0"},
    };
    for (const auto &c : cases) {
        Answer a = ask(request(SNMP_PDU_GET, {c.name}, SNMP_VERSION_2c));
        ASSERT_TRUE(a.sent);
        ASSERT_EQ(a.errstat, SNMP_ERR_NOERROR) << text(c.name);
        ASSERT_EQ(a.types.size(), 1u);
        EXPECT_EQ(a.types[0], c.type) << text(c.name);
        const bool bytes = c.type == ASN_OCTET_STR || c.type == SMI_IPADDRESS;
        EXPECT_EQ(bytes ? a.values[0] : std::to_string(intValue(a.values[0])), c.value) << text(c.name);
    }
}

TEST_F(SnmpAgentTest, ABindingThatFailsStopsTheAnswerWithTheRequestsBindings)
{
    const std::vector<Oid> names = {at({1, 1, 0}), at({9, 0}), at({1, 2, 0})};
    for (int command : {SNMP_PDU_GET, SNMP_PDU_GETNEXT}) {
        std::vector<Oid> asked = names;
        // The second binding must fail for either command. This test has no clients, so the last
        // client column has no rows and nothing comes after it.
        if (command == SNMP_PDU_GETNEXT)
            asked[1] = at({5, 2, 1, 9}); // nothing follows: no clients
        Answer a = ask(request(command, asked, SNMP_VERSION_2c, "public", 991));
        ASSERT_TRUE(a.sent);
        EXPECT_EQ(a.reqid, 991);
        EXPECT_EQ(a.version, SNMP_VERSION_2c);
        EXPECT_EQ(a.errstat, SNMP_ERR_NOSUCHNAME);
        EXPECT_EQ(a.errindex, 2);
        // The reply repeats the request's own bindings. The first one could have been answered,
        // yet it comes back under its old name with a null value, so no partial result gets out.
        EXPECT_EQ(a.names, asked);
        EXPECT_EQ(a.types, std::vector<unsigned char>(3, ASN_NULL));
    }
}

TEST_F(SnmpAgentTest, GetBulkIsAnsweredLikeGetNextOncePerBinding)
{
    Answer a = ask(request(SNMP_PDU_GETBULK, {at({1, 1, 0}), at({4, 3, 2, 0})}, SNMP_VERSION_2c));
    ASSERT_TRUE(a.sent);
    EXPECT_EQ(a.errstat, SNMP_ERR_NOERROR);
    EXPECT_EQ(a.names, (std::vector<Oid>{at({1, 2, 0}), at({4, 3, 3, 0})}));
}

TEST_F(SnmpAgentTest, AnAnswerTooLargeForOneDatagramIsTooBig)
{
    configApplyDefaultLine("cache_mgr administrator-of-this-cache@example.test");
    // The configured text has 40 characters, so 200 copies are 8000 bytes of values alone, while
    // the request carries names without values and still fits. The 50 copies further down, 2000
    // bytes, go through.
    std::vector<Oid> names(200, at({2, 1, 0}));
    std::vector<unsigned char> datagram = request(SNMP_PDU_GET, names);
    ASSERT_LE(datagram.size(), (size_t)SNMP_REQUEST_SZ);
    Answer a = ask(datagram);
    ASSERT_TRUE(a.sent);
    EXPECT_EQ(a.errstat, SNMP_ERR_TOOBIG);
    EXPECT_EQ(a.errindex, 0);
    EXPECT_TRUE(a.names.empty());
    // Fewer fit.
    a = ask(request(SNMP_PDU_GET, std::vector<Oid>(50, at({2, 1, 0}))));
    EXPECT_EQ(a.errstat, SNMP_ERR_NOERROR);
    EXPECT_EQ(a.values, std::vector<std::string>(50, "administrator-of-this-cache@example.test"));
}

TEST_F(SnmpAgentTest, OnlyAllowedManagersWithReadRequestsOfKnownVersionsGetAnswers)
{
    // A message laid out as version 1 and 2c are but with another version.
    std::vector<unsigned char> v3 = request(SNMP_PDU_GET, {at({1, 1, 0})}, SNMP_VERSION_2c);
    ASSERT_EQ(v3[6], SNMP_VERSION_2c); // 30 82 LL LL 02 01 <version>
    v3[6] = 3;
    // Refused requests get silence, not an error reply. The community has to match in case and in
    // full length: the eight byte one equals "public" up to its zero byte and is still refused.
    const struct {
        std::vector<unsigned char> datagram;
        const char *from;
        bool answered;
    } cases[] = {
        {request(SNMP_PDU_GET, {at({1, 1, 0})}), "127.0.0.1", true},
        {request(SNMP_PDU_GET, {at({1, 1, 0})}, SNMP_VERSION_2c), "127.0.0.1", true},
        {request(SNMP_PDU_GET, {at({1, 1, 0})}), "127.0.0.2", false},
        {request(SNMP_PDU_GET, {at({1, 1, 0})}, SNMP_VERSION_1, "Public"), "127.0.0.1", false},
        {request(SNMP_PDU_GET, {at({1, 1, 0})}, SNMP_VERSION_1, std::string("public\0x", 8)), "127.0.0.1", false},
        {request(SNMP_PDU_GET, {at({1, 1, 0})}, SNMP_VERSION_1, ""), "127.0.0.1", false},
        {request(SNMP_PDU_SET, {at({1, 1, 0})}), "127.0.0.1", false},
        {request(SNMP_PDU_RESPONSE, {at({1, 1, 0})}), "127.0.0.1", false},
        {v3, "127.0.0.1", false},
        {{}, "127.0.0.1", false},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
        EXPECT_EQ(ask(cases[i].datagram, cases[i].from).sent, cases[i].answered) << "case " << i;
}

TEST_F(SnmpAgentTest, RefusalsAreLoggedAFewASecondAndTheRestCounted)
{
    const std::vector<unsigned char> refused = request(SNMP_PDU_SET, {at({1, 1, 0})});
    const time_t now = curtime;
    // A second of its own, after whatever came before.
    curtime = now + 1000;
    // Refused before the capture starts, so that a count left over from an earlier second is
    // reported here and not among the lines examined below.
    EXPECT_FALSE(ask(refused).sent);
    LogCapture log(49, 1);
    curtime = now + 1001;
    for (int i = 0; i < 25; ++i)
        EXPECT_FALSE(ask(refused).sent);
    curtime = now + 1002;
    // The first refusal of a new second brings out the count of the one before. Of the 25 above,
    // 10 were logged and 15 counted; this one adds a line of its own, which makes 11.
    EXPECT_FALSE(ask(refused).sent);
    curtime = now;
    const std::string text = log.text();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("| Failed SNMP agent query from : 127.0.0.1.\n", at)) != std::string::npos;
         ++at)
        ++lines;
    EXPECT_EQ(lines, 11u) << text;
    EXPECT_NE(text.find("| WARNING: 15 more failed SNMP agent queries were not logged\n"), std::string::npos) << text;
}

// The agent's socket as the loop serves it: a flood is taken in batches,
// each request of a batch is answered to its own sender, and a flood of
// refused datagrams puts the socket to rest for a moment.
class SnmpSocketTest : public SnmpAgentTest {
protected:
    int agent = -1;
    int managers[2] = {-1, -1};
    struct sockaddr_in to = {};

    void SetUp() override
    {
        commtest::setUpProcess();
        addrNone.s_addr = INADDR_NONE; // as the server sets it: no outgoing socket of its own
        SnmpAgentTest::SetUp();
        // A port free a moment ago: the agent cannot open port 0.
        int probe = socket(AF_INET, SOCK_DGRAM, 0);
        to.sin_family = AF_INET;
        to.sin_addr = commtest::loopback();
        socklen_t len = sizeof(to);
        // Binding to port 0 lets the kernel choose, and getsockname reads the choice back into to,
        // which stays the address the managers send to. The probe must be closed before the agent
        // opens the same port.
        ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
        ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&to), &len), 0);
        close(probe);
        Config.snmp_port = ntohs(to.sin_port);
        Config.snmp_incoming_address = commtest::loopback();
        snmpConnectionOpen();
        for (int fd = 0; fd <= biggest_fd; ++fd)
            if (fd_table[fd].flags.open && fd_table[fd].read_handler == snmpHandleUdp)
                agent = fd;
        ASSERT_GE(agent, 0);
        for (int &m : managers) {
            // Non-blocking, so that answered() ends when the queue is empty instead of waiting.
            // Each manager has a port of its own, which is how an answer sent to the wrong one
            // would show.
            m = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr = commtest::loopback();
            ASSERT_EQ(bind(m, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        }
    }
    void TearDown() override
    {
        snmpCloseSockets();
        for (int m : managers)
            close(m);
        SnmpAgentTest::TearDown();
    }

    void send(int manager, const std::vector<unsigned char> &d)
    {
        ASSERT_EQ(sendto(managers[manager], d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
                  (ssize_t)d.size());
    }
    void junk(int count)
    {
        for (int i = 0; i < count; ++i)
            send(1, {0x30, 0x03, 0x02, 0x01});
    }
    static std::vector<unsigned char> get(int reqid)
    {
        return request(SNMP_PDU_GET, {at({1, 1, 0})}, SNMP_VERSION_1, "public", reqid);
    }
    // The request ids of the answers a manager got so far.
    std::vector<int> answered(int manager)
    {
        std::vector<int> ids;
        unsigned char buf[SNMP_REQUEST_SZ];
        ssize_t n;
        // Drains the queue until recv finds nothing more, so a later call reports just the answers
        // that came since.
        while ((n = recv(managers[manager], buf, sizeof(buf), 0)) > 0) {
            snmp_session session;
            snmp_pdu_record *pdu = snmp_pdu_create(0);
            unsigned char *community = snmpLibParse(&session, pdu, buf, (int)n);
            EXPECT_NE(community, nullptr);
            ids.push_back(pdu->reqid);
            snmp_pdu_free(pdu);
            xrelease(community);
        }
        return ids;
    }
    bool reading() const { return fd_table[agent].read_handler == snmpHandleUdp; }
    // One call of the handler as the loop makes it: handlers are one-shot.
    void serve()
    {
        // The loop clears a handler before it calls it, and so does this. reading() is then true
        // after the call if the agent asked to be called again, and false if it left the socket at
        // rest.
        commSetSelect(agent, COMM_WANT_READ, nullptr, nullptr, 0);
        snmpHandleUdp(agent, nullptr);
    }
};

TEST_F(SnmpSocketTest, EachDatagramOfABatchIsAnsweredToItsOwnSender)
{
    // More datagrams than one call takes: requests of both managers early
    // in the junk, and one of the first at the very end.
    const time_t now = curtime;
    curtime = now + 3000; // a second of its own: no flood before
    // Ten more than one call reads, so the request at position count - 1 has to wait for the
    // second serve(). A request id is 100 plus the position: positions 2 and 5 come back as 102
    // and 105.
    const int count = SNMP_READS_PER_CALL + 10;
    const std::pair<int, int> requests[] = {{2, 0}, {5, 1}, {count - 1, 0}}; // position, manager
    for (int i = 0; i < count; ++i) {
        bool asked = false;
        for (auto [pos, m] : requests)
            if (pos == i) {
                send(m, get(100 + i));
                asked = true;
            }
        if (!asked)
            junk(1);
    }
    serve();
    EXPECT_TRUE(reading());
    EXPECT_EQ(answered(0), std::vector<int>({102}));
    EXPECT_EQ(answered(1), std::vector<int>({105}));
    // The rest waits for the next call; none is lost.
    serve();
    EXPECT_EQ(answered(0), std::vector<int>({100 + count - 1}));
    curtime = now;
}

TEST_F(SnmpSocketTest, AFloodOfRefusalsPausesReadingButNeverAnAnsweredCall)
{
    const time_t now = curtime;
    curtime = now + 4000;
    // Few refusals: the socket stays read.
    junk(10);
    serve();
    EXPECT_TRUE(reading());
    // Refusals alone past the flood's mark: the socket rests, and what
    // comes in meanwhile waits in the kernel until the pause is over.
    junk(120);
    for (int i = 0; i < 4 && reading(); ++i)
        serve();
    EXPECT_FALSE(reading());
    send(0, get(1));
    EXPECT_TRUE(answered(0).empty());
    // The pause ends through an event. The waiting request is answered without a serve(), so the
    // event has to read what gathered meanwhile and not merely ask for reading again.
    clockAdvance(0.005);
    eventRun();
    EXPECT_TRUE(reading());
    EXPECT_EQ(answered(0), std::vector<int>({1}));
    // A call that answers a manager keeps reading, flood or not.
    curtime = now + 4001;
    // 110 refusals and then a request, all taken by one call: the answer outweighs the flood. The
    // 20 refusals sent after it fall into the same second and come on top of these 110.
    junk(110);
    send(0, get(2));
    serve();
    EXPECT_EQ(answered(0), std::vector<int>({2}));
    EXPECT_TRUE(reading());
    // Refusals alone again: rest again.
    junk(20);
    serve();
    EXPECT_FALSE(reading());
    clockAdvance(0.005);
    eventRun();
    EXPECT_TRUE(reading());
    curtime = now;
}

TEST_F(SnmpSocketTest, ClosingTheSocketsEndsAPause)
{
    const time_t now = curtime;
    curtime = now + 5000;
    junk(120);
    for (int i = 0; i < 4 && reading(); ++i)
        serve();
    ASSERT_FALSE(reading());
    // Closing has to drop the pending event, or it would set the agent's read handler on whatever
    // holds the descriptor number by then; the kernel hands out the lowest free one. TearDown
    // closes the sockets once more, so a second call must do no harm.
    snmpCloseSockets();
    // Nothing is left to resume: a descriptor reused by then stays its owner's.
    const int reused = comm_open(SOCK_DGRAM, IPPROTO_UDP, commtest::loopback(), 0, COMM_OPEN_NONBLOCK, 0, "other");
    clockAdvance(0.005);
    eventRun();
    EXPECT_EQ(fd_table[reused].read_handler, nullptr);
    comm_close(reused);
    curtime = now;
}
