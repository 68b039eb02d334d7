// Store clients on the real event queue: reads at and beyond the end,
// waiting for appends, deferred re-entrant requests, detaching with a read
// pending, and several readers following one object while it is written.
#include "store_testlib.h"

#include "heap_allocations_testlib.h"

#include "report_text.h"

#include <vector>

namespace {

// One reader: its own buffer, offsets and what it was told.
struct Reader {
    StoreEntry *e;
    store_client *sc;
    char buf[4096];
    int64_t offset; // next object offset wanted
    size_t want;    // bytes per request
    int calls;
    ssize_t last;
    int depth; // > 1 would mean a callback ran inside a callback
    int max_depth;
    bool again;            // ask for the next bytes from inside the callback
    bool detach_peer;      // detach `peer` from inside the callback
    bool teardown;         // on -1, tear down as an owner does: detach, drop the entry's lock
    int teardown_detached; // what that storeUnregister returned
    Reader *peer;
    std::vector<char> got;
};
CBDATA_TYPE(Reader);

void readerCallback(void *data, char *buf, ssize_t size);

void readerAsk(Reader *r)
{
    storeClientCopy(r->sc, r->e, r->offset, r->offset, r->want, r->buf, readerCallback, r);
}

void readerCallback(void *data, char *buf, ssize_t size)
{
    Reader *r = cbdataCast<Reader>(data);
    r->depth++;
    r->max_depth = std::max(r->max_depth, r->depth);
    r->calls++;
    r->last = size;
    EXPECT_EQ(buf, r->buf);
    if (size > 0) {
        r->got.insert(r->got.end(), buf, buf + size);
        r->offset += size;
        if (r->again)
            readerAsk(r);
    }
    if (size < 0 && r->teardown) {
        r->teardown = false;
        r->teardown_detached = storeUnregister(r->sc, r->e, r);
        storeUnlockObject(r->e);
    }
    if (r->detach_peer && r->peer) {
        storeUnregister(r->peer->sc, r->e, r->peer);
        r->peer->sc = nullptr;
        r->peer = nullptr;
    }
    r->depth--;
}

Reader *readerAttach(StoreEntry *e, size_t want = 4096)
{
    CBDATA_INIT_TYPE(Reader);
    Reader *r = cbdataAlloc(Reader);
    new (&r->got) std::vector<char>();
    r->e = e;
    r->want = want;
    r->sc = storeClientAttach(e, r);
    return r;
}

// A reader that asks for the next bytes from inside each callback, its
// first request made.
Reader *readerAskingAgain(StoreEntry *e)
{
    Reader *r = readerAttach(e);
    r->again = true;
    readerAsk(r);
    return r;
}

void readerDetach(Reader *r)
{
    if (r->sc)
        storeUnregister(r->sc, r->e, r);
    r->got.~vector();
    cbdataFree(r);
}

} // namespace

TEST_F(StoreTest, ReadAtTheEndGetsZeroAtOnce)
{
    StoreEntry *e = storeTestCompleteEntry("http://a/", 3000);
    Reader *r = readerAttach(e);
    EXPECT_EQ(r->sc->type, STORE_MEM_CLIENT);
    EXPECT_EQ(e->refcount, 1);
    r->offset = 3000;
    readerAsk(r);
    EXPECT_EQ(r->calls, 1); // before storeClientCopy returned
    EXPECT_EQ(r->last, 0);
    // And a read inside the object is served from memory at once.
    r->offset = 1000;
    readerAsk(r);
    EXPECT_EQ(r->calls, 2);
    EXPECT_EQ(r->last, 2000);
    EXPECT_TRUE(storeTestPatternAt(r->got.data(), 1000, 2000));
    readerDetach(r);
    storeUnlockObject(e);
}

