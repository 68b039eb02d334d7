// The cache-directory layer: which directory a new object goes to, size
// accounting in file-system blocks, clean logs refused while a rebuild
// runs, and directories in use by another process.
#include "store_dir.h"

#include "store_disk_testlib.h"

#include "comm.h"
#include "event.h"
#include "globals.h"
#include "log_capture_testlib.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>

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

// Another process that holds the lock of a directory, until it is killed.
pid_t holdLock(const std::string &dir)
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // Gone with the test, whatever becomes of it; nor does it keep the
        // test's output open.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        const int fd = open((dir + "/lock").c_str(), O_RDWR | O_CREAT, 0600);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        const char ok = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        if (write(ready[1], &ok, 1) == 1 && ok == 'y')
            pause();
        _exit(0);
    }
    close(ready[1]);
    char ok = 'n';
    const bool locked = read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
    return locked ? pid : -1;
}

// What storeDirInUse says in a process of its own: one that holds no lock.
int inUseSeenFromElsewhere()
{
    const pid_t pid = fork();
    if (pid == 0)
        _exit(storeDirInUse());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(StoreDirTest, ADirectoryAnotherProcessHoldsIsRefusedBeforeAnyIsRead)
{
    // The dying start must meet this test's directories and holder: forked
    // here, not run again from the start.
    GTEST_FLAG_SET(death_test_style, "fast");
    const int a = addDir("a");
    const int b = addDir("b");
    const pid_t holder = holdLock(dirPath(b));
    ASSERT_GT(holder, 0);
    {
        LogCapture log(47, 0);
        EXPECT_EQ(storeDirInUse(), 1);
        EXPECT_NE(log.text().find("Cache directory " + dirPath(b) +
                                  " is in use by another running process (process ID " + std::to_string(holder) +
                                  ")\n"),
                  std::string::npos);
    }
    // Even when the holder comes after the look (two servers starting at
    // once): the start stops before the first directory is read.
    EXPECT_DEATH(start(), "Cache directory " + dirPath(b) + " is in use by another running process");
    EXPECT_EQ(access((dirPath(a) + "/swap.state").c_str(), F_OK), -1);

    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(storeDirInUse(), 0);
    start();
    EXPECT_EQ(inUseSeenFromElsewhere(), 1);
}

// What a reconfigure that added lines leaves: the usable directories
// started behind the ones in use, numbered in order; those it cannot use
// (no tree, or held by another process) refused with the messages of a
// start and gone, untouched. A directory added while the validation of
// the last one was still to run has its own rebuild and validation, and
// the store ends ready.
TEST_F(StoreDirTest, AReconfigureStartsTheDirectoriesItAddsAndDropsThoseItCannotUse)
{
    addDir("a");
    start();
    struct Running {
        Running() { configured_once = 1; }
        ~Running() { configured_once = 0; }
    } running;
    addDir("b");
    addDir("missing", "1 4 4", false);
    addDir("c");
    addDir("b/.", "1 4 4", false); // b again, by another name
    const int held = addDir("held");
    const std::string held_path = dirPath(held);
    const pid_t holder = holdLock(held_path);
    ASSERT_GT(holder, 0);
    {
        LogCapture log(47, 0);
        storeDirStartAdded();
        EXPECT_NE(log.text().find("ERROR: \tFailed to verify one of the swap directories"), std::string::npos);
        EXPECT_NE(log.text().find("ERROR: Cache directory " + held_path + " is in use by another running process\n"),
                  std::string::npos);
        EXPECT_NE(log.text().find("ERROR: cache_dir " + root + "/missing is not used"), std::string::npos);
        EXPECT_NE(log.text().find("ERROR: Cache directory " + root + "/b/. is the same as cache directory " + root +
                                  "/b\n"),
                  std::string::npos);
    }
    ASSERT_EQ(Config.cacheSwap.n_configured, 3);
    const char *names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(dirPath(i), root + "/" + names[i]);
        EXPECT_EQ(storeDir(i)->index, i);
    }
    EXPECT_EQ(access((held_path + "/swap.state").c_str(), F_OK), -1);
    EXPECT_EQ(store_dirs_rebuilding, 3); // b, c and the validation after them
    runUntilRebuilt();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    addDir("d");
    storeDirStartAdded();
    for (int i = 0; i < 1000000 && !eventIsScheduled(storeCleanup, nullptr); i++)
        eventRun();
    ASSERT_TRUE(eventIsScheduled(storeCleanup, nullptr));
    EXPECT_EQ(store_dirs_rebuilding, 1);
    addDir("e");
    storeDirStartAdded();
    LogCapture log(20, 1);
    runUntilRebuilt();
    EXPECT_EQ(Config.cacheSwap.n_configured, 5);
    // One pass that found e still rebuilding, then one after its end.
    size_t passes = 0;
    for (size_t at = 0; (at = log.text().find("Completed Validation Procedure", at)) != std::string::npos; at++)
        passes++;
    EXPECT_EQ(passes, 2u) << log.text();
}

// Two lines that name one directory would rebuild it twice and replace
// each other's logs: the start stops before either is read.
TEST_F(StoreDirTest, ADirectoryNamedTwiceIsRefusedBeforeAnyIsRead)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    const int a = addDir("a");
    addDir("a/.", "1 4 4", false);
    EXPECT_DEATH(start(), "Cache directory " + dirPath(a) + "/. is the same as cache directory " + dirPath(a));
    EXPECT_EQ(access((dirPath(a) + "/swap.state").c_str(), F_OK), -1);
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
