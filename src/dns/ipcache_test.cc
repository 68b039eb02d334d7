// The IP address cache over the real DNS client, against a scripted name
// server and dnsmasq, through the real poll loop.
#include "ipcache.h"

#include "comm.h"
#include "dns_testkit.h"
#include "event.h"
#include "mem.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

using namespace dnstest;

namespace {

// Holds what the callback saw, copied out so that a test can compare it after the cache has moved
// on. calls is a counter and not a flag, so that a second callback for one lookup shows up as 2.
struct Lookup {
    int calls = 0;
    std::vector<std::string> addrs; // empty: failed
    std::string error;
    time_t at = 0; // curtime of the callback: when the entry's life began
};

// Copies what it is given: inet_ntoa reuses one static buffer, and dns_error_message is a global
// that a later lookup may change. On failure ia is NULL, which leaves addrs empty and the reason
// in error.
void noteLookup(const ipcache_addrs *ia, void *data)
{
    Lookup *l = commtest::from<Lookup>(data);
    l->calls++;
    l->at = curtime;
    l->error = dns_error_message ? dns_error_message : "";
    l->addrs.clear();
    if (ia) {
        // Starts at the current address and wraps round, so addrs[0] is the one a caller would use
        // first. With cur 1 and count 3 the order is 1, 2, 0.
        for (int k = 0; k < ia->count; ++k)
            l->addrs.push_back(inet_ntoa(ia->in_addrs[(ia->cur + k) % ia->count]));
    }
}

struct Connect {
    int calls = 0;
    int status = 0;
};
void noteConnect(int, int status, void *data)
{
    Connect *c = commtest::from<Connect>(data);
    c->calls++;
    c->status = status;
}

// Opens a listening TCP socket on ip and returns its descriptor, which the caller must close, or
// -1 when bind or listen fails. *port is read and written: 0 asks the kernel for a free port, and
// the port really bound is stored there. On failure *port keeps its value.
int listenOn(const char *ip, unsigned short *port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr = inaddr(ip);
    a.sin_port = htons(*port);
    int one = 1;
    // Has to come before bind, where the option takes effect.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(s, (struct sockaddr *)&a, sizeof(a)) != 0 || listen(s, 5) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof(a);
    // With port 0 the number is known only after bind, so it is read back from the socket.
    getsockname(s, (struct sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return s;
}

// Runs the tests against one cache and one DNS client, set up once per suite. Entries stay in the
// cache from one test to the next, so each test looks up host names of its own, and a test that
// changes Config.ipcache_size or a TTL puts it back.
class IpcacheTest : public Fixture {
protected:
    static void SetUpTestSuite()
    {
        commtest::setUpProcess();
        debugLevels[14] = 3;
        configure({addr(1)});
        // Cleared before ipcache_init, whose start-up name test is fatal when it fails.
        opt_dns_tests = 0;
        ipcache_init();
        idnsInitialize();
    }
    // Points the client back at addr(1), since some tests move it to the dnsmasq at addr(4).
    void SetUp() override
    {
        restartClient({addr(1)});
        Fixture::SetUp();
    }
    // Starts a lookup and runs the poll loop until its callback has come. A cached name has
    // already called back by then, so the wait ends at once. When no callback comes the
    // expectation fails and the result has calls 0 and no addresses.
    Lookup resolve(const char *name)
    {
        Lookup l;
        ipcache_nbgethostbyname(name, noteLookup, cb(&l));
        EXPECT_TRUE(runUntil([&] { return l.calls > 0; })) << name;
        return l;
    }
    // The TTL column of name's line in the "ipcache" report as read at
    // time when.
    int reportedTtl(const std::string &name, time_t when = curtime)
    {
        std::string r = reportAt("ipcache", when);
        // The spaces on both sides keep a name from matching inside a longer one. The report cuts
        // names at 32 characters, so a longer name is not found and gives -999.
        size_t at = r.find(" " + name + " ");
        if (at == std::string::npos)
            return -999;
        int lstref = 0, ttl = 0;
        // at is the row's leading space: 1 skips it, 32 the padded name, and 3 the space and the
        // two flag characters. The scan then starts just before the lstref column, with the TTL
        // after it. A hosts-file entry shows -1 there, which differs from the -999 for a missing
        // row.
        sscanf(r.c_str() + at + 1 + 32 + 3, "%d %d", &lstref, &ttl);
        return ttl;
    }

    // Connects a fresh socket to host:port (a listener on ip) through
    // commConnectStart; the status it reports, or -999 when none came.
    // lookupPending tells whether the call returned before the callback.
    int connectThrough(const char *ip, const char *host, bool *lookupPending = nullptr)
    {
        // Port 0 lets listenOn pick a free one; the connect below uses the number it stores.
        unsigned short port = 0;
        int ls = listenOn(ip, &port);
        EXPECT_GE(ls, 0);
        Connect c;
        int fd = comm_open(SOCK_STREAM, 0, addrAny, 0, COMM_OPEN_NONBLOCK, 0, "test connect");
        EXPECT_GE(fd, 0);
        commConnectStart(fd, host, port, noteConnect, cb(&c));
        // Must be read before runUntil, which lets the callback arrive and would make the answer
        // false in every successful case.
        if (lookupPending)
            *lookupPending = c.calls == 0;
        bool called = runUntil([&] { return c.calls > 0; }, 10);
        comm_close(fd);
        close(ls);
        return called ? c.status : -999;
    }
};

} // namespace

// The smallest TTL of the answer counts, the CNAME's included: mixed.test has 300, 100 and 50, so
// 50 is the value to be clamped. The rows are read as of each callback's own time, so that seconds
// spent on later lookups are not taken off the TTL.
TEST_F(IpcacheTest, TtlIsClampedBetweenTheNegativeAndPositiveTtl)
{
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) {
        if (q.name == "mixed.test")
            return std::vector<std::string>{reply(q, 0, {A("10.0.1.1", 300), A("10.0.1.2", 100), CNAME("x.test", 50)})};
        if (q.name == "zero.test")
            return std::vector<std::string>{reply(q, 0, {A("10.0.1.3", 0)})};
        if (q.name == "long.test")
            return std::vector<std::string>{reply(q, 0, {A("10.0.1.4", 1000000)})};
        return std::vector<std::string>{reply(q, 0, {A("10.0.1.5", 200), A("10.0.1.6", 500)})};
    };
    // Lowered so that the cap is easy to tell from the scripted values; 1000000 and 0 both have to
    // end up at 3600. The last line of the test restores six hours.
    Config.positive_dns_ttl = 3600;
    Lookup m = resolve("mixed.test");
    EXPECT_EQ(m.addrs, (std::vector<std::string>{"10.0.1.1", "10.0.1.2"}));
    Lookup z = resolve("zero.test");
    Lookup l = resolve("long.test");
    Lookup p = resolve("plain.test");
    EXPECT_EQ(reportedTtl("mixed.test", m.at), 60);  // 50 raised to negative_dns_ttl
    EXPECT_EQ(reportedTtl("zero.test", z.at), 3600); // 0 means positive_dns_ttl
    EXPECT_EQ(reportedTtl("long.test", l.at), 3600); // capped
    EXPECT_EQ(reportedTtl("plain.test", p.at), 200); // the smallest
    Config.positive_dns_ttl = 6 * 3600;
}

// These callbacks come before the call returns, so the counts are checked without running the poll
// loop.
TEST_F(IpcacheTest, DottedQuadAndEmptyNameNeedNoQuery)
{
    ScriptedServer s(addr(1));
    // Other tests may have left entries, so the count is compared with its value at the start and
    // not with zero.
    int before = ipcacheCount();
    Lookup l;
    ipcache_nbgethostbyname("10.0.0.1", noteLookup, cb(&l));
    EXPECT_EQ(l.calls, 1); // before the call returns
    EXPECT_EQ(l.addrs, (std::vector<std::string>{"10.0.0.1"}));
    Lookup e;
    ipcache_nbgethostbyname("", noteLookup, cb(&e));
    EXPECT_EQ(e.calls, 1);
    EXPECT_TRUE(e.addrs.empty());
    EXPECT_EQ(e.error, "Invalid hostname");
    // A name with a line break is refused the same way: never asked,
    // cached or written raw to the log.
    Lookup crlf;
    ipcache_nbgethostbyname("evil\r\nhost.test", noteLookup, cb(&crlf));
    EXPECT_EQ(crlf.calls, 1);
    EXPECT_TRUE(crlf.addrs.empty());
    EXPECT_EQ(crlf.error, "Invalid hostname");
    // The flag would make an ordinary miss start a lookup, so this also shows that the refusal
    // comes before any query.
    EXPECT_EQ(ipcache_gethostbyname("evil\r\nhost.test", IP_LOOKUP_IF_MISS), nullptr);
    EXPECT_STREQ(dns_error_message, "Invalid hostname");
    EXPECT_EQ(commtest::logText().find("evil\r"), std::string::npos);
    EXPECT_EQ(report("ipcache").find("evil"), std::string::npos);
    const ipcache_addrs *ia = ipcache_gethostbyname("192.168.0.1", 0);
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->in_addrs[0].s_addr, inaddr("192.168.0.1").s_addr);
    // Runs the loop for a moment, so that a query sent by mistake would reach the scripted server
    // before the list is checked.
    skipFor(0.1);
    EXPECT_TRUE(s.queries.empty());
    EXPECT_EQ(ipcacheCount(), before);
}

