// Stack over Array (see Stack.h).
#include "Stack.h"

#include "xassert.h"

void stackPush(Stack *s, void *item)
{
    xassert(s != NULL);
    arrayAppend(s, item);
}

void *stackPop(Stack *s)
{
    xassert(s != NULL);
    if (s->count == 0)
        return nullptr;
    void *item = s->items[--s->count];
    s->items[s->count] = nullptr; // keeps slots past count NULL
    return item;
}

void *stackTop(Stack *s)
{
    xassert(s != NULL);
    return s->count ? s->items[s->count - 1] : nullptr;
}
