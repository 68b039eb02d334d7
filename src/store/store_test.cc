// Store entries: locks and release, appending in pages, completion and
// abort, the cachability and quick-abort decisions, times from the reply,
// the memory limit with hot objects, and the periodic maintenance event.
#include "store_disk_testlib.h"
#include "store_testlib.h"

#include "report_text.h"
#include "cachemgr_registry.h"
#include "fd.h"
#include "stat_counters.h"
#include "Packer.h"

TEST_F(StoreTest, LockUnlockAndHotObject)
{
    StoreEntry *e = storeTestEntry("http://a/");
    EXPECT_EQ(e->lock_count, 1u);
    EXPECT_EQ(e->store_status, STORE_PENDING);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_VALIDATED));
    storeLockObject(e);
    EXPECT_EQ(storeUnlockObject(e), 1);
    storeTestAppend(e, 3000);
    storeComplete(e);
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_EQ(storeObjectLength(e), 3000);
    const int hot = hot_object_count;
    EXPECT_EQ(storeUnlockObject(e), 0);
    // The whole object is in memory: it stays as a hot object.
    EXPECT_EQ(storeFindPublicByUrl("http://a/", METHOD_GET), e);
    EXPECT_EQ(e->mem_status, IN_MEMORY);
    EXPECT_EQ(hot_object_count, hot + 1);
}

TEST_F(StoreTest, UnlockingAnUnlockedEntryIsABrokenInvariant)
{
    StoreEntry *e = storeTestCompleteEntry("http://a/", 10);
    EXPECT_EQ(storeUnlockObject(e), 0); // a hot object, held by nobody
    EXPECT_DEATH(storeUnlockObject(e), "e->lock_count > 0");
}

TEST_F(StoreTest, ReleasingALockedEntryOnlyMarksIt)
{
    StoreEntry *e = storeTestCompleteEntry("http://a/", 10);
    storeTestSetTime(curtime + 5);
    storeRelease(e);
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(e->expires, curtime);
    EXPECT_EQ(storeFindPublicByUrl("http://a/", METHOD_GET), nullptr); // made private
    const StoreKey key = storeEntryKey(e);
    EXPECT_EQ(storeGet(key), e);
    storeUnlockObject(e);
    EXPECT_EQ(storeGet(key), nullptr);
}

TEST_F(StoreTest, UnlockingAPendingEntryDestroysIt)
{
    const int entries = memInUse(MEM_STOREENTRY);
    StoreEntry *e = storeTestEntry("http://a/");
    storeTestAppend(e, 100);
    EXPECT_EQ(storeUnlockObject(e), 0);
    EXPECT_EQ(storeFindPublicByUrl("http://a/", METHOD_GET), nullptr);
    EXPECT_EQ(memInUse(MEM_STOREENTRY), entries);
}

TEST_F(StoreTest, AppendGrowsInPagesAndFormats)
{
    StoreEntry *e = storeTestEntry("http://a/");
    const int pages = memInUse(MEM_MEM_NODE);
    storeTestAppend(e, 4096);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), pages + 1);
    storeAppendFormat(e, "%s %d\n", "count", 42);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), pages + 2);
    EXPECT_EQ(e->mem_obj->inmem_hi, 4096 + 9);
    char out[9];
    ASSERT_EQ(memCopy(&e->mem_obj->data, 4096, out, 9), 9);
    EXPECT_EQ(std::string(out, 9), "count 42\n");
    // A zero-length append changes nothing.
    storeAppend(e, out, 0);
    EXPECT_EQ(e->mem_obj->inmem_hi, 4096 + 9);
    storeUnlockObject(e);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), pages);
}

TEST_F(StoreTest, StoreEntryPackerWritesIntoTheObject)
{
    StoreEntry *e = storeTestEntry("http://a/");
    Packer p;
    packerToStoreEntryInit(&p, e);
    packerAppendf(&p, "%d-%s", 7, "x");
    packerAppendBytes(&p, "yz", 2);
    char out[8];
    ASSERT_EQ(memCopy(&e->mem_obj->data, 0, out, 5), 5);
    EXPECT_EQ(std::string(out, 5), "7-xyz");
    packerRelease(&p);
    storeUnlockObject(e);
}

