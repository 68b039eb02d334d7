// The network database: echo replies averaged, names linked and moved, the
// pinger link's records on the wire (a fake pinger on a socket pair), the
// state file saved and reloaded, purging, the exchange body both ways and
// the closest parent.
#include "net_db.h"

#include "HttpRequest.h"
#include "comm_testkit.h"
#include "config_testlib.h"
#include "fd.h"
#include "icmp.h"
#include "ipcache.h"
#include "peer.h"
#include "pinger_records.h"
#include "report_text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <vector>

namespace {

// text has to be a valid dotted quad. The result of inet_aton is not looked at, and a malformed
// text would leave the address unset.
struct in_addr inaddr(const char *text)
{
    struct in_addr a;
    inet_aton(text, &a);
    return a;
}

// A file that cannot be opened reads as an empty string, so tests that compare contents first make
// sure there is some.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class NetdbTest : public ::testing::Test {
protected:
    std::string dir;

    // Runs once for the whole suite, so the ip cache outlives each test. Tests that put names into
    // it call ipcacheResize before they end, since TearDown does not.
    static void SetUpTestSuite()
    {
        commtest::setUpProcess();
        opt_dns_tests = 0;
        ipcache_init();
    }
    // Order matters: the cache_dir line names the directory that holds netdb_state and the clock
    // has to be current before netdbStart, which reloads that file. The purge limits are high
    // enough that only tests that lower them see a purge.
    void SetUp() override
    {
        commtest::startLog();
        debugLevels[37] = debugLevels[38] = 3;
        char tmpl[] = "/tmp/quarn-netdb-test-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string line = "cache_dir ufs " + dir + " 1 4 4";
        ASSERT_EQ(parse_line(line.data()), 1);
        Config.netdb_high = 1000;
        Config.netdb_low = 900;
        Config.netdb_ping_period = 300;
        clockUpdate();
        netdbStart();
    }
    // The saves that netdbStart and netdbSaveState schedule are still pending here; eventFreeAll
    // drops them so that none fires in a later test.
    void TearDown() override
    {
        icmpPingerStop();
        netdbFreeMemory();
        free_cachedir(&Config.cacheSwap);
        free_peer(&Config.cache_peer);
        eventFreeAll();
        std::string cmd = "rm -rf " + dir;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // A network known under host, measured rtt/hops once, used at `used`.
    static netdbEntry *measured(const char *host, int rtt, int hops = 1, time_t used = 0)
    {
        // The ping has to come first: it creates the network, and a reply from a network not yet
        // known is dropped. host must be a dotted quad, because it also serves as the reply's
        // address. A used of 0 leaves the time of last use as it is.
        netdbPingHost(host);
        netdbHandlePingReply(inaddr(host), hops, rtt);
        netdbEntry *n = netdbLookupHost(host);
        if (n && used)
            n->last_use_time = used;
        return n;
    }
    static peer *addPeer(const char *line)
    {
        // parse_line takes a writable buffer, hence the copy. The new peer is found at the end of
        // the list, so the result is the last one configured.
        std::string l = line;
        EXPECT_EQ(parse_line(l.data()), 1) << line;
        peer *p = Config.cache_peer;
        while (p && p->next)
            p = p->next;
        return p;
    }
};

// The pinger link runs over this pair: the test holds the pinger's end.
struct FakePinger {
    int mine = -1;
    int theirs = -1;
    // Datagram sockets keep record boundaries, so one recv yields exactly one request. The
    // descriptor is entered in the fd table and made non-blocking before the link adopts it, as
    // the event loop will read from it.
    FakePinger()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
        mine = sv[0];
        theirs = sv[1];
        fd_open(mine, FD_SOCKET, "test pinger");
        commSetNonBlocking(mine);
        icmpPingerAdopt(mine);
    }
    // Closes only the test's end; the other was handed to the link by icmpPingerAdopt.
    ~FakePinger() { close(theirs); }
    // Never waits: an empty string means that no request is queued, which is how a test shows that
    // no echo went out.
    std::string request()
    {
        char buf[sizeof(pingerRequest)];
        ssize_t n = recv(theirs, buf, sizeof(buf), MSG_DONTWAIT);
        return n < 0 ? std::string() : std::string(buf, n);
    }
    // Sends the record only up to its payload, so the link has to accept a reply that carries
    // none.
    void reply(const char *from, int opcode, int rtt, int hops)
    {
        pingerReply r = {};
        r.from = inaddr(from);
        r.opcode = static_cast<unsigned char>(opcode);
        r.rtt = rtt;
        r.hops = hops;
        ASSERT_EQ(send(theirs, &r, offsetof(pingerReply, payload), 0),
                  static_cast<ssize_t>(offsetof(pingerReply, payload)));
    }
};

