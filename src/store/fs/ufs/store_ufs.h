// The "ufs" store type: a cache directory is a plain directory tree with one
// file per object, "%s/%02X/%02X/%08X", and an append-only index log,
// "swap.state", of 52-byte records from which the store is rebuilt at
// start-up. Files and directories are the server user's alone (0600/0700):
// objects may be private replies.
#ifndef QUARN_STORE_UFS_H
#define QUARN_STORE_UFS_H

#include <cstdint>

#include "CacheDir.h"
#include "filemap.h"
#include "store_swapmeta.h"

struct StoreFsType;
struct StoreEntry;
struct StoreKey;

// A file number whose file the unlinker has yet to remove.
struct ufsPendingUnlink {
    int filn;
    int64_t ticket; // unlinkerUnlink's
    ufsPendingUnlink *next;
};

// The directory's type data.
struct ufsinfo_t {
    int swaplog_fd; // -1 when closed
    int l1;         // first-level directories
    int l2;         // second-level directories in each
    fileMap *map;   // file numbers in use; NULL until init
    int suggest;    // next file number to try
    int open_files; // object files open here
    // While the directory rebuilds, its log is the ".new" file; records for
    // it gather in logbuf (the file is thrown away if the process dies
    // before the rebuild ends, so nothing is lost by waiting).
    int rebuilding;
    char *logbuf; // owned, SWAP_LOG_BUFSZ bytes, while rebuilding
    int logbuf_len;
    // The ".last-clean" mark this process made stands for the log as the
    // clean write left it: the first record appended after takes it away,
    // before the record is written, so that a log killed at any moment
    // later is never read as clean (mark and log may share one clock tick).
    int clean_mark;
    // Numbers handed to the unlinker stay marked in the map until it has
    // answered for them: a new object given one of them would have its
    // file removed under it. Oldest first, owned.
    ufsPendingUnlink *unlinking;
    ufsPendingUnlink *unlinking_tail;
};

// One swap-log record, as read: op byte, three bytes of padding, int32 file
// number, the entry fields in their swap-metadata STD (or, in the 48-byte
// records, STD_OLD) byte form, the 16-byte key.
struct storeSwapLogData : StoreMetaStd {
    int op;
    int swap_filen;
    unsigned char key[16];
};
#define SWAP_LOG_RECORD_SIZE 52
#define SWAP_LOG_OLD_RECORD_SIZE 48
#define SWAP_LOG_VERSION_NUMBER 1

// The record of e in its byte form, host byte order, no padding of ours.
void storeSwapLogDataPack(char *buf, int op, const StoreEntry *e);
// The header record: op 3, version, record size.
void storeSwapLogHeaderPack(char *buf);
// A 52-byte or 48-byte record.
void storeSwapLogDataUnpack(const char *buf, storeSwapLogData *d);
void storeSwapLogDataUnpackOld(const char *buf, storeSwapLogData *d);

// Registration (storeFsTypeAdd), once.
void storeUfsSetup(StoreFsType *fs);

// Paths: the swap log with an optional suffix (".new", ".clean",
// ".last-clean"), and an object file (static buffers unless one is given,
// of at least MAXPATHLEN bytes).
const char *storeUfsDirSwapLogPath(const CacheDir *sd, const char *suffix);
char *storeUfsFilePath(const CacheDir *sd, int filn, char *buf);

int storeUfsDirMapBitTest(CacheDir *sd, int filn);
void storeUfsDirMapBitSet(CacheDir *sd, int filn);
void storeUfsDirMapBitReset(CacheDir *sd, int filn);
int storeUfsDirMapBitAllocate(CacheDir *sd);
int storeUfsDirValidFileno(const CacheDir *sd, int filn, int strict);
int storeUfsFilenoBelongs(int filn, int dirn, int d1, int d2);
// Hands the file to the unlinker; its number stays taken until the file
// is gone.
void storeUfsDirUnlinkFile(CacheDir *sd, int filn);
void storeUfsDirReplAdd(CacheDir *sd, StoreEntry *e);
void storeUfsDirReplRemove(StoreEntry *e);
// The open log (the ".new" one while rebuilding) gets one record.
void storeUfsDirSwapLog(CacheDir *sd, const StoreEntry *e, int op);
void storeUfsDirFlushSwapLog(CacheDir *sd);

// File I/O (the obj operations).
storeIOState *storeUfsCreate(CacheDir *sd, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *data);
storeIOState *storeUfsOpen(CacheDir *sd, StoreEntry *e, STFNCB *file_callback, STIOCB *callback, void *data);
void storeUfsClose(CacheDir *sd, storeIOState *sio);
int storeUfsLend(CacheDir *sd, storeIOState *sio);
void storeUfsUnlend(CacheDir *sd, storeIOState *sio);
void storeUfsRead(CacheDir *sd, storeIOState *sio, char *buf, size_t size, int64_t offset, STRCB *callback, void *data);
void storeUfsWrite(CacheDir *sd, storeIOState *sio, char *buf, size_t size, int64_t offset, FREE *free_func);
void storeUfsUnlink(CacheDir *sd, StoreEntry *e);
// The "UFS IO State data" pool: made at registration, gone at shutdown.
void storeUfsIOSetup(void);
void storeUfsIOShutdown(void);

// Rebuild: from the swap log, or by reading every file when there is none.
// -1 when the log it writes meanwhile cannot be made (said; fatal until
// the server runs): nothing was started then, and no log is open.
int storeUfsDirRebuild(CacheDir *sd);
StoreEntry *storeUfsAddDiskRestore(CacheDir *sd, const StoreKey &key, int file_number, int64_t swap_file_sz,
                                   int64_t expires, int64_t timestamp, int64_t lastref, int64_t lastmod,
                                   uint16_t refcount, uint16_t flags, int clean);
// The swap log is open for appending again after a rebuild. One that
// cannot be opened is fatal while the server starts; once it runs, it is
// said at level 0 and the directory goes on without a log (its records
// are dropped) until a reconfigure or a rotation opens it again.
void storeUfsDirOpenSwapLog(CacheDir *sd);
// Opens one of the directory's log files (0600, appending when write-only);
// one the cache's user may not open is removed and made anew, with a
// warning. -1, with errno, when that fails too.
int storeUfsDirOpenLogFile(const char *path, int flags);
void storeUfsDirCloseSwapLog(CacheDir *sd);

#endif
