// The "ufs" cache directory: its cache_dir line, the directory tree and
// file naming, the swap log and the clean-log writer, the maintenance that
// keeps it under its low mark, the background cleaner of stray files, its
// load figure and its statistics.
#include "fs/ufs/store_ufs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <dirent.h>
#include <fcntl.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Packer.h"
#include "cache_cf.h"
#include "cf_hooks.h"
#include "disk.h"
#include "event.h"
#include "globals.h"
#include "debug.h"
#include "store.h"
#include "store_dir.h"
#include "store_key_md5.h"
#include "stat_counters.h"
#include "counters.h"
#include "tools.h"
#include "unlinker_client.h"
#include "util.h"

// Runs a cache directory as a two-level tree of numbered files, and plugs it into the store
// through function pointers filled in when its configuration line is parsed. Parsing leaves the
// file map absent; init creates it, checks the tree, opens the swap log and then starts the
// rebuild, so other code takes a missing map to mean a directory not started. A number whose file
// waits for the unlinker stays marked until the answer is in. Changes are appended to the swap log
// as fixed-size records, and the clean-log writer replaces that log by walking the removal policy.
// One timed event, shared by the ufs directories, removes files the map does not account for.
#define SWAP_LOG_BUFSZ (SWAP_LOG_RECORD_SIZE * 1260) // about 64 KB
#define CLEAN_BUF_SZ 16384

static int n_ufs_dirs = 0; // ufs directories whose swap log is open
// Set by storeUfsSetup and cleared by storeUfsDirDone, so a second setup needs a shutdown in
// between.
static int ufs_initialised = 0;

static ufsinfo_t *ufsInfo(const CacheDir *sd)
{
    return static_cast<ufsinfo_t *>(sd->fsdata);
}

// ---- Swap-log records ------------------------------------------------------

// One record as the pool hands it out: the bytes that go into the file.
struct storeSwapLogRecord {
    char bytes[SWAP_LOG_RECORD_SIZE];
};
MEM_TYPE_RECORD(storeSwapLogRecord, MEM_SWAP_LOG_DATA);

// Handed to file_queue_write as the free function, so that a pool record returns to its pool and
// not to the general heap.
static void storeSwapLogRecordFree(void *p)
{
    memTypeFree(p, MEM_SWAP_LOG_DATA);
}

// Copies byte by byte, so the offset needs no alignment. Values keep the machine's own byte order,
// which ties a log to machines of the same order.
template <class T>
static void logPut(char *buf, int offset, T v)
{
    memcpy(buf + offset, &v, sizeof(v));
}

template <class T>
static T logGet(const char *buf, int offset)
{
    T v;
    memcpy(&v, buf + offset, sizeof(v));
    return v;
}

// The entry fields start at byte 8; the key follows them.
enum { SWAP_LOG_STD_OFFSET = 8 };

// Layout: the operation in byte 0, the file number in bytes 4 to 7, the entry fields from byte 8,
// and the key right behind them. storeSwapLogDataGet must follow any change made here.
void storeSwapLogDataPack(char *buf, int op, const StoreEntry *e)
{
    // The whole record goes into the file, so bytes that no field covers must not carry over what
    // the buffer held before.
    memset(buf, 0, SWAP_LOG_RECORD_SIZE);
    buf[0] = static_cast<char>(op);
    logPut<int32_t>(buf, 4, e->swap_filen);
    storeMetaStdPack(buf + SWAP_LOG_STD_OFFSET, e);
    const StoreKey key = storeEntryKey(e);
    memcpy(buf + SWAP_LOG_STD_OFFSET + STORE_META_STD_SIZE, key.bytes, sizeof(key.bytes));
}

// The header fills exactly one record slot, so the records behind it start at multiples of the
// record size.
void storeSwapLogHeaderPack(char *buf)
{
    memset(buf, 0, SWAP_LOG_RECORD_SIZE);
    buf[0] = SWAP_LOG_VERSION;
    logPut<int32_t>(buf, 4, SWAP_LOG_VERSION_NUMBER);
    logPut<int32_t>(buf, 8, SWAP_LOG_RECORD_SIZE);
}

// Reads both layouts: they differ in the size of the entry fields, and the key moves with that
// size.
static void storeSwapLogDataGet(const char *buf, bool old, storeSwapLogData *d)
{
    d->op = static_cast<unsigned char>(buf[0]);
    d->swap_filen = logGet<int32_t>(buf, 4);
    storeMetaStdGet(buf + SWAP_LOG_STD_OFFSET, old, d);
    const int keyAt = SWAP_LOG_STD_OFFSET + (old ? STORE_META_STD_OLD_SIZE : STORE_META_STD_SIZE);
    memcpy(d->key, buf + keyAt, sizeof(d->key));
}

void storeSwapLogDataUnpack(const char *buf, storeSwapLogData *d)
{
    storeSwapLogDataGet(buf, false, d);
}

void storeSwapLogDataUnpackOld(const char *buf, storeSwapLogData *d)
{
    storeSwapLogDataGet(buf, true, d);
}

// ---- Paths --------------------------------------------------------------------

const char *storeUfsDirSwapLogPath(const CacheDir *sd, const char *suffix)
{
    // The result lives in one static buffer that the next call overwrites. A caller that needs two
    // paths at once has to copy them, as storeDirWriteCleanStart does.
    static char path[MAXPATHLEN];
    const char *pattern = Config.cache_swap_log;
    if (pattern == nullptr || *pattern == '\0') {
        snprintf(path, sizeof(path), "%s/swap.state", sd->path);
    } else {
        // The directory's path as one word: "/cache/a/" gives "cache.a".
        char dig[MAXPATHLEN];
        xstrcopy(dig, sd->path, sizeof(dig));
        for (char *p = dig; *p; p++)
            if (*p == '/')
                *p = '.';
        size_t n = strlen(dig);
        // The trailing dots go first, then the leading ones are skipped. The test on n covers the
        // path "/", which ends as an empty word.
        while (n > 0 && dig[n - 1] == '.')
            dig[--n] = '\0';
        const char *word = dig;
        while (*word == '.')
            word++;
        // The operator's text is taken as it is: only "%s" is replaced.
        const char *mark = strstr(pattern, "%s");
        // With the word "cache.a", the pattern "/var/log/%s.state" gives "/var/log/cache.a.state";
        // just the first "%s" counts. A pattern without one gets the directory's index, such as
        // ".02", which keeps the logs of several directories apart.
        int w;
        if (mark)
            w = snprintf(path, sizeof(path), "%.*s%s%s", static_cast<int>(mark - pattern), pattern, word, mark + 2);
        else
            w = snprintf(path, sizeof(path), "%s.%02d", pattern, sd->index);
        if (w < 0 || w >= static_cast<int>(sizeof(path)))
            path[sizeof(path) - 1] = '\0';
    }
    if (suffix) {
        // The suffix is cut to 16 characters and to the room left, so a very long path may lose
        // part of it.
        const size_t used = strlen(path);
        snprintf(path + used, sizeof(path) - used, "%.16s", suffix);
    }
    return path;
}