TEST_F(NetdbTest, EchoRepliesFoldIntoRunningAverages)
{
    // Each row gives one reply and the averages expected after it. The first five are plain means,
    // as in (1 + 10 + 20) / 3 = 31/3. From the sixth on the old average keeps 4/5 of the weight:
    // (20.2 * 4 + 100) / 5 = 36.16, where a plain mean of six would give 33.5.
    struct {
        int rtt, hops;
        double wantRtt, wantHops;
        // clang-format off
    } steps[] = {
        {0, 2, 1.0, 2.0},        // below 1 ms counts as 1
        {10, 4, 5.5, 3.0},
        {20, 6, 31.0 / 3, 4.0},
        {30, 8, 15.25, 5.0},
        {40, 10, 20.2, 6.0},
        {100, 6, 36.16, 6.0}, // the sixth weighs 1/5
    };
    // clang-format on
    netdbPingHost("192.0.2.77");
    netdbEntry *n = netdbLookupHost("192.0.2.77");
    ASSERT_NE(n, nullptr);
    for (const auto &s : steps) {
        netdbHandlePingReply(inaddr("192.0.2.1"), s.hops, s.rtt);
        EXPECT_NEAR(n->rtt, s.wantRtt, 1e-9) << s.rtt;
        EXPECT_NEAR(n->hops, s.wantHops, 1e-9) << s.rtt;
    }
    EXPECT_EQ(n->pings_recv, 6);
    // 36.16 is rounded to 36; the entry itself keeps the fraction.
    EXPECT_EQ(netdbRttOfHost("192.0.2.77"), 36);
    EXPECT_EQ(netdbHopsOfHost("192.0.2.77"), 6);
    int samples = -1, rtt = -1, hops = -1;
    netdbHostData("192.0.2.77", &samples, &rtt, &hops);
    EXPECT_EQ(samples, 6);
    EXPECT_EQ(rtt, 36);
    EXPECT_EQ(hops, 6);
    netdbHostData("unknown.test", &samples, &rtt, &hops);
    EXPECT_EQ(samples, 6); // untouched
    EXPECT_EQ(netdbRttOfHost("unknown.test"), 0);
    // Replies from networks nobody asked about are dropped.
    netdbHandlePingReply(inaddr("198.51.100.1"), 1, 5);
    EXPECT_EQ(netdbLookupAddr(inaddr("198.51.100.1")), nullptr);
}

TEST_F(NetdbTest, HostNameMovesToItsNewNetwork)
{
    // With the address already in the ip cache, the ping is answered at once and needs no DNS
    // server.
    ipcacheAddEntryFromHosts("moving.test", "192.0.2.77");
    netdbPingHost("moving.test");
    netdbEntry *old = netdbLookupHost("moving.test");
    ASSERT_NE(old, nullptr);
    EXPECT_STREQ(old->network, "192.0.2.0");
    EXPECT_EQ(old->pings_sent, 1);

    ipcacheResize();
    ipcacheAddEntryFromHosts("moving.test", "198.51.100.5");
    // Not before the next ping time: nothing is looked up.
    netdbPingHost("moving.test");
    EXPECT_EQ(netdbLookupHost("moving.test"), old);
    // Moves the clock by one full ping period, 300 s, which brings it to next_ping_time; from that
    // second on the host is looked up again.
    curtime += Config.netdb_ping_period;
    netdbPingHost("moving.test");
    netdbEntry *now = netdbLookupHost("moving.test");
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now->network, "198.51.100.0");
    // The new network starts its own counts: one linked name and one ping, with nothing carried
    // over from the old one.
    EXPECT_EQ(now->link_count, 1);
    EXPECT_EQ(now->pings_sent, 1);
    // The old network stays, without hosts.
    EXPECT_EQ(netdbLookupAddr(inaddr("192.0.2.77")), old);
    EXPECT_EQ(old->link_count, 0);
    EXPECT_EQ(old->hosts, nullptr);
    EXPECT_NE(commtest::logText().find("netdbSendPing: moving.test moved from 192.0.2.0 to 198.51.100.0"),
              std::string::npos);
    ipcacheResize();
}

