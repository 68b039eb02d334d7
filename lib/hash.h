// Chained hash table of caller-owned items. Every item starts with a
// hash_link whose key points at the item's key; the table never allocates
// or frees items, only the bucket vector. Sizes are fixed at creation (no
// rehash), chains are unsorted with insertion at the front, and each table
// has exactly one built-in iterator that stays valid under removal.
// The hash and compare functions are called from inside the table's own
// calls and must not change the table; only hash_release_items' free
// function may (it runs after the walk).
#ifndef QUARN_LIB_HASH_H
#define QUARN_LIB_HASH_H

// Returns 0 when the two keys are equal.
typedef int HASHCMP(const void *, const void *);
// Returns a bucket index 0..size-1 for the key.
typedef unsigned int HASHHASH(const void *, unsigned int);
// Frees one item (used by hash_release_items).
typedef void HASHFREE(void *);

// Must be the first member of every item placed in a table.
struct hash_link {
    void *key;       // the item's key, owned by the item
    hash_link *next; // next item in the same bucket
};
typedef hash_link hash_link_t;

struct hash_table_t {
    hash_link **buckets;       // size heads, NULL for an empty bucket
    HASHCMP *cmp;              // key comparison
    HASHHASH *hash;            // key to bucket
    unsigned int size;         // number of buckets
    unsigned int current_slot; // bucket of the iterator's next item
    hash_link *next;           // the iterator's next item; NULL when none runs
    int count;                 // items in the table
};

// A new empty table of size buckets (0 means 7951); never NULL. Free it
// with hashFreeMemory.
hash_table_t *hash_new_table(HASHCMP *cmp, int size, HASHHASH *hash);
// Puts item at the front of its bucket; duplicates are not detected.
void hash_add_link(hash_table_t *hid, hash_link *item);
// The most recently added item whose key compares equal, or NULL.
hash_link *hash_lookup(hash_table_t *hid, const void *key);
// Unlinks item, which must be in the table. Safe during an iteration: if
// the iterator was about to return item it moves past it first.
void hash_remove_link(hash_table_t *hid, hash_link *item);

// Iteration: hash_first starts it (none may be in progress), hash_next_link
// returns each item once then NULL, hash_last abandons it early.
void hash_first(hash_table_t *hid);
hash_link *hash_next_link(hash_table_t *hid);
void hash_last(hash_table_t *hid);

// The first item of bucket n, or NULL (also when n >= size); lets a caller
// walk the table a bucket at a time across events.
hash_link *hash_bucket_head(hash_table_t *hid, unsigned int n);
// Calls free_func on every item (collected first, so free_func may remove
// its item from the table). The table itself is kept.
void hash_release_items(hash_table_t *hid, HASHFREE *free_func);
// Frees the buckets and the table, not the items.
void hashFreeMemory(hash_table_t *hid);
void *hash_link_key(hash_link *item);

// Bucket count for about n items: the listed prime nearest n on a log scale.
int hashPickPrime(unsigned int n);

// Hash functions for NUL-terminated text keys.
unsigned int hash_text(const void *key, unsigned int size);
unsigned int hash_text33(const void *key, unsigned int size);

#endif