namespace {
struct AbortProbe {
    int calls;
};
CBDATA_TYPE(AbortProbe);
void abortProbeCallback(void *data)
{
    cbdataCast<AbortProbe>(data)->calls++;
}
} // namespace

TEST_F(StoreTest, AbortMarksTheEntryAndSchedulesTheCallbackOnce)
{
    CBDATA_INIT_TYPE(AbortProbe);
    AbortProbe *probe = cbdataAlloc(AbortProbe);
    StoreEntry *e = storeTestEntry("http://a/");
    storeTestAppend(e, 500);
    storeSetAbortCallback(e, abortProbeCallback, probe);
    storeAbort(e);
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_ABORTED));
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_NEGCACHED));
    EXPECT_EQ(e->expires, curtime + 300);
    EXPECT_EQ(e->mem_obj->object_sz, 500);
    EXPECT_FALSE(storeEntryValidToSend(e));
    EXPECT_EQ(probe->calls, 0); // an event, not a call from inside storeAbort
    storeTestRunEvents();
    EXPECT_EQ(probe->calls, 1);
    // Completing an aborted fetch is a no-op.
    storeComplete(e);
    EXPECT_EQ(e->mem_obj->object_sz, 500);
    storeUnlockObject(e);
    storeTestRunEvents();
    EXPECT_EQ(probe->calls, 1);
    cbdataFree(probe);
}

TEST_F(StoreTest, ObjectLongerThanItsContentLengthIsLoggedAndReleased)
{
    LogCapture log(20, 2);
    StoreEntry *e = storeTestEntry("http://a/");
    storeTestSetReply(e->mem_obj->reply, 200, 100, 1000);
    storeTestAppend(e, 1110);
    const std::string public_key = storeKeyToHex(storeEntryKey(e));
    storeComplete(e);
    const std::string key = storeKeyToHex(storeEntryKey(e));
    const std::string line = "| storeEntryValidLength: 10 bytes too big; '" + public_key + "'\n";
    EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_BAD_LENGTH));
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_EQ(storeFindPublicByUrl("http://a/", METHOD_GET), nullptr);
    storeUnlockObject(e);
    EXPECT_EQ(storeGet(*storeKeyFromHex(key.c_str())), nullptr);
}

// Replies the server makes itself (TRACE echoes, redirects, reports,
// icons, error pages): the header written, then exactly the body announced.
TEST_F(StoreTest, AReplyWrittenIntoAnEntryCountsItsHeaderForTheLengthCheck)
{
    for (bool with_body : {false, true}) {
        StoreEntry *e = storeTestEntry("http://w/");
        HttpReply *rep = httpReplyNew();
        httpReplyComposeHeaders(rep, 1, 0, HTTP_OK, nullptr, "text/plain", 5, -1, -1);
        if (with_body) {
            MemBuf body;
            memBufInitDefault(&body);
            memBufAppendBytes(&body, "12345", 5);
            httpBodySetBuffer(&rep->body, &body);
        }
        httpReplyWriteToEntry(rep, e);
        EXPECT_EQ(rep->hdr_sz, e->mem_obj->inmem_hi - (with_body ? 5 : 0));
        httpReplyAdopt(e->mem_obj->reply, rep);
        if (!with_body)
            storeAppend(e, "12345", 5);
        storeComplete(e);
        EXPECT_FALSE(EBIT_TEST(e->flags, ENTRY_BAD_LENGTH)) << with_body;
        EXPECT_FALSE(EBIT_TEST(e->flags, RELEASE_REQUEST)) << with_body;
        storeRelease(e);
        storeUnlockObject(e);
    }
}

TEST_F(StoreTest, CompletionStampsTheRequestsHierarchyNote)
{
    StoreEntry *e = storeTestEntry("http://a/");
    request_t *r = storeTestRequest(METHOD_GET, "http://a/");
    e->mem_obj->request = requestLinkAdd(r);
    storeTestAppend(e, 10);
    storeTestSetTime(1000042);
    current_time.tv_usec = 7;
    storeComplete(e);
    EXPECT_EQ(r->hier.store_complete_stop.tv_sec, 1000042);
    EXPECT_EQ(r->hier.store_complete_stop.tv_usec, 7);
    storeUnlockObject(e);
    requestLinkDrop(r);
}