TEST_F(NetdbTest, PingerLinkSpeaksTheRecords)
{
    FakePinger pinger;
    netdbPingHost("127.0.1.10");
    std::string req = pinger.request();
    // The 12 header bytes are the address (0 to 3), the opcode (4), padding (5 to 7) and the
    // payload size as an int in host order (8 to 11). The padding is compared too, so the sender
    // has to zero it. The payload is the host name, 10 characters without a terminator.
    std::string want(12, '\0');
    struct in_addr to = inaddr("127.0.1.10");
    memcpy(&want[0], &to, 4);
    want[4] = PINGER_OP_DOMAIN;
    int psize = 10;
    memcpy(&want[8], &psize, 4);
    want += "127.0.1.10";
    EXPECT_EQ(req, want);
    // Within the ping period no second echo goes out.
    netdbPingHost("127.0.1.10");
    EXPECT_EQ(pinger.request(), "");

    netdbEntry *n = netdbLookupHost("127.0.1.10");
    ASSERT_NE(n, nullptr);
    const double wants[] = {1.0, 5.5, 31.0 / 3};
    const int rtts[] = {0, 10, 20};
    for (int i = 0; i < 3; i++) {
        pinger.reply("127.0.1.10", PINGER_OP_DOMAIN, rtts[i], 1);
        // The reply is only read once the event loop runs, so each average is checked after the
        // count shows that its reply was folded in.
        ASSERT_TRUE(commtest::runUntil([&] { return n->pings_recv == i + 1; }));
        EXPECT_NEAR(n->rtt, wants[i], 1e-9);
    }
    // Plain echoes are not for the database; unknown opcodes are logged.
    pinger.reply("127.0.1.10", PINGER_OP_ECHO, 500, 1);
    // Sent after the plain echo on purpose: records arrive in order, so once this one is logged
    // the echo has been handled as well, and a count still at 3 proves that it was ignored.
    pinger.reply("127.0.1.10", 7, 500, 1);
    ASSERT_TRUE(
        commtest::runUntil([] { return commtest::logText().find("icmpRecv: Bad opcode: 7") != std::string::npos; }));
    EXPECT_EQ(n->pings_recv, 3);
    // An unknown opcode does not bring the link down.
    EXPECT_EQ(icmpPingerFd(), pinger.mine);
}

TEST_F(NetdbTest, PingerGoneStopsTheLink)
{
    {
        // Leaving the block runs the destructor, which closes the far end while the link still
        // holds its own.
        FakePinger pinger;
    }
    // The pinger's end closed: the next send is refused and the link stops.
    netdbPingHost("127.0.3.10");
    EXPECT_EQ(icmpPingerFd(), -1);
    // Without a link a ping is still accepted and counted; there is just no echo.
    netdbPingHost("127.0.4.10");
    EXPECT_EQ(netdbLookupHost("127.0.4.10")->pings_sent, 1);
}

