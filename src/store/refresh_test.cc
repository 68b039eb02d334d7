/*
 * Checks the freshness decision against a clock that stands still unless a test moves it. The
 * fixture loads a small list of refresh_pattern rules, and the tests then either set an entry's
 * times by hand or parse a reply's header and let the store derive them. Most compare the exact
 * reason code from refreshCheck, not just fresh or stale, so an answer reached by the wrong path
 * fails too. The wrappers for each kind of caller are checked through the counters they leave in
 * the report. Clock and Config are global, so each test depends on the fixture's setup and
 * teardown.
 */
#include "refresh.h"

#include "HttpHdrCc.h"
#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "heap_allocations_testlib.h"
#include "report_text.h"
#include "rfc1123.h"
#include "store_testlib.h"

#include <string>

namespace {

// Times in the tests are offsets from this one instant, so results don't depend on the real clock.
const time_t NOW = 1700000000;
const time_t MIN = 60;
const time_t DAY = 86400;

class RefreshTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        storeTestSetTime(NOW);
        configApplyDefaults();
        for (const char *line : {
                 "refresh_pattern ^http://first/ 1 50% 2",
                 "refresh_pattern ^http://first/more 5 10% 60", // never reached: the earlier rule wins
                 "refresh_pattern ^http://exp/ 60 20% 120",
                 "refresh_pattern ^http://oexp/ 60 20% 120 override-expire",
                 "refresh_pattern ^http://olm/ 60 20% 120 override-lastmod",
                 "refresh_pattern ^http://ims/ 0 20% 60 reload-into-ims",
                 "refresh_pattern ^http://ign/ 10 20% 60 ignore-reload",
                 "refresh_pattern -i ^HTTP://MAX/ 0 20% 1",
             }) {
            // The parser takes a writable buffer, so each literal is copied into a string first.
            std::string text = line;
            ASSERT_EQ(parse_line(text.data()), 1) << line;
        }
        // Clears the counters, so that the report test can expect exact call counts whatever ran
        // before it.
        refreshSetup();
    }
    void TearDown() override
    {
        // The rules hang off the global Config; left there, they would come before those of the
        // next test, and the first match wins.
        free_refreshpattern(&Config.refresh_pattern);
        // This switch lies outside the rule list, so freeing the rules doesn't reset it.
        Config.reload_into_ims = 0;
        StoreTest::TearDown();
    }
};

// One row of the decision table: the entry's times, the client's request and the expected answer.
// Unknown times are written as 0 here and turned into the store's -1 when the entry is built, so a
// row can't express an Expires exactly at NOW.
struct Case {
    const char *name;
    const char *url;
    time_t age;         // of the entry at NOW
    time_t expires;     // relative to NOW; 0: unknown
    // Counted back from the fetch, not from NOW. With age 30 min and 60 min here, Last-Modified
    // lies 90 min before NOW; 20% of 60 min is 12 min, and 30 min is past that, hence stale.
    time_t lastmod_age; // how old it was when fetched; 0: unknown
    bool revalidate;
    unsigned int req_flags;
    // Rows that give only a max-stale put -1 here, for a Cache-Control header without max-age.
    int cc_max_age;   // -2: no Cache-Control
    int cc_max_stale; // -2: no max-stale; -1: wildcard
    time_t delta;
    int want;
    // Whether the check marked the request REQ_NOCACHE; only the plain client reload expects it,
    // not the reload turned into a revalidation or the ignored one.
    bool want_nocache;
};