TEST_F(StoreTest, ValidLengthCases)
{
    struct Row {
        int status;
        int method;
        int64_t content_length;
        int appended;
        int want;
        // clang-format off
    } rows[] = {
        {200, METHOD_GET, 1000, 1100, 1},  // header 100 + body 1000
        {200, METHOD_GET, 1000, 1090, 0},  // too small
        {200, METHOD_GET, -1, 5, 1},       // unspecified length
        {304, METHOD_GET, 1000, 100, 1},   // no body expected
        {200, METHOD_HEAD, 1000, 100, 1},
    };
    // clang-format on
    for (const Row &r : rows) {
        StoreEntry *e = storeCreateEntry("http://v/", "http://v/", REQ_CACHABLE, r.method);
        storeTestSetReply(e->mem_obj->reply, r.status, 100, r.content_length);
        storeTestAppend(e, r.appended);
        e->mem_obj->object_sz = e->mem_obj->inmem_hi;
        EXPECT_EQ(storeEntryValidLength(e), r.want) << r.status << " " << r.content_length << " " << r.appended;
        storeUnlockObject(e);
    }
}

TEST_F(StoreTest, CachabilityDecisionAndCounters)
{
    enum Setup {
        PLAIN,
        BAD_LENGTH,
        RELEASE,
        NOT_CACHABLE,
        NEGCACHED,
        TOO_BIG_CL,
        TOO_BIG_DATA,
        TOO_SMALL,
        PRIVATE,
        SWAPPING,
        TOO_MANY_FILES,
        TOO_MANY_FDS
    };
    struct Row {
        Setup setup;
        int want;
        int StoreCheckCachableCounters::*counter;
        bool released;
    } rows[] = {
        {PLAIN, 1, &StoreCheckCachableCounters::yes_default, false},
        {BAD_LENGTH, 0, &StoreCheckCachableCounters::wrong_content_length, true},
        {RELEASE, 0, &StoreCheckCachableCounters::release_request, true},
        {NOT_CACHABLE, 0, &StoreCheckCachableCounters::not_entry_cachable, true},
        {NEGCACHED, 0, &StoreCheckCachableCounters::negative_cached, false},
        {TOO_BIG_CL, 0, &StoreCheckCachableCounters::too_big, true},
        {TOO_BIG_DATA, 0, &StoreCheckCachableCounters::too_big, true},
        {TOO_SMALL, 0, &StoreCheckCachableCounters::too_small, true},
        {PRIVATE, 0, &StoreCheckCachableCounters::private_key, true},
        {SWAPPING, 1, nullptr, false},
        {TOO_MANY_FILES, 0, &StoreCheckCachableCounters::too_many_open_files, true},
        {TOO_MANY_FDS, 0, &StoreCheckCachableCounters::too_many_open_fds, true},
    };
    const int saved_open = open_fd_count, saved_reserved = reserved_fd;
    for (const Row &r : rows) {
        memset(&store_check_cachable_hist, 0, sizeof(store_check_cachable_hist));
        storeSettingsDefaults();
        StoreEntry *e = storeTestEntry("http://c/");
        storeTestSetReply(e->mem_obj->reply, 200, 100, 50);
        storeTestAppend(e, 150);
        switch (r.setup) {
        case PLAIN:
            break;
        case BAD_LENGTH:
            e->store_status = STORE_OK;
            EBIT_SET(e->flags, ENTRY_BAD_LENGTH);
            break;
        case RELEASE:
            EBIT_SET(e->flags, RELEASE_REQUEST);
            break;
        case NOT_CACHABLE:
            EBIT_CLR(e->flags, ENTRY_CACHABLE);
            break;
        case NEGCACHED:
            storeMarkNegativeCached(e);
            break;
        case TOO_BIG_CL:
            e->mem_obj->reply->content_length = 5 << 20; // 5 MB > 4096 KB
            break;
        case TOO_BIG_DATA:
            StoreConfig.maximum_object_size = 100;
            break;
        case TOO_SMALL:
            StoreConfig.minimum_object_size = 51;
            break;
        case PRIVATE:
            storeMakePrivateKey(e);
            break;
        case SWAPPING:
            StoreConfig.max_open_disk_fds = 1;
            store_open_disk_fd = 5;
            e->swap_status = SWAPOUT_WRITING;
            break;
        case TOO_MANY_FILES:
            StoreConfig.max_open_disk_fds = 1;
            store_open_disk_fd = 5;
            break;
        case TOO_MANY_FDS:
            reserved_fd = 100;
            open_fd_count = Quarn_MaxFD - 99;
            break;
        }
        EXPECT_EQ(storeCheckCachable(e), r.want) << r.setup;
        if (r.counter) {
            EXPECT_EQ(store_check_cachable_hist.*r.counter, 1) << r.setup;
        }
        int total = 0;
        for (int StoreCheckCachableCounters::*c :
             {&StoreCheckCachableCounters::not_entry_cachable, &StoreCheckCachableCounters::release_request,
              &StoreCheckCachableCounters::wrong_content_length, &StoreCheckCachableCounters::negative_cached,
              &StoreCheckCachableCounters::too_big, &StoreCheckCachableCounters::too_small,
              &StoreCheckCachableCounters::private_key, &StoreCheckCachableCounters::too_many_open_files,
              &StoreCheckCachableCounters::too_many_open_fds, &StoreCheckCachableCounters::yes_default})
            total += store_check_cachable_hist.*c;
        EXPECT_EQ(total, r.counter ? 1 : 0) << r.setup;
        EXPECT_EQ(EBIT_TEST(e->flags, RELEASE_REQUEST) != 0, r.released) << r.setup;
        if (r.setup == NEGCACHED) {
            // Still a usable negative hit under its public key.
            EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_CACHABLE));
            EXPECT_EQ(storeFindPublicByUrl("http://c/", METHOD_GET), e);
        }
        store_open_disk_fd = 0;
        open_fd_count = saved_open;
        reserved_fd = saved_reserved;
        e->swap_status = SWAPOUT_NONE;
        storeUnlockObject(e);
    }
}

