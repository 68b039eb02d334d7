// Swap-in: opening an entry's cache file for a disk reader, and the close
// that ends it.
#include "store_swapin.h"

#include "MemObject.h"
#include "cbdata.h"
#include "debug.h"
#include "store.h"
#include "store_client.h"
#include "store_io.h"
#include "stat_counters.h"

static void storeSwapInFileClosed(void *data, int errflag, storeIOState *sio)
{
    store_client *sc = cbdataCast<store_client>(data);
    debug(20, 3, "storeSwapInFileClosed: sio=%p, errflag=%d\n", static_cast<void *>(sio), errflag);
    // A reader that detached has let go of the file itself.
    if (sc->swapin_sio != sio)
        return;
    sc->swapin_sio = nullptr;
    cbdataUnlock(sio);
    if (sc->callback) {
        assert(errflag <= 0);
        // Closed under a pending request: the request fails.
        STCB *callback = sc->callback;
        char *buf = sc->copy_into;
        sc->callback = nullptr;
        sc->copy_into = nullptr;
        sc->flags.disk_io_pending = 0;
        if (cbdataValid(sc->callback_data))
            callback(sc->callback_data, buf, errflag ? errflag : -1);
    }
    statCounter.swap.ins++;
}

static void storeSwapInFileNotify(void *data, int, storeIOState *sio)
{
    store_client *sc = cbdataCast<store_client>(data);
    StoreEntry *e = sc->entry;
    debug(20, 3, "storeSwapInFileNotify: changing %d/%d to %d/%d\n", static_cast<int>(e->swap_filen),
          static_cast<int>(e->swap_dirn), sio->swap_filen, sio->swap_dirn);
    e->swap_filen = sio->swap_filen;
    e->swap_dirn = sio->swap_dirn;
}

void storeSwapInStart(store_client *sc)
{
    StoreEntry *e = sc->entry;
    assert(e->mem_status == NOT_IN_MEMORY);
    if (!EBIT_TEST(e->flags, ENTRY_VALIDATED))
        return; // not counted in yet: the rebuild is still running
    if (e->swap_status != SWAPOUT_WRITING && e->swap_status != SWAPOUT_DONE) {
        debug(20, 1, "storeSwapInStart: bad swap_status (%s)\n", swapStatusStr[e->swap_status]);
        return;
    }
    if (e->swap_filen < 0) {
        debug(20, 1, "storeSwapInStart: swap_filen < 0\n");
        return;
    }
    assert(e->mem_obj != nullptr);
    debug(20, 3, "storeSwapInStart: called for %d %08X %s \n", static_cast<int>(e->swap_dirn),
          static_cast<int>(e->swap_filen), storeKeyToHex(storeEntryKey(e)));
    debug(20, 3, "storeSwapInStart: Opening fileno %08X\n", static_cast<int>(e->swap_filen));
    storeIOState *sio = storeIOOpen(e, storeSwapInFileNotify, storeSwapInFileClosed, sc);
    if (sio == nullptr)
        return;
    // A finished file of another size is not this object (a log that
    // outlived its files): better a miss than a cut or foreign body.
    if (e->swap_status == SWAPOUT_DONE && sio->st_size != e->swap_file_sz) {
        debug(20, 1, "storeSwapInStart: %08X is %lld bytes, expected %lld\n", static_cast<int>(e->swap_filen),
              static_cast<long long>(sio->st_size), static_cast<long long>(e->swap_file_sz));
        storeIOClose(sio);
        return;
    }
    cbdataLock(sio);
    sc->swapin_sio = sio;
}
