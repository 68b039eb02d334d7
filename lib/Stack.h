// Stack of untyped pointers: an Array used from its end. Like the array it
// never owns the items.
#ifndef QUARN_LIB_STACK_H
#define QUARN_LIB_STACK_H

#include "Array.h"

typedef Array Stack;

inline Stack *stackNew(void)
{
    return arrayNew();
}
inline void stackInit(Stack *s)
{
    arrayInit(s);
}
inline void stackClean(Stack *s)
{
    arrayClean(s);
}
inline void stackDestroy(Stack *s)
{
    arrayDestroy(s);
}

// Pushes item on top.
void stackPush(Stack *s, void *item);
// The top item removed, or NULL when empty.
void *stackPop(Stack *s);
// The top item left in place, or NULL when empty.
void *stackTop(Stack *s);

#endif
