// The local digest: its size, the rebuild that scans the store table in
// chunks, the rewrite that publishes it as a store object in chunks, the
// two locks that keep them apart, and the "store_digest" report.
// Deliberately not here: the digest type (CacheDigest.cc) and reading a
// neighbour's digest (peer_digest.cc).
#include "store_digest.h"

#include <algorithm>
#include <cstring>

#include "CacheDigest.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "clock.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "refresh.h"
#include "store.h"
#include "store_dir.h"
#include "url.h"
#include "util.h"

// Keeps a summary of the store's public keys and publishes it as a store object, in small steps
// driven by timed events. A rebuild empties the digest, walks the store table and inserts the keys
// that pass storeDigestAddable; a rewrite sends headers, control block and mask into a new entry.
// Both work on the same digest in place, so sd_state holds a lock for each: a start takes its own
// lock first, then waits if the other is set, and the finish of one resumes the other. Each finish
// also queues its own next start. Setup must come before any start, since the starts assert that a
// digest exists.
CacheDigest *store_digest = nullptr;

// The rewrite lock: callback data, so that a swap-out step queued for an
// older rewrite can never write into a newer one's entry.
struct StoreDigestRewriteLock {
    StoreEntry *entry; // locked once while the rewrite runs
};
CBDATA_TYPE(StoreDigestRewriteLock);

// Progress of both jobs, all zero when nothing runs. A set lock does not tell whether its job is
// running or still waiting; if both are set, the one that started first is running.
struct StoreDigestState {
    DigestCBlock cblock;
    int rebuild_lock;                     // a rebuild runs or waits
    StoreDigestRewriteLock *rewrite_lock; // a rewrite runs or waits, else NULL
    unsigned int rebuild_offset;          // next store-table bucket
    uint64_t rewrite_offset;              // next mask byte
    int rebuild_count;
    int rewrite_count;
    double rebuild_done; // loop_dtime the last rebuild finished
    double rewrite_done; // loop_dtime the last rewrite finished (or failed to start)
};

// Reset at every rebuild.
struct StoreDigestStats {
    int del_count;
    int del_lost_count;
    int add_count;
    // Added keys that the digest already claimed to contain just before the insert.
    int add_coll_count;
    int rej_count;
    // Refused keys that the digest claims to contain all the same, because other keys set their
    // bits.
    int rej_coll_count;
};

static StoreDigestState sd_state;
static StoreDigestStats sd_stats;

static void storeDigestRebuildResume(void);
static void storeDigestRebuildStep(void *unused);
static void storeDigestRewriteResume(void);
static void storeDigestSwapOutStep(void *data);

// Entries in use decide the capacity, or the configured store size when there are none; the floor
// then applies. With an average size of 13 and a store_swap_size of 1300 the floor is 1 + 100 =
// 101, so 40 entries in use still give 101. The result is cut at 8388607 (INT32_MAX / 256). An
// average of zero or less counts as 1, which avoids a division by zero.
int storeDigestCalcCap(void)
{
    // The directories' configured size bounds the objects the store can
    // hold; what it holds now is the floor.
    const int64_t per = StoreConfig.store_avg_object_size > 0 ? StoreConfig.store_avg_object_size : 1; // KB
    const int64_t hi_cap = storeDirMaxSwapSizeKB() / per;
    const int64_t lo_cap = 1 + store_swap_size / per;
    const int64_t e_count = memInUse(MEM_STOREENTRY);
    int64_t cap = e_count ? e_count : hi_cap;
    debug(71, 2, "storeDigestCalcCap: have: %d, want %d entries; limits: [%d, %d]\n", static_cast<int>(e_count),
          static_cast<int>(cap), static_cast<int>(lo_cap), static_cast<int>(hi_cap));
    if (cap < lo_cap)
        cap = lo_cap;
    // The upper limit is not enforced: entries in use are real objects.
    return static_cast<int>(std::min<int64_t>(cap, INT32_MAX / 256));
}