// With l1 = 16 and l2 = 256, file 0x12345 goes to "01/23/00012345": 0x12345 / 256 is 0x123, whose
// remainder by 256 is 0x23, and 0x123 / 256 is 1. A buf passed in must hold MAXPATHLEN bytes;
// without one the result is in a static buffer until the next such call.
char *storeUfsFilePath(const CacheDir *sd, int filn, char *buf)
{
    static char path[MAXPATHLEN];
    const ufsinfo_t *ufs = ufsInfo(sd);
    char *out = buf ? buf : path;
    snprintf(out, MAXPATHLEN, "%s/%02X/%02X/%08X", sd->path, ((filn / ufs->l2) / ufs->l2) % ufs->l1,
             (filn / ufs->l2) % ufs->l2, filn);
    return out;
}

// ---- File map -------------------------------------------------------------------

int storeUfsDirMapBitTest(CacheDir *sd, int filn)
{
    return file_map_is_set(ufsInfo(sd)->map, filn);
}

void storeUfsDirMapBitSet(CacheDir *sd, int filn)
{
    file_map_mark(ufsInfo(sd)->map, filn);
}

void storeUfsDirMapBitReset(CacheDir *sd, int filn)
{
    ufsinfo_t *ufs = ufsInfo(sd);
    if (file_map_is_set(ufs->map, filn))
        file_map_unmark(ufs->map, filn);
}

// Gives back the numbers whose files the unlinker has removed.
static void storeUfsDirReapUnlinked(ufsinfo_t *ufs)
{
    // Stops at the first ticket without an answer, which is why requests are queued in the order
    // they were made.
    while (ufs->unlinking && unlinkerAnswered(ufs->unlinking->ticket)) {
        ufsPendingUnlink *p = ufs->unlinking;
        ufs->unlinking = p->next;
        // The tail must be cleared along with the last item, or the next append would write into
        // freed memory.
        if (ufs->unlinking == nullptr)
            ufs->unlinking_tail = nullptr;
        if (file_map_is_set(ufs->map, p->filn))
            file_map_unmark(ufs->map, p->filn);
        xrelease(p);
    }
}

// Leaves the map bits as they are: storeUfsDirFree destroys the map right after this.
static void storeUfsDirFreeUnlinking(ufsinfo_t *ufs)
{
    while (ufsPendingUnlink *p = ufs->unlinking) {
        ufs->unlinking = p->next;
        xrelease(p);
    }
    ufs->unlinking_tail = nullptr;
}

// Returns a number that is already marked, so two calls cannot give out the same one.
int storeUfsDirMapBitAllocate(CacheDir *sd)
{
    ufsinfo_t *ufs = ufsInfo(sd);
    // Done before the search, so that numbers whose files are gone can be reused before the map
    // has to grow.
    storeUfsDirReapUnlinked(ufs);
    const int fn = file_map_allocate(ufs->map, ufs->suggest);
    file_map_mark(ufs->map, fn);
    // Starting behind the last number keeps new files together: with l2 = 256, the numbers 512 to
    // 767 share one second-level directory. Past the end of the map, file_map_allocate starts
    // again at 0.
    ufs->suggest = fn + 1;
    return fn;
}

// A negative number is refused in either mode. The strict test also compares with the map's
// present size, so it needs a directory that has been started.
int storeUfsDirValidFileno(const CacheDir *sd, int filn, int strict)
{
    if (filn < 0)
        return 0;
    if (strict && filn >= ufsInfo(sd)->map->max_n_files)
        return 0;
    return 1;
}

// Must use the same arithmetic as storeUfsFilePath. If the two differed, the cleaner would take
// files in use for misplaced ones and remove them.
int storeUfsFilenoBelongs(int filn, int dirn, int d1, int d2)
{
    assert(dirn < Config.cacheSwap.n_configured);
    const ufsinfo_t *ufs = ufsInfo(storeDir(dirn));
    const int D1 = ((filn / ufs->l2) / ufs->l2) % ufs->l1;
    const int D2 = (filn / ufs->l2) % ufs->l2;
    return D1 == d1 && D2 == d2;
}

// Asks the unlinker to remove the file and keeps its number out of use until the ticket is
// answered.
void storeUfsDirUnlinkFile(CacheDir *sd, int filn)
{
    debug(79, 3, "storeUfsDirUnlinkFile: unlinking fileno %08X\n", filn);
    const int64_t ticket = unlinkerUnlink(storeUfsFilePath(sd, filn, nullptr));
    ufsinfo_t *ufs = ufsInfo(sd);
    // With ticket 0 there is no answer to wait for, so nothing is queued and the map bit stays as
    // the caller left it.
    if (ticket == 0 || ufs == nullptr || ufs->map == nullptr)
        return;
    // The caller may have cleared the bit already. If the number were given out now, the pending
    // unlink could remove the new file written under it.
    file_map_mark(ufs->map, filn);
    ufsPendingUnlink *p = static_cast<ufsPendingUnlink *>(xcalloc(1, sizeof(ufsPendingUnlink)));
    p->filn = filn;
    p->ticket = ticket;
    if (ufs->unlinking_tail)
        ufs->unlinking_tail->next = p;
    else
        ufs->unlinking = p;
    ufs->unlinking_tail = p;
}

