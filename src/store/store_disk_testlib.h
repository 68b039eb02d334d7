// Test fixture for the store with real ufs cache directories: each test
// gets fresh directories under /tmp, made as "quarn -z" makes them and
// configured through the configuration reader, and a started store whose
// rebuild has run to its end.
#ifndef QUARN_STORE_DISK_TESTLIB_H
#define QUARN_STORE_DISK_TESTLIB_H

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "comm_testkit.h"
#include "fs/ufs/store_ufs.h"
#include "store_rebuild.h"
#include "store_testlib.h"
#include "stat_counters.h"

class StoreDiskTest : public ::testing::Test {
protected:
    std::string root;

    void SetUp() override
    {
        commtest::setUpProcess();
        storeTestSettings();
        // The local digest would start with the store, as in the server, and
        // add its own entry to the ones a test counts: it has tests of its own.
        Config.digest_generation = 0;
        char tmpl[] = "/tmp/quarn-store-test-XXXXXX";
        root = mkdtemp(tmpl);
        statCounter.swap = {};
        statCounter.unlink = {};
    }

    void TearDown() override
    {
        eventFreeAll();
        storeTestShutdown();
        free_cachedir(&Config.cacheSwap);
        std::string cmd = "rm -rf " + root;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // A "cache_dir ufs ROOT/name args" line; its tree is made at once.
    // Returns the directory's index. Before start().
    int addDir(const char *name, const char *args = "1 4 4", bool make_tree = true)
    {
        std::string line = "cache_dir ufs " + root + "/" + name + " " + args;
        std::string buf = line;
        EXPECT_EQ(parse_line(buf.data()), 1) << line;
        const int dirn = Config.cacheSwap.n_configured - 1;
        CacheDir *sd = storeDir(dirn);
        if (make_tree)
            sd->ops.newfs(sd);
        storeDirRecomputeSizes();
        return dirn;
    }

    std::string dirPath(int dirn) { return storeDir(dirn)->path; }

    // Starts the store and runs its rebuild and validation to their end.
    void start()
    {
        store_dirs_rebuilding = 1;
        storeStartup();
        runUntilRebuilt();
    }

    void runUntilRebuilt()
    {
        for (int i = 0; i < 1000000 && store_dirs_rebuilding > 0; i++)
            eventRun();
        ASSERT_EQ(store_dirs_rebuilding, 0);
    }

    // Bytes of a file, or "" when it cannot be read.
    static std::string fileBytes(const std::string &path) { return commtest::fileText(path); }
};

#endif
