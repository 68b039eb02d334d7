// The cache-directory layer: which directory a new object goes to, size
// accounting in file-system blocks, and clean logs refused while a rebuild
// runs.
#include "store_dir.h"

#include "store_disk_testlib.h"

#include "comm.h"

namespace {

int test_loads[4];

int testCheckObj(CacheDir *sd, const StoreEntry *)
{
    return test_loads[sd->index];
}

class StoreDirTest : public StoreDiskTest {};

TEST_F(StoreDirTest, LeastLoadPicksTheLightestThenTheTightestThenTheEmptiest)
{
    addDir("a");
    addDir("b");
    start();
    for (int i = 0; i < 2; i++)
        storeDir(i)->ops.checkobj = testCheckObj;
    StoreEntry *e = storeTestEntry("http://sel/");
    struct Row {
        const char *what;
        int load[2];
        int64_t max_objsize[2];
        int cur_size[2];   // of max_size 1024 KB
        int64_t object_sz; // -1 unknown
        int want;
    } rows[] = {
        {"lighter second", {300, 200}, {-1, -1}, {0, 0}, 100, 1},
        {"lighter first", {200, 300}, {-1, -1}, {0, 0}, 100, 0},
        {"tie: as much free space takes the later", {500, 500}, {-1, -1}, {0, 0}, 100, 1},
        {"tie: less free space", {500, 500}, {-1, -1}, {0, 100}, 100, 0},
        {"tie: more free space", {500, 500}, {-1, -1}, {100, 0}, 100, 1},
        {"tie: tighter limit wins", {500, 500}, {1 << 20, 1 << 16}, {0, 0}, 100, 1},
        {"tie: unlimited never beats limited", {500, 500}, {1 << 20, -1}, {0, 0}, 100, 0},
        {"tie: looser limit loses", {500, 500}, {1 << 16, 1 << 20}, {100, 0}, 100, 0},
        {"unknown size: only unlimited", {200, 500}, {1 << 20, -1}, {0, 0}, -1, 1},
        {"too big for both", {500, 500}, {1 << 10, 1 << 10}, {0, 0}, 4096, -1},
        {"over its size", {200, 500}, {-1, -1}, {2000, 0}, 100, 1},
        {"refuses", {-1, 1001}, {-1, -1}, {0, 0}, 100, -1},
    };
    for (const Row &r : rows) {
        for (int i = 0; i < 2; i++) {
            test_loads[i] = r.load[i];
            storeDir(i)->max_objsize = r.max_objsize[i];
            storeDir(i)->max_size = 1024;
            storeDir(i)->cur_size = r.cur_size[i];
        }
        e->mem_obj->object_sz = r.object_sz;
        EXPECT_EQ(storeDirSelectSwapDir(e), r.want) << r.what;
        if (r.want >= 0) {
            EXPECT_TRUE(storeDir(r.want)->flags.selected) << r.what;
        }
    }
    for (int i = 0; i < 2; i++)
        storeDir(i)->cur_size = 0;
    storeUnlockObject(e);
}

int callback_work[2];
int callback_calls[2];

int testCallback(CacheDir *sd)
{
    callback_calls[sd->index]++;
    return callback_work[sd->index] > 0 ? callback_work[sd->index]-- : 0;
}

// Directories with I/O completing in the background get their callback on
// every pass of the poll loop, until a round over all of them finds no work.
TEST_F(StoreDirTest, ThePollLoopRunsTheDirectoriesCallbacksUntilNoneHasWork)
{
    addDir("a");
    addDir("b");
    start();
    for (int i = 0; i < 2; i++)
        storeDir(i)->ops.callback = testCallback;
    callback_work[0] = 3;
    callback_work[1] = 1;
    comm_poll(0);
    // Rounds: (a 1, b 1), (a 1, b 0), (a 1, b 0), (a 0, b 0).
    EXPECT_EQ(callback_calls[0], 4);
    EXPECT_EQ(callback_calls[1], 4);
    comm_poll(0);
    EXPECT_EQ(callback_calls[0], 5);
    EXPECT_EQ(callback_calls[1], 5);
    for (int i = 0; i < 2; i++)
        storeDir(i)->ops.callback = nullptr;
}

TEST_F(StoreDirTest, SizesCountWholeBlocks)
{
    const int dirn = addDir("a");
    start();
    CacheDir *sd = storeDir(dirn);
    sd->fs.blksize = 4096;
    const int64_t before = store_swap_size;
    storeDirUpdateSize(sd, 1, 1);
    EXPECT_EQ(sd->cur_size, 4);
    storeDirUpdateSize(sd, 4097, 1);
    EXPECT_EQ(sd->cur_size, 12);
    EXPECT_EQ(store_swap_size - before, 12);
    storeDirUpdateSize(sd, 4097, -1);
    storeDirUpdateSize(sd, 1, -1);
    EXPECT_EQ(sd->cur_size, 0);
    // A full disk: the directory shrinks to what it holds.
    sd->cur_size = 300;
    storeDirShrinkToCurrent(dirn);
    EXPECT_EQ(sd->max_size, 300);
    sd->cur_size = 0;
}

TEST_F(StoreDirTest, CleanLogsWaitForTheRebuild)
{
    addDir("a");
    start();
    store_dirs_rebuilding = 1;
    LogCapture log(20, 1);
    EXPECT_EQ(storeDirWriteCleanLogs(0), 0);
    EXPECT_NE(log.text().find("Not currently OK to rewrite swap log."), std::string::npos);
    store_dirs_rebuilding = 0;
}

// The policy words come from the configuration file: more than a policy
// takes stops the server with the word named, as a bad line does, never
// as a broken invariant.
TEST_F(StoreDirTest, ExtraPolicyWordsAreAConfigurationError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char *line;
        const char *message;
    } cases[] = {
        {"cache_replacement_policy lru LRU", "FATAL: ERROR: Too many arguments for policy lru: 'LRU'"},
        {"cache_replacement_policy heap LFUDA GDSF", "FATAL: ERROR: Too many arguments for policy heap: 'GDSF'"},
    };
    for (const auto &c : cases) {
        std::string line = c.line;
        ASSERT_EQ(parse_line(line.data()), 1);
        EXPECT_DEATH(addDir("a"), c.message) << c.line;
    }
    std::string lru = "cache_replacement_policy lru";
    ASSERT_EQ(parse_line(lru.data()), 1);
}

} // namespace