TEST_F(NetdbTest, StateFileSavedAndReloaded)
{
    ipcacheAddEntryFromHosts("h1.test", "192.0.2.9");
    netdbPingHost("h1.test");
    netdbPingHost("192.0.2.10");
    netdbHandlePingReply(inaddr("192.0.2.9"), 3, 45);
    // The second reply makes the average (45 + 46) / 2 = 45.5, a value that shows whether
    // fractions survive the file.
    netdbHandlePingReply(inaddr("192.0.2.9"), 3, 46);
    netdbEntry *n = netdbLookupAddr(inaddr("192.0.2.9"));
    // Fixed times and a fixed count make the saved line predictable to the byte.
    n->next_ping_time = 1000;
    n->last_use_time = 2000;
    n->pings_sent = 12;
    netdbPingHost("198.51.100.7"); // no reply: not saved
    netdbSaveState(nullptr);
    const std::string path = dir + "/netdb_state";
    const std::string text = readFile(path);
    // The fields are network, pings sent, pings received, hops, RTT, next ping time, last use and
    // then the host names. The order of the names is left open, so both are accepted.
    EXPECT_TRUE(text == "192.0.2.0 12 2    3.00000   45.50000 1000 2000 192.0.2.10 h1.test\n" ||
                text == "192.0.2.0 12 2    3.00000   45.50000 1000 2000 h1.test 192.0.2.10\n")
        << text;
    // Each save schedules the next one itself.
    EXPECT_TRUE(eventIsScheduled(netdbSaveState, nullptr));

    netdbFreeMemory();
    netdbStart();
    n = netdbLookupHost("h1.test");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(netdbLookupHost("192.0.2.10"), n);
    // The counts restart at 1 although 12 and 2 were saved: the loaded averages stand as a single
    // sample. A first new reply of 10 ms would thus bring 45.5 to (45.5 + 10) / 2 = 27.75.
    EXPECT_EQ(n->pings_sent, 1);
    EXPECT_EQ(n->pings_recv, 1);
    EXPECT_DOUBLE_EQ(n->rtt, 45.5);
    EXPECT_DOUBLE_EQ(n->hops, 3.0);
    EXPECT_EQ(n->next_ping_time, 1000);
    EXPECT_EQ(n->last_use_time, 2000);
    EXPECT_EQ(netdbNetworkCount(), 1);
    ipcacheResize();
}

TEST_F(NetdbTest, StateFileBadLinesSkippedAlone)
{
    // SetUp has already started the database, and only the first netdbStart does anything. It has
    // to be released so that each round below loads its own file.
    netdbFreeMemory();
    const std::string good = "192.0.2.9 12 10 3.0 45.5 1000 2000 a.test\n";
    struct {
        const char *line;
        const char *why;
    } bad[] = {
        {"198.51.100.1 4 0 1.0 2.0 1000 2000 zero.test\n", "nothing received"},
        {"198.51.100.x 4 2 1.0 2.0 1000 2000 quad.test\n", "not a dotted quad"},
        {"198.51.100.1 4 2 1.0 2.0 1000\n", "a token short"},
        {"192.0.2.200 4 2 1.0 99.0 1000 2000 dup.test\n", "network already loaded"},
    };
    for (const auto &b : bad) {
        // The stream is a temporary, closed and thereby flushed at the end of the statement,
        // before netdbStart reads the file. The final record has no host name and no line end and
        // is not loaded, which leaves two networks.
        std::ofstream(dir + "/netdb_state", std::ios::binary)
            << good << b.line << "203.0.113.5 2 2 2.0 7.0 10 20 c.test\n"
            << "203.0.114.5 2 2 2.0 7.0 10 20";
        netdbStart();
        EXPECT_EQ(netdbNetworkCount(), 2) << b.why;
        EXPECT_NE(netdbLookupHost("a.test"), nullptr) << b.why;
        EXPECT_NE(netdbLookupHost("c.test"), nullptr) << b.why;
        EXPECT_DOUBLE_EQ(netdbLookupHost("a.test")->rtt, 45.5) << b.why;
        EXPECT_EQ(netdbLookupAddr(inaddr("198.51.100.1")), nullptr) << b.why;
        netdbFreeMemory();
    }
    netdbStart();
}

