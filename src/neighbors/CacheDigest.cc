// The cache digest type: sizing, the four bits of a key, insertion and
// membership, bit statistics, the report and the control block that
// precedes a published mask. Deliberately not here: building the local
// digest (store_digest.cc) and reading a neighbour's (peer_digest.cc).
#include "CacheDigest.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Packer.h"
#include "debug.h"
#include "stat_counters.h"
#include "tools.h"
#include "util.h"

// Keeps a Bloom filter whose bit numbers depend on the size of its mask. New and resized digests
// are sized by cacheDigestInit, while a stated mask size takes its own path, which can fail and
// return NULL. cacheDigestHashKey turns a key into four bit numbers for both insertion and lookup,
// so an inserted key is found until the digest is reset or resized. The report and the
// on-percentage read the mask through one full scan, cacheDigestBitStats. Guess counting works on
// a separate record and touches no digest.
uint64_t cacheDigestMaskSize(uint64_t capacity, uint64_t bits_per_entry)
{
    return (capacity * bits_per_entry + 7) / 8;
}

// A zeroed mask of n bytes, or NULL: a neighbour may state any size, and a
// refused allocation must fail its digest, not the process.
static unsigned char *cacheDigestAllocMask(uint64_t n)
{
    // Where size_t has 32 bits, the second test stops a larger n from being cut down to a small
    // allocation by the cast below.
    if (n == 0 || n > SIZE_MAX)
        return nullptr;
    return static_cast<unsigned char *>(calloc(1, static_cast<size_t>(n)));
}

// Sets the sizes and the mask but leaves count and del_count alone: cacheDigestResize clears them
// first, and cacheDigestNew relies on the pool record arriving with both at 0.
static void cacheDigestInit(CacheDigest *cd, int capacity, int bpe)
{
    const uint64_t mask_size = cacheDigestMaskSize(static_cast<uint64_t>(capacity), static_cast<uint64_t>(bpe));
    assert(cd && capacity > 0 && bpe > 0);
    assert(mask_size > 0);
    cd->capacity = capacity;
    cd->bits_per_entry = bpe;
    cd->mask_size = mask_size;
    cd->mask = cacheDigestAllocMask(mask_size);
    // Failure here ends the process, so callers of cacheDigestNew need no NULL check, unlike those
    // of cacheDigestNewSized.
    if (!cd->mask)
        fatalExit("cacheDigestInit: out of memory");
    debug(70, 2, "cacheDigestInit: capacity: %d entries, bpe: %d; size: %d bytes\n", cd->capacity, cd->bits_per_entry,
          static_cast<int>(cd->mask_size));
}

CacheDigest *cacheDigestNew(int capacity, int bpe)
{
    CacheDigest *cd = static_cast<CacheDigest *>(memTypeAlloc(MEM_CACHE_DIGEST));
    cacheDigestInit(cd, capacity, bpe);
    return cd;
}

CacheDigest *cacheDigestNewSized(int capacity, int bpe, uint64_t mask_size)
{
    // The mask is allocated before the pool record, so a refused size returns with nothing to
    // undo.
    unsigned char *mask = cacheDigestAllocMask(mask_size);
    if (!mask)
        return nullptr;
    CacheDigest *cd = static_cast<CacheDigest *>(memTypeAlloc(MEM_CACHE_DIGEST));
    cd->mask = mask;
    cd->mask_size = mask_size;
    cd->capacity = capacity;
    cd->bits_per_entry = bpe;
    return cd;
}

void cacheDigestRelease(CacheDigest *cd)
{
    assert(cd);
    free(cd->mask);
    memTypeFree(cd, MEM_CACHE_DIGEST);
}

CacheDigest *cacheDigestCopy(const CacheDigest *cd)
{
    assert(cd);
    CacheDigest *copy = cacheDigestNew(cd->capacity, cd->bits_per_entry);
    copy->count = cd->count;
    copy->del_count = cd->del_count;
    // The copy's mask size is computed from capacity and bits per entry, while cd may carry a size
    // given to cacheDigestNewSized. The two must agree, or the memcpy would not fit both masks.
    assert(copy->mask_size == cd->mask_size);
    memcpy(copy->mask, cd->mask, cd->mask_size);
    return copy;
}

void cacheDigestReset(CacheDigest *cd)
{
    assert(cd);
    cd->count = cd->del_count = 0;
    memset(cd->mask, 0, cd->mask_size);
}

// The record keeps its address, so pointers to it stay good, but pointers to the old mask do not.
// Old bits cannot be carried over, since bit numbers are taken modulo the mask's bit count; keys
// have to be inserted again.
void cacheDigestResize(CacheDigest *cd, int new_cap)
{
    const int bpe = cd->bits_per_entry;
    assert(cd);
    free(cd->mask);
    cd->mask = nullptr;
    cd->count = cd->del_count = 0;
    cacheDigestInit(cd, new_cap, bpe);
}

