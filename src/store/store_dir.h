// The cache-directory layer: the registries of store types and removal
// policies, the choice of a directory for a new object, size accounting,
// the swap-log and clean-log drivers, the per-pass directory callbacks and
// the "storedir" report. Directories are Config.cacheSwap.swapDirs[i]; the
// array may move when the configuration is read, so long-lived state keeps
// a directory's index, never its address.
#ifndef QUARN_STORE_DIR_H
#define QUARN_STORE_DIR_H

#include <cstdint>

#include "CacheDir.h"
#include "RemovalPolicy.h"

struct CfStoreHooks;
struct Packer;
struct StoreEntry;

// Swap-log operations.
enum swap_log_op { SWAP_LOG_NOP, SWAP_LOG_ADD, SWAP_LOG_DEL, SWAP_LOG_VERSION, SWAP_LOG_MAX };
extern const char *swap_log_op_str[];

// A store type: its cache_dir parse and reconfigure, and what it frees at
// the final shutdown. parse and reconfigure read the rest of the line.
struct StoreFsType;
typedef void STFSPARSE(CacheDir *sd, int index, char *path);
typedef void STFSRECONFIGURE(CacheDir *sd, int index, char *path);
typedef void STFSSHUTDOWN(void);
typedef void STSETUP(StoreFsType *fs);
struct StoreFsType {
    const char *typestr;
    STFSPARSE *parsefunc;
    STFSRECONFIGURE *reconfigurefunc;
    STFSSHUTDOWN *donefunc;
};
struct StoreReplType {
    const char *typestr;
    RemovalPolicy *(*create)(RemovalPolicySettings *settings);
};
extern StoreFsType *storefs_list;
extern StoreReplType *storerepl_list;

// Process-wide figures.
extern int64_t store_swap_size; // KB of all objects on disk
extern int n_disk_objects;      // objects counted in the sizes
extern int store_open_disk_fd;  // cache files open
extern int store_errors;        // files that failed the double check

// Registers the removal policies and the store types. Before the first read.
void storeRegisterModules(void);
// The cache_dir routines the configuration reader calls over the registered
// types; registered with it by src/wiring.
extern const CfStoreHooks storeDirConfigHooks;
void storeFsTypeAdd(const char *name, STSETUP *setup);
void storeReplTypeAdd(const char *name, RemovalPolicy *(*create)(RemovalPolicySettings *));
// A policy of the named type; an unknown name is fatal.
RemovalPolicy *storeCreateRemovalPolicy(RemovalPolicySettings *settings);
// Every type's done function, then every directory unlocked (final
// shutdown).
void storeFsModulesDone(void);

// Start-up: every directory locked for this process, then every
// directory's init (which starts its rebuild), and the selection function.
// A directory that another running process holds is fatal, before any is
// read.
void storeDirStartup(void);
// After a reconfigure read the file: each directory it added is locked and
// started as at start-up. One that another running process holds, or that
// cannot be opened, is refused with the messages of a start (at level 0)
// and leaves the configuration; the directories in use go on untouched.
void storeDirStartAdded(void);
// A cache directory cannot be used (printf-style, the text of the fatal
// error): fatal while the server starts; once it runs, said at level 0 as
// an ERROR, and the caller goes on without what failed.
void storeDirFailed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// 1 when another running process holds the lock of a configured cache
// directory (each one logged, naming it), else 0. For a start (-z too)
// to ask before it touches anything; never once this process holds the
// locks, which it would lose.
int storeDirInUse(void);
// -z: each directory's newfs in a child process of its own. Returns 0 when
// every child succeeded, else 1.
int storeDirCreateAll(void);

// The directory for e, or -1.
int storeDirSelectSwapDir(const StoreEntry *e);
int storeDirFitsObject(int dirn, int64_t objsize);
const char *storeDirPath(int dirn);
CacheDir *storeDir(int dirn);

void storeDirSwapLog(const StoreEntry *e, int op);
// Adds (sign 1) or removes (-1) a file of size bytes, counted in whole
// blocks of the directory's file system.
void storeDirUpdateSize(CacheDir *sd, int64_t size, int sign);
void storeDirRecomputeSizes(void);
// Configured size of all directories, KB.
int64_t storeDirMaxSwapSizeKB(void);
void storeDirShrinkToCurrent(int dirn);
void storeDirOpenLogs(void);
void storeDirCloseLogs(void);
// Rewrites every directory's swap log from its entries; refused (0) while
// a rebuild runs. Returns the entries written.
int storeDirWriteCleanLogs(int reopen);
void storeDirSyncAll(void);
// Completes pending directory I/O; called on every pass of the poll loop.
void storeDirRunCallbacks(void);
// Every directory's maintainfs (once a second).
void storeDirMaintainAll(void);
// A reference to e began or ended: its directory's policy hears of it.
void storeDirEntryReferenced(const StoreEntry *e);
void storeDirEntryDereferenced(const StoreEntry *e);
// Nonzero when e's file is missing or of the wrong size.
int storeEntryDoubleCheck(StoreEntry *e);

// The file system under path: its fragment size (2048 when unknown or
// below 512; returns 1 on failure), and its size and free space in KB and
// inodes (returns 1 on failure).
int storeDirFsBlockSize(const char *path, int *blksize);
int storeDirFsUsage(const char *path, int *totl_kb, int *free_kb, int *totl_in, int *free_in);

// The "storedir" and "store_io" pages.
void storeDirStats(Packer *p);
void storeDirRegisterReports(void);

#endif