TEST_F(StoreTest, ReadBeyondTheDataWaitsForTheNextAppend)
{
    StoreEntry *e = storeTestEntry("http://a/");
    storeTestAppend(e, 100);
    Reader *r = readerAttach(e);
    r->offset = 100;
    readerAsk(r);
    EXPECT_EQ(r->calls, 0);
    EXPECT_TRUE(storeClientCopyIsPending(r->sc, e, r));
    storeTestAppend(e, 50);
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->last, 50);
    EXPECT_TRUE(storeTestPatternAt(r->got.data(), 100, 50));
    EXPECT_FALSE(storeClientCopyIsPending(r->sc, e, r));
    // Waiting at the end of a pending object; completion says "the end".
    readerAsk(r);
    EXPECT_EQ(r->calls, 1);
    storeComplete(e);
    EXPECT_EQ(r->calls, 2);
    EXPECT_EQ(r->last, 0);
    readerDetach(r);
    storeUnlockObject(e);
}

// Called back without a buffer: takes what it was told of from the pages.
void pagesCallback(void *data, char *buf, ssize_t size)
{
    Reader *r = cbdataCast<Reader>(data);
    r->calls++;
    r->last = size;
    EXPECT_EQ(buf, nullptr);
    if (size <= 0)
        return;
    mem_span spans[4];
    int n = 0;
    EXPECT_EQ(storeClientReferPages(r->sc, r->e, r->offset, (size_t)size, spans, 4, &n), size);
    for (int i = 0; i < n; i++) {
        r->got.insert(r->got.end(), spans[i].bytes, spans[i].bytes + spans[i].len);
        memNodeRelease(spans[i].node);
    }
    r->offset += size;
}

// A memory reader may wait without a buffer: it hears how many bytes are
// there (at most what it asked for) and takes them without a copy, from an
// object still arriving as from a complete one.
TEST_F(StoreTest, AReaderWithoutABufferIsToldOfTheBytesAndTakesThePages)
{
    StoreEntry *e = storeTestEntry("http://a/");
    storeTestAppend(e, 100);
    Reader *r = readerAttach(e);
    r->offset = 100;
    storeClientCopy(r->sc, e, r->offset, r->offset, 4096, nullptr, pagesCallback, r);
    EXPECT_EQ(r->calls, 0);
    storeTestAppend(e, 5000);
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->last, 4096);
    storeClientCopy(r->sc, e, r->offset, r->offset, 4096, nullptr, pagesCallback, r);
    EXPECT_EQ(r->calls, 2);
    EXPECT_EQ(r->last, 904);
    EXPECT_TRUE(storeTestPatternAt(r->got.data(), 100, 5000));
    storeClientCopy(r->sc, e, r->offset, r->offset, 4096, nullptr, pagesCallback, r);
    storeComplete(e);
    EXPECT_EQ(r->calls, 3);
    EXPECT_EQ(r->last, 0);
    readerDetach(r);
    storeUnlockObject(e);
}

TEST_F(StoreTest, RequestFromInsideACallbackIsDeferredToAnEvent)
{
    StoreEntry *e = storeTestCompleteEntry("http://a/", 3 * 4096);
    Reader *r = readerAskingAgain(e);
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->max_depth, 1);
    EXPECT_TRUE(r->sc->flags.copy_event_pending);
    const std::string events = reportText(eventDump);
    EXPECT_NE(events.find("\nstoreClientCopyEvent\t0.000000 seconds\t0\tyes\n"), std::string::npos) << events;
    storeTestRunEvents();   // each event serves one request, which queues the next
    EXPECT_EQ(r->calls, 4); // three pages, then the end
    EXPECT_EQ(r->last, 0);
    EXPECT_EQ(r->max_depth, 1);
    ASSERT_EQ(r->got.size(), 3u * 4096);
    EXPECT_TRUE(storeTestPatternAt(r->got.data(), 0, 3 * 4096));
    readerDetach(r);
    storeUnlockObject(e);
}