// dnsmasq's own query count tells a cached answer from a new question: it stays at 1 through the
// negative hits and becomes 2 only after the entry has been expired.
TEST_F(IpcacheTest, NameErrorIsCachedForTheNegativeTtl)
{
    Dnsmasq d(addr(4), {"--host-record=there.test,127.0.0.41", "--local-ttl=5"});
    ASSERT_TRUE(d.ready);
    restartClient({addr(4)});
    Lookup a = resolve("nowhere.test");
    EXPECT_TRUE(a.addrs.empty());
    EXPECT_EQ(a.error, "Name Error: The domain name does not exist.");
    Lookup b;
    // Called directly and not through resolve, whose wait would hide a callback that came late.
    ipcache_nbgethostbyname("nowhere.test", noteLookup, cb(&b));
    EXPECT_EQ(b.calls, 1); // a negative hit answers at once
    EXPECT_EQ(b.error, "Name Error: The domain name does not exist.");
    EXPECT_EQ(ipcache_gethostbyname("nowhere.test", 0), nullptr);
    EXPECT_EQ(pendingQueries(), 0); // nothing was asked: nothing awaits an answer
    EXPECT_EQ(d.queriesFor("nowhere.test"), 1);
    // Until it expires: then the next lookup asks again.
    ipcacheExpireNegative("nowhere.test");
    resolve("nowhere.test");
    EXPECT_EQ(d.queriesFor("nowhere.test"), 2);
    // A positive entry is not touched by ipcacheExpireNegative.
    Lookup t = resolve("there.test");
    EXPECT_EQ(t.addrs, (std::vector<std::string>{"127.0.0.41"}));
    ipcacheExpireNegative("there.test");
    // Flags 0 starts no lookup, so a non-NULL result can only come from the entry still being
    // cached.
    ASSERT_NE(ipcache_gethostbyname("there.test", 0), nullptr);
    EXPECT_EQ(d.queriesFor("there.test"), 1);
}

