// Rebuilding a ufs directory's part of the store at start-up, without
// blocking the server: from its swap log (52-byte records, or the older
// 48-byte ones), or, when there is none, by reading the metadata of every
// file. Both run as zero-delay events of a bounded number of records or
// files. Meanwhile new records go to the ".new" log, which replaces the old
// one at the end. Bad records and files are skipped, never fatal.
#include "fs/ufs/store_ufs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cbdata.h"
#include "debug.h"
#include "disk.h"
#include "event.h"
#include "globals.h"
#include "store.h"
#include "store_dir.h"
#include "store_key_md5.h"
#include "store_rebuild.h"
#include "store_swapmeta.h"
#include "stat_counters.h"
#include "counters.h"
#include "tools.h"
#include "util.h"

#define SWAP_LOG_BUFSZ (SWAP_LOG_RECORD_SIZE * 1260)
#define SWAP_LOG_READ_BUFSZ (1 << 16)

struct RebuildState {
    int dirn;         // the directory, by index (the array may move)
    int n_read;       // log records read
    FILE *log;        // the old swap log, or NULL for a scan
    char *log_buffer; // its stdio buffer, owned: directories rebuild side by side
    int speed;        // records or files per step
    struct {
        unsigned int need_to_validate : 1;
        unsigned int clean : 1;
        unsigned int init : 1;
    } flags;
    int done; // the directory scan is over
    int curlvl1;
    int curlvl2;
    int in_dir;
    int fn;
    DIR *td;
    char fullpath[MAXPATHLEN];
    char fullfilename[MAXPATHLEN + 256];
    int64_t log_records; // size of the old log in records, for progress
    RebuildCounters counts;
};

CBDATA_TYPE(RebuildState);

static void storeUfsDirRebuildCheckVersion(void *data);
static void storeUfsDirRebuildFromSwapLog(void *data);
static void storeUfsDirRebuildFromSwapLogOld(void *data);
static void storeUfsDirRebuildFromDirectory(void *data);
static void storeUfsDirRebuildDone(RebuildState *rb);

static CacheDir *rebuildDir(const RebuildState *rb)
{
    return storeDir(rb->dirn);
}

static ufsinfo_t *ufsInfo(const CacheDir *sd)
{
    return static_cast<ufsinfo_t *>(sd->fsdata);
}

// ---- The temporary log --------------------------------------------------------

