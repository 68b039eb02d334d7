// Lists of owned strings and of integers that configuration values and many
// modules keep, and strtokFile, which lets ACL values come from files named
// on a configuration line.
#ifndef QUARN_WORDLIST_H
#define QUARN_WORDLIST_H

struct MemBuf;

// Singly linked list of strings; every node and its key are owned by the
// list and released with wordlistFreeAll.
struct wordlist {
    char *key;
    wordlist *next;
};

struct intlist {
    int i;
    intlist *next;
};

// Frees every string and node and clears the head.
void wordlistFreeAll(wordlist **list);
// Appends a copy of key at the end; returns the copy (owned by the list).
char *wordlistAppend(wordlist **list, const char *key);
// Moves all nodes of *from to the end of *to and clears *from.
void wordlistMoveAppend(wordlist **to, wordlist **from);
// Appends copies of every string of from.
void wordlistAppendCopies(wordlist **to, const wordlist *from);
// Writes each string as "%s\n".
void wordlistPrintLines(MemBuf *mb, const wordlist *w);
// A new list holding copies of every string (NULL for an empty list).
wordlist *wordlistCopy(const wordlist *w);

void intlistFreeAll(intlist **list);
int intlistHas(const intlist *list, int i);

#endif
