// The file-number bitmap of a cache directory: which file numbers are in
// use. Starts at 16384 bits and doubles when a number beyond it is marked
// or no free bit is left, up to 2^24 bits (the file-number space).
#ifndef QUARN_FILEMAP_H
#define QUARN_FILEMAP_H

#include <cstdint>

struct fileMap {
    int max_n_files;    // bits available
    int n_files_in_map; // bits set
    int toggle;         // reserved
    int nwords;         // max_n_files / 32
    uint32_t *file_map; // owned
};

// Owned by the caller until file_map_destroy.
fileMap *file_map_create(void);
void file_map_grow(fileMap *fm);
// Marks n (growing the map until n fits); returns n.
int file_map_mark(fileMap *fm, int n);
// Clears n; nothing when it is not set.
void file_map_unmark(fileMap *fm, int n);
int file_map_is_set(const fileMap *fm, int n);
// A free number, starting at suggestion and searching forward a word at a
// time (wrapping); grows the map when every word is full. Not marked.
int file_map_allocate(fileMap *fm, int suggestion);
void file_map_destroy(fileMap *fm);

#endif
