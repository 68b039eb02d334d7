// Growable pointer vector (see Array.h).
#include "Array.h"

#include "util.h"
#include "xassert.h"

#include <cstring>

Array *arrayNew(void)
{
    Array *a = (Array *)xmalloc(sizeof(Array));
    arrayInit(a);
    return a;
}

void arrayInit(Array *a)
{
    xassert(a != NULL);
    memset(a, 0, sizeof(*a));
}

void arrayClean(Array *a)
{
    xassert(a != NULL);
    xrelease(a->items);
    // Count and capacity go with the vector so that a cleaned array is a
    // valid empty one rather than a trap.
    arrayInit(a);
}

void arrayDestroy(Array *a)
{
    xassert(a != NULL);
    // The vector goes first, because a->items can't be reached once the record is released.
    arrayClean(a);
    xrelease(a);
}

void arrayGrow(Array *a, int minimum)
{
    xassert(a != NULL);
    xassert(a->capacity < minimum);
    int delta = minimum;
    if (delta % 16)
        delta += 16 - delta % 16;
    xassert(delta > 0);
    // The rounded request is added to the old capacity and does not replace it: a full array of 16
    // asked for 17 gets a delta of 32 and ends at 48.
    a->capacity += delta;
    a->items = (void **)xrealloc(a->items, (size_t)a->capacity * sizeof(void *));
    // Clearing starts at count, so the new slots, which xrealloc leaves unset, join the NULL tail.
    memset(a->items + a->count, 0, (size_t)(a->capacity - a->count) * sizeof(void *));
}

void arrayAppend(Array *a, void *item)
{
    xassert(a != NULL);
    if (a->count >= a->capacity)
        arrayGrow(a, a->count + 1);
    a->items[a->count++] = item;
}

void arrayInsert(Array *a, void *item, int position)
{
    xassert(a != NULL);
    if (a->count >= a->capacity)
        arrayGrow(a, a->count + 1);
    if (position > a->count)
        position = a->count;
    xassert(position >= 0);
    // The growth check above guarantees a free slot at count for the last item to move into.
    // Source and destination overlap, hence memmove.
    if (position < a->count)
        memmove(a->items + position + 1, a->items + position, (size_t)(a->count - position) * sizeof(void *));
    a->items[position] = item;
    ++a->count;
}

void arrayPreAppend(Array *a, int n)
{
    xassert(a != NULL);
    if (a->capacity < a->count + n)
        arrayGrow(a, a->count + n);
}