TEST_F(StoreTest, DeferredRequestOfADetachedReaderIsDropped)
{
    StoreEntry *e = storeTestCompleteEntry("http://a/", 2 * 4096);
    Reader *r = readerAskingAgain(e);
    ASSERT_TRUE(r->sc->flags.copy_event_pending);
    // Detaching answers the queued request with -1; the event then finds
    // the reader gone and does nothing.
    storeUnregister(r->sc, e, r);
    r->sc = nullptr;
    EXPECT_EQ(r->calls, 2);
    EXPECT_EQ(r->last, -1);
    storeTestRunEvents();
    EXPECT_EQ(r->calls, 2);
    readerDetach(r);
    storeUnlockObject(e);
}

TEST_F(StoreTest, DetachingWithAReadPendingReportsMinusOne)
{
    StoreEntry *e = storeTestEntry("http://a/");
    storeLockObject(e); // the fetch's own lock, so a quick abort keeps it
    Reader *r = readerAttach(e);
    readerAsk(r);
    EXPECT_EQ(r->calls, 0);
    EXPECT_EQ(storeUnregister(r->sc, e, r), 1);
    r->sc = nullptr;
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->last, -1);
    EXPECT_EQ(storePendingNClients(e), 0);
    // The last reader left a fetch with no known length: it is quick-aborted.
    EXPECT_TRUE(EBIT_TEST(e->flags, ENTRY_ABORTED));
    EXPECT_EQ(storeUnregister(nullptr, e, r), 0);
    readerDetach(r);
    storeUnlockObject(e);
    storeUnlockObject(e);
}

TEST_F(StoreTest, AnOwnerMayTearDownFromTheMinusOneOfItsOwnDetach)
{
    // The owner's reader has a deferred request queued when the owner goes
    // away; the -1 that detaching reports sends it through its error path,
    // which detaches again and drops its lock: the entry's last, or not.
    for (const bool bystander : {false, true}) {
        StoreEntry *e = storeTestCompleteEntry("http://a/", 2 * 4096);
        storeRelease(e); // held: destroyed at its last unlock
        const int entries = memInUse(MEM_STOREENTRY);
        Reader *other = nullptr;
        if (bystander) {
            storeLockObject(e);
            other = readerAttach(e);
        }
        Reader *r = readerAskingAgain(e);
        ASSERT_TRUE(r->sc->flags.copy_event_pending);
        r->teardown = true;
        EXPECT_EQ(storeUnregister(r->sc, e, r), 1) << bystander;
        r->sc = nullptr;
        EXPECT_EQ(r->last, -1);
        EXPECT_EQ(r->teardown_detached, 0) << bystander; // already detached: nothing more to do
        if (bystander) {
            EXPECT_EQ(storePendingNClients(e), 1);
            readerDetach(other);
            storeUnlockObject(e);
        }
        EXPECT_EQ(memInUse(MEM_STOREENTRY), entries - 1) << bystander;
        storeTestRunEvents();
        EXPECT_EQ(r->calls, 2);
        readerDetach(r);
    }
}

TEST_F(StoreTest, SeveralReadersFollowOneObjectAtTheirOwnOffsets)
{
    StoreEntry *e = storeTestEntry("http://a/");
    storeTestSetReply(e->mem_obj->reply, 200, 0, 30000);
    Reader *fast = readerAttach(e, 4096);
    Reader *slow = readerAttach(e, 1000);
    Reader *late = nullptr;
    fast->again = true;
    readerAsk(fast);
    readerAsk(slow);
    int written = 0;
    while (written < 30000) {
        const int n = std::min(3000, 30000 - written);
        storeTestAppend(e, n);
        written += n;
        storeTestRunEvents();
        if (slow->calls > 0 && !storeClientCopyIsPending(slow->sc, e, slow))
            readerAsk(slow);
        if (written == 12000) {
            late = readerAskingAgain(e);
        }
    }
    storeComplete(e);
    for (int i = 0; i < 100; i++) {
        storeTestRunEvents();
        if (!storeClientCopyIsPending(slow->sc, e, slow) && slow->last != 0)
            readerAsk(slow);
    }
    for (Reader *r : {fast, slow, late}) {
        ASSERT_EQ(r->got.size(), 30000u);
        EXPECT_TRUE(storeTestPatternAt(r->got.data(), 0, 30000));
        EXPECT_EQ(r->last, 0);
        EXPECT_EQ(r->max_depth, 1);
    }
    EXPECT_EQ(e->refcount, 3);
    readerDetach(fast);
    readerDetach(slow);
    readerDetach(late);
    storeUnlockObject(e);
}

