// Queued disk I/O: appending opens, merged writes after a short write,
// delayed close, reads, and write errors with and without a callback.
#include "disk.h"
#include "stat_counters.h"

#include "comm_testkit.h"
#include "MemBuf.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

using namespace commtest;

namespace {

class DiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setUpProcess();
        char tmpl[] = "/tmp/quarn-disk-test-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/file";
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

struct Writes {
    std::vector<int> status;
    std::vector<size_t> len;
};

void wroteDisk(int, int status, size_t len, void *data)
{
    Writes *w = from<Writes>(data);
    w->status.push_back(status);
    w->len.push_back(len);
}

TEST_F(DiskTest, WriteOnlyOpenAppendsEvenWhenTruncating)
{
    {
        std::ofstream(path) << "old";
    }
    int fd = file_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fd_table[fd].type, (unsigned)FD_FILE);
    EXPECT_EQ(std::string(fd_table[fd].desc), path);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_APPEND);
    Writes w;
    generic_cbdata *g = cbFor(&w);
    char a[] = "abc", b[] = "def";
    // An offset is sought, but append mode puts every write at the end.
    file_queue_write(fd, 0, a, 3, wroteDisk, g, nullptr);
    file_queue_write(fd, 0, b, 3, wroteDisk, g, nullptr);
    EXPECT_EQ(w.status, (std::vector<int>{DISK_SUCCESS, DISK_SUCCESS}));
    file_close(fd);
    EXPECT_FALSE(fd_table[fd].flags.open);
    EXPECT_EQ(fileText(path), "abcdef");
    cbdataFree(g);
}

TEST_F(DiskTest, OpenFailureIsDiskFailure)
{
    EXPECT_EQ(file_open((dir + "/missing/file").c_str(), O_WRONLY | O_CREAT), DISK_FAILURE);
    EXPECT_EQ(errno, ENOENT);
}

// Writes at most 5 bytes on its first call, everything afterwards; records
// each call's length so the test can see the merge.
std::vector<int> writeCalls;
int shortFirstWrite(int fd, char *buf, int len)
{
    writeCalls.push_back(len);
    if (writeCalls.size() == 1 && len > 5)
        len = 5;
    return write(fd, buf, len);
}

int freedBuffers = 0;
void freeBuffer(void *p)
{
    freedBuffers++;
    free(p);
}

TEST_F(DiskTest, WritesQueuedBehindAShortWriteAreMerged)
{
    int fd = file_open(path.c_str(), O_WRONLY | O_CREAT);
    fd_table[fd].write_method = shortFirstWrite;
    writeCalls.clear();
    freedBuffers = 0;
    Writes w;
    generic_cbdata *g = cbFor(&w);
    file_queue_write(fd, -1, strdup("0123456789"), 10, wroteDisk, g, freeBuffer);
    EXPECT_TRUE(fd_table[fd].flags.disk_writing); // 5 bytes left, re-registered
    file_queue_write(fd, -1, strdup("abc"), 3, wroteDisk, g, freeBuffer);
    MemBuf mb = {};
    memBufInitDefault(&mb);
    memBufAppendf(&mb, "XYZ");
    file_queue_write_membuf(fd, -1, &mb, wroteDisk, g);
    mb = MemBuf{}; // the queue owns the storage now
    ASSERT_TRUE(runUntil([&] { return !fd_table[fd].flags.disk_writing && fd_table[fd].write_q == nullptr; }));
    // The rest of the first write, then the two queued ones as one write.
    EXPECT_EQ(writeCalls, (std::vector<int>{10, 5, 6}));
    EXPECT_EQ(freedBuffers, 2);
    EXPECT_EQ(w.status, (std::vector<int>{DISK_SUCCESS, DISK_SUCCESS, DISK_SUCCESS}));
    EXPECT_EQ(w.len, (std::vector<size_t>{5, 5, 6}));
    file_close(fd);
    EXPECT_EQ(fileText(path), "0123456789abcXYZ");
    cbdataFree(g);
}