void cacheDigestHashKey(const CacheDigest *cd, const cache_key *key, uint64_t bits[4])
{
    // The modulus is the real size of the mask in bits, rounded up to whole bytes: 3 entries of 5
    // bits give 16, not 15. It must not be 0.
    const uint64_t bit_count = cd->mask_size * 8;
    for (int i = 0; i < 4; i++) {
        uint32_t word;
        // Copying the word out puts no alignment demand on the key.
        memcpy(&word, key + 4 * i, sizeof(word));
        // Bytes 00 00 01 00 give 256 whatever the host's byte order, so digests exchanged between
        // machines agree on a key's bits.
        bits[i] = ntohl(word) % bit_count;
    }
    debug(70, 9, "cacheDigestHashKey: %s -(%d)-> %d %d %d %d\n", storeKeyToHex(key), static_cast<int>(bit_count),
          static_cast<int>(bits[0]), static_cast<int>(bits[1]), static_cast<int>(bits[2]), static_cast<int>(bits[3]));
}

static inline bool cacheDigestBitTest(const unsigned char *mask, uint64_t bit)
{
    // The byte is bit / 8 and the place in it bit % 8 from the least significant end: bit 20 is
    // 0x10 of byte 2.
    return (mask[bit >> 3] >> (bit & 7)) & 1;
}

// A hit can be false, because other keys may have turned on the same four bits. Testing stops at
// the first bit that is off.
int cacheDigestContains(const CacheDigest *cd, const cache_key *key)
{
    uint64_t bits[4];
    assert(cd && key);
    cacheDigestHashKey(cd, key, bits);
    return cacheDigestBitTest(cd->mask, bits[0]) && cacheDigestBitTest(cd->mask, bits[1]) &&
           cacheDigestBitTest(cd->mask, bits[2]) && cacheDigestBitTest(cd->mask, bits[3]);
}

int cacheDigestInsert(CacheDigest *cd, const cache_key *key)
{
    uint64_t bits[4];
    int turned_on = 0;
    assert(cd && key);
    cacheDigestHashKey(cd, key, bits);
    for (uint64_t b : bits) {
        const unsigned char bit = static_cast<unsigned char>(1u << (b & 7));
        // Testing before setting keeps a bit shared by two words of one key from counting twice:
        // words 10, 20, 31, 31 turn on three bits in an empty mask.
        if (!(cd->mask[b >> 3] & bit)) {
            cd->mask[b >> 3] |= bit;
            turned_on++;
        }
    }
    if (statCounter.cd.new_bits_hist.bins)
        statHistTally(&statCounter.cd.new_bits_hist, turned_on);
    // Insertions are counted, not distinct keys: a repeated key turns on no bits but still adds 1.
    cd->count++;
    return turned_on;
}

// The key's bits stay on because other keys may share them, and clearing them would make those
// keys miss.
void cacheDigestNoteDelete(CacheDigest *cd, const cache_key *key)
{
    assert(cd && key);
    cd->del_count++;
}

void cacheDigestBitStats(const CacheDigest *cd, CacheDigestStats *stats)
{
    assert(cd && stats);
    memset(stats, 0, sizeof(*stats));
    stats->bit_count = cd->mask_size * 8;
    if (stats->bit_count == 0)
        return;
    // Runs are counted from the highest bit down; every bit belongs to
    // exactly one run, so the run lengths add up to the bit count.
    int prev = -1;
    // The test reads i before the decrement, so the body sees mask_size - 1 down to 0 and the
    // unsigned index never wraps inside it.
    for (uint64_t i = cd->mask_size; i-- > 0;) {
        const unsigned char byte = cd->mask[i];
        stats->bit_on_count += static_cast<uint64_t>(__builtin_popcount(byte));
        // A byte of equal bits that continues the current run starts no new one, so its bits need
        // no walk. prev begins at -1, which matches neither case, so the top byte is walked and
        // opens the first run.
        if ((byte == 0 && prev == 0) || (byte == 0xff && prev == 1))
            continue;
        for (int b = 7; b >= 0; b--) {
            const int on = (byte >> b) & 1;
            if (on != prev)
                stats->bseq_count++;
            prev = on;
        }
    }
    stats->bseq_len_sum = stats->bit_count;
}

// A percentage of a zero base prints 0: nothing is used of nothing.
static int cacheDigestPercentInt(double part, double whole)
{
    return whole > 0 ? xsafePercentInt(part, whole) : 0;
}

int cacheDigestOnPercent(const CacheDigest *cd)
{
    CacheDigestStats stats;
    cacheDigestBitStats(cd, &stats);
    return cacheDigestPercentInt(static_cast<double>(stats.bit_on_count), static_cast<double>(stats.bit_count));
}