void storeDigestSetup(void)
{
    // The type must be set up before storeDigestRewriteStart allocates a lock of it.
    CBDATA_INIT_TYPE(StoreDigestRewriteLock);
    // A setup starts afresh: a digest made before is let go, not lost.
    storeDigestFree();
    if (!Config.digest_generation) {
        store_digest = nullptr;
        debug(71, 3, "Local cache digest generation disabled\n");
        return;
    }
    const int cap = storeDigestCalcCap();
    store_digest = cacheDigestNew(cap, Config.digest_bits_per_entry);
    debug(71, 1, "Local cache digest enabled; rebuild/rewrite every %d/%d sec\n", Config.digest_rebuild_period,
          Config.digest_rewrite_period);
    memset(&sd_state, 0, sizeof(sd_state));
    memset(&sd_stats, 0, sizeof(sd_stats));
    cachemgrRegister("store_digest", "Store Digest", storeDigestStatsPage, 0, 1);
}

// The order matters: the rebuild takes its lock first, so the rewrite creates its entry and then
// waits. The other way round, the first object published would describe a digest that is still
// empty.
void storeDigestOnStoreReady(void)
{
    if (!store_digest)
        return;
    storeDigestRebuildStart(nullptr);
    storeDigestRewriteStart(nullptr);
}

// Can be called in any state, also before the first setup, when there is no lock or digest to
// drop. Queued events go first, because they would otherwise run against a digest or a lock that
// no longer exists.
void storeDigestFree(void)
{
    if (eventIsScheduled(storeDigestRebuildStart, nullptr))
        eventDelete(storeDigestRebuildStart, nullptr);
    if (eventIsScheduled(storeDigestRewriteStart, nullptr))
        eventDelete(storeDigestRewriteStart, nullptr);
    if (eventIsScheduled(storeDigestRebuildStep, nullptr))
        eventDelete(storeDigestRebuildStep, nullptr);
    if (StoreDigestRewriteLock *lock = sd_state.rewrite_lock) {
        // A rewrite still waiting for a rebuild holds the lock but has no step queued.
        if (eventIsScheduled(storeDigestSwapOutStep, lock))
            eventDelete(storeDigestSwapOutStep, lock);
        StoreEntry *e = lock->entry;
        // The request is dropped while the entry is still locked; after the unlock the entry may
        // be gone.
        if (e->mem_obj && e->mem_obj->request) {
            requestLinkDrop(e->mem_obj->request);
            e->mem_obj->request = nullptr;
        }
        storeUnlockObject(e);
        cbdataFree(lock);
    }
    if (store_digest)
        cacheDigestRelease(store_digest);
    store_digest = nullptr;
    memset(&sd_state, 0, sizeof(sd_state));
    memset(&sd_stats, 0, sizeof(sd_stats));
}

// ---- Rebuild ---------------------------------------------------------------

int storeDigestAddable(const StoreEntry *e)
{
    // The first test that fails decides, and the entry is only read. storeDigestAdd calls this for
    // each entry it scans, so a refusal lasts until the next rebuild looks again.
    if (!EBIT_TEST(e->flags, ENTRY_CACHABLE)) {
        debug(71, 6, "storeDigestAddable: NO: not cachable\n");
        return 0;
    }
    if (EBIT_TEST(e->flags, KEY_PRIVATE)) {
        debug(71, 6, "storeDigestAddable: NO: private key\n");
        return 0;
    }
    if (EBIT_TEST(e->flags, ENTRY_NEGCACHED)) {
        debug(71, 6, "storeDigestAddable: NO: negative cached\n");
        return 0;
    }
    if (EBIT_TEST(e->flags, RELEASE_REQUEST)) {
        debug(71, 6, "storeDigestAddable: NO: release requested\n");
        return 0;
    }
    // The flag counts only once the entry is complete; a pending entry that carries it passes this
    // test.
    if (e->store_status == STORE_OK && EBIT_TEST(e->flags, ENTRY_BAD_LENGTH)) {
        debug(71, 6, "storeDigestAddable: NO: wrong content-length\n");
        return 0;
    }
    // The limit is inclusive: an entry of exactly maximum_object_size is still taken.
    if (e->swap_file_sz > StoreConfig.maximum_object_size) {
        debug(71, 6, "storeDigestAddable: NO: too big\n");
        return 0;
    }
    // A neighbour trusts the digest until the next rebuild: what goes stale
    // before then would be a false hit.
    if (refreshDigestStale(e, Config.digest_rebuild_period)) {
        debug(71, 6, "storeDigestAdd: entry expires within %d secs, ignoring\n", Config.digest_rebuild_period);
        return 0;
    }
    return 1;
}