// Many rows come in pairs around a limit. With a minimum of 3600 s and an age of 3610 s the object
// is 10 s stale: max-stale 11 accepts it, max-stale 10 doesn't, so the comparison is strict. In
// "first rule wins" an age of 90 s is past the first rule's 60 s but would be within the second's
// 300 s, so a stale answer proves which rule was used.
TEST_F(RefreshTest, DecisionTable)
{
    // clang-format off
    const Case cases[] = {
        // Expires rules the object, past or future, whatever its age.
        {"expires past, young", "http://exp/a", 10, -5, 0, false, 0, -2, -2, 0, STALE_EXPIRES, false},
        {"expires past, override, below min", "http://oexp/a", 10, -5, 0, false, 0, -2, -2, 0, FRESH_OVERRIDE_EXPIRES, false},
        {"expires past, override, above min", "http://oexp/a", 3601, -5, 0, false, 0, -2, -2, 0, STALE_EXPIRES, false},
        {"expires future", "http://exp/a", 100 * DAY, 5, 0, false, 0, -2, -2, 0, FRESH_EXPIRES, false},
        // A tenth of ten days old at fetch under a 20% rule: fresh for two days.
        {"lm factor fresh", "http://other/a", 2 * DAY - 1, 0, 10 * DAY, false, 0, -2, -2, 0, FRESH_LMFACTOR_RULE, false},
        {"lm factor stale", "http://other/a", 2 * DAY, 0, 10 * DAY, false, 0, -2, -2, 0, STALE_LMFACTOR_RULE, false},
        {"lm 10 s, 20%: 1 s", "http://other/a", 1, 0, 10, false, 0, -2, -2, 0, FRESH_LMFACTOR_RULE, false},
        {"lm 10 s, 20%: 2 s", "http://other/a", 2, 0, 10, false, 0, -2, -2, 0, STALE_LMFACTOR_RULE, false},
        {"lm stale, override, below min", "http://olm/a", 30 * MIN, 0, 60 * MIN, false, 0, -2, -2, 0, FRESH_OVERRIDE_LASTMOD, false},
        {"lm stale, no override", "http://exp/a", 30 * MIN, 0, 60 * MIN, false, 0, -2, -2, 0, STALE_LMFACTOR_RULE, false},
        // Neither time: the rule's minimum and maximum.
        {"min", "http://exp/a", 60 * MIN, 0, 0, false, 0, -2, -2, 0, FRESH_MIN_RULE, false},
        {"past min", "http://exp/a", 60 * MIN + 1, 0, 0, false, 0, -2, -2, 0, STALE_DEFAULT, false},
        {"past max", "http://max/a", MIN + 1, 0, 0, false, 0, -2, -2, 0, STALE_MAX_RULE, false},
        {"first rule wins", "http://first/more", 90, 0, 0, false, 0, -2, -2, 0, STALE_DEFAULT, false},
        {"default rule", "http://other/a", 0, 0, 0, false, 0, -2, -2, 0, FRESH_MIN_RULE, false},
        {"default rule, aged", "http://other/a", 1, 0, 0, false, 0, -2, -2, 0, STALE_DEFAULT, false},
        // must-revalidate counts only once stale.
        {"revalidate stale", "http://exp/a", 60 * MIN + 1, 0, 0, true, 0, -2, -2, 0, STALE_MUST_REVALIDATE, false},
        {"revalidate fresh", "http://exp/a", 10, 0, 0, true, 0, -2, -2, 0, FRESH_MIN_RULE, false},
        // Client reloads.
        {"reload", "http://exp/a", 10, 0, 0, false, REQ_SOFT_RELOAD, -2, -2, 0, STALE_FORCED_RELOAD, true},
        {"reload into ims", "http://ims/a", 10, 0, 0, false, REQ_SOFT_RELOAD, -2, -2, 0, STALE_RELOAD_INTO_IMS, false},
        {"ignore reload", "http://ign/a", 10, 0, 0, false, REQ_SOFT_RELOAD, -2, -2, 0, FRESH_MIN_RULE, false},
        // Client Cache-Control.
        {"client max-age", "http://exp/a", 10, 0, 0, false, 0, 5, -2, 0, STALE_EXCEEDS_REQUEST_MAX_AGE_VALUE, false},
        {"client max-age not reached", "http://exp/a", 10, 0, 0, false, 0, 50, -2, 0, FRESH_MIN_RULE, false},
        {"max-age 0 under ignore-reload", "http://ign/a", 10, 0, 0, false, 0, 0, -2, 0, FRESH_MIN_RULE, false},
        {"max-age 0 elsewhere", "http://exp/a", 10, 0, 0, false, 0, 0, -2, 0, STALE_EXCEEDS_REQUEST_MAX_AGE_VALUE, false},
        {"max-stale wildcard", "http://exp/a", 60 * MIN + 10, 0, 0, false, 0, -1, -1, 0, FRESH_REQUEST_MAX_STALE_ALL, false},
        {"within max-stale", "http://exp/a", 60 * MIN + 10, 0, 0, false, 0, -1, 11, 0, FRESH_REQUEST_MAX_STALE_VALUE, false},
        {"beyond max-stale", "http://exp/a", 60 * MIN + 10, 0, 0, false, 0, -1, 10, 0, STALE_DEFAULT, false},
        // A check ahead of now: an object expiring in 30 s is stale a minute on.
        {"delta 60", "http://exp/a", 0, 30, 0, false, 0, -2, -2, 60, STALE_EXPIRES, false},
        {"delta 10", "http://exp/a", 0, 30, 0, false, 0, -2, -2, 10, FRESH_EXPIRES, false},
    };
    // clang-format on
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        storeTestSetTime(NOW);
        StoreEntry *e = storeTestEntry(c.url);
        e->timestamp = NOW - c.age;
        e->expires = c.expires ? NOW + c.expires : -1;
        // Derived from timestamp, so that must be set first.
        e->lastmod = c.lastmod_age ? e->timestamp - c.lastmod_age : -1;
        if (c.revalidate)
            EBIT_SET(e->flags, ENTRY_REVALIDATE);
        request_t *r = storeTestRequest(METHOD_GET, c.url);
        r->flags |= c.req_flags;
        // The header is created only for rows that ask for it; the others leave the request
        // without any Cache-Control.
        if (c.cc_max_age != -2 || c.cc_max_stale != -2) {
            r->cache_control = httpHdrCcNew();
            r->cache_control->max_age = c.cc_max_age;
            if (c.cc_max_stale != -2) {
                // A max-stale of -1 already means the wildcard, so its presence is told by the
                // mask bit and not by the value.
                r->cache_control->mask |= 1 << CC_MAX_STALE;
                r->cache_control->max_stale = c.cc_max_stale;
            }
        }
        EXPECT_EQ(refreshCheck(e, r, c.delta), c.want);
        // Has to follow the check above, which is what may set the flag.
        EXPECT_EQ((r->flags & REQ_NOCACHE) != 0, c.want_nocache);
        requestLinkDrop(r);
        storeUnlockObject(e);
    }
}

