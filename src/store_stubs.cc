// Stand-ins for the modules the store calls that are not built yet (see
// store_stubs.h): a store without cache directories and no vary marks from
// the server side yet.
#include "store_stubs.h"

#include "MemObject.h"
#include "globals.h"
#include "store.h"
#include "store_client.h"
#include "util.h"

int64_t store_swap_size = 0;
int store_open_disk_fd = 0;
int n_disk_objects = 0;

// No cache directories: nothing is written, read, logged or removed, and
// the rebuild is over as soon as it starts.

// What stays of swap-out without a disk is its memory step: after each
// append the pages readers are done with go, and an object grown past what
// may be kept is let go, so a long fetch never piles up in memory.
void storeSwapOut(StoreEntry *e) {
    if (e->mem_obj == nullptr)
        return;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED) || EBIT_TEST(e->flags, ENTRY_SPECIAL))
        return;
    storeSwapOutTrimMemory(e);
}

void storeSwapOutFileClose(StoreEntry *) {
}

void storeSwapInStart(store_client *) {
}

storeSwapTLV *storeSwapMetaUnpack(const char *, int, int *hdr_len) {
    *hdr_len = 0;
    return nullptr;
}

void storeSwapTLVFree(storeSwapTLV *) {
}

void storeIORead(storeIOState *, char *buf, size_t, int64_t, STRCB *callback, void *data) {
    callback(data, buf, -1);
}

void storeIOClose(storeIOState *) {
}

void storeIOUnlink(StoreEntry *) {
}

int64_t storeOffset(storeIOState *) {
    return 0;
}

void storeDirSwapLog(const StoreEntry *, int) {
}

void storeDirUpdateSize(int, int64_t, int) {
}

void storeDirEntryReferenced(StoreEntry *) {
}

void storeDirEntryDereferenced(StoreEntry *) {
}

void storeDirMaintainAll(void) {
}

int64_t storeDirMaxSwapSizeKB(void) {
    return 0;
}

void storeDirStartup(void) {
}

void storeDirRegisterReports(void) {
}

void storeRebuildStart(void) {
    store_dirs_rebuilding = 0;
}

void storeLog(int, const StoreEntry *) {
}
