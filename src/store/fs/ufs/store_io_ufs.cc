// UFS file I/O: creating, opening, reading, writing, closing and removing
// the object files of a ufs directory through the queued disk I/O. A close
// asked for while a read or write is in flight, or while the descriptor is
// lent out, waits for it to complete.
#include "fs/ufs/store_ufs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/param.h>
#include <sys/stat.h>

#include "cache_cf.h"
#include "cbdata.h"
#include "debug.h"
#include "disk.h"
#include "store.h"
#include "store_dir.h"
#include "store_io.h"
#include "util.h"

// The per-file record (pool "UFS IO State data").
struct ufsfile_t {
    // Set to -1 once storeUfsIOCallback has closed the file; storeUfsLend and storeUfsWrite test
    // for that.
    int fd;
    int lent; // storeUfsLend calls not yet given back
    struct {
        // Set when storeUfsClose has to wait. The read, the write or the last storeUfsUnlend that
        // then finishes completes the close, and no new loan is given meanwhile.
        unsigned int close_request : 1;
        unsigned int reading : 1;
        unsigned int writing : 1;
    } flags;
};

static MemPool *ufs_state_pool = nullptr;

CBDATA_TYPE(storeIOState);

// May be called repeatedly: the pool is made only while the pointer is null. storeUfsNewState
// relies on this and calls it for every state.
void storeUfsIOSetup(void)
{
    if (!ufs_state_pool)
        ufs_state_pool = memPoolNew("UFS IO State data", sizeof(ufsfile_t));
}

void storeUfsIOShutdown(void)
{
    if (ufs_state_pool)
        memPoolDispose(ufs_state_pool);
    // The null lets a later setup make a new pool, and keeps storeUfsIOFreeEntry from giving a
    // record back to a disposed one.
    ufs_state_pool = nullptr;
}

static ufsfile_t *ufsFile(storeIOState *sio)
{
    return static_cast<ufsfile_t *>(sio->fsstate);
}

// The state's own free function: the per-file record goes with it.
static void storeUfsIOFreeEntry(void *data)
{
    storeIOState *sio = static_cast<storeIOState *>(data);
    if (sio->fsstate && ufs_state_pool)
        memPoolFree(ufs_state_pool, sio->fsstate);
    sio->fsstate = nullptr;
}

// The common end of create and open, called with a descriptor that is already open. The two
// open-file counts raised here are dropped again in storeUfsIOCallback.
static storeIOState *storeUfsNewState(CacheDir *sd, StoreEntry *e, int filn, int mode, int fd, STFNCB *file_callback,
                                      STIOCB *callback, void *data)
{
    // The free function has to be registered before the first cbdataAlloc of this type, or the
    // per-file record would not be released with its state.
    if (!CBDATA_storeIOState)
        CBDATA_INIT_TYPE_FREECB(storeIOState, storeUfsIOFreeEntry);
    storeUfsIOSetup();
    storeIOState *sio = cbdataAlloc(storeIOState);
    ufsfile_t *f = static_cast<ufsfile_t *>(memPoolAlloc(ufs_state_pool));
    f->fd = fd;
    f->lent = 0;
    f->flags = {};
    sio->fsstate = f;
    sio->swap_dirn = sd->index;
    sio->swap_filen = filn;
    sio->e = e;
    sio->mode = mode;
    sio->file_callback = file_callback;
    sio->callback = callback;
    sio->callback_data = data;
    // Paired with the unlock in storeUfsIOCallback, so that the caller's data can still be tested
    // for validity when the close completes.
    cbdataLock(data);
    store_open_disk_fd++;
    static_cast<ufsinfo_t *>(sd->fsdata)->open_files++;
    return sio;
}

