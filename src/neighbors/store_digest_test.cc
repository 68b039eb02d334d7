// The local digest: which entries it takes, its size after a rebuild, and
// the object a rewrite publishes, driven through the event queue.
#include "store_digest.h"

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "CacheDigest.h"
#include "config_testlib.h"
#include "report_text.h"
#include "store_testlib.h"

// Drives the digest through its public starts and a clock the tests set by hand, then looks at the
// resulting digest, the published object and the log. The fixture gives both jobs a period of 3600
// seconds, and runEvents() carries out what is due, so a whole chain of chunk events completes in
// one call while the next periodic start stays queued. Entries made by cached() are locked until
// TearDown, which keeps them in the store during the scans. This address is where the tests look
// for the published object; its host matches the visible_hostname set in SetUp.
static const char DigestUrl[] = "http://cache.test:3128/quarn-internal-periodic/store_digest";

class StoreDigestTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        Config.digest_generation = 1;
        Config.digest_bits_per_entry = 5;
        Config.digest_rebuild_period = 3600;
        Config.digest_rewrite_period = 3600;
        Config.digest_swapout_chunk_size = 4096;
        Config.digest_rebuild_chunk_percentage = 10;
        setConfigString(&Config.visible_hostname, "cache.test");
    }
    // The digest goes first, since an unfinished rewrite still holds a store entry; the base class
    // takes the store down last.
    void TearDown() override
    {
        setConfigString(&Config.visible_hostname, nullptr);
        storeDigestFree();
        for (StoreEntry *e : held)
            storeUnlockObject(e);
        held.clear();
        StoreTest::TearDown();
    }
    // A completed public entry of n bytes, fresh for a day, held by the test.
    StoreEntry *cached(const std::string &url, int n = 100)
    {
        StoreEntry *e = storeTestCompleteEntry(url.c_str(), n);
        EBIT_SET(e->flags, ENTRY_CACHABLE);
        e->expires = curtime + 86400;
        held.push_back(e);
        return e;
    }
    void runEvents()
    {
        // Steps queued without delay by other steps run in this same loop. The limit of 1000
        // rounds ends a test whose events keep queueing themselves.
        for (int i = 0; i < 1000 && eventMsecToNext() <= 0; i++)
            eventRun();
    }
    std::vector<StoreEntry *> held;
};

// Each case changes one property of an entry that would otherwise be taken, so a wrong answer
// points to a single test in storeDigestAddable. The last case expires in 60 seconds, well inside
// the rebuild period of 3600.
TEST_F(StoreDigestTest, AddableRefusesWhatANeighbourMustNotFetchFromUs)
{
    const struct {
        const char *name;
        void (*spoil)(StoreEntry *e);
        bool addable;
    } cases[] = {
        {"fresh cachable", [](StoreEntry *) {}, true},
        {"at the maximum size", [](StoreEntry *e) { e->swap_file_sz = StoreConfig.maximum_object_size; }, true},
        {"one byte over", [](StoreEntry *e) { e->swap_file_sz = StoreConfig.maximum_object_size + 1; }, false},
        {"not cachable", [](StoreEntry *e) { EBIT_CLR(e->flags, ENTRY_CACHABLE); }, false},
        {"private", [](StoreEntry *e) { storeMakePrivateKey(e); }, false},
        {"negative", [](StoreEntry *e) { EBIT_SET(e->flags, ENTRY_NEGCACHED); }, false},
        {"released", [](StoreEntry *e) { EBIT_SET(e->flags, RELEASE_REQUEST); }, false},
        {"bad length", [](StoreEntry *e) { EBIT_SET(e->flags, ENTRY_BAD_LENGTH); }, false},
        {"stale before the next rebuild", [](StoreEntry *e) { e->expires = curtime + 60; }, false},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new address for each case gives a fresh entry, so no change carries over from the case
        // before.
        StoreEntry *e = cached("http://origin.test/" + std::to_string(i++));
        c.spoil(e);
        EXPECT_EQ(storeDigestAddable(e) != 0, c.addable);
    }
}

