// The pinger: its packet codec on buffers, then the program itself, started
// through ipcCreate as the server starts it, echoing on loopback (root).
#include "pinger_testkit.h"
#include "util.h"

#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <random>
#include <sys/stat.h>

using namespace pingertest;

namespace {

TEST(PingerHops, FromTheReceivedTtl)
{
    struct {
        int ttl, hops;
        // clang-format off
    } cases[] = {
        {50, 13}, {64, 1}, {250, 6}, // what common systems start from, a few hops away
        {1, 32},  {32, 1}, {33, 30}, {62, 1}, {63, 2}, {65, 64},
        {128, 1}, {129, 64}, {192, 1}, {193, 63}, {255, 1},
    };
    // clang-format on
    for (const auto &c : cases)
        EXPECT_EQ(pingerHops(c.ttl), c.hops) << "ttl " << c.ttl;
}

// Clock readings as the loop takes them: seconds of today's epoch with
// microseconds, where a double cannot hold a microsecond exactly.
TEST(PingerWait, UntilTheNextKeepAliveAndAlwaysAValidTimeout)
{
    const double base = 1781600000.0;
    std::vector<long long> elapsedUsec = {0, 2500000, 9999999, 10000000, 10000001, 30000000};
    for (long long us = 1; us <= 3000; ++us)
        elapsedUsec.push_back(us); // a wait of 9.999... seconds, where the extra microsecond carries
    for (long long elapsed : elapsedUsec) {
        const double last = base + 0.123456;
        const double now = last + (double)elapsed / 1e6;
        struct timeval tv = pingerWaitTime(now, last);
        ASSERT_GE(tv.tv_usec, 0) << "elapsed " << elapsed;
        ASSERT_LT(tv.tv_usec, 1000000) << "elapsed " << elapsed;
        const long long wait = tv.tv_sec * 1000000LL + tv.tv_usec;
        const long long due = elapsed >= 10000000 ? 0 : 10000000 - elapsed;
        EXPECT_GE(wait, due) << "elapsed " << elapsed;
        EXPECT_LE(wait, due + 2) << "elapsed " << elapsed;
    }
    // The first pass sends its keep-alive at once.
    struct timeval first = pingerWaitTime(base, 0);
    EXPECT_EQ(first.tv_sec * 1000000LL + first.tv_usec, 1);
}

TEST(PingerEcho, PacketLayout)
{
    std::string payload;
    for (int i = 0; i < 300; i++)
        payload += (char)('a' + i % 26);
    struct {
        int len;
        int size;   // of the packet
        int copied; // payload bytes in it
    } cases[] = {{300, 293, 256}, {256, 293, 256}, {15, 52, 15}, {0, 37, 0}, {-5, 37, 0}};
    struct timeval sent = {1700000000, 123456};
    for (const auto &c : cases) {
        unsigned char pkt[MAX_PKT_SZ + 16];
        memset(pkt, 0xee, sizeof(pkt));
        int size = pingerBuildEcho(pkt, 0x1234, 7, sent, PINGER_OP_DOMAIN, payload.data(), c.len);
        ASSERT_EQ(size, c.size) << "len " << c.len;
        EXPECT_EQ(pkt[0], 8);
        EXPECT_EQ(pkt[1], 0);
        EXPECT_EQ(inetSum(pkt, size), 0) << "checksum, len " << c.len;
        EXPECT_EQ(pkt[4] << 8 | pkt[5], 0x1234);
        EXPECT_EQ(pkt[6] << 8 | pkt[7], 7);
        for (int i = 8; i < 28; i++)
            EXPECT_EQ(pkt[i], 0) << i;
        uint32_t sec, usec;
        memcpy(&sec, pkt + 28, 4);
        memcpy(&usec, pkt + 32, 4);
        EXPECT_EQ(sec, 1700000000u);
        EXPECT_EQ(usec, 123456u);
        EXPECT_EQ(pkt[36], PINGER_OP_DOMAIN);
        EXPECT_EQ(std::string((char *)pkt + 37, c.copied), payload.substr(0, c.copied));
        // The rest of the buffer is cleared, and nothing is written past it.
        for (int i = size; i < MAX_PKT_SZ; i++)
            ASSERT_EQ(pkt[i], 0) << i;
        EXPECT_EQ(pkt[MAX_PKT_SZ], 0xee);
    }
}

// An echo reply as the raw socket hands it over: IP header (with ipOptions
// extra bytes), then the ICMP message, cut to at most MAX_PKT_SZ bytes.
std::string replyDatagram(int type, int id, int ttl, const std::string &payload, int ipOptions = 0)
{
    unsigned char echo[MAX_PKT_SZ];
    struct timeval sent = {1700000000, 900000};
    int size = pingerBuildEcho(echo, id, 0, sent, PINGER_OP_DOMAIN, payload.data(), (int)payload.size());
    echo[0] = (unsigned char)type;
    std::string ip(20 + ipOptions, '\0');
    ip[0] = (char)(0x40 | (5 + ipOptions / 4));
    ip[8] = (char)ttl;
    ip[9] = 1;
    std::string d = ip + std::string((char *)echo, size);
    return d.substr(0, MAX_PKT_SZ);
}

TEST(PingerEcho, RepliesThatMakeARecord)
{
    std::string name = "www.example.com";
    std::string big(256, 'x');
    struct Case {
        const char *what;
        std::string datagram;
        int made;
        int hops, psize;
    } cases[] = {
        {"our echo reply", replyDatagram(0, 0x4321, 64, name), 1, 1, 15},
        {"after IP options", replyDatagram(0, 0x4321, 50, name, 8), 1, 13, 15},
        {"cut to the receive buffer", replyDatagram(0, 0x4321, 250, big), 1, 6, MAX_PKT_SZ - 20 - 37},
        {"another identifier", replyDatagram(0, 0x4322, 64, name), 0, 0, 0},
        {"our own echo request", replyDatagram(8, 0x4321, 64, name), 0, 0, 0},
        {"time exceeded", replyDatagram(11, 0x4321, 64, name), 0, 0, 0},
        {"ours, no opcode", replyDatagram(0, 0x4321, 64, "").substr(0, 20 + 36), 0, 0, 0},
        {"ours, bare ICMP header", replyDatagram(0, 0x4321, 64, "").substr(0, 20 + 8), 0, 0, 0},
        {"cut inside the ICMP header", replyDatagram(0, 0x4321, 64, "").substr(0, 20 + 5), 0, 0, 0},
        {"cut inside the IP header", replyDatagram(0, 0x4321, 64, "").substr(0, 12), 0, 0, 0},
        {"IP header longer than the datagram", replyDatagram(0, 0x4321, 64, "", 40).substr(0, 50), 0, 0, 0},
    };
    struct timeval now = {1700000002, 400000};
    for (const Case &c : cases) {
        pingerReply r;
        memset(&r, 0x5a, sizeof(r));
        int made = pingerParseReply((const unsigned char *)c.datagram.data(), (int)c.datagram.size(), 0x4321, now,
                                    addr("127.0.0.9"), &r);
        ASSERT_EQ(made, c.made) << c.what;
        if (!made) {
            EXPECT_EQ(r.psize, 0x5a5a5a5a) << c.what << ": record touched";
            continue;
        }
        EXPECT_EQ(r.from.s_addr, addr("127.0.0.9").s_addr) << c.what;
        EXPECT_EQ(r.opcode, PINGER_OP_DOMAIN) << c.what;
        EXPECT_EQ(r.rtt, 1500) << c.what;
        EXPECT_EQ(r.hops, c.hops) << c.what;
        EXPECT_EQ(r.psize, c.psize) << c.what;
        EXPECT_EQ(std::string(r.payload, r.psize), (c.psize == 15 ? name : big).substr(0, r.psize)) << c.what;
    }
}

TEST(PingerEcho, ForgedSendTimeStillGivesAnRtt)
{
    // Anyone can send a reply with our identifier: its time words are not
    // trusted to keep the arithmetic in range.
    std::string d = replyDatagram(0, 0x4321, 64, "");
    uint32_t words[2] = {0x80000000u, 0xffffffffu};
    memcpy(&d[20 + 28], words, sizeof(words));
    pingerReply r;
    struct timeval now = {0x7fffffff, 999999};
    ASSERT_EQ(pingerParseReply((const unsigned char *)d.data(), (int)d.size(), 0x4321, now, addr("127.0.0.1"), &r), 1);
    EXPECT_LT(r.rtt, 0);
}

class PingerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the pinger needs root for its raw socket";
        setUpProcess();
        // The server's children give up root for its effective user;
        // these tests run the pinger as root, which a set-user-id
        // installation would give it.
        xrelease(Config.cache_effective_user);
        Config.cache_effective_user = nullptr;
        ASSERT_TRUE(capture.open()) << strerror(errno);
    }

    IcmpCapture capture;
};