TEST_F(IpcacheTest, ErrorMessageOutlivesItsEntry)
{
    ScriptedServer s(addr(1));
    // Response code 5 is the DNS code for a refused query.
    s.script = [](const Query &q) { return std::vector<std::string>{reply(q, 5)}; };
    Lookup a = resolve("refused.test");
    EXPECT_EQ(a.error, "Refused: The name server refuses to perform the specified operation.");
    // The entry goes (a purge down to nothing); the text must not go with it.
    int size = Config.ipcache_size;
    // Size 0 brings both purge marks down to 0 once ipcacheResize has recomputed them, so the
    // purge has no entry it may spare for being recently used.
    Config.ipcache_size = 0;
    ipcacheResize();
    ipcache_purgelru(nullptr);
    // The purge schedules its next run itself. Left queued, it would fire in the poll loop of a
    // later test.
    eventDelete(ipcache_purgelru, nullptr);
    ASSERT_NE(dns_error_message, nullptr);
    EXPECT_STREQ(dns_error_message, "Refused: The name server refuses to perform the specified operation.");
    Config.ipcache_size = size;
    // Restoring the size alone is not enough: the marks change only when ipcacheResize runs.
    ipcacheResize();
}

TEST_F(IpcacheTest, HostsFileEntriesAreNeverQueriedNorPurged)
{
    ScriptedServer s(addr(1));
    EXPECT_EQ(ipcacheAddEntryFromHosts("hosted.test", "127.0.0.50"), 0);
    // Neither text is an IPv4 address: one is IPv6, and the other has an octet above 255. Both are
    // skipped with 1.
    EXPECT_EQ(ipcacheAddEntryFromHosts("v6.test", "fe80::1"), 1);
    EXPECT_EQ(ipcacheAddEntryFromHosts("bad.test", "10.0.0.300"), 1);
    Lookup l;
    ipcache_nbgethostbyname("hosted.test", noteLookup, cb(&l));
    EXPECT_EQ(l.calls, 1);
    EXPECT_EQ(l.addrs, (std::vector<std::string>{"127.0.0.50"}));
    // A purge down to nothing keeps it.
    int size = Config.ipcache_size;
    Config.ipcache_size = 0;
    ipcacheResize();
    EXPECT_EQ(ipcache_gethostbyname("hosted.test", 0), nullptr); // dropped by the reload
    // Added again because ipcacheResize has just dropped it. The purge below then meets a static
    // entry while the marks are still 0.
    EXPECT_EQ(ipcacheAddEntryFromHosts("hosted.test", "127.0.0.51"), 0);
    ipcache_purgelru(nullptr);
    const ipcache_addrs *ia = ipcache_gethostbyname("hosted.test", 0);
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->in_addrs[0].s_addr, inaddr("127.0.0.51").s_addr);
    // Long past any TTL it is still there.
    time_t saved = curtime;
    // Moves the clock by hand, well past the six-hour positive TTL of 21600 s. It is put back
    // before the report, whose lstref column would otherwise be off.
    curtime += 100000;
    EXPECT_NE(ipcache_gethostbyname("hosted.test", 0), nullptr);
    curtime = saved;
    // A second line for the same name replaces it.
    EXPECT_EQ(ipcacheAddEntryFromHosts("hosted.test", "127.0.0.52"), 0);
    // Fetched again, since the second line replaces the entry and the old pointer may no longer be
    // valid.
    ia = ipcache_gethostbyname("hosted.test", 0);
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->in_addrs[0].s_addr, inaddr("127.0.0.52").s_addr);
    std::string r = report("ipcache");
    char line[128];
    // The row of a static entry: flag H, lstref 0 because it was used just now, TTL -1 for no
    // expiry, and one address with none bad.
    snprintf(line, sizeof(line), " %-32.32s %c%c %6d %6d %2d(%2d) %15s-%3s\n", "hosted.test", 'H', ' ', 0, -1, 1, 0,
             "127.0.0.52", "OK ");
    EXPECT_NE(r.find(line), std::string::npos) << r;
    Config.ipcache_size = size;
    ipcacheResize();
    skipFor(0.1);
    EXPECT_TRUE(s.queries.empty());
    eventDelete(ipcache_purgelru, nullptr);
}

