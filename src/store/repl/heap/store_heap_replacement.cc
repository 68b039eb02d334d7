// Key generators of the heap removal policy: LRU (last reference), LFUDA
// (use count, aged) and GDSF (use count per byte, aged).
#include "store_heap_replacement.h"

#include <cmath>

#include "MemObject.h"
#include "debug.h"
#include "globals.h"
#include "store.h"

// An entry without a memory part has no URL at hand, so nothing is logged for it.
static void heapKeyLogUrl(const char *generator, const StoreEntry *e)
{
    if (e->mem_obj && e->mem_obj->url)
        debug(81, 3, "%s: url=%s\n", generator, storeMemObjectLogUrl(e->mem_obj));
}

// The heap's age goes only to the log: lastref is itself a time, so later use alone gives a larger
// key.
heap_key HeapKeyGen_StoreEntry_LRU(void *entry, double age)
{
    const StoreEntry *e = static_cast<const StoreEntry *>(entry);
    debug(81, 3, "HeapKeyGen_StoreEntry_LRU: %s age=%f lastref=%f\n", storeKeyToHex(storeEntryKey(e)), age,
          static_cast<double>(e->lastref));
    heapKeyLogUrl("HeapKeyGen_StoreEntry_LRU", e);
    return static_cast<heap_key>(e->lastref);
}

// Adding age lets new entries compete with old ones that gathered many uses long ago. The tie
// stays below 1, so it can't outweigh a whole use.
heap_key HeapKeyGen_StoreEntry_LFUDA(void *entry, double age)
{
    const StoreEntry *e = static_cast<const StoreEntry *>(entry);
    const time_t now = curtime;
    double tie = 0.0;
    // Equal use counts: the more recently used entry gets the smaller tie,
    // so the larger key, and stays longer.
    if (e->lastref > 0 && e->lastref < now)
        tie = 1.0 - exp(static_cast<double>(e->lastref - now) / 86400.0);
    // With 3 uses, age 10 and a last reference one day ago, the tie is 1 - 1/e, about 0.63, and
    // the key about 12.37.
    const heap_key key = static_cast<double>(e->refcount) + age - tie;
    debug(81, 3, "HeapKeyGen_StoreEntry_LFUDA: %s refcnt=%d lastref=%ld age=%f tie=%f -> %f\n",
          storeKeyToHex(storeEntryKey(e)), static_cast<int>(e->refcount), static_cast<long>(e->lastref), age, tie, key);
    heapKeyLogUrl("HeapKeyGen_StoreEntry_LFUDA", e);
    return key;
}

heap_key HeapKeyGen_StoreEntry_GDSF(void *entry, double age)
{
    const StoreEntry *e = static_cast<const StoreEntry *>(entry);
    // A size of 0 counts as one byte, which avoids a division by zero.
    const double size = e->swap_file_sz ? static_cast<double>(e->swap_file_sz) : 1.0;
    const double tie = e->lastref > 1 ? 1.0 / static_cast<double>(e->lastref) : 1.0;
    // Four uses of 1000 bytes add 0.004, one use of 100 bytes 0.01, so the small object stays
    // longer.
    const heap_key key = static_cast<double>(e->refcount) / size + age - tie;
    debug(81, 3, "HeapKeyGen_StoreEntry_GDSF: %s size=%f refcnt=%d lastref=%ld age=%f tie=%f -> %f\n",
          storeKeyToHex(storeEntryKey(e)), size, static_cast<int>(e->refcount), static_cast<long>(e->lastref), age, tie,
          key);
    heapKeyLogUrl("HeapKeyGen_StoreEntry_GDSF", e);
    return key;
}