static bool storeUfsTimeBefore(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Makes ".new" the directory's log and opens the old one for reading. NULL
// when there is no log; *zero when it is empty, *clean when it was last
// written as a clean log; *failed when ".new" cannot be made (said; only
// once the server runs, it is fatal before), and the directory has no
// log open then.
static FILE *storeDirOpenTmpSwapLog(CacheDir *sd, int *clean, int *zero, int *failed)
{
    ufsinfo_t *ufs = ufsInfo(sd);
    char swaplog_path[MAXPATHLEN];
    char new_path[MAXPATHLEN];
    char clean_path[MAXPATHLEN];
    xstrcopy(swaplog_path, storeUfsDirSwapLogPath(sd, nullptr), sizeof(swaplog_path));
    xstrcopy(new_path, storeUfsDirSwapLogPath(sd, ".new"), sizeof(new_path));
    xstrcopy(clean_path, storeUfsDirSwapLogPath(sd, ".last-clean"), sizeof(clean_path));
    struct stat log_sb;
    if (stat(swaplog_path, &log_sb) < 0) {
        debug(47, 1, "Cache Dir #%d: No log file\n", sd->index);
        return nullptr;
    }
    *zero = log_sb.st_size == 0;
    storeUfsDirCloseSwapLog(sd);
    const int fd = storeUfsDirOpenLogFile(new_path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) {
        const std::string why = std::string(new_path) + ": " + xerrnoText();
        debug(50, 1, "%s\n", why.c_str());
        storeDirFailed("storeDirOpenTmpSwapLog: Failed to open swap log.\n\t%s", why.c_str());
        *failed = 1;
        return nullptr;
    }
    file_close(fd);
    ufs->rebuilding = 1;
    ufs->logbuf = static_cast<char *>(xmalloc(SWAP_LOG_BUFSZ));
    storeSwapLogHeaderPack(ufs->logbuf);
    ufs->logbuf_len = SWAP_LOG_RECORD_SIZE;
    storeUfsDirOpenSwapLog(sd); // the ".new" one, while rebuilding
    if (ufs->swaplog_fd < 0) {
        *failed = 1;
        return nullptr;
    }
    FILE *fp = fopen(swaplog_path, "rb");
    if (fp == nullptr) {
        // The log is what rebuilds fastest, not the only way: the scan of
        // the directory finds the objects too.
        debug(50, 0, "Failed to open swap log for reading: %s: %s; rebuilding from the directory\n", swaplog_path,
              xerrnoText());
        safeunlink(clean_path, 1);
        *clean = 0;
        *zero = 1;
        return nullptr;
    }
    // To the nanosecond: a log appended to in the second the mark was made
    // is not clean. (The mark also goes with the first record appended
    // after it, storeUfsDirSwapLog, since a file system's clock may be
    // coarser still.)
    struct stat clean_sb;
    *clean = stat(clean_path, &clean_sb) == 0 && !storeUfsTimeBefore(clean_sb.st_mtim, log_sb.st_mtim);
    safeunlink(clean_path, 1);
    return fp;
}

// The rebuilt log takes the old one's place; it is the log from now on.
static void storeUfsDirCloseTmpSwapLog(CacheDir *sd)
{
    ufsinfo_t *ufs = ufsInfo(sd);
    if (!ufs->rebuilding)
        return;
    char swaplog_path[MAXPATHLEN];
    char new_path[MAXPATHLEN];
    xstrcopy(swaplog_path, storeUfsDirSwapLogPath(sd, nullptr), sizeof(swaplog_path));
    xstrcopy(new_path, storeUfsDirSwapLogPath(sd, ".new"), sizeof(new_path));
    storeUfsDirCloseSwapLog(sd);
    ufs->rebuilding = 0;
    xrelease(ufs->logbuf);
    ufs->logbuf = nullptr;
    ufs->logbuf_len = 0;
    // Once the server runs, the old log is appended to instead: it still
    // holds every record the rebuild read from it.
    if (xrename(new_path, swaplog_path) < 0)
        storeDirFailed("storeUfsDirCloseTmpSwapLog: rename failed");
    storeUfsDirOpenSwapLog(sd);
}

// ---- Start ------------------------------------------------------------------------

int storeUfsDirRebuild(CacheDir *sd)
{
    int clean = 0;
    int zero = 0;
    int failed = 0;
    FILE *fp = storeDirOpenTmpSwapLog(sd, &clean, &zero, &failed);
    if (failed)
        return -1;
    if (!CBDATA_RebuildState)
        CBDATA_INIT_TYPE(RebuildState);
    RebuildState *rb = cbdataAlloc(RebuildState);
    rb->dirn = sd->index;
    rb->speed = opt_foreground_rebuild ? 1 << 30 : 50;
    EVH *func;
    if (fp == nullptr || zero) {
        if (fp)
            fclose(fp);
        func = storeUfsDirRebuildFromDirectory;
    } else {
        rb->log = fp;
        rb->log_buffer = static_cast<char *>(xmalloc(SWAP_LOG_READ_BUFSZ));
        setvbuf(fp, rb->log_buffer, _IOFBF, SWAP_LOG_READ_BUFSZ);
        rb->flags.clean = clean ? 1 : 0;
        struct stat sb;
        if (fstat(fileno(fp), &sb) == 0)
            rb->log_records = sb.st_size / SWAP_LOG_RECORD_SIZE;
        func = storeUfsDirRebuildCheckVersion;
    }
    if (!clean)
        rb->flags.need_to_validate = 1;
    debug(47, 1, "Rebuilding storage in %s (%s)\n", sd->path, clean ? "CLEAN" : "DIRTY");
    storeRebuildBegin();
    eventAdd("storeRebuild", func, rb, 0.0, 1);
    return 0;
}

// ---- Restoring an entry ------------------------------------------------------------

StoreEntry *storeUfsAddDiskRestore(CacheDir *sd, const StoreKey &key, int file_number, int64_t swap_file_sz,
                                   int64_t expires, int64_t timestamp, int64_t lastref, int64_t lastmod,
                                   uint16_t refcount, uint16_t flags, int)
{
    debug(47, 5, "storeUfsAddDiskRestore: %s, fileno=%08X\n", storeKeyToHex(key), file_number);
    StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
    e->store_status = STORE_OK;
    e->mem_status = NOT_IN_MEMORY;
    e->swap_status = SWAPOUT_DONE;
    e->swap_filen = file_number;
    e->swap_dirn = sd->index;
    e->swap_file_sz = swap_file_sz;
    e->lock_count = 0;
    e->lastref = lastref;
    e->timestamp = timestamp;
    e->expires = expires;
    e->lastmod = lastmod;
    e->refcount = refcount;
    e->flags = flags;
    EBIT_SET(e->flags, ENTRY_CACHABLE);
    EBIT_CLR(e->flags, RELEASE_REQUEST);
    EBIT_CLR(e->flags, KEY_PRIVATE);
    EBIT_CLR(e->flags, ENTRY_VALIDATED);
    e->ping_status = PING_NONE;
    storeUfsDirMapBitSet(sd, file_number);
    storeHashInsert(e, key);
    storeUfsDirReplAdd(sd, e);
    return e;
}

// Lets go of e's file without removing it: the record that wins names
// another file, or says the object is gone.
static void storeUfsDirDetachFile(StoreEntry *e)
{
    if (e->swap_dirn < 0 || e->swap_filen < 0)
        return;
    CacheDir *sd = storeDir(e->swap_dirn);
    if (e->swap_status == SWAPOUT_DONE && EBIT_TEST(e->flags, ENTRY_VALIDATED))
        storeDirUpdateSize(sd, e->swap_file_sz, -1);
    storeUfsDirReplRemove(e);
    if (sd->fsdata && ufsInfo(sd)->map)
        storeUfsDirMapBitReset(sd, e->swap_filen);
    e->swap_filen = -1;
    e->swap_dirn = -1;
}

// Drops an entry the log says is out of date.
static void storeUfsDirRebuildDropEntry(StoreEntry *e)
{
    storeExpireNow(e);
    storeReleaseRequest(e);
    storeUfsDirDetachFile(e);
    storeRelease(e);
}

// ---- From the swap log -----------------------------------------------------------

static void storeUfsDirRebuildLogRecord(RebuildState *rb, const storeSwapLogData &s)
{
    CacheDir *sd = rebuildDir(rb);
    const StoreKey key = storeKeyFromBytes(s.key);
    const int filn = s.swap_filen & 0x00FFFFFF;
    rb->n_read++;
    debug(47, 3, "storeUfsDirRebuildFromSwapLog: %s %s %08X\n", s.op < SWAP_LOG_MAX ? swap_log_op_str[s.op] : "?",
          storeKeyToHex(key), filn);
    if (s.op == SWAP_LOG_ADD) {
        rb->counts.scancount++;
        if ((rb->counts.scancount & 0xFFF) == 0)
            storeRebuildProgress(rb->dirn, static_cast<int>(rb->log_records), rb->n_read);
        if (s.swap_filen < 0) {
            rb->counts.invalid++;
            return;
        }
        if (EBIT_TEST(s.flags, KEY_PRIVATE)) {
            rb->counts.badflags++;
            return;
        }
        // An ADD written before the file was complete (its key became
        // public meanwhile) says nothing of the file's size: not usable.
        if (s.swap_file_sz <= 0) {
            rb->counts.zero_object_sz++;
            return;
        }
        StoreEntry *e = storeGet(key);
        const int used = storeUfsDirMapBitTest(sd, filn);
        // An entry in use (fetched meanwhile, or being read) stays as it is.
        const int newer = e && !storeEntryBusy(e) && s.lastref > e->lastref;
        if (used && !newer) {
            rb->counts.clashcount++;
            return;
        }
        if (used && newer && e->swap_filen == filn && e->swap_dirn == sd->index) {
            if (e->store_status == STORE_OK) {
                e->lastref = s.timestamp;
                e->timestamp = s.timestamp;
                e->expires = s.expires;
                e->lastmod = s.lastmod;
                e->flags = s.flags;
                e->refcount += s.refcount;
                storeDirEntryDereferenced(e);
            } else {
                warnOrCoreDump("storeUfsDirRebuildFromSwapLog: bad condition");
                debug(47, 1, "\tSee %s:%d\n", __FILE__, __LINE__);
            }
            return;
        }
        if (used && newer) {
            debug(47, 1, "WARNING: newer swaplog entry for dirno %d, fileno %08X\n", sd->index, filn);
            // The file is somebody else's now: only a dirty log gets here.
            if (!rb->flags.need_to_validate)
                debug(47, 1, "WARNING: clean swap log names a file twice\n");
            rb->counts.clashcount++;
            return;
        }
        if (e && !newer) {
            rb->counts.dupcount++;
            return;
        }
        if (e) {
            storeUfsDirRebuildDropEntry(e);
            rb->counts.dupcount++;
        }
        rb->counts.objcount++;
        StoreEntry *ne = storeUfsAddDiskRestore(sd, key, filn, s.swap_file_sz, s.expires, s.timestamp, s.lastref,
                                                s.lastmod, s.refcount, s.flags, rb->flags.clean);
        storeDirSwapLog(ne, SWAP_LOG_ADD);
    } else if (s.op == SWAP_LOG_DEL) {
        StoreEntry *e = storeGet(key);
        if (e == nullptr || storeEntryBusy(e))
            return;
        // A release does not touch lastref, so the DEL of an object usually
        // carries the lastref of its ADD: the one naming the same file wins
        // too, or a released object would come back.
        const int same_file = e->swap_dirn == sd->index && e->swap_filen == filn;
        if (s.lastref > e->lastref || same_file) {
            storeUfsDirRebuildDropEntry(e);
            rb->counts.objcount--;
            rb->counts.cancelcount++;
        }
    } else {
        if (isPowerOfTen(++rb->counts.bad_log_op))
            debug(47, 1, "WARNING: %d invalid swap log entries found\n", rb->counts.bad_log_op);
        rb->counts.invalid++;
    }
}

static void storeUfsDirRebuildFromLog(RebuildState *rb, int record_size, EVH *self)
{
    char buf[SWAP_LOG_RECORD_SIZE];
    for (int count = 0; count < rb->speed; count++) {
        if (fread(buf, record_size, 1, rb->log) != 1) {
            storeUfsDirRebuildDone(rb);
            return;
        }
        storeSwapLogData s;
        if (record_size == SWAP_LOG_RECORD_SIZE)
            storeSwapLogDataUnpack(buf, &s);
        else
            storeSwapLogDataUnpackOld(buf, &s);
        storeUfsDirRebuildLogRecord(rb, s);
    }
    eventAdd("storeRebuild", self, rb, 0.0, 1);
}

static void storeUfsDirRebuildFromSwapLog(void *data)
{
    storeUfsDirRebuildFromLog(cbdataCast<RebuildState>(data), SWAP_LOG_RECORD_SIZE, storeUfsDirRebuildFromSwapLog);
}

static void storeUfsDirRebuildFromSwapLogOld(void *data)
{
    storeUfsDirRebuildFromLog(cbdataCast<RebuildState>(data), SWAP_LOG_OLD_RECORD_SIZE,
                              storeUfsDirRebuildFromSwapLogOld);
}

static void storeUfsDirRebuildCheckVersion(void *data)
{
    RebuildState *rb = cbdataCast<RebuildState>(data);
    char hdr[12];
    if (fread(hdr, sizeof(hdr), 1, rb->log) != 1) {
        storeUfsDirRebuildDone(rb);
        return;
    }
    if (hdr[0] == SWAP_LOG_VERSION) {
        int32_t version, record_size;
        memcpy(&version, hdr + 4, sizeof(version));
        memcpy(&record_size, hdr + 8, sizeof(record_size));
        if (record_size <= 0 || fseek(rb->log, record_size, SEEK_SET) != 0) {
            storeUfsDirRebuildDone(rb);
            return;
        }
        if (version == SWAP_LOG_VERSION_NUMBER && record_size == SWAP_LOG_RECORD_SIZE) {
            rb->log_records = rb->log_records > 0 ? rb->log_records - 1 : 0;
            eventAdd("storeRebuild", storeUfsDirRebuildFromSwapLog, rb, 0.0, 1);
        } else if (version == SWAP_LOG_VERSION_NUMBER && record_size == SWAP_LOG_OLD_RECORD_SIZE) {
            debug(47, 1,
                  "storeUfsDirRebuildFromSwapLog: Found current version but without large file support. "
                  "Upgrading\n");
            eventAdd("storeRebuild", storeUfsDirRebuildFromSwapLogOld, rb, 0.0, 1);
        } else {
            debug(47, 1, "storeUfsDirRebuildFromSwapLog: Unsupported swap.state version %d size %d\n", version,
                  record_size);
            storeUfsDirRebuildDone(rb);
        }
        return;
    }
    rewind(rb->log);
    debug(47, 1, "storeUfsDirRebuildFromSwapLog: Old version detected. Upgrading\n");
    eventAdd("storeRebuild", storeUfsDirRebuildFromSwapLogOld, rb, 0.0, 1);
}

// ---- From the files ------------------------------------------------------------------

// The next file of the scan: an open descriptor and its number in *filn;
// -1 when this call produced none, -2 when the scan is over. Opens at most
// one directory per call.
static int storeUfsDirGetNextFile(RebuildState *rb, int *filn)
{
    CacheDir *sd = rebuildDir(rb);
    const ufsinfo_t *ufs = ufsInfo(sd);
    int fd = -1;
    int dirs_opened = 0;
    debug(47, 3, "storeUfsDirGetNextFile: flag=%d, %d: /%02X/%02X\n", rb->flags.init, sd->index, rb->curlvl1,
          rb->curlvl2);
    if (rb->done)
        return -2;
    while (fd < 0 && rb->done == 0) {
        fd = -1;
        if (rb->flags.init == 0) {
            if (dirs_opened)
                return -1;
            snprintf(rb->fullpath, sizeof(rb->fullpath), "%s/%02X/%02X", sd->path, rb->curlvl1, rb->curlvl2);
            debug(47, 3, "storeUfsDirGetNextFile: Directory %s\n", rb->fullpath);
            rb->td = opendir(rb->fullpath);
            dirs_opened++;
            if (rb->td == nullptr)
                debug(50, 1, "storeUfsDirGetNextFile: opendir: %s: %s\n", rb->fullpath, xerrnoText());
            rb->flags.init = 1;
            rb->in_dir = 0;
            rb->fn = rb->curlvl1 * ufs->l2 * ufs->l2 + rb->curlvl2 * ufs->l2;
        }
        struct dirent *de = rb->td ? readdir(rb->td) : nullptr;
        if (de != nullptr) {
            rb->in_dir++;
            if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
                continue;
            // Only a number's own name stands for it: a stray "0" or
            // "01000000" judged as number 0 would have the file of 0
            // removed or taken for its own.
            unsigned int n = 0;
            char junk, own[16] = "";
            if (sscanf(de->d_name, "%x%c", &n, &junk) == 1 && n <= 0x00FFFFFF)
                snprintf(own, sizeof(own), "%08X", n);
            if (strcmp(own, de->d_name) != 0) {
                debug(47, 3, "storeUfsDirGetNextFile: invalid %s\n", de->d_name);
                continue;
            }
            rb->fn = static_cast<int>(n);
            if (!storeUfsFilenoBelongs(rb->fn, rb->dirn, rb->curlvl1, rb->curlvl2)) {
                debug(47, 3, "storeUfsDirGetNextFile: %08X does not belong in %d/%d/%d\n", rb->fn, rb->dirn,
                      rb->curlvl1, rb->curlvl2);
                continue;
            }
            if (storeUfsDirMapBitTest(sd, rb->fn)) {
                debug(47, 3, "storeUfsDirGetNextFile: Locked, continuing with next.\n");
                continue;
            }
            snprintf(rb->fullfilename, sizeof(rb->fullfilename), "%s/%s", rb->fullpath, de->d_name);
            debug(47, 3, "storeUfsDirGetNextFile: Opening %s\n", rb->fullfilename);
            fd = open(rb->fullfilename, O_RDONLY);
            if (fd < 0)
                debug(50, 1, "storeUfsDirGetNextFile: %s: %s\n", rb->fullfilename, xerrnoText());
            else
                store_open_disk_fd++;
            continue;
        }
        if (rb->td)
            closedir(rb->td);
        rb->td = nullptr;
        rb->in_dir = 0;
        rb->flags.init = 0;
        if (++rb->curlvl2 < ufs->l2)
            continue;
        rb->curlvl2 = 0;
        if (++rb->curlvl1 < ufs->l1)
            continue;
        rb->curlvl1 = 0;
        rb->done = 1;
    }
    *filn = rb->fn;
    return fd;
}

static void storeUfsDirRebuildCloseFile(int fd)
{
    close(fd);
    store_open_disk_fd--;
}

// One file of the scan: its metadata decides whether it is loaded.
static void storeUfsDirRebuildFile(RebuildState *rb, int fd, int filn)
{
    CacheDir *sd = rebuildDir(rb);
    struct stat sb;
    if (fstat(fd, &sb) < 0) {
        debug(50, 1, "storeUfsDirRebuildFromDirectory: fstat(FD %d): %s\n", fd, xerrnoText());
        storeUfsDirRebuildCloseFile(fd);
        return;
    }
    rb->counts.scancount++;
    if ((rb->counts.scancount & 0xFFFF) == 0)
        debug(47, 3, "  %s %7d files opened so far.\n", sd->path, rb->counts.scancount);
    char hdr_buf[SM_PAGE_SIZE];
    statCounter.syscalls.disk.reads++;
    ssize_t len = read(fd, hdr_buf, sizeof(hdr_buf));
    if (len < 0) {
        debug(50, 1, "storeUfsDirRebuildFromDirectory: read(FD %d): %s\n", fd, xerrnoText());
        storeUfsDirRebuildCloseFile(fd);
        return;
    }
    int hdr_len = 0;
    storeSwapTLV *tlv_list = storeSwapMetaUnpack(hdr_buf, static_cast<int>(len), &hdr_len);
    char *long_hdr = nullptr;
    if (tlv_list == nullptr && hdr_len > len && len == sizeof(hdr_buf) && hdr_len <= STORE_META_MAX_SIZE &&
        hdr_len <= sb.st_size) {
        // A header longer than the first read (a long URL): read it whole.
        long_hdr = static_cast<char *>(xmalloc(hdr_len));
        statCounter.syscalls.disk.reads++;
        const ssize_t n = pread(fd, long_hdr, hdr_len, 0);
        if (n == hdr_len)
            tlv_list = storeSwapMetaUnpack(long_hdr, hdr_len, &hdr_len);
        xrelease(long_hdr);
    }
    storeUfsDirRebuildCloseFile(fd);
    if (tlv_list == nullptr) {
        debug(47, 1, "storeUfsDirRebuildFromDirectory: failed to get meta data\n");
        storeUfsDirUnlinkFile(sd, filn);
        return;
    }
    debug(47, 3, "storeUfsDirRebuildFromDirectory: successful swap meta unpacking\n");
    StoreKey key = null_key;
    StoreMetaStd std;
    bool have_std = false;
    bool bad = false;
    for (const storeSwapTLV *t = tlv_list; t; t = t->next) {
        switch (t->type) {
        case SWAP_META_KEY:
            if (t->length != MD5_DIGEST_CHARS)
                bad = true;
            else
                key = storeKeyFromBytes(static_cast<const cache_key *>(t->value));
            break;
        case SWAP_META_STD:
        case SWAP_META_STD_OLD:
            if (storeSwapMetaStdUnpack(t, &std))
                have_std = true;
            else
                bad = true;
            break;
        default:
            break;
        }
    }
    storeSwapTLVFree(tlv_list);
    // The file is outside data: a wrong length is a broken file, not ours.
    if (bad || !have_std) {
        debug(47, 1, "storeUfsDirRebuildFromDirectory: failed to get meta data\n");
        rb->counts.invalid++;
        storeUfsDirUnlinkFile(sd, filn);
        return;
    }
    if (storeKeyIsNull(key)) {
        debug(47, 1, "storeUfsDirRebuildFromDirectory: NULL key\n");
        storeUfsDirUnlinkFile(sd, filn);
        return;
    }
    if (std.swap_file_sz == 0)
        std.swap_file_sz = sb.st_size;
    else if (std.swap_file_sz == sb.st_size - hdr_len)
        std.swap_file_sz = sb.st_size;
    if (std.swap_file_sz != sb.st_size) {
        debug(47, 1, "storeUfsDirRebuildFromDirectory: SIZE MISMATCH %ld!=%ld\n", static_cast<long>(std.swap_file_sz),
              static_cast<long>(sb.st_size));
        storeUfsDirUnlinkFile(sd, filn);
        return;
    }
    if (EBIT_TEST(std.flags, KEY_PRIVATE)) {
        storeUfsDirUnlinkFile(sd, filn);
        rb->counts.badflags++;
        return;
    }
    StoreEntry *e = storeGet(key);
    if (e && (e->lastref >= std.lastref || storeEntryBusy(e))) {
        rb->counts.dupcount++;
        return;
    }
    if (e) {
        storeRelease(e);
        rb->counts.dupcount++;
    }
    rb->counts.objcount++;
    debug(47, 5, "  key %s\n", storeKeyToHex(key));
    debug(47, 5, "  size %lld, lastref %lld, refcount %d\n", static_cast<long long>(std.swap_file_sz),
          static_cast<long long>(std.lastref), static_cast<int>(std.refcount));
    StoreEntry *ne = storeUfsAddDiskRestore(sd, key, filn, std.swap_file_sz, std.expires, std.timestamp, std.lastref,
                                            std.lastmod, std.refcount, std.flags, rb->flags.clean);
    storeDirSwapLog(ne, SWAP_LOG_ADD);
}

static void storeUfsDirRebuildFromDirectory(void *data)
{
    RebuildState *rb = cbdataCast<RebuildState>(data);
    debug(47, 3, "storeUfsDirRebuildFromDirectory: DIR #%d\n", rb->dirn);
    for (int count = 0; count < rb->speed; count++) {
        int filn = 0;
        const int fd = storeUfsDirGetNextFile(rb, &filn);
        if (fd == -2) {
            storeUfsDirRebuildDone(rb);
            return;
        }
        if (fd < 0)
            continue;
        storeUfsDirRebuildFile(rb, fd, filn);
    }
    eventAdd("storeRebuild", storeUfsDirRebuildFromDirectory, rb, 0.0, 1);
}

// ---- Done ---------------------------------------------------------------------------

static void storeUfsDirRebuildDone(RebuildState *rb)
{
    CacheDir *sd = rebuildDir(rb);
    if (rb->log) {
        debug(47, 1, "Done reading %s swaplog (%d entries)\n", sd->path, rb->n_read);
        fclose(rb->log);
        rb->log = nullptr;
        xrelease(rb->log_buffer);
        rb->log_buffer = nullptr;
    } else {
        debug(47, 1, "Done scanning %s (%d entries)\n", sd->path, rb->counts.scancount);
    }
    if (rb->td)
        closedir(rb->td);
    rb->td = nullptr;
    store_dirs_rebuilding--;
    storeUfsDirCloseTmpSwapLog(sd);
    storeRebuildComplete(&rb->counts);
    cbdataFree(rb);
}
