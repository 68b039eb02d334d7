// The ufs directory: file and swap-log names, maintenance under the low
// mark, and the cleaner of stray files.
#include "fs/ufs/store_ufs.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_testlib.h"
#include "store_disk_testlib.h"
#include "unlinker_client.h"

namespace {

class UfsTest : public StoreDiskTest {};

// Whether an answer of the unlinker is waiting to be read within 10 s.
bool unlinkerAnswerWaiting()
{
    for (int fd = 0; fd <= biggest_fd; fd++) {
        if (fd_table[fd].flags.open && strcmp(fd_table[fd].desc, "unlinker -> quarn") == 0) {
            struct pollfd p = {fd, POLLIN, 0};
            return poll(&p, 1, 10000) == 1;
        }
    }
    return false;
}

TEST_F(UfsTest, FileAndSwapLogNames)
{
    const int dirn = addDir("a/", "1 16 256", false);
    CacheDir *sd = storeDir(dirn);
    EXPECT_EQ(std::string(storeUfsFilePath(sd, 300, nullptr)), root + "/a//00/01/0000012C");
    EXPECT_EQ(std::string(storeUfsFilePath(sd, 16 * 256 * 256 + 5, nullptr)), root + "/a//00/00/00100005");
    struct Row {
        const char *pattern;
        const char *path;
        const char *suffix;
        std::string want;
    } rows[] = {
        {"", "/cache/a/", nullptr, "/cache/a//swap.state"},
        {"/var/logs/swap.%s", "/cache/a/", nullptr, "/var/logs/swap.cache.a"},
        {"/var/logs/swap.%s", "/cache/a/", ".new", "/var/logs/swap.cache.a.new"},
        {"/var/logs/swap", "/cache/a", nullptr, "/var/logs/swap.00"},
        // Not a format: only %s is replaced.
        {"/var/logs/%d%n%x.%s", "/c", nullptr, "/var/logs/%d%n%x.c"},
    };
    char *saved_path = sd->path;
    for (const Row &r : rows) {
        xrelease(Config.cache_swap_log);
        Config.cache_swap_log = xstrdup(r.pattern);
        sd->path = const_cast<char *>(r.path);
        EXPECT_EQ(std::string(storeUfsDirSwapLogPath(sd, r.suffix)), r.want) << r.pattern;
    }
    sd->path = saved_path;
    xrelease(Config.cache_swap_log);
    Config.cache_swap_log = nullptr;
}

TEST_F(UfsTest, MaintenanceRemovesDownToTheLowMark)
{
    const int dirn = addDir("m");
    start();
    CacheDir *sd = storeDir(dirn);
    sd->fs.blksize = 1024;
    for (int i = 0; i < 60; i++) {
        char url[32];
        snprintf(url, sizeof(url), "http://m/%d", i);
        StoreEntry *e = storeUfsAddDiskRestore(sd, storeKeyPublicForUrl(url, METHOD_GET), i, 1024, -1, curtime,
                                               curtime - 100 + i, -1, 1, 0, 1);
        EBIT_SET(e->flags, ENTRY_VALIDATED);
        storeDirUpdateSize(sd, 1024, 1);
    }
    // 500 KB with the low mark at 450: 470 in use is f = 0.4.
    sd->max_size = 500;
    sd->low_size = 450;
    sd->cur_size = 470;
    LogCapture log(47, 3);
    storeDirMaintainAll();
    EXPECT_NE(log.text().find("f=0.400000, max_scan=260, max_remove=38"), std::string::npos) << log.text();
    EXPECT_EQ(sd->cur_size, 449); // stopped below the low mark, not at 38
    // The oldest went first.
    EXPECT_EQ(storeFindPublicByUrl("http://m/20", METHOD_GET), nullptr);
    EXPECT_NE(storeFindPublicByUrl("http://m/21", METHOD_GET), nullptr);
    sd->cur_size = 0;
}

TEST_F(UfsTest, TheCleanerRemovesOnlyStrayFiles)
{
    const int dirn = addDir("c", "1 1 1"); // one second-level directory
    start();
    CacheDir *sd = storeDir(dirn);
    StoreEntry *e = storeTestCompleteEntry("http://kept/", 100);
    ASSERT_EQ(e->swap_status, SWAPOUT_DONE);
    const std::string kept = storeUfsFilePath(sd, e->swap_filen, nullptr);
    const std::string d = dirPath(dirn) + "/00/00/";
    for (const char *name : {"0000FFFF", "00000123", "notes.txt"}) {
        const int fd = open((d + name).c_str(), O_WRONLY | O_CREAT, 0600);
        close(fd);
    }
    for (int i = 0; i < 3; i++) {
        storeTestSetTime(curtime + 16);
        storeTestRunEvents();
    }
    struct stat sb;
    EXPECT_EQ(stat(kept.c_str(), &sb), 0);
    EXPECT_NE(stat((d + "0000FFFF").c_str(), &sb), 0);
    EXPECT_NE(stat((d + "00000123").c_str(), &sb), 0);
    EXPECT_EQ(stat((d + "notes.txt").c_str(), &sb), 0);
    EXPECT_EQ(statCounter.swap.files_cleaned, 2);
    storeUnlockObject(e);
}

TEST_F(UfsTest, AFileNumberStaysTakenUntilTheUnlinkerHasRemovedItsFile)
{
    const int dirn = addDir("u", "1 1 1");
    start();
    CacheDir *sd = storeDir(dirn);
    // A stand-in unlinker (run as the unprivileged user) that answers only
    // once the test lets it: it waits for a line on a pipe of its own.
    chmod(root.c_str(), 0755);
    const std::string go = root + "/go", program = root + "/unlinker.sh";
    ASSERT_EQ(mkfifo(go.c_str(), 0644), 0);
    FILE *f = fopen(program.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f, "#!/bin/sh\nwhile read p; do\n  read go < %s\n  echo OK\ndone\n", go.c_str());
    fclose(f);
    chmod(program.c_str(), 0755);
    setConfigString(&Config.unlinker_program, program.c_str());
    unlinkerStart();
    struct Closer {
        ~Closer() { unlinkerClose(); }
    } closer;
    auto *ufs = static_cast<ufsinfo_t *>(sd->fsdata);

    StoreEntry *a = storeTestCompleteEntry("http://a/", 100);
    ASSERT_EQ(a->swap_status, SWAPOUT_DONE);
    const int filn = a->swap_filen;
    storeReleaseRequest(a);
    storeUnlockObject(a);
    ASSERT_EQ(statCounter.unlink.requests, 1);
    // As after a restart, the next object is offered the lowest numbers.
    ufs->suggest = filn;
    StoreEntry *b = storeTestCompleteEntry("http://b/", 100);
    EXPECT_NE(b->swap_filen, filn);

    // Answered for, the number is free again. Opened for reading too, the
    // pipe opens at once and keeps the line until the program reads it.
    const int go_fd = open(go.c_str(), O_RDWR);
    ASSERT_GE(go_fd, 0);
    ASSERT_EQ(write(go_fd, "go\n", 3), 3);
    const bool answered = unlinkerAnswerWaiting();
    close(go_fd);
    ASSERT_TRUE(answered);
    ASSERT_TRUE(unlinkerAnswered(1));
    ufs->suggest = filn;
    StoreEntry *c = storeTestCompleteEntry("http://c/", 100);
    EXPECT_EQ(c->swap_filen, filn);
    storeUnlockObject(b);
    storeUnlockObject(c);
}

} // namespace