void storeUfsDirReplAdd(CacheDir *sd, StoreEntry *e)
{
    if (sd->repl)
        sd->repl->Add(sd->repl, e, &e->repl);
}

void storeUfsDirReplRemove(StoreEntry *e)
{
    // An entry without a place in a configured directory has no directory policy to leave, and its
    // index must not reach storeDir.
    if (e->swap_dirn < 0 || e->swap_dirn >= Config.cacheSwap.n_configured)
        return;
    CacheDir *sd = storeDir(e->swap_dirn);
    if (sd->repl)
        sd->repl->Remove(sd->repl, e, &e->repl);
}

// ---- The configuration line ------------------------------------------------------

// Refused as a Bungled line, which names the file and line.
static void storeUfsDirArgs(const char *who, int *size, int *l1, int *l2)
{
    *size = configNextInteger();
    // Megabytes become kilobytes in an int later: 2097151 << 10 is 2147482624 and still fits,
    // while 2097152 << 10 would be 2^31.
    if (*size <= 0 || *size >= 2097152)
        configBungledWhy("%s: invalid size value", who);
    *l1 = configNextInteger();
    // Both level counts are divisors in the path arithmetic, so zero has to be refused here.
    if (*l1 <= 0)
        configBungledWhy("%s: invalid level 1 directories value", who);
    *l2 = configNextInteger();
    if (*l2 <= 0)
        configBungledWhy("%s: invalid level 2 directories value", who);
}

static int storeUfsDirInit(CacheDir *sd);
static void storeUfsDirNewfs(CacheDir *sd);
static void storeUfsDirDump(Packer *p, CacheDir *sd);
static void storeUfsDirFree(CacheDir *sd);
static int storeUfsCleanupDoubleCheck(CacheDir *sd, StoreEntry *e);
static void storeUfsDirStats(CacheDir *sd, Packer *p);
static void storeUfsDirMaintain(CacheDir *sd);
static int storeUfsDirCheckObj(CacheDir *sd, const StoreEntry *e);
static void storeUfsDirRefObj(CacheDir *sd, const StoreEntry *e);
static void storeUfsDirUnrefObj(CacheDir *sd, const StoreEntry *e);
static int storeDirWriteCleanStart(CacheDir *sd);
static const StoreEntry *storeUfsDirWriteCleanNextEntry(CacheDir *sd);
static void storeUfsDirWriteCleanDone(CacheDir *sd);

static void storeUfsDirParse(CacheDir *sd, int index, char *path)
{
    int size, l1, l2;
    storeUfsDirArgs("storeUfsDirParse", &size, &l1, &l2);
    // The zeroed record has no map, which marks the directory as not started until
    // storeUfsDirInit.
    ufsinfo_t *ufs = static_cast<ufsinfo_t *>(xcalloc(1, sizeof(ufsinfo_t)));
    // Set by hand because 0 is a valid descriptor and would read as an open log.
    ufs->swaplog_fd = -1;
    ufs->l1 = l1;
    ufs->l2 = l2;
    sd->fsdata = ufs;
    sd->index = index;
    // The caller may pass sd->path itself; releasing it before the copy would then read freed
    // memory.
    if (sd->path != path) {
        xrelease(sd->path);
        sd->path = xstrdup(path);
    }
    // The line gives megabytes, the directory counts in kilobytes: 100 becomes 102400.
    sd->max_size = size << 10;
    // From here on the store reaches this directory through these pointers. The two clean-log
    // fields not set here, write and state, are filled by the start function for each clean log.
    CacheDirOps &ops = sd->ops;
    ops.init = storeUfsDirInit;
    ops.newfs = storeUfsDirNewfs;
    ops.dump = storeUfsDirDump;
    ops.freefs = storeUfsDirFree;
    ops.dblcheck = storeUfsCleanupDoubleCheck;
    ops.statfs = storeUfsDirStats;
    ops.maintainfs = storeUfsDirMaintain;
    ops.checkobj = storeUfsDirCheckObj;
    ops.refobj = storeUfsDirRefObj;
    ops.unrefobj = storeUfsDirUnrefObj;
    ops.callback = nullptr;
    ops.sync = nullptr;
    ops.obj.create = storeUfsCreate;
    ops.obj.open = storeUfsOpen;
    ops.obj.close = storeUfsClose;
    ops.obj.read = storeUfsRead;
    ops.obj.write = storeUfsWrite;
    ops.obj.unlink = storeUfsUnlink;
    ops.obj.lend = storeUfsLend;
    ops.obj.unlend = storeUfsUnlend;
    ops.log.open = storeUfsDirOpenSwapLog;
    ops.log.close = storeUfsDirCloseSwapLog;
    ops.log.write = storeUfsDirSwapLog;
    ops.log.clean.start = storeDirWriteCleanStart;
    ops.log.clean.nextentry = storeUfsDirWriteCleanNextEntry;
    ops.log.clean.done = storeUfsDirWriteCleanDone;
    cacheDirOptionsParse(sd, nullptr, 0);
    // Each directory gets a policy of its own, so entries are ordered and purged per directory.
    sd->repl = storeCreateRemovalPolicy(Config.cache_replacement_policy);
}

static void storeUfsDirReconfigure(CacheDir *sd, int, char *)
{
    // Both level counts are still read and checked, although they are not applied, because the
    // options to be parsed stand behind them on the line.
    int size, l1, l2;
    storeUfsDirArgs("storeUfsDirReconfigure", &size, &l1, &l2);
    // New level counts would move every file: they wait for a restart.
    if ((size << 10) == sd->max_size)
        debug(3, 1, "Cache dir '%s' size remains unchanged at %d KB\n", sd->path, size << 10);
    else
        debug(3, 1, "Cache dir '%s' size changed to %d KB\n", sd->path, size << 10);
    // Just the limit changes here. A directory that is now too large shrinks step by step through
    // storeUfsDirMaintain.
    sd->max_size = size << 10;
    cacheDirOptionsParse(sd, nullptr, 1);
}

