// The cache-directory layer: registries of store types and removal
// policies, directory selection, size accounting, swap and clean logs,
// per-pass callbacks, file-system figures and the "storedir" report.
#include "store_dir.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cf_hooks.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "store.h"
#include "store_io.h"
#include "fs/ufs/store_ufs.h"
#include "clock.h"
#include "counters.h"
#include "tools.h"
#include "util.h"

// clang-format off
const char *swap_log_op_str[] = {"SWAP_LOG_NOP", "SWAP_LOG_ADD", "SWAP_LOG_DEL", "SWAP_LOG_VERSION",
                                 "SWAP_LOG_MAX"};
// clang-format on

StoreFsType *storefs_list = nullptr;
StoreReplType *storerepl_list = nullptr;
int64_t store_swap_size = 0;
int n_disk_objects = 0;
int store_open_disk_fd = 0;
int store_errors = 0;

typedef int STDIRSELECT(const StoreEntry *e);
static STDIRSELECT storeDirSelectSwapDirLeastLoad;
static STDIRSELECT storeDirSelectSwapDirRoundRobin;
static STDIRSELECT *storeDirSelectSwapDirFunc = storeDirSelectSwapDirLeastLoad;

static int storeDirCount(void)
{
    return Config.cacheSwap.n_configured;
}

CacheDir *storeDir(int dirn)
{
    assert(0 <= dirn && dirn < Config.cacheSwap.n_configured);
    return &Config.cacheSwap.swapDirs[dirn];
}

const char *storeDirPath(int dirn)
{
    return storeDir(dirn)->path;
}

// ---- Registries -----------------------------------------------------------

static int storeFsTypeCount(void)
{
    int n = 0;
    while (storefs_list && storefs_list[n].typestr)
        n++;
    return n;
}

void storeFsTypeAdd(const char *name, STSETUP *setup)
{
    const int n = storeFsTypeCount();
    for (int i = 0; i < n; i++)
        assert(strcmp(storefs_list[i].typestr, name) != 0);
    storefs_list = static_cast<StoreFsType *>(xrealloc(storefs_list, (n + 2) * sizeof(StoreFsType)));
    memset(&storefs_list[n], 0, 2 * sizeof(StoreFsType));
    storefs_list[n].typestr = name;
    setup(&storefs_list[n]);
}

void storeReplTypeAdd(const char *name, RemovalPolicy *(*create)(RemovalPolicySettings *))
{
    int n = 0;
    while (storerepl_list && storerepl_list[n].typestr) {
        assert(strcmp(storerepl_list[n].typestr, name) != 0);
        n++;
    }
    storerepl_list = static_cast<StoreReplType *>(xrealloc(storerepl_list, (n + 2) * sizeof(StoreReplType)));
    memset(&storerepl_list[n], 0, 2 * sizeof(StoreReplType));
    storerepl_list[n].typestr = name;
    storerepl_list[n].create = create;
}

static bool storeRemovalPolicyKnown(const char *type)
{
    for (int i = 0; storerepl_list && storerepl_list[i].typestr; i++)
        if (strcmp(storerepl_list[i].typestr, type) == 0)
            return true;
    return false;
}

RemovalPolicy *storeCreateRemovalPolicy(RemovalPolicySettings *settings)
{
    const char *type = settings && settings->type ? settings->type : "lru";
    for (int i = 0; storerepl_list && storerepl_list[i].typestr; i++)
        if (strcmp(storerepl_list[i].typestr, type) == 0)
            return storerepl_list[i].create(settings);
    debug(20, 1, "ERROR: Unknown policy %s\n", type);
    debug(20, 1, "ERROR: Be sure to have set cache_replacement_policy\n");
    debug(20, 1, "ERROR:   and memory_replacement_policy in quarn.conf!\n");
    fatalExitf("ERROR: Unknown policy %s\n", type);
}

static void storeDirUnlock(const CacheDir *sd);

void storeFsModulesDone(void)
{
    for (int i = 0; storefs_list && storefs_list[i].typestr; i++)
        if (storefs_list[i].donefunc)
            storefs_list[i].donefunc();
    for (int i = 0; i < storeDirCount(); i++)
        storeDirUnlock(storeDir(i));
}

int removalPolicyNodeType(const StoreEntry *entry, const RemovalPolicyNode *node)
{
    if (node == &entry->repl)
        return REPL_NODE_STOREENTRY;
    if (entry->mem_obj && node == &entry->mem_obj->repl)
        return REPL_NODE_MEMOBJECT;
    fatalExit("Heap Replacement: Unknown StoreEntry node type");
}