// A reply as it arrives: its own Date, Age, Expires and Cache-Control make
// its age and lifetime; the refresh decision at some later time follows.
struct ArrivalCase {
    const char *name;
    time_t date;        // relative to our clock at arrival; NONE: no Date
    time_t expires;     // relative to our clock at arrival; NONE: no Expires
    // Raw lines, each with its own CRLF, since they are pasted into the reply text as they stand.
    const char *fields; // more header lines
    time_t fetch;       // seconds the fetch took
    time_t age;         // the reply's age on arrival we must compute
    // Lifetime less age on arrival: max-age 60 with an Age of 10 and a fetch of 5 s gives age 15
    // and leaves 45.
    time_t fresh_until; // seconds after arrival it turns stale; 0: stale on arrival
};
// 0 and -1 are real offsets in the table, so absence needs a value far from those used.
const time_t NONE = -999999;

// Parses each reply, lets the store derive timestamp and expiry, then probes the last fresh second
// and the first stale one. For "Date an hour behind" Expires lies 7200 s after Date and the reply
// is already 3600 s old, so 3600 s remain. Where both Date and Age speak, the larger age counts:
// 40 against 30 leaves 20 of 60.
TEST_F(RefreshTest, AgeAndLifetimeOnArrival)
{
    const time_t H = 3600;
    const ArrivalCase cases[] = {
        {"max-age", NONE, NONE, "Cache-Control: max-age=60\r\n", 0, 0, 60},
        {"Age counts", NONE, NONE, "Age: 30\r\nCache-Control: max-age=60\r\n", 0, 30, 30},
        {"Age reaches max-age", NONE, NONE, "Age: 60\r\nCache-Control: max-age=60\r\n", 0, 60, 0},
        {"Date counts", -30, NONE, "Cache-Control: max-age=60\r\n", 0, 30, 30},
        {"Age beyond Date", -10, NONE, "Age: 30\r\nCache-Control: max-age=60\r\n", 0, 30, 30},
        {"Date beyond Age", -40, NONE, "Age: 30\r\nCache-Control: max-age=60\r\n", 0, 40, 20},
        {"fetch time counts", 0, NONE, "Age: 10\r\nCache-Control: max-age=60\r\n", 5, 15, 45},
        {"s-maxage over max-age", NONE, NONE, "Cache-Control: max-age=600, s-maxage=60\r\n", 0, 0, 60},
        {"max-age over Expires", 0, 600, "Cache-Control: max-age=60\r\n", 0, 0, 60},
        {"no-cache", 0, 600, "Cache-Control: no-cache, max-age=600\r\n", 0, 0, 0},
        // Expires counts from Date, on the origin's clock.
        {"Date an hour ahead", H, H + 60, "", 0, 0, 60},
        {"Date an hour behind", -H, H, "", 0, H, H},
        {"Date an hour behind, short Expires", -H, -H + 60, "", 0, H, 0},
        {"Expires before Date", 0, -1, "", 0, 0, 0},
        {"Expires without Date", NONE, 60, "", 0, 0, 60},
        {"Expires unparsable", 0, NONE, "Expires: soon\r\n", 0, 0, 0},
        // An Age that is not one plain number: stale at once.
        {"Age list", NONE, NONE, "Age: 0, 0\r\nCache-Control: max-age=600\r\n", 0, 0, 0},
        {"two Age fields", NONE, NONE, "Age: 0\r\nAge: 0\r\nCache-Control: max-age=600\r\n", 0, 0, 0},
        {"Age fraction", NONE, NONE, "Age: 1.5\r\nCache-Control: max-age=600\r\n", 0, 0, 0},
        {"Age sign", NONE, NONE, "Age: +5\r\nCache-Control: max-age=600\r\n", 0, 0, 0},
        {"Age negative", NONE, NONE, "Age: -5\r\nCache-Control: max-age=600\r\n", 0, 0, 0},
        {"Age parameter", NONE, NONE, "Age: 5;q=1\r\nCache-Control: max-age=600\r\n", 0, 0, 0},
        {"Age letters", NONE, NONE, "Age: five\r\nCache-Control: max-age=600\r\n", 0, 0, 0},
        {"Age empty", NONE, NONE, "Age:\r\nCache-Control: max-age=600\r\n", 0, 0, 0},
        {"Age bad, nothing else", NONE, NONE, "Age: x\r\n", 0, 0, 0},
        {"Age huge", NONE, NONE, "Age: 99999999999999999999\r\nCache-Control: max-age=600\r\n", 0, NOW, 0},
    };
    for (const ArrivalCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous row moved the clock forward; arrival must be at NOW again.
        storeTestSetTime(NOW);
        StoreEntry *e = storeTestEntry("http://other/a");
        std::string text = "HTTP/1.1 200 OK\r\n";
        if (c.date != NONE)
            text += std::string("Date: ") + rfc1123Format(NOW + c.date) + "\r\n";
        if (c.expires != NONE)
            text += std::string("Expires: ") + rfc1123Format(NOW + c.expires) + "\r\n";
        text += c.fields;
        // The empty line ends the header; the parse is expected to succeed on a complete one.
        text += "\r\n";
        ASSERT_TRUE(httpReplyParseBuffer(e->mem_obj->reply, text.data(), text.size()));
        // Set before the times are derived, because the fetch's duration adds to the reply's age.
        e->mem_obj->request_time = NOW - c.fetch;
        storeSetTimesFromReply(e);
        // The entry's timestamp is arrival time less the computed age. For the huge Age the
        // expected age is NOW itself, so timestamp stops at 0 instead of going negative.
        EXPECT_EQ(NOW - e->timestamp, c.age);
        // A reply stale on arrival has no fresh second to probe.
        if (c.fresh_until > 0) {
            storeTestSetTime(NOW + c.fresh_until - 1);
            EXPECT_EQ(refreshCheck(e, nullptr, 0), FRESH_EXPIRES);
        }
        storeTestSetTime(NOW + c.fresh_until);
        // The reason must be Expires even for rows without that header: max-age, no-cache and an
        // unreadable Age all end up as an expiry time in the entry.
        EXPECT_EQ(refreshCheck(e, nullptr, 0), STALE_EXPIRES);
        storeUnlockObject(e);
    }
}

