// The rebuild bookkeeping shared by every cache directory: counters and
// progress, the summary once the last directory is done, and the
// validation pass that counts the restored entries into their directories.
#include "store_rebuild.h"

#include <cstring>

#include "cache_cf.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "store.h"
#include "store_dir.h"
#include "clock.h"
#include "util.h"

struct RebuildProgress {
    int total;
    int done;
};

static RebuildCounters counts;
static struct timeval rebuild_start;
static RebuildProgress *progress = nullptr;
static int progress_n = 0;
static time_t last_report = 0;
// A validation pass is under way (its events run); a directory added by a
// reconfigure finished its rebuild meanwhile, so another pass must follow
// for its entries; the local digest was told the store is ready.
static bool validating = false;
static bool validate_again = false;
static bool store_ready = false;

// Counters and progress of the rebuilds from now on.
static void storeRebuildReset(void)
{
    memset(&counts, 0, sizeof(counts));
    rebuild_start = current_time;
    last_report = 0;
    progress_n = Config.cacheSwap.n_configured;
    xrelease(progress);
    progress = static_cast<RebuildProgress *>(xcalloc(progress_n > 0 ? progress_n : 1, sizeof(RebuildProgress)));
}

void storeRebuildStart(void)
{
    storeRebuildReset();
    validating = false;
    validate_again = false;
    store_ready = false;
}

void storeRebuildBegin(void)
{
    if (store_dirs_rebuilding == 0) {
        // The count the validation pass holds, as at start-up.
        store_dirs_rebuilding = 1;
        storeRebuildReset();
        // Done with its stack once: the releases made to wait from now on
        // need it again.
        if (!eventIsScheduled(storeLateRelease, nullptr))
            eventAdd("storeLateRelease", storeLateRelease, nullptr, 1.0, 1);
    }
    store_dirs_rebuilding++;
}

void storeRebuildProgress(int dirn, int total, int done)
{
    if (dirn < 0 || dirn >= progress_n || progress == nullptr)
        return;
    progress[dirn].total = total;
    progress[dirn].done = done;
    if (curtime - last_report < 15)
        return;
    last_report = curtime;
    double d = 0, t = 0;
    for (int i = 0; i < progress_n; i++) {
        d += progress[i].done;
        t += progress[i].total;
    }
    if (t > 0)
        debug(20, 1, "Store rebuilding is %4.1f%% complete\n", 100.0 * d / t);
}

void storeRebuildComplete(const RebuildCounters *dc)
{
    counts.objcount += dc->objcount;
    counts.expcount += dc->expcount;
    counts.scancount += dc->scancount;
    counts.clashcount += dc->clashcount;
    counts.dupcount += dc->dupcount;
    counts.cancelcount += dc->cancelcount;
    counts.invalid += dc->invalid;
    counts.badflags += dc->badflags;
    counts.bad_log_op += dc->bad_log_op;
    counts.zero_object_sz += dc->zero_object_sz;
    // The validation pass holds the last count: others are still at work.
    if (store_dirs_rebuilding > 1)
        return;
    // A pass already runs, over buckets this directory's entries may have
    // gone into behind it: one more follows it.
    if (validating) {
        validate_again = true;
        return;
    }
    clockUpdate();
    const double dt = current_dtime - (rebuild_start.tv_sec + rebuild_start.tv_usec / 1e6);
    debug(20, 1, "Finished rebuilding storage from disk.\n");
    debug(20, 1, "  %7d Entries scanned\n", counts.scancount);
    debug(20, 1, "  %7d Invalid entries.\n", counts.invalid);
    debug(20, 1, "  %7d With invalid flags.\n", counts.badflags);
    debug(20, 1, "  %7d Objects loaded.\n", counts.objcount);
    debug(20, 1, "  %7d Objects expired.\n", counts.expcount);
    debug(20, 1, "  %7d Objects cancelled.\n", counts.cancelcount);
    debug(20, 1, "  %7d Duplicate URLs purged.\n", counts.dupcount);
    debug(20, 1, "  %7d Swapfile clashes avoided.\n", counts.clashcount);
    debug(20, 1, "  Took %3.1f seconds (%6.1f objects/sec).\n", dt,
          static_cast<double>(counts.objcount) / (dt > 0.0 ? dt : 1.0));
    debug(20, 1, "Beginning Validation Procedure\n");
    validating = true;
    eventAdd("storeCleanup", storeCleanup, nullptr, 0.0, 1);
    xrelease(progress);
    progress = nullptr;
    progress_n = 0;
}

void storeCleanup(void *)
{
    static unsigned int bucketnum = 0;
    static int validnum = 0;
    int seen = 0;
    // Whole buckets, at least 500 entries per step.
    while (seen < 500 && bucketnum < store_table->size) {
        hash_link *link = hash_bucket_head(store_table, bucketnum++);
        for (; link; link = link->next) {
            StoreEntry *e = reinterpret_cast<StoreEntry *>(link);
            seen++;
            if (e->swap_filen < 0 || EBIT_TEST(e->flags, ENTRY_VALIDATED))
                continue;
            if (opt_store_doublecheck && storeEntryDoubleCheck(e)) {
                store_errors++;
            }
            EBIT_SET(e->flags, ENTRY_VALIDATED);
            storeDirUpdateSize(storeDir(e->swap_dirn), e->swap_file_sz, 1);
            if ((++validnum & 0x3FFFF) == 0)
                debug(20, 1, "  %7d Entries Validated so far.\n", validnum);
        }
    }
    if (bucketnum < store_table->size) {
        eventAdd("storeCleanup", storeCleanup, nullptr, 0.0, 1);
        return;
    }
    debug(20, 1, "  Completed Validation Procedure\n");
    debug(20, 1, "  Validated %d Entries\n", validnum);
    debug(20, 1, "  store_swap_size = %dk\n", static_cast<int>(store_swap_size));
    // A later validation (a directory added by a reconfigure, a test's
    // fresh store) starts over.
    bucketnum = 0;
    validnum = 0;
    if (validate_again) {
        validate_again = false;
        debug(20, 1, "Beginning Validation Procedure\n");
        eventAdd("storeCleanup", storeCleanup, nullptr, 0.0, 1);
        return;
    }
    validating = false;
    // A directory added meanwhile still rebuilds: the pass after its end
    // takes the count this one held.
    if (store_dirs_rebuilding > 1)
        return;
    store_dirs_rebuilding--;
    assert(store_dirs_rebuilding == 0);
    if (opt_store_doublecheck)
        assert(store_errors == 0);
    // The log that was read still holds the duplicates and cancelled
    // entries the rebuild dropped, and each unclean stop would add to them:
    // written anew, it holds each object once.
    if (counts.dupcount + counts.cancelcount > 0)
        storeDirWriteCleanLogs(1);
    if (!store_ready && storeDigestHooks.onStoreReady) {
        store_ready = true;
        storeDigestHooks.onStoreReady();
    }
}
