// wordlist and intlist routines, and strtokFile: values of a configuration
// line that may come from files named on it.
#include "wordlist.h"

#include "MemBuf.h"
#include "cache_cf.h"
#include "debug.h"
#include "util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void wordlistFreeAll(wordlist **list)
{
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
    while (*to)
        to = &(*to)->next;
    *to = *from;
    *from = nullptr;
}

void wordlistAppendCopies(wordlist **to, const wordlist *from)
{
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

// Reading state of strtokFile: the open value file, if any, and the last
// line read from it (grown to fit, so a long line stays one value).
static FILE *wordFile = nullptr;
static char *wordLine = nullptr;
static size_t wordLineSize = 0;

// Trims the line: leading white space goes, and the line ends after the
// last word before a word beginning with '#' (or before its end).
static char *strtokFileTrim(char *line)
{
    while (*line == ' ' || *line == '\t' || *line == '\n' || *line == '\r')
        ++line;
    char *end = line; // one past the last kept word
    char *s = line;
    while (*s) {
        while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
            ++s;
        if (!*s || *s == '#')
            break;
        while (*s && *s != ' ' && *s != '\t' && *s != '\n' && *s != '\r')
            ++s;
        end = s;
    }
    *end = '\0';
    return line;
}

char *strtokFile(void)
{
    for (;;) {
        if (wordFile) {
            ssize_t n = getline(&wordLine, &wordLineSize, wordFile);
            if (n >= 0) {
                char *t = strtokFileTrim(wordLine);
                if (*t == '\0')
                    continue;
                return t;
            }
            fclose(wordFile);
            wordFile = nullptr;
            continue;
        }
        char *t = configNextToken();
        if (!t || *t == '#')
            return nullptr;
        if (*t != '"' && *t != '\'')
            return t;
        char *name = t + 1;
        name[strcspn(name, "\"'")] = '\0';
        wordFile = fopen(name, "r");
        if (!wordFile) {
            // Without its values an ACL matches nothing, and a deny line
            // naming it would let everything through.
            debug(28, 0, "strtokFile: %s not found\n", name);
            configBungled();
        }
    }
}