TEST_F(StoreTest, AnObjectTooBigToKeepIsFreedBehindItsReader)
{
    StoreConfig.maximum_object_size = 64 * 1024;
    StoreEntry *e = storeTestEntry("http://big/");
    Reader *r = readerAskingAgain(e);
    int max_pages = 0;
    for (int i = 0; i < 64; i++) { // 256 KB, read as it comes
        storeTestAppend(e, 4096);
        storeTestRunEvents();
        max_pages = std::max(max_pages, memInUse(MEM_MEM_NODE));
    }
    EXPECT_EQ(r->got.size(), 64u * 4096);
    EXPECT_TRUE(storeTestPatternAt(r->got.data(), 0, 64 * 4096));
    // Past the size it may be kept at, it is let go: its pages follow the
    // reader instead of piling up.
    EXPECT_TRUE(EBIT_TEST(e->flags, RELEASE_REQUEST));
    EXPECT_LE(max_pages, 64 * 1024 / 4096 + 2);
    EXPECT_LE(memInUse(MEM_MEM_NODE), 2);
    readerDetach(r);
    storeUnlockObject(e);
}

TEST_F(StoreTest, ReadersWaitWhileForwardingHoldsTheHeaders)
{
    StoreEntry *e = storeTestEntry("http://a/");
    EBIT_SET(e->flags, ENTRY_FWD_HDR_WAIT);
    Reader *r = readerAttach(e);
    readerAsk(r);
    storeTestAppend(e, 500);
    EXPECT_EQ(r->calls, 0);
    EBIT_CLR(e->flags, ENTRY_FWD_HDR_WAIT);
    storeAppend(e, nullptr, 0); // a zero-length append only wakes readers
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->last, 500);
    readerDetach(r);
    storeUnlockObject(e);
}

TEST_F(StoreTest, AComposedReplyReachesAWaitingReaderWhole)
{
    httpHeaderInitialize();
    httpReplyInitialize();
    StoreEntry *e = storeTestEntry("http://a/");
    Reader *r = readerAttach(e);
    readerAsk(r);
    HttpReply *rep = httpReplyNew();
    httpReplyComposeHeaders(rep, 1, 0, HTTP_NOT_FOUND, nullptr, "text/plain", 5, -1, -1);
    httpHeaderAddStr(&rep->header, HDR_X_CACHE, "a field or two more than one piece");
    storeComposeReply(e, rep, "gone\n", 5);
    // One callback with the head and the body: none with a piece of the head.
    EXPECT_EQ(r->calls, 1);
    const std::string first(r->got.begin(), r->got.end());
    const size_t hdr = (size_t)e->mem_obj->reply->hdr_sz;
    EXPECT_EQ(first.size(), hdr + 5) << first;
    EXPECT_EQ(first.compare(0, 13, "HTTP/1.0 404 "), 0) << first;
    EXPECT_EQ(first.compare(hdr - 4, 9, "\r\n\r\ngone\n"), 0) << first;
    EXPECT_EQ(e->store_status, STORE_OK);
    EXPECT_EQ(e->mem_obj->reply->sline.status, HTTP_NOT_FOUND);
    EXPECT_FALSE(EBIT_TEST(e->flags, DELAY_SENDING));
    readerDetach(r);
    storeUnlockObject(e);
}