TEST_F(StoreTest, CachableStatsReport)
{
    // Served by the cache manager under its own name, to anyone, in one go.
    const cachemgr_action *action = cachemgrFindAction("store_check_cachable_stats");
    ASSERT_NE(action, nullptr);
    EXPECT_STREQ(action->desc, "storeCheckCachable() Stats");
    EXPECT_EQ(action->handler, storeCheckCachableStats);
    EXPECT_EQ(action->flags.pw_req, 0u);
    EXPECT_EQ(action->flags.atomic, 1u);
    store_check_cachable_hist.not_entry_cachable = 1;
    store_check_cachable_hist.too_big = 3;
    store_check_cachable_hist.yes_default = 12;
    EXPECT_EQ(reportText(storeCheckCachableStats), "Category\t Count\n"
                                                   "no.not_entry_cachable\t1\n"
                                                   "no.release_request\t0\n"
                                                   "no.wrong_content_length\t0\n"
                                                   "no.negative_cached\t0\n"
                                                   "no.too_big\t3\n"
                                                   "no.too_small\t0\n"
                                                   "no.private_key\t0\n"
                                                   "no.too_many_open_files\t0\n"
                                                   "no.too_many_open_fds\t0\n"
                                                   "yes.default\t12\n");
}

TEST_F(StoreTest, QuickAbortDecision)
{
    struct Row {
        const char *what;
        int64_t min_kb, max_kb;
        int pct;
        int64_t content_length; // body; header is 200 bytes
        int64_t received;       // bytes of the object so far
        bool private_key;
        int want;
    } rows[] = {
        {"20 KB still to come", 16, 16, 95, 40000, 200 + 40000 - 20480, false, 1},
        {"10 KB still to come", 16, 16, 95, 40000, 200 + 40000 - 10240, false, 0},
        {"disabled", -1, 16, 95, 40000, 200, false, 0},
        {"no content length", 16, 16, 95, -1, 500, false, 1},
        {"private key", 16, 16, 95, 40000, 200 + 40000 - 10240, true, 1},
        {"past the point of no return", 0, 100, 50, 10000, 6000, false, 0},
        {"not yet past it", 0, 100, 50, 10000, 4000, false, 1},
        {"tiny object", 0, 100, 50, -150, 10, false, 0},
        // Limits in KB too large for an int, or for bytes in 64 bits.
        {"past the point under a 3000 GB maximum", 0, 3000LL << 20, 5, 40000, 30000, false, 0},
        {"maximum beyond 64-bit bytes", 0, INT64_MAX / 512, 5, 40000, 30000, false, 0},
    };
    for (const Row &r : rows) {
        StoreConfig.quick_abort_min = r.min_kb;
        StoreConfig.quick_abort_max = r.max_kb;
        StoreConfig.quick_abort_pct = r.pct;
        StoreEntry *e = storeTestEntry("http://q/");
        storeTestSetReply(e->mem_obj->reply, 200, 200, r.content_length);
        storeTestAppend(e, static_cast<int>(r.received));
        if (r.private_key)
            storeMakePrivateKey(e);
        EXPECT_EQ(CheckQuickAbort2(e), r.want) << r.what;
        const int aborted = statCounter.aborted_requests;
        storeLockObject(e);
        storeCheckQuickAbort(e); // nobody reads it: the decision applies
        EXPECT_EQ(statCounter.aborted_requests - aborted, r.want) << r.what;
        EXPECT_EQ(EBIT_TEST(e->flags, ENTRY_ABORTED) != 0, r.want == 1) << r.what;
        storeUnlockObject(e);
        storeUnlockObject(e);
    }
}

