// A cache digest: a Bloom filter over 16-byte store keys, in which every
// key sets four bits taken from its four 32-bit words. Digests come from
// the "CacheDigest" pool and own their mask; the caller of cacheDigestNew
// or cacheDigestCopy frees the result with cacheDigestRelease. Bits are
// never cleared by a deletion: deletions are only counted.
#ifndef QUARN_CACHEDIGEST_H
#define QUARN_CACHEDIGEST_H

#include <cstdint>

#include "mem.h"
#include "store_key_md5.h"

struct Packer;

struct CacheDigest {
    unsigned char *mask; // owned, mask_size bytes
    uint64_t mask_size;  // bytes: (capacity * bits_per_entry + 7) / 8
    int capacity;        // entries the digest was sized for
    int bits_per_entry;
    int count;     // entries added since the last reset
    int del_count; // deletions noted since the last reset
};
MEM_TYPE_RECORD(CacheDigest, MEM_CACHE_DIGEST);

// {bit count, bits on, sum of run lengths, number of runs}.
struct CacheDigestStats {
    uint64_t bit_count;
    uint64_t bit_on_count;
    uint64_t bseq_len_sum;
    uint64_t bseq_count;
};

// Bytes of mask for capacity entries of bits_per_entry bits. 64-bit: a
// neighbour's figures must not wrap into a small mask.
uint64_t cacheDigestMaskSize(uint64_t capacity, uint64_t bits_per_entry);

// Capacity and bits per entry must be above 0 (asserted: our own sizes).
CacheDigest *cacheDigestNew(int capacity, int bits_per_entry);
// A digest over a mask of mask_size bytes, or NULL when that much memory
// cannot be had; for digests whose size a neighbour states.
CacheDigest *cacheDigestNewSized(int capacity, int bits_per_entry, uint64_t mask_size);
void cacheDigestRelease(CacheDigest *cd);
CacheDigest *cacheDigestCopy(const CacheDigest *cd);
void cacheDigestReset(CacheDigest *cd);
// A zeroed mask for new_cap entries; counts start over.
void cacheDigestResize(CacheDigest *cd, int new_cap);

// Membership and insertion touch four bits and allocate nothing.
int cacheDigestContains(const CacheDigest *cd, const cache_key *key);
// Returns the number of bits that were off before (0 to 4).
int cacheDigestInsert(CacheDigest *cd, const cache_key *key);
void cacheDigestNoteDelete(CacheDigest *cd, const cache_key *key);
// The four bit numbers of key in cd.
void cacheDigestHashKey(const CacheDigest *cd, const cache_key *key, uint64_t bits[4]);

void cacheDigestBitStats(const CacheDigest *cd, CacheDigestStats *stats);
int cacheDigestOnPercent(const CacheDigest *cd);

// A guess of the digest against what the neighbour really answered.
struct CacheDigestGuessStats;
void cacheDigestGuessCount(CacheDigestGuessStats *stats, int real_hit, int guess_hit);

// The guess table of one record (label names whose guesses they are).
void cacheDigestGuessReport(const CacheDigestGuessStats *stats, Packer *p, const char *label);
// "%s digest: size: ..." and the lines that follow (label names the digest).
void cacheDigestWriteReport(const CacheDigest *cd, const char *label, Packer *p);

// The 128-byte control block that precedes a published mask; numbers in
// network byte order.
#define CACHE_DIGEST_VERSION 5
#define CACHE_DIGEST_REQ_VERSION 3
#define CACHE_DIGEST_HASH_COUNT 4
struct DigestCBlock {
    uint16_t ver_current;
    uint16_t ver_required;
    uint32_t capacity;
    uint32_t count;
    uint32_t del_count;
    uint32_t mask_size;
    unsigned char bits_per_entry;
    unsigned char hash_func_count;
    unsigned char reserved[106];
};
static_assert(sizeof(DigestCBlock) == 128, "the control block is 128 bytes on the wire");

// The control block describing cd, bits_per_entry as configured (low byte).
void cacheDigestCBlockFill(const CacheDigest *cd, DigestCBlock *cblock);

#endif