static void storeUfsDirDump(Packer *p, CacheDir *sd)
{
    const ufsinfo_t *ufs = ufsInfo(sd);
    // Shifts the size back to megabytes, the unit storeUfsDirArgs reads.
    packerAppendf(p, " %d %d %d", sd->max_size >> 10, ufs->l1, ufs->l2);
}

static void storeUfsDirFree(CacheDir *sd)
{
    ufsinfo_t *ufs = ufsInfo(sd);
    if (ufs == nullptr)
        return;
    // Comes first because closing flushes logbuf, which is released below.
    storeUfsDirCloseSwapLog(sd);
    storeUfsDirFreeUnlinking(ufs);
    file_map_destroy(ufs->map);
    xrelease(ufs->logbuf);
    xrelease(ufs);
    // Makes a second call return early, and makes storeUfsDirIndex pass over this directory.
    sd->fsdata = nullptr;
}

// ---- Start-up and -z ----------------------------------------------------------------

static void storeUfsDirCleanEvent(void *unused);

// 0 when path is a directory; otherwise -1, with why in `why`.
static int storeUfsDirVerifyDirectory(const char *path, std::string &why)
{
    struct stat sb;
    if (stat(path, &sb) < 0) {
        why = std::string(path) + ": " + xerrnoText();
        debug(47, 0, "%s\n", why.c_str());
        return -1;
    }
    if (!S_ISDIR(sb.st_mode)) {
        why = std::string(path) + " is not a directory";
        debug(47, 0, "%s\n", why.c_str());
        return -1;
    }
    return 0;
}

static int storeUfsDirInit(CacheDir *sd)
{
    ufsinfo_t *ufs = ufsInfo(sd);
    // A map that is already there is kept with its marks.
    if (ufs->map == nullptr)
        ufs->map = file_map_create();
    std::string why;
    int bad = storeUfsDirVerifyDirectory(sd->path, why);
    // Checks the first level only and stops at the first failure, so `why` names that directory. A
    // missing second-level directory is created by the cleaner when its turn comes.
    for (int i = 0; i < ufs->l1 && !bad; i++) {
        char path[MAXPATHLEN];
        snprintf(path, sizeof(path), "%s/%02X", sd->path, i);
        bad = storeUfsDirVerifyDirectory(path, why);
    }
    // The operator may only see this message: it says which one, too.
    if (bad) {
        storeDirFailed("\tFailed to verify one of the swap directories, Check cache.log\n"
                       "\tfor details.  Run 'quarn -z' to create swap directories\n"
                       "\tif needed, or if running Quarn for the first time.\n"
                       "\t%s",
                       why.c_str());
        return -1;
    }
    // This returns nothing: a failure shows as a descriptor still at -1, tested next. The log has
    // to be open before the rebuild starts.
    storeUfsDirOpenSwapLog(sd);
    if (ufs->swaplog_fd < 0 || storeUfsDirRebuild(sd) < 0)
        return -1;
    // One cleaner for all ufs directories.
    if (!eventIsScheduled(storeUfsDirCleanEvent, nullptr))
        eventAdd("storeDirClean", storeUfsDirCleanEvent, nullptr, 15.0, 1);
    storeDirFsBlockSize(sd->path, &sd->fs.blksize);
    return 0;
}

// Returns 1 when it made the directory. `expected` is whether it should be
// there already: only the unexpected outcome is worth the operator's eye.
static int storeUfsDirCreateDirectory(const char *path, int expected)
{
    struct stat st;
    if (stat(path, &st) == 0) {
        // A plain file under this name ends the process, since the tree cannot be built through
        // it.
        if (!S_ISDIR(st.st_mode))
            fatalExitf("Swap directory %s is not a directory.", path);
        debug(47, expected ? 3 : 1, "%s exists\n", path);
        return 0;
    }
    if (mkdir(path, 0700) != 0)
        fatalExitf("Failed to make swap directory %s: %s", path, xerrnoText());
    debug(47, expected ? 1 : 3, "%s created\n", path);
    return 1;
}

static void storeUfsDirNewfs(CacheDir *sd)
{
    const ufsinfo_t *ufs = ufsInfo(sd);
    debug(47, 3, "Creating swap space in %s\n", sd->path);
    storeUfsDirCreateDirectory(sd->path, 0);
    // Parents are made before their children, because mkdir creates just the last part of a path.
    for (int i = 0; i < ufs->l1; i++) {
        char name[MAXPATHLEN];
        snprintf(name, sizeof(name), "%s/%02X", sd->path, i);
        const int made = storeUfsDirCreateDirectory(name, 0);
        debug(47, 1, "Making directories in %s\n", name);
        for (int k = 0; k < ufs->l2; k++) {
            char name2[MAXPATHLEN];
            snprintf(name2, sizeof(name2), "%s/%02X/%02X", sd->path, i, k);
            // Below a first-level directory made just now, new subdirectories are normal and
            // logged quietly. Below an old one, a missing subdirectory is the surprise and is
            // logged at level 1.
            storeUfsDirCreateDirectory(name2, !made);
        }
    }
}

// ---- Swap log ------------------------------------------------------------------------------

int storeUfsDirOpenLogFile(const char *path, int flags)
{
    // Errors other than EACCES go back to the caller with errno untouched. The file is removed
    // just for a refused open.
    int fd = file_open(path, flags, 0600);
    if (fd >= 0 || errno != EACCES)
        return fd;
    // Left by a process that ended as root: the directory is ours, so the
    // file goes, and what it held is found again by the directory scan.
    debug(47, 0, "WARNING: %s: %s; removing it, its directory is rebuilt from the files it holds\n", path,
          xerrnoText());
    // Removing a file takes write permission on its directory, not on the file, so this can work
    // where the open was refused.
    if (unlink(path) < 0) {
        // The logging may change errno, which callers use for their own message.
        const int e = errno;
        debug(47, 0, "%s: unlink: %s\n", path, xerrnoText());
        errno = e;
        return -1;
    }
    // The mark that the log was written clean goes with the log it marks.
    safeunlink((std::string(path) + ".last-clean").c_str(), 1);
    // Needs O_CREAT in flags, because the file is gone by now.
    return file_open(path, flags, 0600);
}