TEST_F(StoreTest, TimestampFromDateAndAge)
{
    struct Row {
        time_t date; // relative to now; 1 means "no Date"
        int age;
        time_t want;         // relative to now
        time_t want_expires; // relative to now, for an Expires an hour from now
        // clang-format off
    } rows[] = {
        {1, 30, -30, 3570},       // no Date, Age 30: the hour counts from arrival
        {-100, -1, -100, 3600},   // Date only
        {-100, 300, -300, 3400},  // an Age older than the Date moves it back
        {-100, 50, -100, 3600},   // an Age within the Date's distance changes nothing
        {+60, -1, 0, 3540},       // a Date in the future is now; Expires counts from it
    };
    // clang-format on
    for (const Row &r : rows) {
        StoreEntry *e = storeTestEntry("http://t/");
        HttpReply *rep = e->mem_obj->reply;
        rep->date = r.date == 1 ? -1 : curtime + r.date;
        if (r.age >= 0)
            storeTestSetReplyAge(rep, r.age);
        httpHeaderAddTime(&rep->header, HDR_EXPIRES, curtime + 3600);
        rep->last_modified = curtime - 7200;
        storeSetTimesFromReply(e);
        EXPECT_EQ(e->timestamp, curtime + r.want) << r.date << " " << r.age;
        EXPECT_EQ(e->expires, curtime + r.want_expires) << r.date << " " << r.age;
        EXPECT_EQ(e->lastmod, curtime - 7200);
        storeUnlockObject(e);
    }
}

namespace {
StoreEntry *hotObject(const char *url, int bytes)
{
    StoreEntry *e = storeTestCompleteEntry(url, bytes);
    storeUnlockObject(e);
    return e;
}
} // namespace