RemovalPolicyNode *removalPolicyNode(StoreEntry *entry, int node_type)
{
    if (node_type == REPL_NODE_STOREENTRY)
        return &entry->repl;
    if (node_type == REPL_NODE_MEMOBJECT && entry->mem_obj)
        return &entry->mem_obj->repl;
    fatalExit("Heap Replacement: Unknown StoreEntry node type");
}

// ---- The configuration's cache_dir routines ------------------------------

static int storeDirFindType(const char *name)
{
    for (int i = 0; storefs_list && storefs_list[i].typestr; i++)
        if (strcasecmp(storefs_list[i].typestr, name) == 0)
            return i;
    return -1;
}

static const char *storeDirTypeName(int type)
{
    return storefs_list[type].typestr;
}

static void storeDirParse(int type, CacheDir *sd, int index)
{
    storefs_list[type].parsefunc(sd, index, sd->path);
}

static void storeDirReconfigure(int type, CacheDir *sd, int index)
{
    storefs_list[type].reconfigurefunc(sd, index, sd->path);
}

static void storeDirDump(Packer *p, CacheDir *sd)
{
    if (sd->ops.dump)
        sd->ops.dump(p, sd);
}

static void storeDirForget(const CacheDir *sd);

static void storeDirFree(CacheDir *sd)
{
    storeDirUnlock(sd);
    storeDirForget(sd);
    if (sd->ops.freefs)
        sd->ops.freefs(sd);
}

// clang-format off
const CfStoreHooks storeDirConfigHooks = {
    storeDirFindType, storeDirTypeName, storeDirParse,         storeDirReconfigure,
    storeDirDump,     storeDirFree,     storeDirRecomputeSizes, storeDirMaxSwapSizeKB,
    storeRemovalPolicyKnown,
};
// clang-format on

void storeRegisterModules(void)
{
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    storeReplTypeAdd("heap", createRemovalPolicy_heap);
    storeReplTypeAdd("lru", createRemovalPolicy_lru);
    storeFsTypeAdd("ufs", storeUfsSetup);
}

// ---- The lock of a directory in use -------------------------------------------

// A running server holds a write lock on this file in each of its cache
// directories, from start-up until the process ends. A POSIX record lock
// on purpose: a forked child never inherits one, and it goes with its
// process however that ends, so neither a helper nor a dead server keeps a
// directory locked, and the watchdog's next server takes it at once. Such
// a lock also goes when its process closes any descriptor of the file: in
// a server nothing opens it but storeDirLock.
#define STORE_DIR_LOCK_FILE "lock"

static int storeDirLockFds[MAX_CACHE_DIRS]; // descriptor + 1; 0: not locked

static std::string storeDirLockPath(const CacheDir *sd)
{
    return std::string(sd->path) + "/" STORE_DIR_LOCK_FILE;
}

// Whether another process holds the lock of the file open on fd; *pid is
// that process (0 when it lives where this one cannot name it).
static bool storeDirLockHeld(int fd, pid_t *pid)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &fl) < 0 || fl.l_type == F_UNLCK)
        return false;
    *pid = fl.l_pid;
    return true;
}

static void storeDirInUseMessage(const CacheDir *sd, pid_t pid)
{
    debug(47, 0, "Cache directory %s is in use by another running process (process ID %ld)\n", sd->path,
          static_cast<long>(pid));
}

