// Swap-out: creating an object's cache file with its metadata header and
// handing it the object's pages as they fill, then accounting and logging
// the file once it is closed.
#include "store_swapout.h"

#include "MemObject.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "disk.h"
#include "store.h"
#include "store_dir.h"
#include "store_io.h"
#include "store_log.h"
#include "store_swapmeta.h"
#include "stat_counters.h"
#include "util.h"

#include <cstring>

// What one swap-out write takes at most (a pooled size of memAllocBuf).
#define SWAPOUT_BUF_SZ (64 * 1024)

int (*storeSwapOutFetchDeferredHook)(StoreEntry *e) = nullptr;

static void storeSwapOutFileClosed(void *data, int errflag, storeIOState *sio);

static void storeSwapOutFileNotify(void *data, int, storeIOState *sio)
{
    StoreEntry *e = cbdataUnbox<StoreEntry>(data);
    e->swap_dirn = sio->swap_dirn;
    e->swap_filen = sio->swap_filen;
}

void storeSwapOutStart(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    debug(20, 5, "storeSwapOutStart: Begin SwapOut '%s' to dirno %d, fileno %08X\n", storeMemObjectLogUrl(mem),
          static_cast<int>(e->swap_dirn), static_cast<int>(e->swap_filen));
    e->swap_status = SWAPOUT_WRITING;
    storeSwapTLV *tlv_list = storeSwapMetaBuild(e);
    int swap_hdr_sz = 0;
    char *buf = storeSwapMetaPack(tlv_list, &swap_hdr_sz);
    storeSwapTLVFree(tlv_list);
    mem->swap_hdr_sz = swap_hdr_sz;
    generic_cbdata *c = cbdataBox(e);
    storeIOState *sio = storeCreate(e, storeSwapOutFileNotify, storeSwapOutFileClosed, c);
    if (sio == nullptr) {
        e->swap_status = SWAPOUT_NONE;
        mem->swapout.start_failed = 1;
        cbdataFree(c);
        xrelease(buf);
        storeLog(STORE_LOG_SO_FAIL, e);
        return;
    }
    mem->swapout.sio = sio;
    storeLockObject(e); // until the file is closed
    e->swap_dirn = sio->swap_dirn;
    e->swap_filen = sio->swap_filen;
    cbdataLock(sio);
    storeIOWrite(sio, buf, swap_hdr_sz, 0, xrelease);
}

void storeSwapOut(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    if (mem == nullptr)
        return;
    debug(20, 7, "storeSwapOut: %s\n", storeMemObjectLogUrl(mem));
    debug(20, 7, "storeSwapOut: store_status = %s\n", storeStatusStr[e->store_status]);
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        assert(EBIT_TEST(e->flags, RELEASE_REQUEST));
        storeSwapOutFileClose(e);
        return;
    }
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
        debug(20, 3, "storeSwapOut: %s SPECIAL\n", storeMemObjectLogUrl(mem));
        return;
    }
    debug(20, 7, "storeSwapOut: mem->inmem_lo = %lld\n", static_cast<long long>(mem->inmem_lo));
    debug(20, 7, "storeSwapOut: mem->inmem_hi = %lld\n", static_cast<long long>(mem->inmem_hi));
    debug(20, 7, "storeSwapOut: swapout.queue_offset = %lld\n", static_cast<long long>(mem->swapout.queue_offset));
    if (mem->swapout.sio)
        debug(20, 7, "storeSwapOut: storeOffset() = %lld\n", static_cast<long long>(storeOffset(mem->swapout.sio)));
    assert(mem->inmem_hi >= mem->swapout.queue_offset);
    int64_t swapout_size = mem->inmem_hi - mem->swapout.queue_offset;
    // With max-size limits a directory can only be chosen once enough of
    // the object is known.
    if (e->store_status == STORE_PENDING && swapout_size < largest_dir_maxobjsize) {
        debug(20, 5, "storeSwapOut: Deferring starting swapping out\n");
        return;
    }
    if (!storeSwapOutTrimMemory(e))
        return;
    debug(20, 7, "storeSwapOut: swapout_size = %lld\n", static_cast<long long>(swapout_size));
    if (swapout_size == 0) {
        if (e->store_status == STORE_OK)
            storeSwapOutFileClose(e);
        return;
    }
    if (e->store_status == STORE_PENDING) {
        // Only whole pages while more may come.
        if (swapout_size < SM_PAGE_SIZE)
            return;
        // Too many files open: wait, unless the fetch waits for us anyway
        // (holding its reads back while memory fills).
        if (StoreConfig.max_open_disk_fds && store_open_disk_fd > StoreConfig.max_open_disk_fds &&
            !(storeSwapOutFetchDeferredHook && storeSwapOutFetchDeferredHook(e)))
            return;
    }
    if (e->swap_status == SWAPOUT_NONE) {
        assert(mem->swapout.sio == nullptr);
        assert(mem->inmem_lo == 0);
        // An object is written at most once: after a failed start it stays
        // in memory only (and every later reader would try again).
        if (mem->swapout.start_failed)
            return;
        if (!storeCheckCachable(e))
            return;
        storeSwapOutStart(e);
    }
    if (mem->swapout.sio == nullptr)
        return;
    // The pages ready go out gathered into one buffer per SWAPOUT_BUF_SZ:
    // one write where there were up to sixteen, and the file's pages are
    // filled whole by one call (the swap header shifts the object's pages
    // against the file's, so a page written alone would straddle two).
    // Only whole pages while more may come.
    auto pagesReady = [&] {
        swapout_size = mem->inmem_hi - mem->swapout.queue_offset;
        return swapout_size > 0 && (e->store_status != STORE_PENDING || swapout_size >= SM_PAGE_SIZE);
    };
    do {
        FREE *free_func = nullptr;
        char *buf = static_cast<char *>(memAllocBuf(SWAPOUT_BUF_SZ, &free_func));
        size_t len = 0;
        do {
            mem_node *page = mem->swapout.memnode ? mem->swapout.memnode->next : mem->data.head;
            assert(page != nullptr && page->len > 0);
            if (len + page->len > SWAPOUT_BUF_SZ)
                break;
            mem->swapout.memnode = page;
            memcpy(buf + len, page->data, page->len);
            len += page->len;
            mem->swapout.queue_offset += page->len;
        } while (pagesReady());
        debug(20, 3, "storeSwapOut: swapping out %d bytes up to %lld\n", static_cast<int>(len),
              static_cast<long long>(mem->swapout.queue_offset));
        storeIOWrite(mem->swapout.sio, buf, len, -1, free_func);
        // A write that failed at once has closed the file already.
        if (e->swap_status != SWAPOUT_WRITING)
            break;
    } while (pagesReady());
    if (mem->swapout.sio && e->store_status == STORE_OK) {
        assert(mem->inmem_hi == mem->swapout.queue_offset);
        storeSwapOutFileClose(e);
    }
}