// In the cell names, hit or miss is what the digest guessed and true or false is whether the
// answer agreed: a guessed hit that was really a miss goes to false_hits. close_hits is not
// counted here.
void cacheDigestGuessCount(CacheDigestGuessStats *stats, int real_hit, int guess_hit)
{
    assert(stats);
    if (real_hit) {
        if (guess_hit)
            stats->true_hits++;
        else
            stats->false_misses++;
    } else {
        if (guess_hit)
            stats->false_hits++;
        else
            stats->true_misses++;
    }
}

void cacheDigestGuessReport(const CacheDigestGuessStats *stats, Packer *p, const char *label)
{
    const int true_count = stats->true_hits + stats->true_misses;
    const int false_count = stats->false_hits + stats->false_misses;
    const int hit_count = stats->true_hits + stats->false_hits;
    const int miss_count = stats->true_misses + stats->false_misses;
    const int tot_count = true_count + false_count;
    assert(label);
    // Rows and columns add up the same four cells, so both ways must reach one total.
    assert(tot_count == hit_count + miss_count);
    if (!tot_count) {
        packerAppendf(p, "no guess stats for %s available\n", label);
        return;
    }
    auto pct = [tot_count](int n) { return xsafePercent(n, tot_count); };
    packerAppendf(p, "Digest guesses stats for %s:\n", label);
    packerAppendf(p, "guess\t hit\t\t miss\t\t total\t\t\n");
    packerAppendf(p, " \t #\t %%\t #\t %%\t #\t %%\t\n");
    packerAppendf(p, "true\t %d\t %.2f\t %d\t %.2f\t %d\t %.2f\n", stats->true_hits, pct(stats->true_hits),
                  stats->true_misses, pct(stats->true_misses), true_count, pct(true_count));
    packerAppendf(p, "false\t %d\t %.2f\t %d\t %.2f\t %d\t %.2f\n", stats->false_hits, pct(stats->false_hits),
                  stats->false_misses, pct(stats->false_misses), false_count, pct(false_count));
    packerAppendf(p, "all\t %d\t %.2f\t %d\t %.2f\t %d\t %.2f\n", hit_count, pct(hit_count), miss_count,
                  pct(miss_count), tot_count, pct(tot_count));
    // This percentage is taken of the false hits, not of all guesses as in the table above.
    packerAppendf(p, "\tclose_hits: %d ( %d%%) /* cd said hit, doc was in the peer cache, but we got a miss */\n",
                  stats->close_hits, xsafePercentInt(stats->close_hits, stats->false_hits));
}

void cacheDigestWriteReport(const CacheDigest *cd, const char *label, Packer *p)
{
    CacheDigestStats stats;
    assert(cd && label);
    cacheDigestBitStats(cd, &stats);
    packerAppendf(p, "%s digest: size: %llu bytes\n", label, static_cast<unsigned long long>(cd->mask_size));
    packerAppendf(p, "\t entries: count: %d capacity: %d util: %d%%\n", cd->count, cd->capacity,
                  cacheDigestPercentInt(cd->count, cd->capacity));
    packerAppendf(p, "\t deletion attempts: %d\n", cd->del_count);
    packerAppendf(p, "\t bits: per entry: %d on: %llu capacity: %llu util: %d%%\n", cd->bits_per_entry,
                  static_cast<unsigned long long>(stats.bit_on_count), static_cast<unsigned long long>(stats.bit_count),
                  cacheDigestPercentInt(static_cast<double>(stats.bit_on_count), static_cast<double>(stats.bit_count)));
    packerAppendf(p, "\t bit-seq: count: %llu avg.len: %.2f\n", static_cast<unsigned long long>(stats.bseq_count),
                  xsafeDiv(static_cast<double>(stats.bseq_len_sum), static_cast<double>(stats.bseq_count)));
}

void cacheDigestCBlockFill(const CacheDigest *cd, DigestCBlock *cblock)
{
    assert(cd && cblock);
    // Clearing the whole block also zeroes the reserved bytes, so no leftover memory is published
    // with it.
    memset(cblock, 0, sizeof(*cblock));
    cblock->ver_current = htons(CACHE_DIGEST_VERSION);
    cblock->ver_required = htons(CACHE_DIGEST_REQ_VERSION);
    cblock->capacity = htonl(static_cast<uint32_t>(cd->capacity));
    cblock->count = htonl(static_cast<uint32_t>(cd->count));
    cblock->del_count = htonl(static_cast<uint32_t>(cd->del_count));
    cblock->mask_size = htonl(static_cast<uint32_t>(cd->mask_size));
    // Single bytes have no byte order, so these two fields go in without conversion.
    cblock->bits_per_entry = static_cast<unsigned char>(cd->bits_per_entry);
    cblock->hash_func_count = CACHE_DIGEST_HASH_COUNT;
}