int storeDirInUse(void)
{
    int in_use = 0;
    for (int i = 0; i < storeDirCount(); i++) {
        const CacheDir *sd = storeDir(i);
        // Opened only to look: no server has used a directory without it.
        const int fd = open(storeDirLockPath(sd).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        pid_t pid = 0;
        if (storeDirLockHeld(fd, &pid)) {
            storeDirInUseMessage(sd, pid);
            in_use = 1;
        }
        close(fd);
    }
    return in_use;
}

// The directory whose lock this process holds on the file open on fd, or
// NULL.
static const CacheDir *storeDirLockedAs(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return nullptr;
    for (int i = 0; i < storeDirCount(); i++) {
        struct stat held;
        const int slot = storeDirLockFds[i];
        if (slot && fstat(slot - 1, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino)
            return storeDir(i);
    }
    return nullptr;
}

// 0 when the directory is this process's to use (locked, or without a
// lock where none can be taken); -1 when another running process holds it
// (said; fatal while the server starts).
static int storeDirLock(const CacheDir *sd)
{
    int &slot = storeDirLockFds[sd->index];
    if (slot)
        return 0;
    const std::string path = storeDirLockPath(sd);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // A missing directory is for its store type to report.
        if (errno != ENOENT && errno != ENOTDIR)
            debug(47, 1, "WARNING: %s: %s; the cache directory is used without a lock\n", path.c_str(), xerrnoText());
        return 0;
    }
    // This process's own lock would be granted again (and closing this
    // descriptor would end it): a directory named twice, in other words,
    // is found by its file.
    if (const CacheDir *same = storeDirLockedAs(fd)) {
        close(fd);
        storeDirFailed("Cache directory %s is the same as cache directory %s", sd->path, same->path);
        return -1;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) == 0) {
        fd_open(fd, FD_FILE, path.c_str());
        slot = fd + 1;
        return 0;
    }
    const int e = errno;
    pid_t pid = 0;
    if ((e == EACCES || e == EAGAIN) && storeDirLockHeld(fd, &pid)) {
        close(fd);
        storeDirInUseMessage(sd, pid);
        storeDirFailed("Cache directory %s is in use by another running process", sd->path);
        return -1;
    }
    debug(47, 1, "WARNING: %s: %s; the cache directory is used without a lock\n", path.c_str(), strerror(e));
    close(fd);
    return 0;
}

// A directory the store is done with (at the final shutdown), or that the
// configuration lets go of (at a reconfigure, only a new one it could not
// use: the others are kept), goes unlocked.
static void storeDirUnlock(const CacheDir *sd)
{
    int &slot = storeDirLockFds[sd->index];
    if (slot) {
        fd_close(slot - 1);
        close(slot - 1);
    }
    slot = 0;
}

// ---- Start-up, reconfigure and -z --------------------------------------------

void storeDirFailed(const char *fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    if (!configured_once)
        fatalExit(text);
    debug(47, 0, "ERROR: %s\n", text);
}

// Which directories were started (their init ran), by index: a reconfigure
// appends its new ones unstarted, and only storeDirStartAdded takes them
// up, or drops them.
static bool storeDirStartedFlags[MAX_CACHE_DIRS];

static bool storeDirStarted(const CacheDir *sd)
{
    return storeDirStartedFlags[sd->index];
}

static void storeDirForget(const CacheDir *sd)
{
    storeDirStartedFlags[sd->index] = false;
}

void storeDirStartup(void)
{
    // Every directory is ours before any is read.
    for (int i = 0; i < storeDirCount(); i++)
        storeDirLock(storeDir(i));
    for (int i = 0; i < storeDirCount(); i++) {
        CacheDir *sd = storeDir(i);
        sd->ops.init(sd);
        storeDirStartedFlags[i] = true;
    }
    if (Config.store_dir_select_algorithm && strcasecmp(Config.store_dir_select_algorithm, "round-robin") == 0) {
        storeDirSelectSwapDirFunc = storeDirSelectSwapDirRoundRobin;
        debug(47, 1, "Using Round Robin store dir selection\n");
    } else {
        storeDirSelectSwapDirFunc = storeDirSelectSwapDirLeastLoad;
        debug(47, 1, "Using Least Load store dir selection\n");
    }
}

// A new directory that cannot be used leaves the configuration as if its
// line had not been read: nothing refers to it yet.
static void storeDirDrop(CacheDir *sd)
{
    debug(47, 0, "ERROR: cache_dir %s is not used; the cache goes on with the directories it had\n", sd->path);
    storeDirFree(sd);
    if (sd->repl)
        sd->repl->Free(sd->repl);
    xrelease(sd->path);
    memset(sd, 0, sizeof(*sd));
}

void storeDirStartAdded(void)
{
    CacheSwap *swap = &Config.cacheSwap;
    int kept = 0;
    bool dropped = false;
    for (int i = 0; i < swap->n_configured; i++) {
        CacheDir *sd = &swap->swapDirs[i];
        if (storeDirStarted(sd)) {
            assert(kept == i); // a reconfigure appends, never inserts
            kept++;
            continue;
        }
        // Moved down over the ones dropped before it, while nothing but the
        // configuration knows of it: its index is its place.
        if (kept != i) {
            swap->swapDirs[kept] = *sd;
            memset(sd, 0, sizeof(*sd));
            sd = &swap->swapDirs[kept];
            sd->index = kept;
        }
        if (storeDirLock(sd) < 0 || sd->ops.init(sd) < 0) {
            storeDirDrop(sd);
            dropped = true;
            continue;
        }
        storeDirStartedFlags[kept] = true;
        kept++;
    }
    swap->n_configured = kept;
    if (!dropped)
        return;
    storeDirRecomputeSizes();
    configUpdateMaxObjectSize();
}