TEST_F(PingerTest, EchoToLoopbackGivesAReplyRecord)
{
    // The server's debug options reach the pinger through its environment.
    char *saved = Config.debug_options;
    Config.debug_options = xstrdup("ALL,1 42,2");
    Pinger p;
    bool started = p.start();
    xrelease(Config.debug_options);
    Config.debug_options = saved;
    ASSERT_TRUE(started);
    ASSERT_TRUE(p.send(requestBytes("127.0.0.1", PINGER_OP_DOMAIN, "www.example.com")));
    pingerReply r;
    ASSERT_TRUE(p.nextReply(&r)) << logText();
    EXPECT_EQ(r.from.s_addr, addr("127.0.0.1").s_addr);
    EXPECT_EQ(r.opcode, PINGER_OP_DOMAIN);
    EXPECT_EQ(r.hops, 1); // loopback answers with TTL 64
    EXPECT_GE(r.rtt, 0);
    EXPECT_LT(r.rtt, 1000);
    EXPECT_EQ(std::string(r.payload, r.psize), "www.example.com");

    // On the wire: one echo request under this pinger's identifier.
    std::vector<Packet> sent = capture.echoesOf(p.ident());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].icmpLength(), 37 + 15);
    EXPECT_EQ(inetSum(sent[0].icmp(), sent[0].icmpLength()), 0);
    std::string log = logText();
    EXPECT_NE(log.find("pinger: ICMP socket opened\n"), std::string::npos);
    EXPECT_NE(log.find(" 127.0.0.1        8 Echo            0ms 0 hops\n"), std::string::npos) << log;
    std::string answered = " 127.0.0.1        0 Echo Reply      " + std::to_string(r.rtt) + "ms 1 hops\n";
    EXPECT_NE(log.find(answered), std::string::npos) << log;
}