TEST_F(NetdbTest, FailedSaveKeepsTheOldFile)
{
    measured("192.0.2.9", 10);
    netdbSaveState(nullptr);
    const std::string path = dir + "/netdb_state";
    const std::string before = readFile(path);
    ASSERT_FALSE(before.empty());
    // The new file cannot be made beside it: a directory holds its name.
    ASSERT_EQ(mkdir((path + ".new").c_str(), 0700), 0);
    // Drops the save scheduled by the first, successful one; otherwise the check at the end could
    // not tell that the failed save schedules its successor too.
    eventFreeAll();
    // A second network makes the contents to be saved differ from the file, so an unchanged file
    // really means that nothing was written.
    measured("198.51.100.9", 10);
    netdbSaveState(nullptr);
    EXPECT_EQ(readFile(path), before);
    EXPECT_NE(commtest::logText().find("netdbSaveState: " + path), std::string::npos);
    EXPECT_TRUE(eventIsScheduled(netdbSaveState, nullptr));
    rmdir((path + ".new").c_str());
}

TEST_F(NetdbTest, FailedConnectForgetsItsNetworkUnderTestReachability)
{
    // The same failing connect runs with the setting off and on: off, the network has to survive;
    // on, it has to go.
    for (int on : {0, 1}) {
        Config.test_reachability = on;
        measured("127.0.0.1", 5);
        commtest::RefusingPort refusing;
        int fd = comm_open(SOCK_STREAM, 0, inaddr("127.0.0.1"), 0, COMM_OPEN_NONBLOCK, 0, "connect test");
        // 1 marks that the callback has not run yet; the loop below waits for it to change.
        int status = 1;
        generic_cbdata *cb = commtest::cbFor(&status);
        commConnectStart(
            fd, "127.0.0.1", refusing.port, [](int, int st, void *data) { *commtest::from<int>(data) = st; }, cb);
        ASSERT_TRUE(commtest::runUntil([&] { return status != 1; }));
        EXPECT_EQ(status, COMM_CONNECT_FAILED);
        comm_close(fd);
        cbdataFree(cb);
        EXPECT_EQ(netdbLookupAddr(inaddr("127.0.0.1")) == nullptr, on == 1) << on;
    }
    // Config outlives the test and SetUp does not reset this setting.
    Config.test_reachability = 0;
}

TEST_F(NetdbTest, PurgeDropsTheLeastRecentlyUsed)
{
    Config.netdb_high = 4;
    Config.netdb_low = 3;
    const char *hosts[] = {"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1", "10.0.5.1"};
    // The times of last use rise from 1000 to 1004, so the hosts are listed from oldest to newest.
    time_t used = 1000;
    for (const char *h : hosts)
        measured(h, 10, 1, used++);
    // The fifth network fits because the limit is checked before a network is added: at that
    // moment there were 4, which is not above 4.
    ASSERT_EQ(netdbNetworkCount(), 5);
    netdbPingHost("10.0.6.1");
    // Five is above 4: release oldest first while 3 or more remain.
    EXPECT_EQ(netdbNetworkCount(), 3);
    // Creating the sixth finds 5 and releases down the count 5, 4, 3 to 2, as 3 is still not below
    // the low mark; the new network then makes it 3.
    for (const char *gone : {"10.0.1.1", "10.0.2.1", "10.0.3.1"})
        EXPECT_EQ(netdbLookupHost(gone), nullptr) << gone;
    for (const char *kept : {"10.0.4.1", "10.0.5.1", "10.0.6.1"})
        EXPECT_NE(netdbLookupHost(kept), nullptr) << kept;
}

