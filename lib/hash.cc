// Chained hash table with one removal-safe iterator (see hash.h).
#include "hash.h"

#include "util.h"
#include "xassert.h"

#include <cmath>
#include <cstdint>

hash_table_t *hash_new_table(HASHCMP *cmp, int size, HASHHASH *hash)
{
    hash_table_t *hid = (hash_table_t *)xcalloc(1, sizeof(hash_table_t));
    if (size <= 0)
        size = 7951;
    hid->size = (unsigned int)size;
    hid->buckets = (hash_link **)xcalloc(hid->size, sizeof(hash_link *));
    hid->cmp = cmp;
    hid->hash = hash;
    hid->current_slot = 0;
    hid->next = nullptr;
    hid->count = 0;
    return hid;
}

// Adding during an iteration is allowed, but the running iterator misses an item put in the bucket
// it is in or has passed, since insertion is at the front.
void hash_add_link(hash_table_t *hid, hash_link *item)
{
    xassert(hid != NULL);
    xassert(item != NULL);
    unsigned int i = hid->hash(item->key, hid->size);
    // The hash function comes from the caller, so its result is checked before it indexes buckets.
    xassert(i < hid->size);
    item->next = hid->buckets[i];
    hid->buckets[i] = item;
    ++hid->count;
}

hash_link *hash_lookup(hash_table_t *hid, const void *k)
{
    xassert(k != NULL);
    unsigned int b = hid->hash(k, hid->size);
    for (hash_link *walker = hid->buckets[b]; walker; walker = walker->next) {
        if (hid->cmp(k, walker->key) == 0)
            return walker;
        // Catches a link that points to itself, as happens when the item at the head of a bucket
        // is added again. The walk would otherwise never end.
        xassert(walker != walker->next);
    }
    return nullptr;
}

// Moves the iterator to the head of the next non-empty bucket after the
// current one, or ends it.
static void hash_next_bucket(hash_table_t *hid)
{
    // The increment comes before the test because the current bucket is used up. When current_slot
    // reaches size, next stays NULL and the iteration is over.
    while (hid->next == nullptr && ++hid->current_slot < hid->size)
        hid->next = hid->buckets[hid->current_slot];
}

void hash_first(hash_table_t *hid)
{
    xassert(NULL == hid->next);
    hid->current_slot = 0;
    hid->next = hid->buckets[0];
    if (hid->next == nullptr)
        hash_next_bucket(hid);
}

hash_link *hash_next_link(hash_table_t *hid)
{
    hash_link *item = hid->next;
    if (item == nullptr)
        return nullptr;
    // The successor is fetched before item is handed out, so the caller may unlink or free item at
    // once.
    hid->next = item->next;
    if (hid->next == nullptr)
        hash_next_bucket(hid);
    return item;
}

void hash_last(hash_table_t *hid)
{
    xassert(hid != NULL);
    hid->next = nullptr;
    hid->current_slot = 0;
}

void hash_remove_link(hash_table_t *hid, hash_link *hl)
{
    xassert(hl != NULL);
    // The bucket is computed again from the key, so a key must not change while its item is in the
    // table.
    unsigned int i = hid->hash(hl->key, hid->size);
    // p addresses the pointer that leads to the item, either the bucket head or the previous
    // link's next, so both cases unlink the same way.
    for (hash_link **p = &hid->buckets[i]; *p; p = &(*p)->next) {
        if (*p != hl)
            continue;
        if (hid->next == hl) {
            hid->next = hl->next;
            if (hid->next == nullptr)
                hash_next_bucket(hid);
        }
        *p = hl->next;
        // Cleared only now, since the iterator and the chain both needed hl->next above.
        hl->next = nullptr;
        --hid->count;
        return;
    }
    xassertFailed("item in its bucket", __func__, __FILE__, __LINE__);
}

hash_link *hash_bucket_head(hash_table_t *hid, unsigned int n)
{
    if (n >= hid->size)
        return nullptr;
    return hid->buckets[n];
}

void hash_release_items(hash_table_t *hid, HASHFREE *free_func)
{
    int n = hid->count;
    if (n <= 0)
        return;
    hash_link **list = (hash_link **)xcalloc((size_t)n, sizeof(hash_link *));
    int i = 0;
    hash_first(hid);
    hash_link *l;
    while ((l = hash_next_link(hid)) && i < n)
        list[i++] = l;
    // Closes the iterator in case the loop stopped on i < n, so that free_func finds no iteration
    // running.
    hash_last(hid);
    for (int j = 0; j < i; ++j)
        free_func(list[j]);
    xrelease(list);
}

void hashFreeMemory(hash_table_t *hid)
{
    if (!hid)
        return;
    xrelease(hid->buckets);
    xrelease(hid);
}

void *hash_link_key(hash_link *item)
{
    return item->key;
}

static const int hash_primes[] = {103, 229, 467, 977, 1979, 4019, 6037, 7951, 12149, 16231, 33493, 65357};

int hashPickPrime(unsigned int n)
{
    // log(0) is minus infinity, which would make every distance a tie and select the last prime,
    // 65357.
    if (n < 1)
        n = 1;
    // Ratios count, not differences: for 160, 229/160 is about 1.43 and 160/103 about 1.55, so 229
    // wins although 103 is nearer by subtraction.
    double want = log((double)n);
    int best = hash_primes[0];
    double bestDistance = HUGE_VAL;
    for (int p : hash_primes) {
        double d = fabs(log((double)p) - want);
        if (d <= bestDistance) { // "<=": a tie goes to the larger prime
            best = p;
            bestDistance = d;
        }
    }
    return best;
}

unsigned int hash_text(const void *data, unsigned int size)
{
    const signed char *s = (const signed char *)data;
    unsigned int c = 0, n = 0;
    while (*s) {
        ++n;
        // XOR ignores order, so "ab" and "ba" share a bucket. A byte of 0x80 or more is
        // sign-extended before the multiplication, which wraps.
        c ^= 271u * (unsigned int)*s++;
    }
    return ((n * 271u) ^ c) % size;
}

unsigned int hash_text33(const void *data, unsigned int size)
{
    const signed char *s = (const signed char *)data;
    uint32_t h = 0;
    while (*s)
        h = h * 33u + (uint32_t)*s++;
    return h % size;
}