// ia points into the live entry, so the effect of each mark and rotation is read through it
// without another lookup.
TEST_F(IpcacheTest, BadAddressIsMarkedAndRotatedPast)
{
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) {
        if (q.name == "single.test")
            return std::vector<std::string>{reply(q, 0, {A("10.0.2.9", 3600)})};
        return std::vector<std::string>{reply(q, 0, {A("10.0.2.1", 3600), A("10.0.2.2", 3600), A("10.0.2.3", 3600)})};
    };
    resolve("three.test");
    const ipcache_addrs *ia = ipcache_gethostbyname("three.test", 0);
    ASSERT_NE(ia, nullptr);
    EXPECT_EQ(ia->cur, 0);
    // Marking also rotates: cur goes from 0 past the bad index 1 to 2. The two cycles that follow
    // go from 2 round to 0, and from 0 past 1 to 2 again.
    ipcacheMarkBadAddr("three.test", inaddr("10.0.2.2"));
    EXPECT_EQ(ia->badcount, 1);
    EXPECT_EQ(std::string(inet_ntoa(ia->in_addrs[ia->cur])), "10.0.2.3"); // .2 skipped
    EXPECT_EQ(reportedTtl("three.test"), 60);                             // life cut to max(negative TTL, 60 s)
    ipcacheCycleAddr("three.test", nullptr);
    EXPECT_EQ(std::string(inet_ntoa(ia->in_addrs[ia->cur])), "10.0.2.1");
    ipcacheCycleAddr("three.test", nullptr);
    EXPECT_EQ(std::string(inet_ntoa(ia->in_addrs[ia->cur])), "10.0.2.3");
    ipcacheMarkGoodAddr("three.test", inaddr("10.0.2.2"));
    EXPECT_EQ(ia->badcount, 0);
    std::string r = report("ipcache");
    // The row lists the addresses in stored order, although cur is 2 at this point.
    EXPECT_NE(r.find("  3( 0)        10.0.2.1-OK         10.0.2.2-OK         10.0.2.3-OK \n"), std::string::npos) << r;

    resolve("single.test");
    ia = ipcache_gethostbyname("single.test", 0);
    ipcacheMarkBadAddr("single.test", inaddr("10.0.2.9"));
    // The only address was bad: the rotation that follows makes it good.
    EXPECT_EQ(ia->badcount, 0);
    EXPECT_EQ(ia->bad_mask[0], 0);
    EXPECT_EQ(ia->cur, 0);
}

