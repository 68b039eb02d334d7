// The store I/O front: how the rest of the store creates, opens, reads,
// writes, closes and removes cache files without knowing the store type.
// Every call goes to the operation of the entry's (or the open file's)
// cache directory.
//
// An open file is a storeIOState, callback data owned by its store type:
// it lives from create/open until its close completes, when the type frees
// it. Callers that keep the pointer across callbacks lock it (swap-out and
// swap-in do) and drop their lock after the close callback. The close
// callback and read callbacks are called only while their data is valid;
// they may run before the call that caused them returns.
#ifndef QUARN_STORE_IO_H
#define QUARN_STORE_IO_H

#include <cstdint>

#include "CacheDir.h"

struct Packer;
struct StoreEntry;

struct storeIOState {
    int swap_dirn;
    int swap_filen;
    StoreEntry *e;
    int mode;        // O_RDONLY, or O_WRONLY|O_CREAT|O_TRUNC for a new file
    int64_t st_size; // file size at open (read mode)
    int64_t offset;  // after the last completed read or write
    STFNCB *file_callback;
    STIOCB *callback;    // once, at close
    void *callback_data; // locked until then
    struct {
        STRCB *callback;     // the pending read, NULL when none
        void *callback_data; // locked while it is pending
    } read;
    struct {
        unsigned int closing : 1; // closed once only
    } flags;
    void *fsstate; // the store type's per-file record
};

// A new file for e in the directory the selection picks; NULL when no
// directory takes it or the type cannot create it.
storeIOState *storeCreate(StoreEntry *e, STFNCB *file_callback, STIOCB *close_callback, void *data);
// e's file (e must have one); NULL when it cannot be opened.
storeIOState *storeIOOpen(StoreEntry *e, STFNCB *file_callback, STIOCB *close_callback, void *data);
// Once per state; later calls do nothing.
void storeIOClose(storeIOState *sio);
void storeIORead(storeIOState *sio, char *buf, size_t size, int64_t offset, STRCB *callback, void *data);
// Queues a write; free_func releases buf once written. offset -1 appends.
void storeIOWrite(storeIOState *sio, char *buf, size_t size, int64_t offset, FREE *free_func);
// Lends the open file's descriptor, for reading it other than through
// storeIORead (a send straight from the file): the descriptor, or -1 when
// the file cannot be lent (closing, or a store type that cannot). Until the
// matching storeIOReturnFile the file stays open, and the state valid: a
// close asked for meanwhile waits for the return. The borrower neither
// closes the descriptor nor moves its file offset.
int storeIOLendFile(storeIOState *sio);
// Gives a lent descriptor back (FREE-shaped: data is the storeIOState);
// completes a close that waited for it.
void storeIOReturnFile(void *sio);
// Removes e's file through its directory.
void storeIOUnlink(StoreEntry *e);
int64_t storeOffset(const storeIOState *sio);

// The "store_io" report.
void storeIOStats(Packer *p);

#endif