void storeUfsDirOpenSwapLog(CacheDir *sd)
{
    ufsinfo_t *ufs = ufsInfo(sd);
    if (ufs->swaplog_fd >= 0) {
        debug(50, 1, "storeUfsDirOpenSwapLog: %s already open\n", storeUfsDirSwapLogPath(sd, nullptr));
        return;
    }
    // While a rebuild fills the ".new" log, that is the one records belong
    // in (a reconfigure closes and reopens the logs meanwhile).
    const char *path = storeUfsDirSwapLogPath(sd, ufs->rebuilding ? ".new" : nullptr);
    // Opened without O_TRUNC, so the records of an existing log are kept.
    const int fd = storeUfsDirOpenLogFile(path, O_WRONLY | O_CREAT);
    if (fd < 0) {
        // Copied at once: path points into a static buffer, and errno may change with the next
        // call.
        const std::string why = std::string(path) + ": " + xerrnoText();
        debug(50, 1, "%s\n", why.c_str());
        storeDirFailed("storeUfsDirOpenSwapLog: Failed to open swap log.\n\t%s", why.c_str());
        return;
    }
    debug(47, 3, "Cache Dir #%d log opened on FD %d\n", sd->index, fd);
    ufs->swaplog_fd = fd;
    n_ufs_dirs++;
    assert(n_ufs_dirs <= Config.cacheSwap.n_configured);
}

void storeUfsDirFlushSwapLog(CacheDir *sd)
{
    ufsinfo_t *ufs = ufsInfo(sd);
    if (ufs->logbuf_len == 0 || ufs->swaplog_fd < 0)
        return;
    // The queued write may run after this function returns, while logbuf is filled again from the
    // start. So the queue gets its own copy and releases it with xrelease.
    char *buf = static_cast<char *>(xmalloc(ufs->logbuf_len));
    memcpy(buf, ufs->logbuf, ufs->logbuf_len);
    file_queue_write(ufs->swaplog_fd, -1, buf, ufs->logbuf_len, nullptr, nullptr, xrelease);
    ufs->logbuf_len = 0;
}

void storeUfsDirCloseSwapLog(CacheDir *sd)
{
    ufsinfo_t *ufs = ufsInfo(sd);
    if (ufs->swaplog_fd < 0)
        return;
    // Has to come before the descriptor is reset: with -1 the flush returns early and the buffered
    // records stay unwritten.
    storeUfsDirFlushSwapLog(sd);
    file_close(ufs->swaplog_fd);
    debug(47, 3, "Cache Dir #%d log closed on FD %d\n", sd->index, ufs->swaplog_fd);
    ufs->swaplog_fd = -1;
    n_ufs_dirs--;
    assert(n_ufs_dirs >= 0);
}

// Appends one record for the entry, through logbuf when there is one and otherwise as a queued
// write of its own.
void storeUfsDirSwapLog(CacheDir *sd, const StoreEntry *e, int op)
{
    ufsinfo_t *ufs = ufsInfo(sd);
    // Closed at the end of the shutdown (after the clean log was written).
    if (ufs->swaplog_fd < 0)
        return;
    // The first record after a clean log makes the ".last-clean" mark untrue, so the file is
    // removed. The flag spares later records the unlink call.
    if (ufs->clean_mark) {
        ufs->clean_mark = 0;
        safeunlink(storeUfsDirSwapLogPath(sd, ".last-clean"), 1);
    }
    if (ufs->logbuf) {
        // Tested before packing, so a record never runs past the end. The buffer holds 1260
        // records, and the next one flushes it first.
        if (ufs->logbuf_len + SWAP_LOG_RECORD_SIZE > SWAP_LOG_BUFSZ)
            storeUfsDirFlushSwapLog(sd);
        storeSwapLogDataPack(ufs->logbuf + ufs->logbuf_len, op, e);
        ufs->logbuf_len += SWAP_LOG_RECORD_SIZE;
        return;
    }
    // The queue needs the bytes beyond this call, so the record comes from the pool and not from
    // the stack.
    storeSwapLogRecord *rec = static_cast<storeSwapLogRecord *>(memTypeAlloc(MEM_SWAP_LOG_DATA));
    storeSwapLogDataPack(rec->bytes, op, e);
    file_queue_write(ufs->swaplog_fd, -1, rec->bytes, SWAP_LOG_RECORD_SIZE, nullptr, nullptr, storeSwapLogRecordFree);
}

// ---- Clean log ------------------------------------------------------------------------------

struct UfsCleanLogState {
    char *cur;    // the swap log
    char *newLog; // the ".clean" file being written
    char *cln;    // the ".last-clean" mark
    // CLEAN_BUF_SZ bytes, of which the first outbuf_offset are packed records not yet written.
    char *outbuf;
    int outbuf_offset;
    int fd;
    // NULL when the directory has no policy; the clean log then holds the header alone.
    RemovalPolicyWalker *walker;
};

static UfsCleanLogState *cleanState(CacheDir *sd)
{
    return static_cast<UfsCleanLogState *>(sd->ops.log.clean.state);
}

static void storeUfsDirWriteCleanEntry(CacheDir *sd, const StoreEntry *e);