// A stale object the reply says must be revalidated stays stale whatever
// the refresh rule or the client would allow.
TEST_F(RefreshTest, MustRevalidateBeatsOverridesAndMaxStale)
{
    StoreEntry *e = storeTestEntry("http://oexp/a");
    // Ten seconds old and five past Expires: below the rule's 3600 s minimum, so override-expire
    // applies.
    e->timestamp = NOW - 10;
    e->expires = NOW - 5;
    request_t *r = storeTestRequest(METHOD_GET, "http://oexp/a");
    r->cache_control = httpHdrCcNew();
    r->cache_control->mask |= 1 << CC_MAX_STALE;
    r->cache_control->max_stale = -1;
    // Both ways of staying fresh are shown to work first, so the stale answers further down can
    // come only from the flag.
    EXPECT_EQ(refreshCheck(e, r, 0), FRESH_REQUEST_MAX_STALE_ALL);
    EXPECT_EQ(refreshCheck(e, nullptr, 0), FRESH_OVERRIDE_EXPIRES);
    EBIT_SET(e->flags, ENTRY_REVALIDATE);
    EXPECT_EQ(refreshCheck(e, r, 0), STALE_MUST_REVALIDATE);
    EXPECT_EQ(refreshCheck(e, nullptr, 0), STALE_MUST_REVALIDATE);
    requestLinkDrop(r);
    storeUnlockObject(e);
}