int storeDirCreateAll(void)
{
    int failed = 0;
    for (int i = 0; i < storeDirCount(); i++) {
        CacheDir *sd = storeDir(i);
        debugLogFlush();
        fflush(stdout);
        const pid_t pid = fork();
        if (pid < 0) {
            debug(47, 0, "storeDirCreateAll: fork: %s\n", xerrnoText());
            failed = 1;
            continue;
        }
        if (pid == 0) {
            sd->ops.newfs(sd);
            debugLogFlush();
            _exit(0);
        }
    }
    for (;;) {
        int status;
        const pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break; // no child left
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = 1;
    }
    return failed;
}

// ---- Selection ----------------------------------------------------------------

int storeDirFitsObject(int dirn, int64_t objsize)
{
    const CacheDir *sd = storeDir(dirn);
    if (sd->max_objsize == -1)
        return 1;
    if (objsize == -1)
        return 0;
    return objsize < sd->max_objsize;
}

// The directory with the smallest load; on a tie the tightest max-size
// wins, then the most free space.
static int storeDirSelectSwapDirLeastLoad(const StoreEntry *e)
{
    int64_t objsize = e->mem_obj ? e->mem_obj->object_sz : -1;
    if (objsize != -1)
        objsize += e->mem_obj->swap_hdr_sz;
    int least_load = 2147483647;
    int64_t most_free = 0;
    int64_t least_objsize = -1;
    int dirn = -1;
    for (int i = 0; i < storeDirCount(); i++) {
        CacheDir *sd = storeDir(i);
        sd->flags.selected = 0;
        const int load = sd->ops.checkobj(sd, e);
        if (load < 0 || load > 1000)
            continue;
        if (!storeDirFitsObject(i, objsize))
            continue;
        if (sd->flags.read_only)
            continue;
        if (sd->cur_size > sd->max_size)
            continue;
        if (load > least_load)
            continue;
        const int64_t cur_free = sd->max_size - sd->cur_size;
        if (load == least_load) {
            if (least_objsize != -1 && (sd->max_objsize > least_objsize || sd->max_objsize == -1))
                continue;
            if (cur_free < most_free)
                continue;
        }
        least_load = load;
        least_objsize = sd->max_objsize;
        most_free = cur_free;
        dirn = i;
    }
    if (dirn >= 0)
        storeDir(dirn)->flags.selected = 1;
    return dirn;
}

static int storeDirSelectSwapDirRoundRobin(const StoreEntry *e)
{
    static int dirn = 0;
    const int64_t objsize = e->mem_obj ? e->mem_obj->object_sz : -1;
    for (int i = 0; i <= storeDirCount(); i++) {
        if (++dirn >= storeDirCount())
            dirn = 0;
        CacheDir *sd = storeDir(dirn);
        if (sd->flags.read_only)
            continue;
        if (sd->cur_size > sd->max_size)
            continue;
        if (!storeDirFitsObject(dirn, objsize))
            continue;
        const int load = sd->ops.checkobj(sd, e);
        if (load < 0 || load > 1000)
            continue;
        return dirn;
    }
    return -1;
}

int storeDirSelectSwapDir(const StoreEntry *e)
{
    if (storeDirCount() == 0)
        return -1;
    return storeDirSelectSwapDirFunc(e);
}

// ---- Sizes --------------------------------------------------------------------------

void storeDirUpdateSize(CacheDir *sd, int64_t size, int sign)
{
    const int64_t blks = (size + sd->fs.blksize - 1) / sd->fs.blksize;
    const int64_t k = (blks * sd->fs.blksize >> 10) * sign;
    sd->cur_size += static_cast<int>(k);
    store_swap_size += k;
    n_disk_objects += sign > 0 ? 1 : -1;
}

void storeDirRecomputeSizes(void)
{
    for (int i = 0; i < storeDirCount(); i++) {
        CacheDir *sd = storeDir(i);
        sd->low_size =
            static_cast<int>(static_cast<float>(sd->max_size) * static_cast<float>(Config.cache_swap_low) / 100.0f);
    }
}

int64_t storeDirMaxSwapSizeKB(void)
{
    int64_t total = 0;
    for (int i = 0; i < storeDirCount(); i++)
        total += storeDir(i)->max_size;
    return total;
}

