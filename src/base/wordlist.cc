// wordlist and intlist routines.
#include "wordlist.h"

#include "MemBuf.h"
#include "debug.h"
#include "util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void wordlistFreeAll(wordlist **list)
{
    // The head moves on before the node is released, so w->next is never read from freed memory
    // and *list ends up null.
    while (wordlist *w = *list) {
        *list = w->next;
        xrelease(w->key);
        xrelease(w);
    }
}

char *wordlistAppend(wordlist **list, const char *key)
{
    while (*list)
        list = &(*list)->next;
    auto *w = static_cast<wordlist *>(xcalloc(1, sizeof(wordlist)));
    w->key = xstrdup(key);
    *list = w;
    return w->key;
}

void wordlistMoveAppend(wordlist **to, wordlist **from)
{
    // Walks the links themselves, so an empty target needs no special case. The two lists must
    // differ: moving a non-empty list onto itself would link its tail to its own head.
    while (*to)
        to = &(*to)->next;
    *to = *from;
    *from = nullptr;
}

void wordlistAppendCopies(wordlist **to, const wordlist *from)
{
    // from must not be the list being extended, or the loop would keep reaching the nodes it just
    // added and never end.
    for (; from; from = from->next)
        wordlistAppend(to, from->key);
}

void wordlistPrintLines(MemBuf *mb, const wordlist *w)
{
    for (; w; w = w->next)
        memBufAppendf(mb, "%s\n", w->key);
}

wordlist *wordlistCopy(const wordlist *w)
{
    wordlist *copy = nullptr;
    wordlistAppendCopies(&copy, w);
    return copy;
}

void intlistFreeAll(intlist **list)
{
    while (intlist *n = *list) {
        *list = n->next;
        xrelease(n);
    }
}

int intlistHas(const intlist *list, int i)
{
    for (; list; list = list->next)
        if (list->i == i)
            return 1;
    return 0;
}