TEST_F(DiskTest, CloseWhileWritingIsDelayedUntilTheQueueDrains)
{
    int fd = file_open(path.c_str(), O_WRONLY | O_CREAT);
    fd_table[fd].write_method = shortFirstWrite;
    writeCalls.clear();
    // No callback: the delayed close is then the queue's own business.
    file_queue_write(fd, -1, strdup("0123456789"), 10, nullptr, nullptr, free);
    file_close(fd);
    EXPECT_TRUE(fd_table[fd].flags.open);
    EXPECT_TRUE(fd_table[fd].flags.close_request);
    char expect[64];
    snprintf(expect, sizeof(expect), "file_close: FD %d, delaying close\n", fd);
    EXPECT_NE(logText().find(expect), std::string::npos);
    ASSERT_TRUE(runUntil([&] { return !fd_table[fd].flags.open; }));
    EXPECT_EQ(fileText(path), "0123456789");
    snprintf(expect, sizeof(expect), "file_close: FD %d, really closing\n", fd);
    EXPECT_NE(logText().find(expect), std::string::npos);
}

TEST_F(DiskTest, DiskFullReportsNoSpaceAndDropsTheQueue)
{
    int fd = file_open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    Writes w;
    generic_cbdata *g = cbFor(&w);
    freedBuffers = 0;
    file_queue_write(fd, -1, strdup("lost"), 4, wroteDisk, g, freeBuffer);
    EXPECT_EQ(w.status, (std::vector<int>{DISK_NO_SPACE}));
    EXPECT_EQ(w.len, (std::vector<size_t>{0}));
    EXPECT_EQ(freedBuffers, 1);
    EXPECT_EQ(fd_table[fd].write_q, nullptr);
    file_close(fd);
    cbdataFree(g);
}

TEST_F(DiskTest, WriteErrorWithoutCallbackIsFatal)
{
    int fd = file_open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    debug_log = stderr;
    EXPECT_DEATH(file_queue_write(fd, -1, strdup("lost"), 4, nullptr, nullptr, free),
                 "Write failure -- check your disk space and cache.log");
    startLog();
    fd_table[fd].flags.disk_writing = 0;
    file_close(fd);
}

struct Reads {
    std::vector<int> status;
    std::vector<std::string> text;
};

void readDisk(int, const char *buf, int size, int status, void *data)
{
    Reads *r = from<Reads>(data);
    r->status.push_back(status);
    r->text.emplace_back(buf, size);
}

// A read names its offset and gets the bytes there in one call, in order or
// not: no seek of the file's position is needed.
TEST_F(DiskTest, ReadsAtAnyOffsetNeedNoSeekAndReportEndOfFile)
{
    {
        std::ofstream(path) << "0123456789";
    }
    int fd = file_open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    Reads r;
    generic_cbdata *g = cbFor(&r);
    char buf[8];
    const int seeks = statCounter.syscalls.disk.seeks;
    const int reads = statCounter.syscalls.disk.reads;
    file_start_read(fd, buf, 4, 0, readDisk, g);
    file_start_read(fd, buf, 4, 4, readDisk, g);
    file_start_read(fd, buf, 4, 1, readDisk, g); // out of order
    file_start_read(fd, buf, 4, 10, readDisk, g);
    EXPECT_EQ(r.text, (std::vector<std::string>{"0123", "4567", "1234", ""}));
    EXPECT_EQ(r.status, (std::vector<int>{DISK_SUCCESS, DISK_SUCCESS, DISK_SUCCESS, DISK_AT_EOF}));
    EXPECT_EQ(fd_table[fd].bytes_read, 12);
    EXPECT_EQ(statCounter.syscalls.disk.seeks, seeks);
    EXPECT_EQ(statCounter.syscalls.disk.reads, reads + 4);
    file_close(fd);
    cbdataFree(g);
}

TEST_F(DiskTest, ReadForFreedDataIsNotReported)
{
    {
        std::ofstream(path) << "data";
    }
    int fd = file_open(path.c_str(), O_RDONLY);
    Reads r;
    generic_cbdata *g = cbFor(&r);
    cbdataLock(g);
    cbdataFree(g); // invalid but still allocated while we hold our lock
    char buf[8];
    file_start_read(fd, buf, 4, 0, readDisk, g);
    EXPECT_TRUE(r.status.empty());
    cbdataUnlock(g);
    file_close(fd);
}

} // namespace
