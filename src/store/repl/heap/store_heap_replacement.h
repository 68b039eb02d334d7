// Keys of the "heap" removal policy: the heap gives up the entry with the
// smallest key first, and its age rises to the key of the last entry given
// up, so that keys of entries added later start above the old ones.
#ifndef QUARN_STORE_HEAP_REPLACEMENT_H
#define QUARN_STORE_HEAP_REPLACEMENT_H

#include "heap.h"

// Each takes a StoreEntry and the heap's age.
heap_key HeapKeyGen_StoreEntry_LRU(void *entry, double age);
heap_key HeapKeyGen_StoreEntry_LFUDA(void *entry, double age);
heap_key HeapKeyGen_StoreEntry_GDSF(void *entry, double age);

#endif
