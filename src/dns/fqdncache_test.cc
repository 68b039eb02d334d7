// The reverse-name cache over the real DNS client, against a scripted name
// server, through the real poll loop.
#include "fqdncache.h"

#include "dns_testkit.h"
#include "event.h"
#include "ipcache.h"

#include <gtest/gtest.h>

using namespace dnstest;

namespace {

// Runs reverse lookups against a scripted server and checks names, errors, log lines and the cache
// report. Each lookup's callback copies its outcome into a Lookup, and the fixture's resolve pumps
// the event loop until that has happened. The cache is set up once for the suite and shared by its
// tests, so they use different addresses and drop their static entries with fqdncacheResize.
// Reports are taken at the callback's recorded time, which makes the TTL columns exact.
struct Lookup {
    int calls = 0;
    std::string name; // empty: failed
    std::string error;
    time_t at = 0; // curtime of the callback: when the entry's life began
};

// The name is valid only during the call, so it is copied. A failure arrives as NULL and is stored
// as an empty string.
void noteLookup(const char *name, void *data)
{
    Lookup *l = commtest::from<Lookup>(data);
    l->calls++;
    l->at = curtime;
    l->name = name ? name : "";
    l->error = dns_error_message ? dns_error_message : "";
}

class FqdncacheTest : public Fixture {
protected:
    static void SetUpTestSuite()
    {
        commtest::setUpProcess();
        // Level 3 lets through the level 1 and 2 messages of the parser, which the tests search
        // for in the log.
        debugLevels[35] = 3;
        configure({addr(1)});
        fqdncacheInitialize();
        idnsInitialize();
    }
    void SetUp() override
    {
        restartClient({addr(1)});
        Config.log_fqdn = 0;
        Fixture::SetUp();
    }
    // A hit has already called back when the wait begins; a miss needs the loop to run. The Lookup
    // lives on this stack frame, so the callback has to come before the return.
    Lookup resolve(const char *ip)
    {
        Lookup l;
        fqdncache_nbgethostbyaddr(inaddr(ip), noteLookup, cb(&l));
        EXPECT_TRUE(runUntil([&] { return l.calls > 0; })) << ip;
        return l;
    }
};

} // namespace

TEST_F(FqdncacheTest, AtMostFiveNamesAreKept)
{
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) {
        std::vector<Record> rrs;
        // The TTLs run from 899 down to 893, so the fifth record has 895 and the two dropped ones
        // would lower it to 893.
        for (int k = 1; k <= 7; ++k)
            rrs.push_back(PTR("host" + std::to_string(k) + ".test", 900 - k));
        return std::vector<std::string>{reply(q, 0, rrs)};
    };
    Lookup l = resolve("10.0.3.7");
    EXPECT_EQ(l.name, "host1.test");
    std::string r = reportAt("fqdncache", l.at);
    char line[160];
    // TTL: the smallest of the five kept names (895), not of all seven.
    snprintf(line, sizeof(line), "%-15.15s  %c%c %3.3d % 3d %s %s %s %s %s\n", "10.0.3.7", ' ', ' ', 895, 5,
             "host1.test", "host2.test", "host3.test", "host4.test", "host5.test");
    EXPECT_NE(r.find(line), std::string::npos) << r;
    EXPECT_EQ(r.find("host6.test"), std::string::npos);
}

TEST_F(FqdncacheTest, NamesWithABlankOrControlCharactersAreRefused)
{
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) {
        if (q.name == "1.3.0.10.in-addr.arpa")
            return std::vector<std::string>{reply(q, 0,
                                                  {PTR("bad name.test"), PTR("evil\r\nline.test"),
                                                   PTR(std::string("nul\0x.test", 10)), PTR("good.test")})};
        return std::vector<std::string>{reply(q, 0, {PTR("only bad.test")})};
    };
    Lookup l = resolve("10.0.3.1");
    EXPECT_EQ(l.name, "good.test");
    Lookup b = resolve("10.0.3.2");
    EXPECT_EQ(b.name, "");
    EXPECT_EQ(b.error, "No PTR record");
    std::string log = logSinceStart();
    EXPECT_NE(log.find("fqdncacheParse: invalid PTR record 'bad name.test' for '10.0.3.1'"), std::string::npos) << log;
    EXPECT_NE(log.find("fqdncacheParse: invalid PTR record 'evil%0d%0aline.test' for '10.0.3.1'"), std::string::npos)
        << log;
    // The name was built with an explicit length of 10 to carry a NUL; the log shows just the part
    // before it.
    EXPECT_NE(log.find("fqdncacheParse: invalid PTR record 'nul' for '10.0.3.1'"), std::string::npos) << log;
    EXPECT_EQ(log.find("evil\r"), std::string::npos);
    EXPECT_NE(log.find("fqdncacheParse: No PTR record for '10.0.3.2'"), std::string::npos) << log;
}