// Called for each entry of a scanned bucket. The digest must be asked before the insert, since
// afterwards it would contain the key in every case and each add would count as a collision.
static void storeDigestAdd(const StoreEntry *e)
{
    const int contained = cacheDigestContains(store_digest, e->key_bytes);
    if (storeDigestAddable(e)) {
        sd_stats.add_count++;
        if (contained)
            sd_stats.add_coll_count++;
        cacheDigestInsert(store_digest, e->key_bytes);
    } else {
        sd_stats.rej_count++;
        if (contained)
            sd_stats.rej_coll_count++;
    }
}

// Resizes when the wanted capacity moved by more than a tenth.
static int storeDigestResize(void)
{
    const int cap = storeDigestCalcCap();
    const int old = store_digest->capacity;
    const int diff = cap > old ? cap - old : old - cap;
    debug(71, 2, "storeDigestResize: %d -> %d; change: %d (%d%%)\n", old, cap, diff, xsafePercentInt(diff, old));
    // The tenth is an integer division of the old capacity. From 9500 the limit is 950: a wanted
    // 10000 differs by 500 and changes nothing, while 12000 differs by 2500 and resizes. Below a
    // capacity of 10 the limit is 0, so any difference resizes. The return value tells the caller
    // whether it still has to empty the digest itself.
    if (diff <= old / 10) {
        debug(71, 2, "storeDigestResize: small change, will not resize.\n");
        return 0;
    }
    debug(71, 2, "storeDigestResize: big change, resizing.\n");
    cacheDigestResize(store_digest, cap);
    return 1;
}

// Runs as an event and on the first start. An overlapping call queues nothing, because the rebuild
// that holds the lock queues the next start when it finishes.
void storeDigestRebuildStart(void *)
{
    assert(store_digest);
    if (sd_state.rebuild_lock) {
        debug(71, 1, "storeDigestRebuildStart: overlap detected, consider increasing rebuild period\n");
        return;
    }
    sd_state.rebuild_lock = 1;
    debug(71, 2, "storeDigestRebuildStart: rebuild #%d\n", sd_state.rebuild_count + 1);
    // The lock stays set while waiting; storeDigestRewriteFinish sees it and calls
    // storeDigestRebuildResume.
    if (sd_state.rewrite_lock) {
        debug(71, 2, "storeDigestRebuildStart: waiting for Rewrite to finish.\n");
        return;
    }
    storeDigestRebuildResume();
}

// Entered from the start, or from the end of the rewrite that was in the way. From here to the
// last step the digest holds only part of the keys, and the rebuild lock keeps a rewrite from
// publishing it in that state.
static void storeDigestRebuildResume(void)
{
    assert(sd_state.rebuild_lock && !sd_state.rewrite_lock);
    sd_state.rebuild_offset = 0;
    // Either way the digest is empty afterwards, so keys of objects that have left the store do
    // not survive a rebuild.
    if (!storeDigestResize())
        cacheDigestReset(store_digest);
    memset(&sd_stats, 0, sizeof(sd_stats));
    eventAdd("storeDigestRebuildStep", storeDigestRebuildStep, nullptr, 0.0, 1);
}

