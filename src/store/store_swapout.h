// Swap-out: copying a cachable object from its memory pages into a cache
// file while it is still being fetched, so that memory can be freed behind
// the readers. Pages are written by reference, never copied; only whole
// pages go out while more data may come. An entry is written at most once:
// a failed swap-out leaves it in memory only, marked for release.
#ifndef QUARN_STORE_SWAPOUT_H
#define QUARN_STORE_SWAPOUT_H

struct StoreEntry;

// Drives swap-out; after every append, at completion, and when a reader
// leaves. The caller holds a lock on e.
void storeSwapOut(StoreEntry *e);
void storeSwapOutStart(StoreEntry *e);
// Closes the swap-out file; the rest happens when the close completes.
void storeSwapOutFileClose(StoreEntry *e);

// Whether the fetch filling e holds its reads back anyway (memory full,
// readers behind, its share of bandwidth used): swap-out then goes on even
// with too many disk files open, since waiting would stall both. The
// forwarding layer answers; NULL answers no.
extern int (*storeSwapOutFetchDeferredHook)(StoreEntry *e);

#endif
