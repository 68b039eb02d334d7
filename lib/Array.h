// Growable vector of untyped pointers. The array owns its item vector, never
// the items. Slots from count to capacity are always NULL.
#ifndef QUARN_LIB_ARRAY_H
#define QUARN_LIB_ARRAY_H

struct Array {
    int capacity; // slots allocated in items
    int count;    // slots in use, from 0
    void **items; // capacity pointers; NULL until the first growth
};

// A new empty array (xmalloc); release with arrayDestroy.
Array *arrayNew(void);
// Makes *a empty without freeing anything (for arrays embedded in records).
void arrayInit(Array *a);
// Frees the item vector; the record stays, empty and reusable.
void arrayClean(Array *a);
// arrayClean, then frees the record from arrayNew.
void arrayDestroy(Array *a);
void arrayAppend(Array *a, void *item);
// Inserts at position, clamped to count; later items move up by one.
void arrayInsert(Array *a, void *item, int position);
// Makes room for n more items.
void arrayPreAppend(Array *a, int n);
// Grows capacity by minimum rounded up to a multiple of 16; requires
// capacity < minimum.
void arrayGrow(Array *a, int minimum);

#endif