// Names are looked up in order, which makes n0 the least recently used and n11 the most. With 12
// or more entries and marks of 9, the purge has to go below 9, so at least four entries leave.
TEST_F(IpcacheTest, PurgeKeepsTheRecentlyUsedBelowTheLowMark)
{
    Dnsmasq d(addr(4), {"--address=/p.test/127.0.0.60", "--local-ttl=600"});
    ASSERT_TRUE(d.ready);
    restartClient({addr(4)});
    int size = Config.ipcache_size;
    for (int k = 0; k < 12; ++k) {
        std::string n = "n" + std::to_string(k) + ".p.test";
        resolve(n.c_str());
    }
    // At least 12 and not exactly 12, as entries of earlier tests may still be there.
    ASSERT_GE(ipcacheCount(), 12);
    Config.ipcache_size = 10; // marks: high 9, low 9 (90 %)
    ipcacheResize();
    ipcache_purgelru(nullptr);
    EXPECT_LT(ipcacheCount(), 9);
    EXPECT_TRUE(eventIsScheduled(ipcache_purgelru, nullptr));
    eventDelete(ipcache_purgelru, nullptr);
    // The least recently used went first.
    EXPECT_EQ(ipcache_gethostbyname("n0.p.test", 0), nullptr);
    EXPECT_NE(ipcache_gethostbyname("n11.p.test", 0), nullptr);
    Config.ipcache_size = size;
    ipcacheResize();
}