TEST_F(StoreTest, MemoryLimitEvictsLeastRecentlyUsedHotObjects)
{
    StoreConfig.cache_mem = 8 * 4096;
    storeComputeLimits();
    EXPECT_EQ(store_page_limit, 8);
    const int base = memInUse(MEM_MEM_NODE);
    ASSERT_EQ(base, 0);
    hotObject("http://a/", 8192);
    hotObject("http://b/", 8192);
    hotObject("http://c/", 8192);
    ASSERT_EQ(memInUse(MEM_MEM_NODE), 6);
    ASSERT_EQ(hot_object_count, 3);
    // Reading a takes it to the recent end.
    StoreEntry *a = storeFindPublicByUrl("http://a/", METHOD_GET);
    storeLockObject(a);
    storeUnlockObject(a);
    storeTestSetTime(curtime + 1);
    StoreEntry *d = storeTestEntry("http://d/");
    storeTestAppend(d, 8192); // 6 pages in use + 3 needed reach the limit of 8
    EXPECT_EQ(storeFindPublicByUrl("http://b/", METHOD_GET), nullptr);
    EXPECT_NE(storeFindPublicByUrl("http://a/", METHOD_GET), nullptr);
    EXPECT_NE(storeFindPublicByUrl("http://c/", METHOD_GET), nullptr);
    EXPECT_EQ(hot_object_count, 2);
    // Over the limit again within the same second: the next one goes at
    // once, so that hot objects never pile up past the limit for a second.
    storeTestAppend(d, 8192);
    EXPECT_EQ(storeFindPublicByUrl("http://c/", METHOD_GET), nullptr);
    EXPECT_NE(storeFindPublicByUrl("http://a/", METHOD_GET), nullptr);
    EXPECT_EQ(hot_object_count, 1);
    storeUnlockObject(d);
}

TEST_F(StoreTest, BusyHotObjectsAreNotEvicted)
{
    StoreConfig.cache_mem = 4 * 4096;
    storeComputeLimits();
    hotObject("http://a/", 4096);
    hotObject("http://b/", 4096);
    StoreEntry *a = storeFindPublicByUrl("http://a/", METHOD_GET);
    StoreEntry *b = storeFindPublicByUrl("http://b/", METHOD_GET);
    storeLockObject(a); // readers hold both
    storeLockObject(b);
    storeTestSetTime(curtime + 1);
    StoreEntry *d = storeTestEntry("http://d/");
    storeTestAppend(d, 4096); // over the limit, but nothing may go
    EXPECT_EQ(storeFindPublicByUrl("http://a/", METHOD_GET), a);
    EXPECT_EQ(storeFindPublicByUrl("http://b/", METHOD_GET), b);
    EXPECT_EQ(hot_object_count, 2);
    storeUnlockObject(b);
    storeUnlockObject(a);
    // Once idle again they go, least recently used first.
    storeTestSetTime(curtime + 1);
    storeTestAppend(d, 1);
    EXPECT_EQ(storeFindPublicByUrl("http://b/", METHOD_GET), nullptr);
    EXPECT_EQ(storeFindPublicByUrl("http://a/", METHOD_GET), a);
    storeUnlockObject(d);
}

TEST_F(StoreTest, SmallObjectsStayWholeLargeOnesAreTrimmed)
{
    struct Row {
        int bytes;
        bool cachable;
        int64_t content_length; // -1 unknown
        int64_t on_disk;        // bytes the disk writer has taken
        int64_t reader_at;
        int64_t want_lo;
        // clang-format off
    } rows[] = {
        {8192, true, -1, 8192, 5000, 0},          // 8 KB: kept whole, it may become a hot object
        {8193, true, -1, 8193, 5000, 4096},       // one byte more: trimmed behind the reader
        {6 * 1024, true, 20000, 6 * 1024, 5000, 4096},  // the reply says it will grow past 8 KB
        {6 * 1024, false, -1, 0, 5000, 4096},     // not wanted on disk: trimmed behind the reader
        {20 * 1024, false, -1, 0, 16384, 16384},
        {20 * 1024, true, -1, 0, 16384, 0},       // waits for the disk writer, which has written nothing
        {20 * 1024, true, -1, 9000, 16384, 8192}, // and frees only what it has written
    };
    // clang-format on
    for (const Row &r : rows) {
        StoreEntry *e = storeTestEntry("http://m/", r.cachable);
        e->mem_obj->reply->content_length = r.content_length;
        storeTestAppend(e, r.bytes);
        e->mem_obj->swapout.queue_offset = r.on_disk;
        generic_cbdata *owner = cbdataAlloc(generic_cbdata);
        store_client *sc = storeClientAttach(e, owner);
        sc->copy_offset = r.reader_at;
        storeSwapOutTrimMemory(e);
        EXPECT_EQ(e->mem_obj->inmem_lo, r.want_lo) << r.bytes << " " << r.cachable << " " << r.on_disk;
        EXPECT_EQ(e->mem_obj->data.origin_offset, r.want_lo);
        storeUnregister(sc, e, owner);
        cbdataFree(owner);
        storeUnlockObject(e);
    }
}