TEST_F(RefreshTest, WithoutUrlTheDotRuleApplies)
{
    StoreEntry *e = storeTestEntry("http://exp/a");
    e->timestamp = NOW - 30;
    // Detaching the memory part takes the URL away. It is kept aside and put back before the
    // unlock, so that it is released with its entry.
    MemObject *mem = e->mem_obj;
    e->mem_obj = nullptr;
    EXPECT_EQ(refreshCheck(e, nullptr, 0), STALE_DEFAULT); // the built-in rule: min 0
    std::string dot = "refresh_pattern . 1 20% 2";
    // Comes after the fixture's rules in the list, yet is found, since without a URL the rule is
    // sought by its pattern text. One minute covers the entry's 30 s.
    parse_line(dot.data());
    EXPECT_EQ(refreshCheck(e, nullptr, 0), FRESH_MIN_RULE); // "." by its text: min 60 s
    e->mem_obj = mem;
    storeUnlockObject(e);
}

// The probe is 60 s ahead, so 120 s of life passes at once, while 30 s needs a Last-Modified time
// and a length other than 0; -1, an unknown length, is good enough.
TEST_F(RefreshTest, WorthStoring)
{
    struct {
        time_t expires;
        time_t lastmod;
        int64_t content_length;
        int want;
        // clang-format off
    } cases[] = {
        {NOW + 120, -1, 100, 1},   // fresh a minute from now
        {NOW + 30, NOW - 10, 100, 1},
        {NOW + 30, -1, 100, 0},    // no Last-Modified to revalidate by
        {NOW + 30, NOW - 10, 0, 0}, // known empty
        {NOW + 30, NOW - 10, -1, 1},
    };
    // clang-format on
    for (const auto &c : cases) {
        StoreEntry *e = storeTestEntry("http://exp/a");
        e->timestamp = NOW;
        e->expires = c.expires;
        e->lastmod = c.lastmod;
        e->mem_obj->reply->content_length = c.content_length;
        EXPECT_EQ(refreshWorthStoring(e), c.want) << c.expires - NOW << " " << c.lastmod << " " << c.content_length;
        storeUnlockObject(e);
    }
}