void storeSwapOutFileClose(StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    assert(mem != nullptr);
    debug(20, 3, "storeSwapOutFileClose: %s\n", storeKeyToHex(storeEntryKey(e)));
    debug(20, 3, "storeSwapOutFileClose: sio = %p\n", static_cast<void *>(mem->swapout.sio));
    storeIOState *sio = mem->swapout.sio;
    if (sio == nullptr)
        return;
    mem->swapout.sio = nullptr;
    storeIOClose(sio);
}

static void storeSwapOutFileClosed(void *data, int errflag, storeIOState *sio)
{
    StoreEntry *e = cbdataUnbox<StoreEntry>(data);
    MemObject *mem = e->mem_obj;
    assert(e->swap_status == SWAPOUT_WRITING);
    cbdataFree(data);
    if (errflag) {
        debug(20, 1, "storeSwapOutFileClosed: dirno %d, swapfile %08X, errflag=%d\n\t%s\n",
              static_cast<int>(e->swap_dirn), static_cast<int>(e->swap_filen), errflag,
              errflag == DISK_NO_SPACE ? "No space left on device" : xerrnoText());
        if (errflag == DISK_NO_SPACE && e->swap_dirn >= 0) {
            storeDirShrinkToCurrent(e->swap_dirn);
            storeDirRecomputeSizes();
            storeComputeLimits();
        }
        // What was written is not the object: it never stays as one.
        if (e->swap_filen >= 0)
            storeIOUnlink(e);
        e->swap_filen = -1;
        e->swap_dirn = -1;
        e->swap_status = SWAPOUT_NONE;
        storeReleaseRequest(e);
    } else {
        debug(20, 3, "storeSwapOutFileClosed: SwapOut complete: '%s' to %d, %08X\n", storeMemObjectLogUrl(mem),
              static_cast<int>(e->swap_dirn), static_cast<int>(e->swap_filen));
        // The file holds what was queued, all of it written: the whole
        // object, or, when the object stopped being wanted before all of it
        // was queued (released, grown too big), only its front, even if
        // the fetch has ended meanwhile. Readers go by this size.
        e->swap_file_sz = mem->swapout.queue_offset + mem->swap_hdr_sz;
        e->swap_status = SWAPOUT_DONE;
        storeDirUpdateSize(storeDir(e->swap_dirn), e->swap_file_sz, 1);
        if (storeCheckCachable(e)) {
            storeLog(STORE_LOG_SWAPOUT, e);
            storeDirSwapLog(e, SWAP_LOG_ADD);
        }
        statCounter.swap.outs++;
    }
    debug(20, 3, "storeSwapOutFileClosed: %s:%d\n", __FILE__, __LINE__);
    if (mem->swapout.sio == sio)
        mem->swapout.sio = nullptr;
    cbdataUnlock(sio);
    storeSwapOutTrimMemory(e);
    storeUnlockObject(e);
}
