// The file-number bitmap of a cache directory.
#include "filemap.h"

#include <cstring>

#include "debug.h"
#include "util.h"

// Keeps one bit per file number in an array of 32-bit words, with a running count of the bits set.
// Finding a free number and marking it are separate steps, so a caller that does not mark what it
// was given is offered the same number again. Growth replaces the word array, so no pointer into
// it may be kept across a mark or an allocation.
#define FM_INITIAL_NUMBER (1 << 14)
#define FM_MAX_FILES (1 << 24)

fileMap *file_map_create(void)
{
    fileMap *fm = static_cast<fileMap *>(xcalloc(1, sizeof(fileMap)));
    fm->max_n_files = FM_INITIAL_NUMBER;
    fm->nwords = fm->max_n_files / 32;
    debug(8, 3, "file_map_create: creating space for %d files\n", fm->max_n_files);
    debug(8, 5, "--> %d words of %d bytes each\n", fm->nwords, (int)sizeof(*fm->file_map));
    fm->file_map = static_cast<uint32_t *>(xcalloc(fm->nwords, sizeof(*fm->file_map)));
    return fm;
}

void file_map_grow(fileMap *fm)
{
    const int old_sz = fm->nwords * (int)sizeof(*fm->file_map);
    uint32_t *old_map = fm->file_map;
    fm->max_n_files <<= 1;
    // Growth past 2^24 bits stops at this assertion, also when it is a full map that asks for it.
    assert(fm->max_n_files <= FM_MAX_FILES);
    fm->nwords = fm->max_n_files / 32;
    debug(8, 3, "file_map_grow: creating space for %d files\n", fm->max_n_files);
    fm->file_map = static_cast<uint32_t *>(xcalloc(fm->nwords, sizeof(*fm->file_map)));
    debug(8, 3, "copying %d old bytes\n", old_sz);
    // Old words keep their index, and the zeroed upper half makes each new number free.
    memcpy(fm->file_map, old_map, old_sz);
    xrelease(old_map);
}

int file_map_mark(fileMap *fm, int n)
{
    assert(n >= 0 && n < FM_MAX_FILES);
    while (n >= fm->max_n_files)
        file_map_grow(fm);
    // Number 70 is bit 6 of word 2.
    const uint32_t bit = 1u << (n & 31);
    if (!(fm->file_map[n >> 5] & bit))
        fm->n_files_in_map++;
    fm->file_map[n >> 5] |= bit;
    return n;
}

void file_map_unmark(fileMap *fm, int n)
{
    if (n < 0 || n >= fm->max_n_files)
        return;
    const uint32_t bit = 1u << (n & 31);
    if (fm->file_map[n >> 5] & bit)
        fm->n_files_in_map--;
    fm->file_map[n >> 5] &= ~bit;
}

int file_map_is_set(const fileMap *fm, int n)
{
    if (n < 0 || n >= fm->max_n_files)
        return 0;
    return (fm->file_map[n >> 5] & (1u << (n & 31))) != 0;
}

int file_map_allocate(fileMap *fm, int suggestion)
{
    if (suggestion < 0 || suggestion >= fm->max_n_files)
        suggestion = 0;
    if (!file_map_is_set(fm, suggestion))
        return suggestion;
    // The search restarts at bit 0 of the suggestion's word: with 40 taken and 32 free, the answer
    // is 32.
    int word = suggestion >> 5;
    for (int count = 0; count < fm->nwords; count++) {
        if (fm->file_map[word] != ~0u) {
            for (int bit = 0; bit < 32; bit++) {
                const int n = (word << 5) + bit;
                if (!file_map_is_set(fm, n))
                    return n;
            }
        }
        if (++word >= fm->nwords)
            word = 0;
    }
    debug(8, 3, "growing from file_map_allocate\n");
    // The first number of the new half is free, so the recursive call returns at its first test.
    const int first_new = fm->max_n_files;
    file_map_grow(fm);
    return file_map_allocate(fm, first_new);
}

void file_map_destroy(fileMap *fm)
{
    if (!fm)
        return;
    xrelease(fm->file_map);
    xrelease(fm);
}