static void storeDigestRebuildFinish(void)
{
    assert(sd_state.rebuild_lock);
    // The lock must be cleared before the waiting rewrite is resumed, as storeDigestRewriteResume
    // asserts that no rebuild holds it.
    sd_state.rebuild_lock = 0;
    sd_state.rebuild_count++;
    sd_state.rebuild_done = loop_dtime;
    debug(71, 2, "storeDigestRebuildFinish: done.\n");
    // The period counts from the end of this rebuild, so a slow scan moves the next one back
    // instead of overlapping it.
    eventAdd("storeDigestRebuildStart", storeDigestRebuildStart, nullptr, Config.digest_rebuild_period, 1);
    if (sd_state.rewrite_lock)
        storeDigestRewriteResume();
}

// Scans one share of the buckets and queues itself again with no delay, which lets other events
// run between the shares.
static void storeDigestRebuildStep(void *)
{
    const unsigned int buckets = store_table->size;
    const int pct = std::max(Config.digest_rebuild_chunk_percentage, 1);
    // Rounded up, so a small table still advances. With 7951 buckets and 10 percent the chunk is
    // 79609 / 100 = 796; nine such steps cover 7164 buckets and the tenth takes the remaining 787.
    // The 64-bit product cannot overflow on a large table.
    uint64_t chunk = (static_cast<uint64_t>(buckets) * static_cast<uint64_t>(pct) + 99) / 100;
    assert(sd_state.rebuild_lock);
    if (chunk == 0)
        chunk = 1;
    if (sd_state.rebuild_offset + chunk > buckets)
        chunk = buckets - sd_state.rebuild_offset;
    debug(71, 3, "storeDigestRebuildStep: buckets: %d offset: %d chunk: %d buckets\n", static_cast<int>(buckets),
          static_cast<int>(sd_state.rebuild_offset), static_cast<int>(chunk));
    for (uint64_t i = 0; i < chunk; i++) {
        // A bucket is finished within one event, so no link pointer is kept while other code may
        // change the chain; only the bucket number survives. The cast relies on the hash link
        // being the first part of a StoreEntry.
        for (hash_link *link = hash_bucket_head(store_table, sd_state.rebuild_offset); link; link = link->next)
            storeDigestAdd(reinterpret_cast<const StoreEntry *>(link));
        sd_state.rebuild_offset++;
    }
    if (sd_state.rebuild_offset >= buckets)
        storeDigestRebuildFinish();
    else
        eventAdd("storeDigestRebuildStep", storeDigestRebuildStep, nullptr, 0.0, 1);
}

// ---- Rewrite ---------------------------------------------------------------

void storeDigestRewriteStart(void *)
{
    assert(store_digest);
    if (sd_state.rewrite_lock) {
        debug(71, 1, "storeDigestRewrite: overlap detected, consider increasing rewrite period\n");
        return;
    }
    debug(71, 2, "storeDigestRewrite: start rewrite #%d\n", sd_state.rewrite_count + 1);
    const char *url = internalMakeLocalUri("/quarn-internal-periodic/", "store_digest");
    request_t *request = urlParse(METHOD_GET, url);
    // No lock has been taken yet and no finish will follow, so this path must queue the next try
    // itself. The time is noted for storeDigestReconfigure.
    if (!request) {
        debug(71, 1, "storeDigestRewrite: cannot publish under %s\n", storeUrlForLog(url));
        sd_state.rewrite_done = loop_dtime;
        eventAdd("storeDigestRewriteStart", storeDigestRewriteStart, nullptr, Config.digest_rewrite_period, 1);
        return;
    }
    StoreEntry *e = storeCreateEntry(url, url, REQ_CACHABLE, METHOD_GET);
    StoreDigestRewriteLock *lock = cbdataAlloc(StoreDigestRewriteLock);
    // The entry is created and locked even if the rewrite has to wait; it gets its public key and
    // content only in storeDigestRewriteResume.
    lock->entry = e;
    sd_state.rewrite_lock = lock;
    debug(71, 3, "storeDigestRewrite: url: %s key: %s\n", storeUrlForLog(url), storeKeyToHex(storeEntryKey(e)));
    e->mem_obj->request = requestLinkAdd(request);
    if (sd_state.rebuild_lock) {
        debug(71, 2, "storeDigestRewriteStart: waiting for rebuild to finish.\n");
        return;
    }
    storeDigestRewriteResume();
}

