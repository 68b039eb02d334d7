// The file-number bitmap: allocation by whole words, forward and wrapping,
// and growth when full.
#include "filemap.h"

#include <gtest/gtest.h>

namespace {

TEST(FileMap, AllocationSearchesForwardAWordAtATimeAndWraps)
{
    fileMap *fm = file_map_create();
    EXPECT_EQ(fm->max_n_files, 16384);
    EXPECT_EQ(file_map_allocate(fm, 40), 40); // free: as suggested
    for (int n = 32; n < 64; n++)
        file_map_mark(fm, n);
    file_map_mark(fm, 64);
    file_map_mark(fm, 3);
    // Word 1 is full: the first free bit of the next word that is not.
    EXPECT_EQ(file_map_allocate(fm, 40), 65);
    // Wrapping from the last word back to the first.
    for (int n = 16352; n < 16384; n++)
        file_map_mark(fm, n);
    EXPECT_EQ(file_map_allocate(fm, 16360), 0);
    EXPECT_EQ(file_map_allocate(fm, 99999), 0); // beyond the map: from 0
    EXPECT_EQ(fm->n_files_in_map, 32 + 1 + 1 + 32);
    file_map_unmark(fm, 64);
    file_map_unmark(fm, 64); // twice: counted once
    EXPECT_EQ(fm->n_files_in_map, 65);
    EXPECT_FALSE(file_map_is_set(fm, 64));
    file_map_destroy(fm);
}

TEST(FileMap, GrowsWhenFullOrMarkedBeyond)
{
    fileMap *fm = file_map_create();
    for (int n = 0; n < 16384; n++)
        file_map_mark(fm, n);
    EXPECT_EQ(file_map_allocate(fm, 5), 16384);
    EXPECT_EQ(fm->max_n_files, 32768);
    EXPECT_TRUE(file_map_is_set(fm, 16383)); // old bits kept
    file_map_mark(fm, 100000);
    EXPECT_EQ(fm->max_n_files, 131072);
    EXPECT_TRUE(file_map_is_set(fm, 100000));
    EXPECT_FALSE(file_map_is_set(fm, 200000));
    file_map_destroy(fm);
}

} // namespace