TEST_F(PingerTest, LongPayloadIsCutTo256Bytes)
{
    Pinger p;
    ASSERT_TRUE(p.start());
    std::string payload;
    for (int i = 0; i < 300; i++)
        payload += (char)('A' + i % 26);
    ASSERT_TRUE(p.send(requestBytes("127.0.0.1", PINGER_OP_DOMAIN, payload)));
    pingerReply r;
    ASSERT_TRUE(p.nextReply(&r));
    std::vector<Packet> sent = capture.echoesOf(p.ident());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].icmpLength(), 293);
    EXPECT_EQ(std::string((const char *)sent[0].icmp() + 37, 256), payload.substr(0, 256));
}

TEST_F(PingerTest, SizeMismatchIsReportedAndSendsNothing)
{
    Pinger p;
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.send(requestBytes("127.0.0.1", PINGER_OP_DOMAIN, 10, "short")));
    ASSERT_TRUE(p.send(requestBytes("127.0.0.1", PINGER_OP_ECHO, "next")));
    pingerReply r;
    ASSERT_TRUE(p.nextReply(&r));
    EXPECT_EQ(r.opcode, PINGER_OP_ECHO);
    EXPECT_NE(logText().find("size mismatch, guess=5 psize=10\n"), std::string::npos);
    // Only the second request went out, and it was the first echo sent.
    std::vector<Packet> sent = capture.echoesOf(p.ident());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].icmp()[6] << 8 | sent[0].icmp()[7], 0);
    EXPECT_EQ(sent[0].icmp()[36], PINGER_OP_ECHO);
}