TEST_F(RefreshTest, MaxAgeOfTheFirstMatchingRule)
{
    // The later, more specific rule would give 60 minutes; the earlier one matches first.
    EXPECT_EQ(getMaxAge("http://first/more"), 2 * MIN);
    EXPECT_EQ(getMaxAge("http://max/x"), MIN); // -i
    EXPECT_EQ(getMaxAge("http://nothing/"), 259200);
}

TEST_F(RefreshTest, CallersAreCountedInTheReport)
{
    StoreEntry *e = storeTestEntry("http://exp/a");
    e->timestamp = NOW;
    // Twenty seconds lie between the callers' look-ahead: HTTP (0 s) and HTCP (10 s) find it
    // fresh, ICP (30 s) and the digest (3600 s) stale.
    e->expires = NOW + 20;
    EXPECT_FALSE(refreshHttpStale(e, nullptr));
    EXPECT_TRUE(refreshIcpStale(e, nullptr));
    EXPECT_FALSE(refreshHtcpStale(e, nullptr));
    EXPECT_TRUE(refreshDigestStale(e, 3600));
    // A second HTTP call makes five in all, so the shares differ: 40% for HTTP and 20% for each of
    // the other three.
    refreshHttpStale(e, nullptr);
    storeUnlockObject(e);

    ASSERT_NE(cachemgrFindAction("refresh"), nullptr);
    const std::string text = reportText(refreshStats);
    EXPECT_EQ(text.substr(0, text.find("\n\n\nHTTP histogram")), "\nRefreshCheck calls per protocol\n\n"
                                                                 "Protocol\t#Calls\t%Calls\n"
                                                                 "      HTTP\t     2\t 40.00\n"
                                                                 "       ICP\t     1\t 20.00\n"
                                                                 "      HTCP\t     1\t 20.00\n"
                                                                 "Cache Digests\t     1\t 20.00\n"
                                                                 "  On Store\t     0\t  0.00\n"
                                                                 "\n\nRefreshCheck histograms for various protocols");
    // Shares here are of the caller's own calls, not of all five: both HTTP checks ended in the
    // same reason, hence 100%.
    EXPECT_NE(text.find("\n\nHTTP histogram:\nCount\t%Total\tCategory\n"
                        "     0\t  0.00\tFresh: request max-stale wildcard\n"
                        "     0\t  0.00\tFresh: request max-stale value\n"
                        "     2\t100.00\tFresh: expires time not reached\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("     2\t100.00\tTOTAL\n\n"), std::string::npos);
    // A caller never asked prints -1 for its shares.
    EXPECT_NE(text.find("\n\nOn Store histogram:\nCount\t%Total\tCategory\n     0\t -1.00\tFresh: request max-stale "
                        "wildcard\n"),
              std::string::npos)
        << text;
}

// Every hit asks: the answer must cost no heap allocation.
TEST_F(RefreshTest, CheckAllocatesNothing)
{
    StoreEntry *e = storeTestEntry("http://exp/a");
    e->timestamp = NOW - 10;
    // The object was 90 s old when fetched, so 20% allows 18 s; at 10 s it is fresh by the
    // Last-Modified share, and the measured calls do that arithmetic.
    e->lastmod = NOW - 100;
    request_t *r = storeTestRequest(METHOD_GET, "http://exp/a");
    // One call before counting starts, so that anything set up on first use isn't charged to the
    // loop.
    refreshHttpStale(e, r);
    const long before = heap_allocations;
    for (int i = 0; i < 10; ++i)
        EXPECT_FALSE(refreshHttpStale(e, r));
    EXPECT_EQ(heap_allocations - before, 0);
    requestLinkDrop(r);
    storeUnlockObject(e);
}

} // namespace