TEST_F(FqdncacheTest, AFailureNeverEvictsAValidPositiveEntry)
{
    // With no script set the query stays unanswered, which holds the lookup open until the test
    // sends the reply itself.
    ScriptedServer s(addr(1));
    Lookup l;
    fqdncache_nbgethostbyaddr(inaddr("10.0.3.9"), noteLookup, cb(&l));
    ASSERT_TRUE(runUntil([&] { return !s.queries.empty(); }));
    // While the lookup is out, the address gets a positive entry.
    wordlist *names = nullptr;
    wordlistAppend(&names, "static.test");
    EXPECT_EQ(fqdncacheAddEntryFromHosts("10.0.3.9", names), 0);
    wordlistFreeAll(&names);
    // Then the lookup fails.
    s.sendTo(s.lastPeer, reply(s.queries[0], 3));
    ASSERT_TRUE(runUntil([&] { return l.calls > 0; }));
    // The waiting caller is still told of its own failure, although the cache keeps the static
    // name.
    EXPECT_EQ(l.name, "");
    EXPECT_EQ(l.error, "Name Error: The domain name does not exist.");
    EXPECT_STREQ(fqdncacheCachedName(inaddr("10.0.3.9"), 0), "static.test");
    fqdncacheResize();
}

TEST_F(FqdncacheTest, NameOrDottedFollowsLogFqdn)
{
    wordlist *names = nullptr;
    wordlistAppend(&names, "named.test");
    fqdncacheAddEntryFromHosts("10.0.3.20", names);
    wordlistFreeAll(&names);
    EXPECT_STREQ(fqdncacheNameOrDotted(inaddr("10.0.3.20")), "10.0.3.20");
    Config.log_fqdn = 1;
    EXPECT_STREQ(fqdncacheNameOrDotted(inaddr("10.0.3.20")), "named.test");
    // No entry exists for this address, so the dotted form comes back even with log_fqdn on.
    EXPECT_STREQ(fqdncacheNameOrDotted(inaddr("10.0.3.21")), "10.0.3.21");
    Config.log_fqdn = 0;
    fqdncacheResize();
}

TEST_F(FqdncacheTest, StatisticsReport)
{
    ScriptedServer s(addr(1));
    s.script = [](const Query &q) { return std::vector<std::string>{reply(q, 3)}; };
    Lookup failed = resolve("10.0.3.30");
    wordlist *names = nullptr;
    wordlistAppend(&names, "a.test");
    wordlistAppend(&names, "b.test");
    fqdncacheAddEntryFromHosts("10.0.3.31", names);
    wordlistFreeAll(&names);
    std::string r = reportAt("fqdncache", failed.at);
    ASSERT_EQ(r.rfind("FQDN Cache Statistics:\nFQDNcache Entries: ", 0), 0u) << r;
    // Only the labels are checked, because the counters also hold the lookups of earlier tests in
    // the same process.
    for (const char *t : {"\nFQDNcache Requests: ", "\nFQDNcache Hits: ", "\nFQDNcache Negative Hits: ",
                          "\nFQDNcache Misses: ", "\nBlocking calls to gethostbyaddr(): 0\nFQDN Cache Contents:\n\n"})
        EXPECT_NE(r.find(t), std::string::npos) << t;
    char line[160];
    snprintf(line, sizeof(line), "%-15.15s %3s %3s %3s %s\n", "Address", "Flg", "TTL", "Cnt", "Hostnames");
    EXPECT_NE(r.find(line), std::string::npos) << r;
    // The 60 is the negative lifetime counted from failed.at. The format pads it to 060, and turns
    // the static entry's -1 into -001.
    snprintf(line, sizeof(line), "%-15.15s  %c%c %3.3d % 3d\n", "10.0.3.30", 'N', ' ', 60, 0);
    EXPECT_NE(r.find(line), std::string::npos) << r;
    snprintf(line, sizeof(line), "%-15.15s  %c%c %3.3d % 3d %s %s\n", "10.0.3.31", ' ', 'H', -1, 2, "a.test", "b.test");
    EXPECT_NE(r.find(line), std::string::npos) << r;
    fqdncacheResize();
}