// ICMP that is not an answer to this pinger: an echo reply to another
// process, other message types and a cut-short reply under its identifier.
TEST_F(PingerTest, OtherIcmpGivesNoRecord)
{
    Pinger p;
    ASSERT_TRUE(p.start());
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    ASSERT_GE(raw, 0);
    struct sockaddr_in lo = {};
    lo.sin_family = AF_INET;
    lo.sin_addr = addr("127.0.0.1");
    auto sendIcmp = [&](int type, int id, int len) {
        unsigned char m[64] = {};
        m[0] = (unsigned char)type;
        m[4] = (unsigned char)(id >> 8);
        m[5] = (unsigned char)id;
        m[36] = PINGER_OP_DOMAIN;
        uint16_t sum = htons(inetSum(m, len));
        memcpy(m + 2, &sum, 2);
        return sendto(raw, m, len, 0, (struct sockaddr *)&lo, sizeof(lo)) == len;
    };
    int other = (p.ident() + 1) & 0xffff;
    EXPECT_TRUE(sendIcmp(8, other, 40));      // the kernel's reply carries another identifier
    EXPECT_TRUE(sendIcmp(11, p.ident(), 40)); // time exceeded
    EXPECT_TRUE(sendIcmp(0, p.ident(), 8));   // ours, cut short
    EXPECT_TRUE(sendIcmp(0, p.ident(), 36));
    // Once our raw socket has the kernel's reply, the pinger's has it too.
    bool answered = false;
    for (long long end = nowMsec() + 3000; !answered && nowMsec() < end;) {
        unsigned char buf[128];
        struct pollfd pf = {raw, POLLIN, 0};
        if (poll(&pf, 1, 100) == 1 && recv(raw, buf, sizeof(buf), 0) >= 28)
            answered = buf[20] == 0 && (buf[24] << 8 | buf[25]) == other;
    }
    close(raw);
    ASSERT_TRUE(answered);

    ASSERT_TRUE(p.send(requestBytes("127.0.0.1", PINGER_OP_ECHO, "")));
    pingerReply r;
    ASSERT_TRUE(p.nextReply(&r));
    EXPECT_EQ(r.opcode, PINGER_OP_ECHO) << "the first record answers something else";
    EXPECT_FALSE(p.nextReply(&r, 300)) << "opcode " << (int)r.opcode;
}

TEST_F(PingerTest, ZeroLengthRequestIsEndOfFile)
{
    Pinger p;
    ASSERT_TRUE(p.start());
    ASSERT_TRUE(p.send(""));
    EXPECT_EQ(waitExitWithin(p.pid, 5000), 1);
    p.pid = -1;
    std::string log = logText();
    EXPECT_NE(log.find("EOF encountered\n"), std::string::npos);
    EXPECT_NE(log.find("Pinger exiting.\n"), std::string::npos);
}

// Starts the pinger with the server's children running as nobody.
struct AsNobody {
    AsNobody() { Config.cache_effective_user = xstrdup("nobody"); }
    ~AsNobody()
    {
        xrelease(Config.cache_effective_user);
        Config.cache_effective_user = nullptr;
    }
};

TEST_F(PingerTest, WithoutRootItExitsBeforeTheLoop)
{
    AsNobody nobody;
    Pinger p;
    ASSERT_TRUE(p.start());
    EXPECT_EQ(waitExitWithin(p.pid, 5000), 1);
    p.pid = -1;
    EXPECT_NE(logText().find("pingerOpen: icmp_sock: "), std::string::npos);
    // The loop's first pass would have sent a keep-alive at once.
    EXPECT_EQ(p.receive(0), -1);
}