TEST_F(NetdbTest, NameOfAPurgedNetworkMovesAsNew)
{
    // h1.test's network is the oldest; resolving it elsewhere creates a
    // network, whose creation purges the old one with the name in it.
    Config.netdb_high = 2;
    Config.netdb_low = 2;
    ipcacheAddEntryFromHosts("h1.test", "10.0.1.1");
    netdbPingHost("h1.test");
    netdbLookupHost("h1.test")->last_use_time = 10;
    measured("10.0.2.1", 5, 1, 20);
    measured("10.0.3.1", 5, 1, 30);
    ipcacheResize();
    ipcacheAddEntryFromHosts("h1.test", "127.0.6.1");
    curtime += Config.netdb_ping_period;
    netdbPingHost("h1.test");
    // The name's old record was freed together with its network in the middle of the move, so the
    // name has to be linked anew and not through that record.
    netdbEntry *n = netdbLookupHost("h1.test");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->network, "127.0.6.0");
    EXPECT_EQ(n->link_count, 1);
    EXPECT_EQ(netdbLookupAddr(inaddr("10.0.1.1")), nullptr);
    // The report walks the host lists, so it also shows that the new link can be followed.
    EXPECT_NE(reportText(netdbDump).find("h1.test"), std::string::npos);
    ipcacheResize();
}

TEST_F(NetdbTest, ExchangeRecordsInAnyTagOrder)
{
    peer *p = addPeer("cache_peer a.test parent 3128 0");
    std::string body;
    // Appends one 5-byte field, the tag and then the value's bytes as they lie in memory, so net
    // must already be in network byte order.
    auto field = [](std::string &b, int tag, uint32_t net) {
        b += static_cast<char>(tag);
        b.append(reinterpret_cast<const char *>(&net), 4);
    };
    auto field2 = [&field](int tag, uint32_t net) {
        std::string b;
        field(b, tag, net);
        return b;
    };
    // Values travel in thousandths: record i carries 1000 * (i + 1) + 500, which is i + 1.5 ms.
    // Record 3 has no RTT and record 5 no network, so neither is stored. The rotation by i puts
    // each tag in each position.
    for (int i = 0; i < 30; i++) {
        std::string rec[3];
        char addr[32];
        snprintf(addr, sizeof(addr), "10.1.%d.0", i);
        field(rec[0], NETDB_EX_NETWORK, inaddr(addr).s_addr);
        field(rec[1], NETDB_EX_RTT, htonl(i == 3 ? 0 : 1000 * (i + 1) + 500));
        field(rec[2], NETDB_EX_HOPS, htonl(2000));
        if (i == 5)
            rec[0].clear(), field(rec[0], NETDB_EX_NETWORK, 0);
        body += rec[i % 3] + rec[(i + 1) % 3] + rec[(i + 2) % 3];
    }
    // Records lacking a field have 0 there, never the record before's value:
    // one without a network, one without an RTT.
    body += field2(NETDB_EX_RTT, htonl(5000)) + field2(NETDB_EX_RTT, htonl(6000)) + field2(NETDB_EX_HOPS, 0);
    // A record is any three fields, even if a tag repeats. This one names a network but gives no
    // RTT, and must not take over the 5 or 6 ms of the one before.
    body += field2(NETDB_EX_NETWORK, inaddr("10.2.0.0").s_addr) + field2(NETDB_EX_HOPS, htonl(1000)) +
            field2(NETDB_EX_HOPS, htonl(1000));
    // Seven bytes are less than the 15 of a record, so the result counts only the 32 whole ones;
    // the caller keeps the rest until more arrives.
    body += std::string(7, '\1'); // a partial record stays
    EXPECT_EQ(netdbExchangeParseRecords(body.data(), static_cast<int>(body.size()), p), 32 * 15);
    EXPECT_EQ(netdbLookupAddr(inaddr("10.2.0.0")), nullptr);
    ASSERT_NE(netdbLookupAddr(inaddr("10.1.29.0")), nullptr);
    EXPECT_DOUBLE_EQ(netdbLookupAddr(inaddr("10.1.29.0"))->peers[0].rtt, 30.5);
    // 30 records less numbers 3 and 5; the two incomplete ones add nothing.
    EXPECT_EQ(netdbNetworkCount(), 28);
    netdbEntry *n = netdbLookupAddr(inaddr("10.1.7.0"));
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->n_peers, 1);
    EXPECT_STREQ(n->peers[0].peername, "a.test");
    EXPECT_DOUBLE_EQ(n->peers[0].rtt, 8.5);
    EXPECT_DOUBLE_EQ(n->peers[0].hops, 2.0);
    EXPECT_EQ(netdbLookupAddr(inaddr("10.1.3.0")), nullptr);

    // A bad tag at record 25 keeps the 24 before it.
    netdbFreeMemory();
    netdbStart();
    // This is the tag of the second field in the record with index 24. The 24 records before it
    // are kept, and without numbers 3 and 5 they make 22 networks.
    body[24 * 15 + 5] = 9;
    EXPECT_EQ(netdbExchangeParseRecords(body.data(), static_cast<int>(body.size()), p), -1);
    EXPECT_EQ(netdbNetworkCount(), 22);
    EXPECT_NE(commtest::logText().find("netdbExchangeHandleReply: corrupt data, aborting"), std::string::npos);
}