// Objects in flight are kept whole only while the pages that the memory limit
// cannot purge leave room under it. Hot objects do not count, since the
// limit makes room by purging them (this one is busy, so that it stays).
TEST_F(StoreTest, ObjectsInFlightStopBeingKeptWholeOnceTheyFillTheMemoryLimit)
{
    StoreConfig.cache_mem = 6 * 4096;
    StoreConfig.maximum_object_size_in_memory = 64 * 1024;
    storeComputeLimits();
    StoreEntry *hot = hotObject("http://hot/", 4 * 4096);
    storeLockObject(hot);
    generic_cbdata *owner = cbdataAlloc(generic_cbdata);
    // Written to disk whole, read up to byte 5000.
    auto inFlight = [&](const char *url, int pages, store_client **sc) {
        StoreEntry *e = storeTestEntry(url);
        storeTestAppend(e, pages * 4096);
        e->mem_obj->swapout.queue_offset = pages * 4096;
        *sc = storeClientAttach(e, owner);
        (*sc)->copy_offset = 5000;
        storeSwapOutTrimMemory(e);
        return e;
    };
    store_client *sc1, *sc2;
    StoreEntry *e1 = inFlight("http://e1/", 3, &sc1);
    EXPECT_EQ(e1->mem_obj->inmem_lo, 0) << "7 pages over a limit of 6, but 4 of them hot";
    StoreEntry *e2 = inFlight("http://e2/", 4, &sc2);
    EXPECT_EQ(e2->mem_obj->inmem_lo, 4096) << "the 7 pages in flight fill the limit";
    storeSwapOutTrimMemory(e1);
    EXPECT_EQ(e1->mem_obj->inmem_lo, 4096) << "the 6 pages left in flight still fill it";
    // Room again, but e1 can no longer become a hot object: what its
    // reader has passed goes on being freed.
    storeUnregister(sc2, e2, owner);
    storeUnlockObject(e2);
    sc1->copy_offset = 9000;
    storeSwapOutTrimMemory(e1);
    EXPECT_EQ(e1->mem_obj->inmem_lo, 8192);
    storeUnregister(sc1, e1, owner);
    storeUnlockObject(e1);
    cbdataFree(owner);
    storeUnlockObject(hot);
}

TEST_F(StoreTest, MaintainRunsEverySecond)
{
    eventAdd("storeMaintain", MaintainSwapSpace, nullptr, 1.0, 1);
    EXPECT_TRUE(eventIsScheduled(MaintainSwapSpace, nullptr));
    for (int second = 1; second <= 3; second++) {
        storeTestSetTime(curtime + 1);
        storeTestRunEvents();
        // It ran and queued itself one second ahead.
        EXPECT_TRUE(eventIsScheduled(MaintainSwapSpace, nullptr));
        EXPECT_EQ(eventMsecToNext(), 1000) << second;
    }
}

TEST_F(StoreTest, EntryResetDropsTheData)
{
    StoreEntry *e = storeTestEntry("http://r/");
    storeTestAppend(e, 9000);
    e->timestamp = e->expires = e->lastmod = 5;
    const int pages = memInUse(MEM_MEM_NODE);
    storeEntryReset(e);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), pages - 3);
    EXPECT_EQ(e->mem_obj->inmem_hi, 0);
    EXPECT_EQ(e->timestamp, -1);
    EXPECT_EQ(e->mem_obj->reply->content_length, -1);
    storeTestAppend(e, 10);
    EXPECT_EQ(e->mem_obj->inmem_hi, 10);
    storeUnlockObject(e);
}