void storeDirShrinkToCurrent(int dirn)
{
    CacheDir *sd = storeDir(dirn);
    if (sd->cur_size >= sd->max_size)
        return;
    sd->max_size = sd->cur_size;
    debug(20, 1, "WARNING: Shrinking cache_dir #%d to %d KB\n", dirn, sd->cur_size);
}

// ---- Swap logs ------------------------------------------------------------------------------

void storeDirSwapLog(const StoreEntry *e, int op)
{
    assert(!EBIT_TEST(e->flags, KEY_PRIVATE));
    assert(e->swap_filen >= 0);
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return;
    assert(op > SWAP_LOG_NOP && op < SWAP_LOG_MAX);
    debug(20, 3, "storeDirSwapLog: %s %s %d %08X\n", swap_log_op_str[op], storeKeyToHex(storeEntryKey(e)),
          static_cast<int>(e->swap_dirn), static_cast<int>(e->swap_filen));
    CacheDir *sd = storeDir(e->swap_dirn);
    sd->ops.log.write(sd, e, op);
}

void storeDirOpenLogs(void)
{
    for (int i = 0; i < storeDirCount(); i++) {
        CacheDir *sd = storeDir(i);
        // A reconfigure's new directory opens its log when it starts.
        if (sd->ops.log.open && storeDirStarted(sd))
            sd->ops.log.open(sd);
    }
}

void storeDirCloseLogs(void)
{
    for (int i = 0; i < storeDirCount(); i++) {
        CacheDir *sd = storeDir(i);
        if (sd->ops.log.close)
            sd->ops.log.close(sd);
    }
}