TEST_F(NetdbTest, ExchangeBodyOffersMeasuredNetworksOnly)
{
    measured("192.0.2.9", 45, 3);
    // One above the upper limit of 60000 ms, so it is left out.
    measured("198.51.100.9", 60001, 3);
    netdbPingHost("203.0.113.9"); // RTT 0: never measured
    const std::string body = netdbExchangeBody();
    ASSERT_EQ(body.size(), 15u);
    unsigned char want[15];
    netdbExchangePackRecord(want, inaddr("192.0.2.0"), 45.0, 3.0);
    EXPECT_EQ(body, std::string(reinterpret_cast<char *>(want), 15));
    // The same record spelled out, so that an error in the packing function cannot hide by being
    // on both sides. 45 ms is 45000 = 0xafc8 and 3 hops are 3000 = 0x0bb8, both high byte first.
    const unsigned char exact[15] = {1, 192, 0, 2, 0, 2, 0, 0, 0xaf, 0xc8, 3, 0, 0, 0x0b, 0xb8};
    EXPECT_EQ(body, std::string(reinterpret_cast<const char *>(exact), 15));
}

TEST_F(NetdbTest, ClosestParentBeatsOwnRtt)
{
    peer *a = addPeer("cache_peer a.test parent 3128 0");
    peer *b = addPeer("cache_peer b.test parent 3128 0");
    addPeer("cache_peer s.test sibling 3128 0");
    // The request is held by a link count, given back at the end by requestLinkDrop.
    request_t *r = requestLinkAdd(requestNew(METHOD_GET, PROTO_HTTP, "/"));
    strcpy(r->host, "192.0.2.9");
    // Unknown host: no choice.
    EXPECT_EQ(netdbNearestParent(r, nullptr), nullptr);
    // An ICP reply about a host this cache never measured is dropped.
    netdbUpdatePeer(r, a, 30, 2);
    EXPECT_EQ(netdbLookupAddr(inaddr("192.0.2.9")), nullptr);
    // From here on this cache's own RTT is 40 ms, the value a parent has to beat. Both a (30) and
    // b (20) do, and the lower one wins.
    measured("192.0.2.9", 40);
    netdbUpdatePeer(r, a, 30, 2);
    netdbExchangeUpdatePeer(inaddr("192.0.2.9"), b, 20, 2);
    EXPECT_EQ(netdbNearestParent(r, nullptr), b);
    // The usable test is asked; a refused parent gives way to the next.
    EXPECT_EQ(netdbNearestParent(r, [](peer *p, request_t *) { return p->host[0] == 'a' ? 1 : 0; }), a);
    // Siblings never, and nothing slower than this cache.
    netdbExchangeUpdatePeer(inaddr("192.0.2.9"), Config.cache_peer->next->next, 1, 1);
    // A new report replaces the peer's earlier one: b goes from 20 to 50 and a from 30 to 41, just
    // above 40. The sibling's 1 ms is the lowest but does not count.
    netdbExchangeUpdatePeer(inaddr("192.0.2.9"), b, 50, 2);
    netdbExchangeUpdatePeer(inaddr("192.0.2.9"), a, 41, 2);
    EXPECT_EQ(netdbNearestParent(r, nullptr), nullptr);
    // The peers appear by rising RTT, so the list was sorted again after the updates, and each
    // peer is listed once.
    const std::string page = reportText(netdbDump);
    EXPECT_NE(page.find("192.0.2.0           1/   1    40.0   1.0 192.0.2.9\n"
                        "    s.test                     1.0   1.0\n"
                        "    a.test                    41.0   2.0\n"
                        "    b.test                    50.0   2.0\n"),
              std::string::npos)
        << page;
    requestLinkDrop(r);
}