// The counters add up over the whole suite, so for requests, hits and misses only the labels are
// checked. Blocking calls and releases of locked entries must be 0 whatever ran before.
TEST_F(IpcacheTest, StatisticsReport)
{
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) { return std::vector<std::string>{reply(q, 3)}; };
    Lookup g = resolve("gone.test");
    // Taken as of the callback's time, so that the row below can expect lstref 0 and the full TTL
    // of 60.
    std::string r = reportAt("ipcache", g.at);
    // rfind with position 0 matches only at the very start of the report.
    ASSERT_EQ(r.rfind("IP Cache Statistics:\nIPcache Entries: ", 0), 0u) << r;
    EXPECT_NE(r.find("\nIPcache Requests: "), std::string::npos);
    EXPECT_NE(r.find("\nIPcache Hits: "), std::string::npos);
    EXPECT_NE(r.find("\nIPcache Negative Hits: "), std::string::npos);
    EXPECT_NE(r.find("\nIPcache Misses: "), std::string::npos);
    EXPECT_NE(r.find("\nBlocking calls to gethostbyname(): 0\n"), std::string::npos);
    char head[128];
    snprintf(head, sizeof(head), " %-29.29s %3s %6s %6s %1s\n", "Hostname", "Flg", "lstref", "TTL", "N");
    EXPECT_NE(r.find(std::string("\nAttempts to release locked entries: 0\n\n\nIP Cache Contents:\n\n") + head),
              std::string::npos)
        << r;
    char line[128];
    // A negative entry has flag N and an address count of 0, and its line ends right after the
    // counts.
    snprintf(line, sizeof(line), " %-32.32s %c%c %6d %6d %2d(%2d)\n", "gone.test", ' ', 'N', 0, 60, 0, 0);
    EXPECT_NE(r.find(line), std::string::npos) << r;
}

TEST_F(IpcacheTest, ConnectResolvesTheHostWithoutBlocking)
{
    Dnsmasq d(addr(4), {"--host-record=web.test,127.0.0.1"});
    ASSERT_TRUE(d.ready);
    restartClient({addr(4)});
    bool pending = false;
    // The listener is on the address that dnsmasq gives for web.test, so success shows that the
    // connect used the looked-up address.
    EXPECT_EQ(connectThrough("127.0.0.1", "web.test", &pending), COMM_SUCCESS);
    EXPECT_TRUE(pending); // the lookup was under way when the call returned
    EXPECT_EQ(d.queriesFor("web.test"), 1);
}

TEST_F(IpcacheTest, ConnectTriesTheAddressesOfANameInTurn)
{
    // Three addresses in a known order, only the middle one listening. The
    // first attempt rotates past .72 (balance_on_multiple_ip), so .71 and
    // .73 fail and are marked bad before .72 answers.
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) {
        return std::vector<std::string>{
            reply(q, 0, {A("127.0.0.71", 600), A("127.0.0.72", 600), A("127.0.0.73", 600)})};
    };
    EXPECT_EQ(connectThrough("127.0.0.72", "three.web.test"), COMM_SUCCESS);
    // Three connect attempts but one query: the retries work from the cached list.
    EXPECT_EQ(s.queries.size(), 1u);
    const ipcache_addrs *ia = ipcache_gethostbyname("three.web.test", 0);
    ASSERT_NE(ia, nullptr);
    ASSERT_EQ(ia->count, 3);
    // The mask has the order of the answer, so indexes 0, 1 and 2 stand for .71, .72 and .73.
    EXPECT_EQ(ia->bad_mask[0], 1);
    EXPECT_EQ(ia->bad_mask[1], 0);
    EXPECT_EQ(ia->bad_mask[2], 1);
    EXPECT_EQ(ia->badcount, 2);
}