// Needs the rewrite lock set and the rebuild lock clear: the digest then stays unchanged until
// storeDigestRewriteFinish, so the control block written here matches the mask bytes that later
// steps append.
static void storeDigestRewriteResume(void)
{
    StoreDigestRewriteLock *lock = sd_state.rewrite_lock;
    assert(lock && !sd_state.rebuild_lock);
    StoreEntry *e = lock->entry;
    sd_state.rewrite_offset = 0;
    EBIT_SET(e->flags, ENTRY_SPECIAL);
    // The older digest object loses its key here and goes once unread.
    storeSetPublicKey(e);
    HttpReply *rep = e->mem_obj->reply;
    httpReplyReinit(rep);
    // The length covers the control block and the whole mask, though the mask follows in later
    // events. The object expires one rewrite period from now, about when its successor is due.
    httpReplyComposeHeaders(rep, 1, 0, HTTP_OK, "Cache Digest OK", "application/cache-digest",
                            static_cast<int64_t>(store_digest->mask_size) + sizeof(DigestCBlock), curtime,
                            curtime + Config.digest_rewrite_period);
    debug(71, 3, "storeDigestRewrite: entry expires on %ld (%+d)\n", static_cast<long>(rep->expires),
          static_cast<int>(rep->expires - curtime));
    // Readers see the head and the control block together.
    storeDelaySending(e);
    httpReplyWriteToEntry(rep, e);
    cacheDigestCBlockFill(store_digest, &sd_state.cblock);
    storeAppend(e, reinterpret_cast<const char *>(&sd_state.cblock), sizeof(sd_state.cblock));
    storeResumeSending(e);
    eventAdd("storeDigestSwapOutStep", storeDigestSwapOutStep, lock, 0.0, 1);
}

// Ends a rewrite whether the mask was written in full or the entry was aborted, so that in both
// cases the locks are released and the next start is queued.
static void storeDigestRewriteFinish(StoreDigestRewriteLock *lock)
{
    StoreEntry *e = lock->entry;
    storeComplete(e);
    storeSetTimesFromReply(e);
    debug(71, 2, "storeDigestRewriteFinish: digest expires at %ld (%+d)\n", static_cast<long>(e->expires),
          static_cast<int>(e->expires - curtime));
    // The request goes before the unlock, after which the entry must not be touched.
    requestLinkDrop(e->mem_obj->request);
    e->mem_obj->request = nullptr;
    storeUnlockObject(e);
    // Cleared before the lock is freed, and before a waiting rebuild is resumed, which asserts
    // that it is NULL.
    sd_state.rewrite_lock = nullptr;
    cbdataFree(lock);
    sd_state.rewrite_count++;
    sd_state.rewrite_done = loop_dtime;
    eventAdd("storeDigestRewriteStart", storeDigestRewriteStart, nullptr, Config.digest_rewrite_period, 1);
    if (sd_state.rebuild_lock)
        storeDigestRebuildResume();
}