// What a clean log keeps: whole, public, finished files.
static bool storeDirCleanLogWants(const StoreEntry *e)
{
    if (e->swap_filen < 0 || e->swap_status != SWAPOUT_DONE || e->swap_file_sz <= 0)
        return false;
    if (EBIT_TEST(e->flags, RELEASE_REQUEST) || EBIT_TEST(e->flags, KEY_PRIVATE) || EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return false;
    return true;
}

int storeDirWriteCleanLogs(int reopen)
{
    if (store_dirs_rebuilding) {
        debug(20, 1, "Not currently OK to rewrite swap log.\n");
        debug(20, 1, "storeDirWriteCleanLogs: Operation aborted.\n");
        return 0;
    }
    debug(20, 1, "storeDirWriteCleanLogs: Starting...\n");
    clockUpdate();
    const double start = current_dtime;
    for (int i = 0; i < storeDirCount(); i++) {
        CacheDir *sd = storeDir(i);
        if (sd->ops.log.clean.start(sd) < 0)
            debug(20, 1, "log.clean.start() failed for dir #%d\n", i);
    }
    int n = 0;
    // One entry of each directory in turn, so that all files grow together.
    for (bool more = true; more;) {
        more = false;
        for (int i = 0; i < storeDirCount(); i++) {
            CacheDir *sd = storeDir(i);
            if (sd->ops.log.clean.write == nullptr)
                continue;
            const StoreEntry *e = sd->ops.log.clean.nextentry(sd);
            if (e == nullptr)
                continue;
            more = true;
            if (!storeDirCleanLogWants(e))
                continue;
            sd->ops.log.clean.write(sd, e);
            if ((++n & 0xFFFF) == 0) {
                clockUpdate();
                debug(20, 1, "  %7d entries written so far.\n", n);
            }
        }
    }
    for (int i = 0; i < storeDirCount(); i++) {
        CacheDir *sd = storeDir(i);
        sd->ops.log.clean.done(sd);
    }
    if (reopen)
        storeDirOpenLogs();
    clockUpdate();
    const double dt = current_dtime - start;
    debug(20, 1, "  Finished.  Wrote %d entries.\n", n);
    debug(20, 1, "  Took %3.1f seconds (%6.1f entries/sec).\n", dt, static_cast<double>(n) / (dt > 0.0 ? dt : 1.0));
    return n;
}

void storeDirSyncAll(void)
{
    for (int i = 0; i < storeDirCount(); i++) {
        CacheDir *sd = storeDir(i);
        if (sd->ops.sync)
            sd->ops.sync(sd);
    }
}

void storeDirRunCallbacks(void)
{
    static int ndir = 0;
    const int n = storeDirCount();
    if (n == 0)
        return;
    int work;
    do {
        work = 0;
        for (int i = 0; i < n; i++) {
            ndir %= n;
            CacheDir *sd = storeDir(ndir++);
            if (sd->ops.callback)
                work += sd->ops.callback(sd);
        }
    } while (work > 0);
    ndir++;
}

void storeDirMaintainAll(void)
{
    for (int i = 0; i < storeDirCount(); i++) {
        CacheDir *sd = storeDir(i);
        if (sd->ops.maintainfs)
            sd->ops.maintainfs(sd);
    }
}

void storeDirEntryReferenced(const StoreEntry *e)
{
    if (e->swap_dirn < 0 || e->swap_dirn >= storeDirCount())
        return;
    CacheDir *sd = storeDir(e->swap_dirn);
    if (sd->ops.refobj)
        sd->ops.refobj(sd, e);
}

void storeDirEntryDereferenced(const StoreEntry *e)
{
    if (e->swap_dirn < 0 || e->swap_dirn >= storeDirCount())
        return;
    CacheDir *sd = storeDir(e->swap_dirn);
    if (sd->ops.unrefobj)
        sd->ops.unrefobj(sd, e);
}

int storeEntryDoubleCheck(StoreEntry *e)
{
    if (e->swap_filen < 0 || e->swap_dirn < 0)
        return 0;
    CacheDir *sd = storeDir(e->swap_dirn);
    return sd->ops.dblcheck ? sd->ops.dblcheck(sd, e) : 0;
}

// ---- File-system figures --------------------------------------------------------------

int storeDirFsBlockSize(const char *path, int *blksize)
{
    struct statvfs sfs;
    if (statvfs(path, &sfs) != 0) {
        debug(50, 1, "%s: %s\n", path, xerrnoText());
        *blksize = 2048;
        return 1;
    }
    *blksize = static_cast<int>(sfs.f_frsize);
    // Some file systems report nothing useful.
    if (*blksize < 512)
        *blksize = 2048;
    return 0;
}

int storeDirFsUsage(const char *path, int *totl_kb, int *free_kb, int *totl_in, int *free_in)
{
    struct statvfs sfs;
    if (statvfs(path, &sfs) != 0) {
        debug(50, 1, "%s: %s\n", path, xerrnoText());
        return 1;
    }
    const uint64_t frsize = sfs.f_frsize;
    // Scaled so that no product overflows, whatever the block size.
    if (frsize < 1024) {
        *totl_kb = static_cast<int>(sfs.f_blocks / (1024 / frsize));
        *free_kb = static_cast<int>(sfs.f_bfree / (1024 / frsize));
    } else {
        *totl_kb = static_cast<int>(sfs.f_blocks * (frsize / 1024));
        *free_kb = static_cast<int>(sfs.f_bfree * (frsize / 1024));
    }
    *totl_in = static_cast<int>(sfs.f_files);
    *free_in = static_cast<int>(sfs.f_ffree);
    return 0;
}

// ---- Reports -------------------------------------------------------------------------------

void storeDirStats(Packer *p)
{
    const int64_t max_kb = storeDirMaxSwapSizeKB();
    packerAppendf(p, "Store Directory Statistics:\n");
    packerAppendf(p, "Store Entries          : %d\n", memInUse(MEM_STOREENTRY));
    packerAppendf(p, "Maximum Swap Size      : %8ld KB\n", static_cast<long>(max_kb));
    packerAppendf(p, "Current Store Swap Size: %8d KB\n", static_cast<int>(store_swap_size));
    packerAppendf(p, "Current Capacity       : %d%% used, %d%% free\n",
                  percentRounded(static_cast<double>(store_swap_size), static_cast<double>(max_kb)),
                  percentRounded(static_cast<double>(max_kb - store_swap_size), static_cast<double>(max_kb)));
    for (int i = 0; i < storeDirCount(); i++) {
        CacheDir *sd = storeDir(i);
        packerAppendf(p, "\n");
        packerAppendf(p, "Store Directory #%d (%s): %s\n", i, sd->type, sd->path);
        packerAppendf(p, "FS Block Size %d Bytes\n", sd->fs.blksize);
        if (sd->ops.statfs)
            sd->ops.statfs(sd, p);
        if (sd->repl) {
            packerAppendf(p, "Removal policy: %s\n", sd->repl->_type);
            if (sd->repl->Stats)
                sd->repl->Stats(sd->repl, p);
        }
    }
}

void storeDirRegisterReports(void)
{
    cachemgrRegister("storedir", "Store Directory Stats", storeDirStats, 0, 1);
    cachemgrRegister("store_io", "Store IO Interface Stats", storeIOStats, 0, 1);
}