TEST_F(StoreDigestTest, RewriteWaitsForTheFirstRebuildAndPublishesIt)
{
    storeDigestSetup();
    ASSERT_NE(store_digest, nullptr);
    StoreEntry *in = cached("http://origin.test/in");
    StoreEntry *priv = cached("http://origin.test/private");
    storeMakePrivateKey(priv);
    // Taken after the key was made private, since that is the key the scan meets in the table.
    const StoreKey priv_key = storeEntryKey(priv);
    LogCapture log(71, 3);
    // Both jobs start here: the rebuild holds its lock, so the log must show the rewrite waiting
    // before the rebuild reports its end.
    storeDigestOnStoreReady();
    runEvents();
    EXPECT_NE(log.text().find("storeDigestRewriteStart: waiting for rebuild to finish."), std::string::npos);
    EXPECT_NE(log.text().find("storeDigestRebuildFinish: done."), std::string::npos);

    StoreEntry *d = storeFindPublicByUrl(DigestUrl, METHOD_GET);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->store_status, STORE_OK);
    EXPECT_TRUE(EBIT_TEST(d->flags, ENTRY_SPECIAL));
    const HttpReply *rep = d->mem_obj->reply;
    EXPECT_EQ(rep->sline.status, HTTP_OK);
    // The 128 is the size of the control block in front of the mask.
    EXPECT_EQ(rep->content_length, static_cast<int64_t>(store_digest->mask_size) + 128);
    EXPECT_EQ(d->expires, curtime + 3600);

    const std::string text = storeTestEntryText(d);
    EXPECT_EQ(text.rfind("HTTP/1.0 200 Cache Digest OK\r\n", 0), 0u) << text.substr(0, 40);
    EXPECT_NE(text.find("Content-Type: application/cache-digest\r\n"), std::string::npos);
    ASSERT_EQ(text.size(), static_cast<size_t>(rep->hdr_sz) + 128 + store_digest->mask_size);
    // The stored text starts with the reply headers; hdr_sz skips them to reach the control block.
    const unsigned char *cb = reinterpret_cast<const unsigned char *>(text.data()) + rep->hdr_sz;
    uint32_t count, mask_size;
    // The fields are copied out because the text gives no alignment for a 32-bit read, and ntohl
    // below turns them from network order. The count is at byte 8, the mask size at byte 16 and
    // the bits per entry in the single byte at 1.
    memcpy(&count, cb + 8, 4);
    memcpy(&mask_size, cb + 16, 4);
    EXPECT_EQ(cb[1], 5);
    EXPECT_EQ(ntohl(count), static_cast<uint32_t>(store_digest->count));
    EXPECT_EQ(ntohl(mask_size), store_digest->mask_size);
    EXPECT_EQ(0, memcmp(cb + 128, store_digest->mask, store_digest->mask_size));
    EXPECT_TRUE(cacheDigestContains(store_digest, in->key_bytes));
    EXPECT_FALSE(cacheDigestContains(store_digest, priv_key.bytes));
    EXPECT_NE(reportText(storeDigestStatsPage).find("store digest: size:"), std::string::npos);

    // The next rewrite replaces the object; the old one loses its key.
    storeTestSetTime(curtime + 3600);
    // One period has passed, so both the next rebuild and the next rewrite are due and run here.
    runEvents();
    StoreEntry *d2 = storeFindPublicByUrl(DigestUrl, METHOD_GET);
    ASSERT_NE(d2, nullptr);
    EXPECT_NE(d2, d);
}

TEST_F(StoreDigestTest, RebuildResizesOnlyOnABigChange)
{
    storeDigestSetup();
    // Swaps in a digest of known capacity, so that the ten percent limit is 950 whatever setup
    // computed.
    cacheDigestRelease(store_digest);
    store_digest = cacheDigestNew(9500, 5);
    int made = 0;
    const struct {
        int in_use;
        int capacity;
        // clang-format off
    } cases[] = {
        {10000, 9500},   // change 500 <= 950
        {12000, 12000},  // change 2500: resized and emptied
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in_use);
        // Entries that are not cachable: counted in use, refused by the digest,
        // freed with the table.
        while (memInUse(MEM_STOREENTRY) < c.in_use) {
            const std::string url = "http://bare.test/" + std::to_string(made++);
            storeHashInsert(new_StoreEntry(0, nullptr, nullptr), storeKeyPublicForUrl(url.c_str(), METHOD_GET));
        }
        // A planted count shows that the digest is emptied on both paths, the plain reset and the
        // resize: no entry here may be added, so only a cleared digest can end at 0.
        store_digest->count = 77;
        storeDigestRebuildStart(nullptr);
        runEvents();
        EXPECT_EQ(store_digest->capacity, c.capacity);
        EXPECT_EQ(store_digest->count, 0);
        // Start again at once: the rebuild just finished holds no lock.
        eventDelete(storeDigestRebuildStart, nullptr);
    }
}