static void storeDigestSwapOutStep(void *data)
{
    StoreDigestRewriteLock *lock = cbdataCast<StoreDigestRewriteLock>(data);
    // One rewrite runs at a time, and storeDigestFree deletes a queued step along with its lock,
    // so a step that runs belongs to the current rewrite.
    assert(lock == sd_state.rewrite_lock);
    StoreEntry *e = lock->entry;
    // Nothing here aborts the entry, but whoever did left it unwritable.
    if (e->store_status != STORE_PENDING) {
        debug(71, 1, "storeDigestSwapOutStep: the digest object was aborted\n");
        storeDigestRewriteFinish(lock);
        return;
    }
    const uint64_t left = store_digest->mask_size - sd_state.rewrite_offset;
    // At least one byte per step, or a setting of zero would queue steps forever without moving
    // the offset.
    const uint64_t step = static_cast<uint64_t>(std::max<int64_t>(Config.digest_swapout_chunk_size, 1));
    // The smallest of the three wins, INT32_MAX because the length is passed on as an int. A mask
    // of 10000 bytes with a step of 4096 goes out as 4096, 4096 and 1808 bytes.
    const uint64_t chunk = std::min(std::min(step, left), static_cast<uint64_t>(INT32_MAX));
    storeAppend(e, reinterpret_cast<const char *>(store_digest->mask + sd_state.rewrite_offset),
                static_cast<int>(chunk));
    debug(71, 3, "storeDigestSwapOutStep: size: %d offset: %d chunk: %d bytes\n",
          static_cast<int>(store_digest->mask_size), static_cast<int>(sd_state.rewrite_offset),
          static_cast<int>(chunk));
    sd_state.rewrite_offset += chunk;
    if (sd_state.rewrite_offset >= store_digest->mask_size)
        storeDigestRewriteFinish(lock);
    else
        eventAdd("storeDigestSwapOutStep", storeDigestSwapOutStep, lock, 0.0, 1);
}

// ---- Reconfigure -------------------------------------------------------------

// Moves a waiting start to one period after the last run finished. A run
// under way needs nothing: it schedules the next one as it ends, with the
// period then configured.
static void storeDigestReschedule(const char *name, EVH *start, double done, int period)
{
    if (!eventIsScheduled(start, nullptr))
        return;
    eventDelete(start, nullptr);
    // If the last run ended 600 seconds ago, a period of 1200 leaves 600 to wait, while a period
    // of 300 gives -300, raised to 0 so that the start runs at once.
    const double when = std::max(0.0, done + period - loop_dtime);
    debug(71, 2, "storeDigestReconfigure: next %s in %d secs\n", name, static_cast<int>(when));
    eventAdd(name, start, nullptr, when, 1);
}

// Only the two timers are moved. A change to digest_generation or to the bits per entry is not
// applied here.
void storeDigestReconfigure(void)
{
    if (!store_digest)
        return;
    storeDigestReschedule("storeDigestRebuildStart", storeDigestRebuildStart, sd_state.rebuild_done,
                          Config.digest_rebuild_period);
    storeDigestReschedule("storeDigestRewriteStart", storeDigestRewriteStart, sd_state.rewrite_done,
                          Config.digest_rewrite_period);
}

// ---- Report ----------------------------------------------------------------

void storeDigestStatsPage(Packer *p)
{
    // With generation off the page stays empty; the "disabled" line is for a digest that is
    // switched on but does not exist.
    if (!Config.digest_generation)
        return;
    if (!store_digest) {
        packerAppendf(p, "store digest: disabled.\n");
        return;
    }
    cacheDigestWriteReport(store_digest, "store", p);
    // The counts start from zero with each rebuild, so during one they cover only the buckets
    // scanned so far. With 75 added and 25 rejected the share shown is 25.00 %, taken of all
    // entries looked at.
    packerAppendf(p, "\t added: %d rejected: %d ( %.2f %%) del-ed: %d\n", sd_stats.add_count, sd_stats.rej_count,
                  xsafePercent(sd_stats.rej_count, sd_stats.rej_count + sd_stats.add_count), sd_stats.del_count);
    packerAppendf(p, "\t collisions: on add: %.2f %% on rej: %.2f %%\n",
                  xsafePercent(sd_stats.add_coll_count, sd_stats.add_count),
                  xsafePercent(sd_stats.rej_coll_count, sd_stats.rej_count));
}
