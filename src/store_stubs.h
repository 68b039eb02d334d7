// Stand-ins for what the store calls but other modules provide and that is
// not built yet: the disk side of the store (swap-out and swap-in, store I/O,
// cache directories, swap log and store log), and a few entry points of the
// server-side HTTP and statistics modules. Each stand-in is the
// smallest answer that keeps a memory-only store right; each goes when its
// owner lands (delete the declaration here and include the owner's header).
#ifndef QUARN_STORE_STUBS_H
#define QUARN_STORE_STUBS_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "stubs.h"  // storeLogFileOpen and the other disk-side stand-ins of start-up

struct StoreEntry;
struct store_client;
struct storeIOState;
struct HttpReply;
struct request_t;

// ---- the disk side ---------------------------------------------------------
enum { SWAP_LOG_NOP, SWAP_LOG_ADD, SWAP_LOG_DEL, SWAP_LOG_VERSION, SWAP_LOG_MAX };
enum { STORE_LOG_CREATE, STORE_LOG_SWAPIN, STORE_LOG_SWAPOUT, STORE_LOG_RELEASE, STORE_LOG_SO_FAIL };
enum {
    SWAP_META_KEY = 3,
    SWAP_META_URL = 4,
    SWAP_META_STD_OLD = 5,
    SWAP_META_VARY = 8,
    SWAP_META_STD = 9
};

struct storeSwapTLV {
    char type;
    int length;
    void *value;
    storeSwapTLV *next;
};

typedef void STRCB(void *data, const char *buf, ssize_t len);

extern int64_t store_swap_size;      // KB on disk
extern int store_open_disk_fd;       // cache files open
extern int n_disk_objects;           // objects on disk

void storeSwapOut(StoreEntry *e);
void storeSwapOutFileClose(StoreEntry *e);
void storeSwapInStart(store_client *sc);
// Reads the swap metadata at the start of buf (len bytes read); never reads
// past len. *hdr_len receives the header's total length.
storeSwapTLV *storeSwapMetaUnpack(const char *buf, int len, int *hdr_len);
void storeSwapTLVFree(storeSwapTLV *list);
void storeIORead(storeIOState *sio, char *buf, size_t size, int64_t offset, STRCB *callback, void *data);
void storeIOClose(storeIOState *sio);
void storeIOUnlink(StoreEntry *e);
int64_t storeOffset(storeIOState *sio);
void storeDirSwapLog(const StoreEntry *e, int op);
void storeDirUpdateSize(int dirn, int64_t size, int sign);
void storeDirEntryReferenced(StoreEntry *e);
void storeDirEntryDereferenced(StoreEntry *e);
void storeDirMaintainAll(void);
int64_t storeDirMaxSwapSizeKB(void);
void storeDirStartup(void);
void storeDirRegisterReports(void);
void storeRebuildStart(void);
void storeLog(int tag, const StoreEntry *e);

#endif