// Installed set-user-id root, the pinger works for a server whose children
// run as nobody, and keeps nothing of root once its socket is open.
TEST_F(PingerTest, SetUserIdCopyGivesUpRootForGood)
{
    struct passwd *pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    char dir[] = "/tmp/quarn-pinger-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    chmod(dir, 0755);
    std::string copy = std::string(dir) + "/pinger";
    struct Remove {
        const std::string &file;
        const char *dir;
        ~Remove()
        {
            unlink(file.c_str());
            rmdir(dir);
        }
    } remove{copy, dir};
    {
        std::ifstream in(buildPath("/src/pinger/pinger"), std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);

    AsNobody nobody;
    Pinger p;
    ASSERT_TRUE(p.start(copy));
    ASSERT_TRUE(p.send(requestBytes("127.0.0.1", PINGER_OP_DOMAIN, "x")));
    pingerReply r;
    EXPECT_TRUE(p.nextReply(&r));
    // Real, effective, saved and file-system ids alike.
    auto allFour = [](unsigned id) {
        std::string t = "\t" + std::to_string(id);
        return t + t + t + t + "\n";
    };
    std::string status = fileText("/proc/" + std::to_string(p.pid) + "/status");
    EXPECT_NE(status.find("Uid:" + allFour(uid)), std::string::npos) << status;
    EXPECT_NE(status.find("Gid:" + allFour(gid)), std::string::npos) << status;
}

TEST_F(PingerTest, FailedSetuidEndsIt)
{
    std::string shim = buildPath("/src/pinger/setuid_fail_shim.so");
    ASSERT_EQ(access(shim.c_str(), R_OK), 0) << shim;
    // Only the child's environment: this process has long been loaded.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string savedAsan = asan ? asan : "";
    setenv("LD_PRELOAD", shim.c_str(), 1);
    setenv("ASAN_OPTIONS", (savedAsan + ":verify_asan_link_order=0").c_str(), 1);
    Pinger p;
    bool started = p.start();
    unsetenv("LD_PRELOAD");
    setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
    ASSERT_TRUE(started);
    EXPECT_EQ(waitExitWithin(p.pid, 5000), 1);
    p.pid = -1;
    EXPECT_NE(logText().find("pinger: setuid: "), std::string::npos);
    EXPECT_EQ(p.receive(0), -1);
}

// A few thousand random datagrams: the pinger lives through them, and no
// echo it sends is larger than its packet buffer. Every address is on
// loopback, so whatever passes as a request pings this machine only.
TEST_F(PingerTest, RandomDatagramsNeitherCrashItNorOverflowItsPacket)
{
    Pinger p;
    ASSERT_TRUE(p.start());
    unsigned seed = std::random_device{}();
    if (const char *s = getenv("QUARN_PINGER_SEED"))
        seed = (unsigned)strtoul(s, nullptr, 10);
    SCOPED_TRACE("QUARN_PINGER_SEED=" + std::to_string(seed));
    std::mt19937 rng(seed);
    auto below = [&](int n) { return (int)(rng() % (unsigned)n); };

    int wellFormed = 0;
    int records = 0;
    auto drainReplies = [&] {
        std::string d;
        while (p.receive(0, &d) >= 0)
            if (!d.empty())
                records++;
    };
    for (int i = 0; i < 3000; i++) {
        int len;
        switch (below(4)) {
        case 0:
            len = 1 + below(12);
            break; // shorter than the fixed part
        case 1:
            len = 12 + below(300);
            break; // around the 256-byte cut
        case 2:
            len = 12 + below(PINGER_PAYLOAD_SZ + 1);
            break;
        default:
            len = 12 + PINGER_PAYLOAD_SZ + below(100);
            break; // too long for the record
        }
        std::string d(len, '\0');
        for (char &c : d)
            c = (char)rng();
        d[0] = 127; // 127.0.0.0/8: loopback
        bool match = len >= 12 && len <= 12 + PINGER_PAYLOAD_SZ && below(2);
        if (match) {
            int psize = len - 12;
            memcpy(&d[8], &psize, 4);
            wellFormed++;
        }
        // Never block on a full channel while the pinger blocks on ours.
        for (;;) {
            drainReplies();
            if (::send(p.fd, d.data(), d.size(), MSG_DONTWAIT) == (ssize_t)d.size())
                break;
            ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
            struct pollfd pf = {p.fd, POLLIN | POLLOUT, 0};
            poll(&pf, 1, 100);
        }
    }
    ASSERT_TRUE(p.send(requestBytes("127.0.0.1", PINGER_OP_ECHO, "last")));
    bool last = false;
    for (long long end = nowMsec() + 5000; !last && nowMsec() < end;) {
        pingerReply r;
        if (p.nextReply(&r, 200))
            last = r.opcode == PINGER_OP_ECHO && std::string(r.payload, r.psize) == "last";
    }
    EXPECT_TRUE(last) << "no answer to a good request after the random ones";
    EXPECT_EQ(waitExitWithin(p.pid, 0), -1) << "the pinger died";

    std::vector<Packet> sent = capture.echoesOf(p.ident());
    struct tpacket_stats st = {};
    socklen_t stlen = sizeof(st);
    getsockopt(capture.fd, SOL_PACKET, PACKET_STATISTICS, &st, &stlen);
    if (st.tp_drops == 0) {
        EXPECT_EQ((int)sent.size(), wellFormed + 1);
    }
    for (const Packet &pk : sent)
        ASSERT_LE(pk.icmpLength(), MAX_PKT_SZ);
    EXPECT_GT(records, 0);
}

} // namespace
