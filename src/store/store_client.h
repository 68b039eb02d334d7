// Store clients: the readers of a StoreEntry. A reader asks for the bytes
// at an object offset and is answered from memory pages, from the cache
// file, or later when the fetch has produced them; answers may come before
// storeClientCopy returns, and re-entrant requests are deferred to an event.
#ifndef QUARN_STORE_CLIENT_H
#define QUARN_STORE_CLIENT_H

#include <cstdint>
#include <sys/types.h>

#include "stmem.h"
#include "lists.h"

struct StoreEntry;
struct StorePipe;
struct storeIOState;
struct storeSwapTLV;

// size > 0: bytes copied into buf; 0: end of object; < 0: failure.
typedef void STCB(void *data, char *buf, ssize_t size);
typedef STCB StoreReadHandler;

enum StoreClientType { STORE_MEM_CLIENT = 1, STORE_DISK_CLIENT = 2 };

// Callback data of type "store_client". Lives from storeClientAttach to
// storeUnregister; holds a lock on the owner's callback data meanwhile.
struct store_client {
    int type;            // StoreClientType
    int64_t copy_offset; // object offset wanted
    int64_t seen_offset; // the reader has seen data up to here
    size_t copy_size;    // room in copy_into
    char *copy_into;     // the reader's buffer (not owned)
    STCB *callback;      // pending request, NULL when none
    void *callback_data; // locked owner data, given at attach
    StoreEntry *entry;
    storeIOState *swapin_sio; // open cache file of a disk reader (or of a memory reader sending from it)
    char *swapin_hdr;         // owned: a metadata header longer than copy_size, while read
    struct {
        unsigned int disk_io_pending : 1;
        unsigned int store_copying : 1;
        unsigned int copy_event_pending : 1;
    } flags;
    unsigned int delay_id; // delay-pool id (DelayId), 0 for none
    dlink_node node;       // in the MemObject's clients list
    mem_cursor cursor;     // where the last copy from memory ended
};

// Told before a store client with a delay-pool id is freed, so that the
// delay pools forget the id's address (delayIdUntrack); NULL: none.
extern void (*storeClientDelayGoneHook)(unsigned int *delay_id);

// The entry must have a MemObject; the reader goes to the list head.
store_client *storeClientAttach(StoreEntry *e, void *callback_data);
// Asks for up to size bytes at copy_offset into buf. `data` is only logged:
// callbacks get the data given at attach. A memory reader may give no buf:
// it is then called back, with no buffer and nothing copied, once bytes at
// copy_offset are in memory, with how many (at most size), and takes them
// with storeClientReferPages; 0 and -1 mean what they mean with a buf.
void storeClientCopy(store_client *sc, StoreEntry *e, int64_t seen_offset, int64_t copy_offset, size_t size, char *buf,
                     STCB *callback, void *data);
// Detaches and frees sc. A pending request is answered with -1 before sc is
// freed and after the entry's last use here, so the owner's handler may drop
// its lock on the entry, and detaching again from it returns 0.
// Returns 1 when detached, 0 when there was nothing to detach.
int storeUnregister(store_client *sc, StoreEntry *e, void *data);
// The request storeClientCopy(sc, e, offset, offset, size, ...) answered at
// once from memory, made without copying: for a memory reader with no
// request pending (its last copy callback may be running) whose bytes at
// offset are in memory, of a complete object or of one still arriving.
// Fills spans as memRefer does (the caller releases each page) and returns
// the bytes they hold; 0 when the object is not so held, and nothing is
// done: the reader then copies as usual. Calls nothing back.
ssize_t storeClientReferPages(store_client *sc, StoreEntry *e, int64_t offset, size_t size, mem_span *spans,
                              int max_spans, int *nspans);
// The request storeClientCopy(sc, e, offset, offset, size, ...) answered
// without reading: the cache file is lent instead, for a send straight from
// it. For a disk reader with no request pending whose file is open and its
// metadata checked, of an object complete in that file (a file still being
// written is read the usual way). Sets *fd and *file_offset to where the
// bytes at offset are in the file and *sio to what the borrower gives back
// with storeIOReturnFile(sio) once done with the descriptor; returns how
// many bytes follow there (at most size). 0 when the file cannot be lent,
// and nothing is done: the reader then copies as usual. Calls nothing back.
ssize_t storeClientLendFile(store_client *sc, StoreEntry *e, int64_t offset, size_t size, int *fd, int64_t *file_offset,
                            storeIOState **sio);
// The request storeClientCopy(sc, e, offset, offset, size, ...) of a memory
// reader answered from the entry's cache file instead of its pages, for a
// send straight from the file that costs the server no copy of the bytes:
// for an object complete in a file the swap-out finished, whose bytes
// there are all in the page cache (the send then never waits for the
// disk). The file is opened at the first such request and stays open, in
// sc->swapin_sio, until the reader detaches. Out-parameters, return and
// giving back as for storeClientLendFile; 0 when the file cannot be lent
// or its bytes are not all cached, and nothing is done: the reader then
// takes the pages. Calls nothing back.
ssize_t storeClientLendCachedFile(store_client *sc, StoreEntry *e, int64_t offset, size_t size, int *fd,
                                  int64_t *file_offset, storeIOState **sio);
// The request storeClientCopy(sc, e, offset, offset, size, ...) answered
// without reading: the entry's pipe (store_pipe.h) is lent instead, for a
// write that splices its next bytes out. For a memory reader with no
// request pending whose bytes at offset are the pipe's next, while no other
// write holds the pipe. Sets *fd to the pipe's read end and *pipe to what
// the borrower gives back with storePipeReturn(pipe) once its write has
// ended; returns how many bytes the write must take from the pipe (at most
// size). 0 when the pipe cannot be lent, and nothing is done: the reader
// then copies as usual. Calls nothing back.
ssize_t storeClientLendPipe(store_client *sc, StoreEntry *e, int64_t offset, size_t size, int *fd, StorePipe **pipe);
int storeClientCopyIsPending(store_client *sc, StoreEntry *e, void *data);
// Wakes every reader with a pending request (after appends, completion, abort).
void InvokeHandlers(StoreEntry *e);
int storePendingNClients(const StoreEntry *e);
// Number of cache files whose key did not match their entry, process-wide.
extern int storeClientMd5Mismatches;

// The check of a cache file's metadata against the entry it was opened
// for: key (unless the entry's key is private), URL (any case), vary
// headers (adopted when the entry has none). The file is outside data: a
// malformed value is a mismatch, never an assertion. 1 when it matches.
int storeClientSwapMetaMatches(StoreEntry *e, const storeSwapTLV *tlv_list);

#endif