// The number is allocated first because the path is built from it: 300 is file 0000012C, in 00/01
// with 16 and 256 directories. The caller finds it in the state's swap_filen; e->swap_filen is not
// set here.
storeIOState *storeUfsCreate(CacheDir *sd, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *data)
{
    const int filn = storeUfsDirMapBitAllocate(sd);
    char path[MAXPATHLEN];
    storeUfsFilePath(sd, filn, path);
    debug(79, 3, "storeUfsCreate: fileno %08X\n", filn);
    // Objects may be private replies: the file is the server user's alone.
    const int fd = file_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        debug(79, 1, "storeUfsCreate: Failed to create %s (%s)\n", path, xerrnoText());
        // Without this a failed create would leave the number marked as used with no file behind
        // it.
        storeUfsDirMapBitReset(sd, filn);
        return nullptr;
    }
    debug(79, 3, "storeUfsCreate: opened FD %d\n", fd);
    storeIOState *sio = storeUfsNewState(sd, e, filn, O_WRONLY | O_CREAT | O_TRUNC, fd, file_callback, callback, data);
    // Done only once the file is open, so a failed create leaves nothing to take out of the
    // replacement policy.
    storeUfsDirReplAdd(sd, e);
    return sio;
}

storeIOState *storeUfsOpen(CacheDir *sd, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *data)
{
    const int filn = e->swap_filen;
    char path[MAXPATHLEN];
    storeUfsFilePath(sd, filn, path);
    debug(79, 3, "storeUfsOpen: fileno %08X\n", filn);
    const int fd = file_open(path, O_RDONLY);
    if (fd < 0) {
        debug(79, 3, "storeUfsOpen: got failure (%d)\n", errno);
        return nullptr;
    }
    debug(79, 3, "storeUfsOpen: opened FD %d\n", fd);
    storeIOState *sio = storeUfsNewState(sd, e, filn, O_RDONLY, fd, file_callback, callback, data);
    struct stat sb;
    // A failed fstat does not fail the open; st_size is then just left unset here.
    if (fstat(fd, &sb) == 0)
        sio->st_size = sb.st_size;
    return sio;
}

// Completes a close: the descriptor goes (the disk layer waits for queued
// writes), the counts drop, the close callback runs, the state is freed.
static void storeUfsIOCallback(storeIOState *sio, int errflag)
{
    ufsfile_t *f = ufsFile(sio);
    debug(79, 3, "storeUfsIOCallback: errflag=%d\n", errflag);
    // Closing the descriptor and lowering the counts go together under this test, so they happen
    // once per opened file.
    if (f->fd > -1) {
        file_close(f->fd);
        f->fd = -1;
        store_open_disk_fd--;
        // The index may lie past the configured directories, and then there is no per-directory
        // count to lower.
        if (sio->swap_dirn < Config.cacheSwap.n_configured)
            static_cast<ufsinfo_t *>(storeDir(sio->swap_dirn)->fsdata)->open_files--;
    }
    STIOCB *callback = sio->callback;
    void *their_data = sio->callback_data;
    sio->callback = nullptr;
    sio->callback_data = nullptr;
    if (callback && cbdataValid(their_data))
        callback(their_data, errflag, sio);
    // The lock and the state are given up only after the callback, which is handed both. Callers
    // must not touch sio after this function.
    cbdataUnlock(their_data);
    cbdataFree(sio);
}

void storeUfsClose(CacheDir *, storeIOState *sio)
{
    ufsfile_t *f = ufsFile(sio);
    debug(79, 3, "storeUfsClose: dirno %d, fileno %08X, FD %d\n", sio->swap_dirn, sio->swap_filen, f->fd);
    if (f->flags.reading || f->flags.writing || f->lent) {
        f->flags.close_request = 1;
        return;
    }
    storeUfsIOCallback(sio, 0);
}

int storeUfsLend(CacheDir *, storeIOState *sio)
{
    ufsfile_t *f = ufsFile(sio);
    if (f->fd < 0 || f->flags.close_request)
        return -1;
    f->lent++;
    return f->fd;
}

void storeUfsUnlend(CacheDir *, storeIOState *sio)
{
    ufsfile_t *f = ufsFile(sio);
    assert(f->lent > 0);
    // With two loans and a close asked for, the first return leaves lent at 1 and does nothing;
    // the second brings it to 0 and closes, unless a read or write is still running, whose
    // completion then does it.
    if (--f->lent == 0 && f->flags.close_request && !f->flags.reading && !f->flags.writing)
        storeUfsIOCallback(sio, 0);
}