TEST_F(StoreTest, ACallbackMayDetachTheNextReader)
{
    StoreEntry *e = storeTestEntry("http://a/");
    storeLockObject(e);
    // Readers are woken newest first: `first` is attached last.
    Reader *victim = readerAttach(e);
    Reader *other = readerAttach(e);
    Reader *first = readerAttach(e);
    first->detach_peer = true;
    first->peer = other;
    readerAsk(victim);
    readerAsk(other);
    readerAsk(first);
    storeTestAppend(e, 10);
    EXPECT_EQ(first->calls, 1);
    EXPECT_EQ(other->calls, 1); // answered -1 by the detach
    EXPECT_EQ(other->last, -1);
    EXPECT_EQ(victim->calls, 1); // still served after the list changed
    EXPECT_EQ(victim->last, 10);
    readerDetach(first);
    readerDetach(other);
    readerDetach(victim);
    storeUnlockObject(e);
    storeUnlockObject(e);
}

TEST_F(StoreTest, ReaderTypes)
{
    StoreEntry *e = storeTestEntry("http://a/");
    storeTestAppend(e, 100);
    Reader *one = readerAttach(e);
    EXPECT_EQ(one->sc->type, STORE_MEM_CLIENT);
    Reader *two = readerAttach(e);
    EXPECT_EQ(two->sc->type, STORE_MEM_CLIENT); // not being swapped out
    e->swap_status = SWAPOUT_WRITING;
    Reader *three = readerAttach(e);
    EXPECT_EQ(three->sc->type, STORE_DISK_CLIENT);
    e->swap_status = SWAPOUT_NONE;
    // A disk reader whose file cannot be opened is answered -1.
    readerAsk(three);
    EXPECT_EQ(three->calls, 1);
    EXPECT_EQ(three->last, -1);
    readerDetach(three);
    readerDetach(two);
    readerDetach(one);
    storeUnlockObject(e);
}

TEST_F(StoreTest, AHitAllocatesNothingPerCopy)
{
    ASSERT_NE(heap_allocations_counted, 0);
    StoreEntry *e = storeTestCompleteEntry("http://hit/", 64 * 1024);
    storeUnlockObject(e); // a hot object now
    const StoreKey key = storeKeyPublicForUrl("http://hit/", METHOD_GET);
    storeLockObject(e);
    Reader *r = readerAttach(e); // the owner's record, made once
    storeUnregister(r->sc, e, r);
    storeUnlockObject(e);
    r->got.reserve(64 * 1024);
    long copy_allocations[2], hit_allocations[2];
    int copies[2];
    for (int round = 0; round < 2; round++) {
        const long hit_start = heap_allocations;
        StoreEntry *hit = storeGet(key);
        ASSERT_EQ(hit, e);
        storeLockObject(hit);
        r->sc = storeClientAttach(hit, r);
        const long copy_start = heap_allocations;
        r->offset = 0;
        r->got.clear();
        r->calls = 0;
        do
            readerAsk(r);
        while (r->last > 0);
        copy_allocations[round] = heap_allocations - copy_start;
        storeUnregister(r->sc, hit, r);
        r->sc = nullptr;
        storeUnlockObject(hit);
        hit_allocations[round] = heap_allocations - hit_start;
        copies[round] = r->calls;
        ASSERT_EQ(r->got.size(), 64u * 1024);
        EXPECT_TRUE(storeTestPatternAt(r->got.data(), 0, 64 * 1024));
    }
    // Sixteen page copies and the end: no allocation for any of them.
    EXPECT_EQ(copies[0], 17);
    EXPECT_EQ(copy_allocations[0], 0);
    EXPECT_EQ(copy_allocations[1], 0);
    // With pools recycling, as a running server's do, a whole hit allocates
    // nothing once they hold a free reader record; without, just that record.
    const char *pools = getenv("QUARN_MEMORY_POOLS");
    const bool recycling = pools != nullptr && strcmp(pools, "on") == 0;
    EXPECT_EQ(hit_allocations[1], recycling ? 0 : 1);
    readerDetach(r);
}