TEST_F(NetdbTest, ClosestParentIsAParentForThisHostAndReportedWithinTheHour)
{
    peer *a = addPeer("cache_peer a.test parent 3128 0");
    peer *b = addPeer("cache_peer b.test parent 3128 0");
    std::string typed = "neighbor_type_domain a.test sibling 192.0.2.9";
    ASSERT_EQ(parse_line(typed.data()), 1);
    // Farther from both hosts than either parent.
    measured("192.0.2.9", 500);
    measured("192.0.2.10", 500);
    request_t *typed_host = requestLinkAdd(requestNew(METHOD_GET, PROTO_HTTP, "/"));
    strcpy(typed_host->host, "192.0.2.9");
    request_t *other_host = requestLinkAdd(requestNew(METHOD_GET, PROTO_HTTP, "/"));
    strcpy(other_host->host, "192.0.2.10");
    const time_t start = curtime;
    netdbUpdatePeer(typed_host, a, 20, 2);
    curtime = start + 1800;
    netdbUpdatePeer(typed_host, b, 30, 2);
    // A report ends in the second its hour is full: a's, made at start, still counts at 3599 but
    // not at 3600. b's was made at 1800 and ends at 5400, when no parent is left.
    const struct {
        time_t at;
        peer *for_typed_host, *for_other_host;
        // clang-format off
    } cases[] = {
        {start + 1800, b, a},        // a is a sibling for 192.0.2.9 only
        {start + 3599, b, a},
        {start + 3600, b, b},        // a's report is an hour old
        {start + 5400, nullptr, nullptr},
    };
    // clang-format on
    for (const auto &c : cases) {
        curtime = c.at;
        EXPECT_EQ(netdbNearestParent(typed_host, nullptr), c.for_typed_host) << c.at - start;
        EXPECT_EQ(netdbNearestParent(other_host, nullptr), c.for_other_host) << c.at - start;
    }
    // The clock still stands at the last case, when both reports have expired. The hosts are
    // numeric, so .test could only come from a peer's line.
    EXPECT_EQ(reportText(netdbDump).find(".test"), std::string::npos);
    // curtime is global and has to go back to the real start.
    curtime = start;
    requestLinkDrop(typed_host);
    requestLinkDrop(other_host);
}

TEST_F(NetdbTest, ReconfigureForgetsReportsOfPeersThatNoLongerExchange)
{
    // A reply of 0 ms creates the entry that the reports are attached to.
    measured("192.0.2.9", 0);
    auto report = [](const char *name) {
        addPeer((std::string("cache_peer ") + name + " parent 3128 0").c_str());
        peer *p = Config.cache_peer;
        while (p->next)
            p = p->next;
        netdbExchangeUpdatePeer(inaddr("192.0.2.9"), p, 20 + strlen(name), 2);
    };
    for (const char *name : {"kept.test", "quiet.test", "gone.test"})
        report(name);
    // The re-read configuration: one peer as before, one that stopped
    // exchanging, one no longer there.
    free_peer(&Config.cache_peer);
    // Spelled in capitals to show that a peer is matched without regard to case. The old peers are
    // already freed here; the reports survive that because they hold an interned name and no
    // pointer to the peer.
    addPeer("cache_peer KEPT.test parent 3128 0");
    addPeer("cache_peer quiet.test parent 3128 0 no-netdb-exchange");
    netdbForgetPeersNotExchanging();
    netdbEntry *n = netdbLookupAddr(inaddr("192.0.2.9"));
    // Only reports are dropped; the network stays.
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->n_peers, 1);
    EXPECT_STREQ(n->peers[0].peername, "kept.test");
}

} // namespace