static void storeUfsReadDone(int fd, const char *buf, int len, int errflag, void *my_data)
{
    storeIOState *sio = cbdataCast<storeIOState>(my_data);
    ufsfile_t *f = ufsFile(sio);
    debug(79, 3, "storeUfsReadDone: dirno %d, fileno %08X, FD %d, len %d\n", sio->swap_dirn, sio->swap_filen, fd, len);
    f->flags.reading = 0;
    ssize_t rlen;
    // End of file is not a failure: the reader gets the length read, and -1 only for real errors.
    if (errflag != DISK_SUCCESS && errflag != DISK_AT_EOF) {
        debug(79, 3, "storeUfsReadDone: got failure (%d)\n", errflag);
        rlen = -1;
    } else {
        rlen = len;
        sio->offset += len;
    }
    // Taken before the callback runs: a close made inside it finds reading already cleared and
    // completes by itself, or waits for the last loan.
    const int close_requested = f->flags.close_request;
    STRCB *callback = sio->read.callback;
    void *their_data = sio->read.callback_data;
    assert(callback);
    // Cleared before the call so that the reader can start its next read from inside the callback;
    // storeUfsRead asserts that both are null.
    sio->read.callback = nullptr;
    sio->read.callback_data = nullptr;
    // The reader may close from inside its callback: hold the state.
    cbdataLock(sio);
    if (cbdataValid(their_data))
        callback(their_data, buf, rlen);
    cbdataUnlock(their_data);
    // The order of the tests matters: f belongs to the state, so it is looked at only once sio is
    // known to be valid.
    if (close_requested && cbdataValid(sio) && !f->lent)
        storeUfsIOCallback(sio, 0);
    cbdataUnlock(sio);
}

// One read at a time per state: the callback slots must be empty, and storeUfsReadDone empties
// them.
void storeUfsRead(CacheDir *, storeIOState *sio, char *buf, size_t size, int64_t offset, STRCB *callback, void *data)
{
    ufsfile_t *f = ufsFile(sio);
    assert(sio->read.callback == nullptr);
    assert(sio->read.callback_data == nullptr);
    sio->read.callback = callback;
    sio->read.callback_data = data;
    cbdataLock(data);
    debug(79, 3, "storeUfsRead: dirno %d, fileno %08X, FD %d\n", sio->swap_dirn, sio->swap_filen, f->fd);
    sio->offset = offset;
    f->flags.reading = 1;
    file_start_read(f->fd, buf, size, offset, storeUfsReadDone, sio);
}

// Writers have no callback of their own. A failure closes the file at once and reaches the owner
// as the error flag of the close callback.
static void storeUfsWriteDone(int fd, int errflag, size_t len, void *my_data)
{
    storeIOState *sio = cbdataCast<storeIOState>(my_data);
    ufsfile_t *f = ufsFile(sio);
    debug(79, 3, "storeUfsWriteDone: dirno %d, fileno %08X, FD %d, len %ld\n", sio->swap_dirn, sio->swap_filen, fd,
          static_cast<long>(len));
    f->flags.writing = 0;
    if (errflag) {
        debug(79, 0, "storeUfsWriteDone: got failure (%d)\n", errflag);
        storeUfsIOCallback(sio, errflag);
        // The state has been given up by the call above, so neither sio nor f may be used from
        // here on.
        return;
    }
    sio->offset += len;
    if (f->flags.close_request)
        storeUfsIOCallback(sio, 0);
}

void storeUfsWrite(CacheDir *, storeIOState *sio, char *buf, size_t size, int64_t offset, FREE *free_func)
{
    ufsfile_t *f = ufsFile(sio);
    debug(79, 3, "storeUfsWrite: dirn %d, fileno %08X, FD %d\n", sio->swap_dirn, sio->swap_filen, f->fd);
    if (f->fd < 0) {
        // The file already failed and was closed: the bytes go nowhere.
        if (free_func)
            free_func(buf);
        return;
    }
    f->flags.writing = 1;
    file_queue_write(f->fd, offset, buf, size, storeUfsWriteDone, sio, free_func);
}

// The entry must still hold its file number, which both later calls read. The file itself is
// removed by the unlinker, so it can outlast this call.
void storeUfsUnlink(CacheDir *sd, StoreEntry *e)
{
    debug(79, 3, "storeUfsUnlink: fileno %08X\n", static_cast<int>(e->swap_filen));
    storeUfsDirReplRemove(e);
    storeUfsDirMapBitReset(sd, e->swap_filen);
    storeUfsDirUnlinkFile(sd, e->swap_filen);
}