TEST_F(StoreTest, EntryResetForgetsWhatTheDiskWriterTook)
{
    // A first reply was handed to the disk writer, whose file then closed;
    // the refill must not count the old reply's bytes as written.
    StoreEntry *e = storeTestEntry("http://r/");
    storeTestAppend(e, 20 * 1024);
    e->mem_obj->swapout.queue_offset = 20 * 1024;
    e->mem_obj->swapout.memnode = e->mem_obj->data.tail;
    storeEntryReset(e);
    EXPECT_EQ(e->mem_obj->swapout.memnode, nullptr); // its page is gone
    EXPECT_EQ(storeSwapOutObjectBytesOnDisk(e->mem_obj), 0);
    generic_cbdata *owner = cbdataAlloc(generic_cbdata);
    store_client *sc = storeClientAttach(e, owner);
    storeTestAppend(e, 20 * 1024);
    sc->copy_offset = 16384;
    storeSwapOutTrimMemory(e);
    EXPECT_EQ(e->mem_obj->inmem_lo, 0); // none of the new bytes is on disk yet
    storeUnregister(sc, e, owner);
    cbdataFree(owner);
    storeUnlockObject(e);
}

TEST_F(StoreTest, LoggedUrlsCarryNoPassword)
{
    struct Row {
        const char *url;
        const char *want;
    } rows[] = {
        {"http://user:secret@host/path", "http://host/path"},
        {"http://user:sec@ret@host/path", "http://host/path"},
        {"ftp://anonymous@ftp.example/pub/", "ftp://ftp.example/pub/"},
        {"http://host/path@with-at", "http://host/path@with-at"},
        {"http://host/", "http://host/"},
    };
    for (const Row &r : rows)
        EXPECT_STREQ(storeUrlForLog(r.url), r.want) << r.url;
    LogCapture log(20, 3);
    StoreEntry *e = storeCreateEntry("http://user:secret@host/x", nullptr, REQ_CACHABLE, METHOD_GET);
    storeUnlockObject(e);
    const std::string text = log.text();
    EXPECT_NE(text.find("http://host/x"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST_F(StoreDiskTest, ReleasesDuringARebuildWaitForTheLateReleaseEvent)
{
    const int dirn = addDir("cache");
    start();
    LogCapture log(20, 1);
    std::vector<std::string> files;
    for (int i = 0; i < 25; i++) {
        char url[64];
        snprintf(url, sizeof(url), "http://late/%d", i);
        StoreEntry *e = storeTestCompleteEntry(url, 100);
        ASSERT_EQ(e->swap_status, SWAPOUT_DONE) << url;
        files.push_back(storeUfsFilePath(storeDir(dirn), e->swap_filen, nullptr));
        storeUnlockObject(e); // a hot object with a file
    }
    const int entries = memInUse(MEM_STOREENTRY);
    store_dirs_rebuilding = 1;
    for (int i = 0; i < 25; i++) {
        char url[64];
        snprintf(url, sizeof(url), "http://late/%d", i);
        StoreEntry *e = storeFindPublicByUrl(url, METHOD_GET);
        ASSERT_NE(e, nullptr);
        storeRelease(e);
        // Kept, locked, without its memory, until the rebuild is over.
        EXPECT_EQ(e->mem_obj, nullptr);
        EXPECT_EQ(e->lock_count, 1u);
        EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
        EXPECT_EQ(storeFindPublicByUrl(url, METHOD_GET), nullptr);
    }
    EXPECT_EQ(memInUse(MEM_STOREENTRY), entries);
    struct stat sb;
    EXPECT_EQ(stat(files[0].c_str(), &sb), 0); // the file waits too
    storeTestSetTime(curtime + 1);
    eventRun(); // still rebuilding: it waits another second
    EXPECT_EQ(memInUse(MEM_STOREENTRY), entries);
    store_dirs_rebuilding = 0;
    storeTestSetTime(curtime + 1);
    for (int i = 0; i < 10 && memInUse(MEM_STOREENTRY) > entries - 25; i++)
        eventRun(); // ten per step, the next steps at once
    EXPECT_EQ(memInUse(MEM_STOREENTRY), entries - 25);
    for (const std::string &f : files)
        EXPECT_NE(stat(f.c_str(), &sb), 0) << f;
    EXPECT_NE(log.text().find("storeLateRelease: released 25 objects\n"), std::string::npos) << log.text();
}