// No event runs between the four calls. The first takes the rebuild lock and the second only logs;
// the third takes the rewrite lock and waits, and the fourth only logs. The final lookup shows
// that the refused starts did not disturb the pending ones.
TEST_F(StoreDigestTest, OverlappingStartsOnlyLog)
{
    storeDigestSetup();
    LogCapture log(71, 1);
    storeDigestRebuildStart(nullptr);
    storeDigestRebuildStart(nullptr);
    storeDigestRewriteStart(nullptr);
    storeDigestRewriteStart(nullptr);
    EXPECT_NE(log.text().find("storeDigestRebuildStart: overlap detected, consider increasing rebuild period"),
              std::string::npos);
    EXPECT_NE(log.text().find("storeDigestRewrite: overlap detected, consider increasing rewrite period"),
              std::string::npos);
    runEvents();
    EXPECT_NE(storeFindPublicByUrl(DigestUrl, METHOD_GET), nullptr);
}

// Setup returns before it makes a digest, and the later calls must then do nothing instead of
// reaching the asserts in the starts.
TEST_F(StoreDigestTest, GenerationOffKeepsNoDigestAndNoReport)
{
    Config.digest_generation = 0;
    storeDigestSetup();
    EXPECT_EQ(store_digest, nullptr);
    storeDigestOnStoreReady();
    runEvents();
    EXPECT_EQ(storeFindPublicByUrl(DigestUrl, METHOD_GET), nullptr);
    EXPECT_EQ(reportText(storeDigestStatsPage), "");
}

TEST_F(StoreDigestTest, AbortedDigestObjectEndsTheRewriteAndTheNextOneComes)
{
    storeDigestSetup();
    storeDigestRewriteStart(nullptr); // no rebuild runs: the header and block go in at once
    StoreEntry *d = storeFindPublicByUrl(DigestUrl, METHOD_GET);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->store_status, STORE_PENDING);
    // The first mask step is already queued. It finds the entry no longer pending and ends the
    // rewrite, which must release the lock and queue the next start.
    storeAbort(d);
    runEvents();
    EXPECT_TRUE(eventIsScheduled(storeDigestRewriteStart, nullptr));
    storeTestSetTime(curtime + 3600);
    runEvents();
    StoreEntry *again = storeFindPublicByUrl(DigestUrl, METHOD_GET);
    ASSERT_NE(again, nullptr);
    // A lock left behind by the aborted run would have turned this second start into an overlap,
    // with no complete object to find.
    EXPECT_EQ(again->store_status, STORE_OK);
}

TEST_F(StoreDigestTest, ReconfigureMovesTheNextRunsToTheNewPeriods)
{
    storeDigestSetup();
    storeDigestOnStoreReady();
    runEvents();
    // Both jobs finished at this time, so both new waits are counted from it.
    const time_t done = curtime;
    // Ten minutes on, the periods shrink: a rewrite every five minutes is
    // overdue, a rebuild every twenty is due in ten.
    storeTestSetTime(done + 600);
    Config.digest_rewrite_period = 300;
    Config.digest_rebuild_period = 1200;
    LogCapture log(71, 2);
    storeDigestReconfigure();
    // The rewrite was due at 300 and it is now 600, so its wait becomes 0 and it runs here. The
    // rebuild keeps 1200 - 600 = 600 seconds to go.
    runEvents();
    EXPECT_NE(log.text().find("storeDigestRewrite: start rewrite #2\n"), std::string::npos) << log.text();
    const StoreEntry *d = storeFindPublicByUrl(DigestUrl, METHOD_GET);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->expires, curtime + 300);
    // One second before and one second after the 1200 mark show that the rebuild counts from its
    // last finish and not from the reconfigure, which would put it at 1800.
    storeTestSetTime(done + 1199);
    runEvents();
    EXPECT_EQ(log.text().find("rebuild #2"), std::string::npos) << log.text();
    storeTestSetTime(done + 1201);
    runEvents();
    EXPECT_NE(log.text().find("storeDigestRebuildStart: rebuild #2\n"), std::string::npos) << log.text();
}
