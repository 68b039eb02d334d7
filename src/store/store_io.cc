// The store I/O front: picks the directory of a new cache file and passes
// every file operation to the operations of its directory's store type.
#include "store_io.h"

#include "MemObject.h"
#include "Packer.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "store.h"
#include "store_dir.h"

// Creation alone chooses a directory; every later operation finds it again from the swap_dirn kept
// in the entry or the open state, then calls through that directory's ops.obj table. Results come
// back unchanged, so a null state or a -1 descriptor is the caller's to handle. The counters below
// cover creation only and feed the report at the end.
static struct {
    struct {
        int calls;
        int select_fail;
        int create_fail;
        int success;
    } create;
} store_io_stats;

// Looked up afresh on each call because the swapDirs array can move on a reconfigure. An entry
// without a file, with swap_dirn -1, stops at the assertion instead of indexing before the array.
static CacheDir *storeIODir(int dirn)
{
    assert(0 <= dirn && dirn < Config.cacheSwap.n_configured);
    return &Config.cacheSwap.swapDirs[dirn];
}

storeIOState *storeCreate(StoreEntry *e, STFNCB *file_callback, STIOCB *close_callback, void *data)
{
    store_io_stats.create.calls++;
    const int dirn = storeDirSelectSwapDir(e);
    if (dirn == -1) {
        debug(20, 2, "storeCreate: no valid swapdirs for this object\n");
        store_io_stats.create.select_fail++;
        return nullptr;
    }
    const MemObject *mem = e->mem_obj;
    // Used only in the debug line, as the directory is already chosen. An unknown size stays -1;
    // 1000 bytes with an 80-byte swap header logs 1080.
    int64_t objsize = mem ? mem->object_sz : -1;
    if (objsize >= 0)
        objsize += mem->swap_hdr_sz;
    debug(20, 2, "storeCreate: Selected dir '%d' for obj size '%lld'\n", dirn, static_cast<long long>(objsize));
    CacheDir *sd = storeIODir(dirn);
    storeIOState *sio = sd->ops.obj.create(sd, e, file_callback, close_callback, data);
    // Each call ends in exactly one of select_fail, create_fail or success, so the three add up to
    // calls.
    if (sio == nullptr)
        store_io_stats.create.create_fail++;
    else
        store_io_stats.create.success++;
    return sio;
}

storeIOState *storeIOOpen(StoreEntry *e, STFNCB *file_callback, STIOCB *close_callback, void *data)
{
    CacheDir *sd = storeIODir(e->swap_dirn);
    return sd->ops.obj.open(sd, e, file_callback, close_callback, data);
}

void storeIOClose(storeIOState *sio)
{
    if (sio->flags.closing)
        return;
    // Set before the type's close runs, since the close callback may come before that returns and
    // call back in here.
    sio->flags.closing = 1;
    CacheDir *sd = storeIODir(sio->swap_dirn);
    sd->ops.obj.close(sd, sio);
}

void storeIORead(storeIOState *sio, char *buf, size_t size, int64_t offset, STRCB *callback, void *data)
{
    CacheDir *sd = storeIODir(sio->swap_dirn);
    sd->ops.obj.read(sd, sio, buf, size, offset, callback, data);
}

void storeIOWrite(storeIOState *sio, char *buf, size_t size, int64_t offset, FREE *free_func)
{
    CacheDir *sd = storeIODir(sio->swap_dirn);
    sd->ops.obj.write(sd, sio, buf, size, offset, free_func);
}

int storeIOLendFile(storeIOState *sio)
{
    if (sio->flags.closing)
        return -1;
    CacheDir *sd = storeIODir(sio->swap_dirn);
    if (!sd->ops.obj.lend)
        return -1;
    const int fd = sd->ops.obj.lend(sd, sio);
    // Only a successful loan takes a lock, so a caller that got -1 must not call
    // storeIOReturnFile.
    if (fd >= 0)
        cbdataLock(sio);
    return fd;
}

void storeIOReturnFile(void *data)
{
    storeIOState *sio = cbdataCast<storeIOState>(data);
    // A lent file holds its close back: the state is still valid here.
    CacheDir *sd = storeIODir(sio->swap_dirn);
    // This may complete a waiting close, so the loan's lock is dropped only afterwards, and sio is
    // not touched again.
    sd->ops.obj.unlend(sd, sio);
    cbdataUnlock(sio);
}

void storeIOUnlink(StoreEntry *e)
{
    CacheDir *sd = storeIODir(e->swap_dirn);
    sd->ops.obj.unlink(sd, e);
}

int64_t storeOffset(const storeIOState *sio)
{
    return sio->offset;
}

void storeIOStats(Packer *p)
{
    packerAppendf(p, "Store IO Interface Stats\n");
    packerAppendf(p, "create.calls %d\n", store_io_stats.create.calls);
    packerAppendf(p, "create.select_fail %d\n", store_io_stats.create.select_fail);
    packerAppendf(p, "create.create_fail %d\n", store_io_stats.create.create_fail);
    packerAppendf(p, "create.success %d\n", store_io_stats.create.success);
}