namespace {

// A metadata list as a cache file would give it back.
struct MetaList {
    std::vector<storeSwapTLV> tlvs;
    std::vector<std::string> values;
    void add(int type, const void *value, int length)
    {
        values.emplace_back(static_cast<const char *>(value), static_cast<size_t>(length));
        tlvs.push_back(storeSwapTLV{static_cast<char>(type), length, nullptr, nullptr});
    }
    void addText(int type, const char *text) { add(type, text, static_cast<int>(strlen(text)) + 1); }
    storeSwapTLV *list()
    {
        for (size_t i = 0; i < tlvs.size(); i++) {
            tlvs[i].value = values[i].data();
            tlvs[i].next = i + 1 < tlvs.size() ? &tlvs[i + 1] : nullptr;
        }
        return tlvs.empty() ? nullptr : &tlvs[0];
    }
};

} // namespace

TEST_F(StoreTest, CacheFileMetadataMustMatchItsEntry)
{
    StoreEntry *pub = storeTestEntry("http://Host/Path");
    StoreEntry *priv = storeTestEntry("http://other/", false);
    const StoreKey pub_key = storeEntryKey(pub);
    const StoreKey wrong_key = storeKeyPublicForUrl("http://elsewhere/", METHOD_GET);
    struct Row {
        const char *what;
        StoreEntry *e;
        const StoreKey *key;
        int key_length;
        const char *url;     // with its NUL
        const char *raw_url; // or without one
        int want;
    } rows[] = {
        {"all match", pub, &pub_key, 16, "http://Host/Path", nullptr, 1},
        {"URL differs in case only", pub, &pub_key, 16, "http://host/path", nullptr, 1},
        {"key differs", pub, &wrong_key, 16, "http://Host/Path", nullptr, 0},
        {"key differs, private entry", priv, &wrong_key, 16, "http://other/", nullptr, 1},
        {"short key", pub, &pub_key, 15, "http://Host/Path", nullptr, 0},
        {"URL differs", pub, &pub_key, 16, "http://Host/Other", nullptr, 0},
        {"URL without its NUL", pub, &pub_key, 16, nullptr, "http://Host/Path", 0},
        {"URL with a line break", pub, &pub_key, 16, "http://Host/Path\nforged", nullptr, 0},
    };
    const int mismatches = storeClientMd5Mismatches;
    for (const Row &r : rows) {
        MetaList m;
        m.add(SWAP_META_KEY, r.key->bytes, r.key_length);
        m.add(SWAP_META_STD, "0123456789012345678901234567", 28);
        if (r.url)
            m.addText(SWAP_META_URL, r.url);
        else
            m.add(SWAP_META_URL, r.raw_url, static_cast<int>(strlen(r.raw_url)));
        m.add(42, "?", 1); // unknown types are passed over
        EXPECT_EQ(storeClientSwapMetaMatches(r.e, m.list()), r.want) << r.what;
    }
    EXPECT_EQ(storeClientMd5Mismatches, mismatches + 1); // only the public entry's
    // Vary headers: adopted when the entry has none, compared when it has.
    MetaList adopt;
    adopt.addText(SWAP_META_VARY, "accept-encoding=\"gzip\"");
    EXPECT_EQ(storeClientSwapMetaMatches(pub, adopt.list()), 1);
    EXPECT_STREQ(pub->mem_obj->vary_headers, "accept-encoding=\"gzip\"");
    MetaList other;
    other.addText(SWAP_META_VARY, "accept-encoding=\"br\"");
    EXPECT_EQ(storeClientSwapMetaMatches(pub, other.list()), 0);
    storeUnlockObject(pub);
    storeUnlockObject(priv);
}