static int storeDirWriteCleanStart(CacheDir *sd)
{
    // Cleared first, so that after a failed start the next-entry and done functions find no state
    // and do nothing.
    sd->ops.log.clean.write = nullptr;
    sd->ops.log.clean.state = nullptr;
    UfsCleanLogState *state = static_cast<UfsCleanLogState *>(xcalloc(1, sizeof(UfsCleanLogState)));
    state->newLog = xstrdup(storeUfsDirSwapLogPath(sd, ".clean"));
    // Written beside the current log, which stays in place until the rename in
    // storeUfsDirWriteCleanDone.
    state->fd = file_open(state->newLog, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (state->fd < 0) {
        debug(50, 0, "storeDirWriteCleanStart: %s: open: %s\n", state->newLog, xerrnoText());
        debug(50, 0, "storeDirWriteCleanStart: Current swap logfile not replaced.\n");
        xrelease(state->newLog);
        xrelease(state);
        return -1;
    }
    storeSwapLogRecord *hdr = static_cast<storeSwapLogRecord *>(memTypeAlloc(MEM_SWAP_LOG_DATA));
    storeSwapLogHeaderPack(hdr->bytes);
    file_queue_write(state->fd, -1, hdr->bytes, SWAP_LOG_RECORD_SIZE, nullptr, nullptr, storeSwapLogRecordFree);
    state->cur = xstrdup(storeUfsDirSwapLogPath(sd, nullptr));
    state->cln = xstrdup(storeUfsDirSwapLogPath(sd, ".last-clean"));
    state->outbuf = static_cast<char *>(xmalloc(CLEAN_BUF_SZ));
    state->outbuf_offset = 0;
    state->walker = sd->repl ? sd->repl->WalkInit(sd->repl) : nullptr;
    ufsInfo(sd)->clean_mark = 0;
    // The mark goes before any entry is written and returns only after a successful rename, so an
    // interrupted run leaves none behind.
    safeunlink(state->cln, 1);
    debug(47, 3, "storeDirWriteCleanLogs: opened %s, FD %d\n", state->newLog, state->fd);
    struct stat sb;
    // The new file takes over the old log's permission bits. Without an old log it keeps those it
    // was created with.
    if (stat(state->cur, &sb) == 0)
        fchmod(state->fd, sb.st_mode & 07777);
    // Published last, when the buffer, the paths and the walker are in place.
    sd->ops.log.clean.write = storeUfsDirWriteCleanEntry;
    sd->ops.log.clean.state = state;
    return 0;
}

static const StoreEntry *storeUfsDirWriteCleanNextEntry(CacheDir *sd)
{
    UfsCleanLogState *state = cleanState(sd);
    // NULL ends the walk. This is also how a failed flush stops it, since that frees the state and
    // clears the pointer.
    if (state == nullptr || state->walker == nullptr)
        return nullptr;
    return state->walker->Next(state->walker);
}

// Neither closes the descriptor nor touches the files: callers do that first, while the state
// still holds them.
static void storeUfsDirCleanStateFree(CacheDir *sd, UfsCleanLogState *state)
{
    if (state->walker)
        state->walker->Done(state->walker);
    xrelease(state->outbuf);
    xrelease(state->cur);
    xrelease(state->newLog);
    xrelease(state->cln);
    xrelease(state);
    sd->ops.log.clean.write = nullptr;
    sd->ops.log.clean.state = nullptr;
}

// Writes the buffer out; on failure the ".clean" file goes and this
// directory keeps its old log. Returns 0 on success.
static int storeUfsDirCleanFlush(CacheDir *sd, UfsCleanLogState *state)
{
    if (state->outbuf_offset == 0)
        return 0;
    // Anything but a complete write counts as failure, and there is no retry.
    const ssize_t n = write(state->fd, state->outbuf, state->outbuf_offset);
    if (n == state->outbuf_offset) {
        state->outbuf_offset = 0;
        return 0;
    }
    // A short write sets no errno, so a full disk is assumed for the message.
    if (n >= 0)
        errno = ENOSPC;
    debug(50, 0, "storeDirWriteCleanLogs: %s: write: %s\n", state->newLog, xerrnoText());
    debug(50, 0, "storeDirWriteCleanLogs: Current swap logfile not replaced.\n");
    file_close(state->fd);
    safeunlink(state->newLog, 0);
    // After -1 the state is gone, and the caller must not use its pointer again.
    storeUfsDirCleanStateFree(sd, state);
    return -1;
}

static void storeUfsDirWriteCleanEntry(CacheDir *sd, const StoreEntry *e)
{
    UfsCleanLogState *state = cleanState(sd);
    storeSwapLogDataPack(state->outbuf + state->outbuf_offset, SWAP_LOG_ADD, e);
    state->outbuf_offset += SWAP_LOG_RECORD_SIZE;
    // Checked after each record, so the next call finds room for a whole one. The result can be
    // ignored: a failed flush clears the state, which the next-entry function tests.
    if (state->outbuf_offset + SWAP_LOG_RECORD_SIZE > CLEAN_BUF_SZ)
        storeUfsDirCleanFlush(sd, state);
}

static void storeUfsDirWriteCleanDone(CacheDir *sd)
{
    UfsCleanLogState *state = cleanState(sd);
    if (state == nullptr || state->fd < 0)
        return;
    if (state->walker) {
        state->walker->Done(state->walker);
        // Keeps storeUfsDirCleanStateFree from ending the walker a second time.
        state->walker = nullptr;
    }
    if (storeUfsDirCleanFlush(sd, state) < 0)
        return;
    // The open descriptor belongs to the file about to be replaced, and records written through it
    // afterwards would be lost with that file. The log stays closed here, so storeUfsDirSwapLog
    // drops records until it is opened again.
    storeUfsDirCloseSwapLog(sd);
    // The rename happens during a rebuild too, but the mark does not: the policy may not hold all
    // entries yet, so the log cannot count as complete.
    if (xrename(state->newLog, state->cur) == 0 && !store_dirs_rebuilding) {
        const int fd = open(state->cln, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            close(fd);
            // Tells storeUfsDirSwapLog to remove the mark when the next record arrives.
            ufsInfo(sd)->clean_mark = 1;
        }
    }
    file_close(state->fd);
    storeUfsDirCleanStateFree(sd, state);
}

// ---- Maintenance, load, references ------------------------------------------------

static void storeUfsDirMaintain(CacheDir *sd)
{
    // During a rebuild the sizes and the policy are still filling up, so nothing is purged.
    if (store_dirs_rebuilding || sd->repl == nullptr)
        return;
    double f;
    // f is 0 at the low mark and 1 at the maximum. With a maximum of 1000, a low mark of 900 and
    // 950 in use it is 0.5, which gives 300 entries to scan and 45 to remove. The other branch
    // avoids dividing by zero when both marks are equal.
    if (sd->max_size > sd->low_size)
        f = static_cast<double>(sd->cur_size - sd->low_size) / (sd->max_size - sd->low_size);
    else
        f = sd->cur_size >= sd->low_size ? 1.0 : 0.0;
    // Keeps a run between 100 and 500 scanned and between 10 and 80 removed, even when the
    // directory is far over its maximum.
    f = f < 0.0 ? 0.0 : f > 1.0 ? 1.0 : f;
    const int max_scan = static_cast<int>(f * 400.0 + 100.0);
    const int max_remove = static_cast<int>(f * 70.0 + 10.0);
    debug(47, 3, "storeMaintainSwapSpace: f=%f, max_scan=%d, max_remove=%d\n", f, max_scan, max_remove);
    RemovalPurgeWalker *walker = sd->repl->PurgeInit(sd->repl, max_scan);
    int removed = 0;
    // Ends below the low mark, at the removal limit, or when the walker has no more entries to
    // offer, so one run may leave the directory above its mark.
    while (sd->cur_size >= sd->low_size && removed < max_remove) {
        StoreEntry *e = walker->Next(walker);
        if (e == nullptr)
            break;
        removed++;
        storeRelease(e);
    }
    walker->Done(walker);
    debug(47, removed ? 2 : 3, "storeUfsDirMaintain: %s removed %d/%d f=%.03f max_scan=%d\n", sd->path, removed,
          max_remove, f, max_scan);
}

static int storeUfsDirCheckObj(CacheDir *sd, const StoreEntry *)
{
    const ufsinfo_t *ufs = ufsInfo(sd);
    // A directory added by a reconfigure is not started until a restart.
    if (ufs->map == nullptr)
        return -1;
    // The load rises with the open files: none gives 500, 100 give 550.
    return ufs->open_files / 2 + 500;
}

static void storeUfsDirRefObj(CacheDir *sd, const StoreEntry *e)
{
    debug(1, 3, "storeUfsDirRefObj: referencing %p %d/%d\n", static_cast<const void *>(e),
          static_cast<int>(e->swap_dirn), static_cast<int>(e->swap_filen));
    // The entry is const for the caller, but the policy keeps its ordering data in the entry's
    // node and has to change it. A policy may leave this operation NULL.
    if (sd->repl && sd->repl->Referenced)
        sd->repl->Referenced(sd->repl, e, const_cast<RemovalPolicyNode *>(&e->repl));
}

static void storeUfsDirUnrefObj(CacheDir *sd, const StoreEntry *e)
{
    debug(1, 3, "storeUfsDirUnrefObj: referencing %p %d/%d\n", static_cast<const void *>(e),
          static_cast<int>(e->swap_dirn), static_cast<int>(e->swap_filen));
    if (sd->repl && sd->repl->Dereferenced)
        sd->repl->Dereferenced(sd->repl, e, const_cast<RemovalPolicyNode *>(&e->repl));
}

// Compares the entry with its file on disk: -1 when the file is missing or its size differs from
// swap_file_sz, else 0. It reports and changes nothing.
static int storeUfsCleanupDoubleCheck(CacheDir *sd, StoreEntry *e)
{
    const char *path = storeUfsFilePath(sd, e->swap_filen, nullptr);
    struct stat sb;
    if (stat(path, &sb) < 0) {
        debug(47, 0, "storeUfsCleanupDoubleCheck: MISSING SWAP FILE\n");
        debug(47, 0, "storeUfsCleanupDoubleCheck: FILENO %08X\n", static_cast<int>(e->swap_filen));
        debug(47, 0, "storeUfsCleanupDoubleCheck: PATH %s\n", path);
        storeEntryDebugDump(e, 0);
        return -1;
    }
    if (e->swap_file_sz != sb.st_size) {
        debug(47, 0, "storeUfsCleanupDoubleCheck: SIZE MISMATCH\n");
        debug(47, 0, "storeUfsCleanupDoubleCheck: FILENO %08X\n", static_cast<int>(e->swap_filen));
        debug(47, 0, "storeUfsCleanupDoubleCheck: PATH %s\n", path);
        debug(47, 0, "storeUfsCleanupDoubleCheck: ENTRY SIZE: %ld, FILE SIZE: %ld\n",
              static_cast<long>(e->swap_file_sz), static_cast<long>(sb.st_size));
        storeEntryDebugDump(e, 0);
        return -1;
    }
    return 0;
}

// ---- The cleaner of stray files ------------------------------------------------------

static int storeUfsDirCleanCompare(const void *a, const void *b)
{
    const int x = *static_cast<const int *>(a);
    const int y = *static_cast<const int *>(b);
    return x < y ? 1 : x > y ? -1 : 0; // descending
}

// The ufs directories, in configuration order.
static int storeUfsDirIndex(int *out)
{
    // `out` needs room for one index per configured directory. The type is tested first, because
    // fsdata is a ufsinfo_t just for these types.
    int n = 0;
    for (int i = 0; i < Config.cacheSwap.n_configured; i++) {
        const CacheDir *sd = storeDir(i);
        if (strncmp(sd->type, "ufs", 3) == 0 && ufsInfo(sd) && ufsInfo(sd)->map)
            out[n++] = i;
    }
    return n;
}

// Cleans one second-level directory; returns the files removed.
static int storeUfsDirClean(int swap_index)
{
    int dirs[MAX_CACHE_DIRS];
    const int n = storeUfsDirIndex(dirs);
    if (n == 0)
        return 0;
    // One running index covers the whole tree, with the directories taking turns. With two
    // directories and l1 = 16, index 75 picks directory 1 and j = 37, so D1 = 5 and D2 = 2.
    CacheDir *sd = storeDir(dirs[swap_index % n]);
    const ufsinfo_t *ufs = ufsInfo(sd);
    const int j = swap_index / n;
    const int D1 = j % ufs->l1;
    const int D2 = (j / ufs->l1) % ufs->l2;
    char p1[MAXPATHLEN];
    snprintf(p1, sizeof(p1), "%s/%02X/%02X", sd->path, D1, D2);
    debug(36, 3, "storeDirClean: Cleaning directory %s\n", p1);
    DIR *dp = opendir(p1);
    if (dp == nullptr) {
        // A missing directory is made and, being empty, needs no cleaning. If mkdir fails, control
        // falls through and its error is the one logged.
        if (errno == ENOENT) {
            debug(36, 0, "storeDirClean: WARNING: Creating %s\n", p1);
            if (mkdir(p1, 0700) == 0)
                return 0;
        }
        debug(50, 0, "storeDirClean: %s: %s\n", p1, xerrnoText());
        safeunlink(p1, 1);
        return 0;
    }
    int files[20];
    int k = 0;
    while (struct dirent *de = readdir(dp)) {
        // Collects at most 20 candidates, which bounds the work of one call. Files left over wait
        // for a later pass over this directory.
        if (k >= 20)
            break;
        unsigned int fn;
        // Names that do not begin with a hexadecimal number, such as "." and "..", are passed
        // over.
        if (sscanf(de->d_name, "%X", &fn) != 1)
            continue;
        // Dropping the top bit keeps the number from turning negative as an int.
        const int filn = static_cast<int>(fn & 0x7fffffff);
        // A file is stray when its number is outside the map, is not marked, or belongs in another
        // subdirectory. Files waiting for the unlinker are still marked, so they are left to it.
        if (!storeUfsDirValidFileno(sd, filn, 1) || !storeUfsDirMapBitTest(sd, filn) ||
            !storeUfsFilenoBelongs(filn, sd->index, D1, D2))
            files[k++] = filn;
    }
    closedir(dp);
    if (k == 0)
        return 0;
    // With the highest numbers first, the cut to 10 below leaves the lower ones for a later pass.
    qsort(files, k, sizeof(int), storeUfsDirCleanCompare);
    if (k > 10)
        k = 10;
    for (int i = 0; i < k; i++) {
        debug(36, 3, "storeDirClean: Cleaning file %08X\n", files[i]);
        char p2[MAXPATHLEN + 16];
        snprintf(p2, sizeof(p2), "%s/%08X", p1, files[i]);
        safeunlink(p2, 1);
        statCounter.swap.files_cleaned++;
    }
    debug(36, 3, "Cleaned %d unused files from %s\n", k, p1);
    return k;
}

static void storeUfsDirCleanEvent(void *)
{
    // Kept between runs, so each run continues where the last one ended; -1 until a started
    // directory is found.
    static int swap_index = -1;
    int dirs[MAX_CACHE_DIRS];
    const int n = storeUfsDirIndex(dirs);
    // Stays 0 when nothing is cleaned, which puts the next run 15 seconds away. Ten removals, the
    // limit of one call, give 15 * exp(-2.5), about 1.2 seconds.
    int removed = 0;
    if (n > 0) {
        if (swap_index < 0) {
            // The random start lies within the number of second-level directories of all started
            // ufs directories, so restarts do not keep cleaning the same first few.
            int total = 0;
            for (int i = 0; i < n; i++)
                total += ufsInfo(storeDir(dirs[i]))->l1 * ufsInfo(storeDir(dirs[i]))->l2;
            swap_index = static_cast<int>(random() % total);
        }
        // Until the rebuild is over the map lacks files that are in use, and they would be removed
        // as strays. The index waits as well.
        if (!store_dirs_rebuilding) {
            removed = storeUfsDirClean(swap_index);
            // Starts again at 0 instead of overflowing; storeUfsDirClean reduces any non-negative
            // index to an existing place.
            swap_index = swap_index == INT_MAX ? 0 : swap_index + 1;
        }
    }
    // More often while there is something to clean.
    eventAdd("storeDirClean", storeUfsDirCleanEvent, nullptr, 15.0 * exp(-0.25 * removed), 1);
}

// ---- Statistics -------------------------------------------------------------------------

static void storeUfsDirStats(CacheDir *sd, Packer *p)
{
    const ufsinfo_t *ufs = ufsInfo(sd);
    packerAppendf(p, "First level subdirectories: %d\n", ufs->l1);
    packerAppendf(p, "Second level subdirectories: %d\n", ufs->l2);
    packerAppendf(p, "Maximum Size: %d KB\n", sd->max_size);
    packerAppendf(p, "Current Size: %d KB\n", sd->cur_size);
    // A maximum of 0 prints 0.00 instead of dividing by zero.
    packerAppendf(p, "Percent Used: %0.2f%%\n", sd->max_size ? sd->cur_size * 100.0 / sd->max_size : 0.0);
    // A directory that has not been started has no map, and the line is left out.
    if (ufs->map)
        packerAppendf(p, "Filemap bits in use: %d of %d (%d%%)\n", ufs->map->n_files_in_map, ufs->map->max_n_files,
                      percentRounded(ufs->map->n_files_in_map, ufs->map->max_n_files));
    int totl_kb = 0, free_kb = 0, totl_in = 0, free_in = 0;
    // These figures describe the whole filesystem, including what other programs store on it. They
    // are left out when the query fails.
    if (storeDirFsUsage(sd->path, &totl_kb, &free_kb, &totl_in, &free_in) == 0) {
        packerAppendf(p, "Filesystem Space in use: %d/%d KB (%d%%)\n", totl_kb - free_kb, totl_kb,
                      percentRounded(totl_kb - free_kb, totl_kb));
        packerAppendf(p, "Filesystem Inodes in use: %d/%d (%d%%)\n", totl_in - free_in, totl_in,
                      percentRounded(totl_in - free_in, totl_in));
    }
    packerAppendf(p, "Flags:");
    if (sd->flags.selected)
        packerAppendf(p, " SELECTED");
    if (sd->flags.read_only)
        packerAppendf(p, " READ-ONLY");
    packerAppendf(p, "\n");
}

// ---- Registration ------------------------------------------------------------------------

static void storeUfsDirDone(void)
{
    storeUfsIOShutdown();
    ufs_initialised = 0;
}

// Registers just the entry points for the type. The operations of a single directory are set
// later, by storeUfsDirParse.
void storeUfsSetup(StoreFsType *fs)
{
    assert(!ufs_initialised);
    fs->parsefunc = storeUfsDirParse;
    fs->reconfigurefunc = storeUfsDirReconfigure;
    fs->donefunc = storeUfsDirDone;
    ufs_initialised = 1;
}
