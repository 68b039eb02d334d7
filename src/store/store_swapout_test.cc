// Swap-out and swap-in through a real ufs directory: whole pages while the
// object arrives, the rest at completion, the bytes read back by a disk
// reader, and files that are not their entry's failing the reader.
#include "store_swapout.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "store_disk_testlib.h"
#include "store_swapin.h"

namespace {

struct DiskReader {
    std::string got;
    ssize_t last = 1;
    int calls = 0;
    char buf[4096];
};

void diskReaderGot(void *data, char *buf, ssize_t size)
{
    DiskReader *r = static_cast<DiskReader *>(static_cast<generic_cbdata *>(data)->data);
    r->calls++;
    r->last = size;
    if (size > 0)
        r->got.append(buf, size);
}

// Locks e (which has no MemObject) and attaches a reader of its file, as
// the client side does on a disk hit; *owner is the reader's callback data.
store_client *attachDiskReader(StoreEntry *e, const std::string &url, DiskReader *r, generic_cbdata **owner)
{
    storeLockObject(e);
    storeEnsureMemObject(e, url.c_str(), nullptr);
    *owner = cbdataAlloc(generic_cbdata);
    (*owner)->data = r;
    store_client *sc = storeClientAttach(e, *owner);
    EXPECT_EQ(sc->type, STORE_DISK_CLIENT);
    return sc;
}

// Reads the whole object of e (which has no MemObject) from its file, as
// the client side does on a disk hit. Returns the last answer.
ssize_t readFromDisk(StoreEntry *e, const std::string &url, std::string *out)
{
    DiskReader r;
    generic_cbdata *owner = nullptr;
    store_client *sc = attachDiskReader(e, url, &r, &owner);
    int64_t offset = 0;
    for (int i = 0; i < 1000 && r.last > 0; i++) {
        const int before = r.calls;
        storeClientCopy(sc, e, offset, offset, sizeof(r.buf), r.buf, diskReaderGot, owner);
        EXPECT_EQ(r.calls, before + 1); // files answer at once
        if (r.last > 0)
            offset += r.last;
    }
    storeUnregister(sc, e, owner);
    cbdataFree(owner);
    *out = r.got;
    storeUnlockObject(e);
    return r.last;
}

std::string pattern(int64_t from, int n)
{
    std::string s(n, '\0');
    for (int i = 0; i < n; i++)
        s[i] = static_cast<char>((from + i) % 251);
    return s;
}

off_t fileSize(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 ? sb.st_size : -1;
}

class SwapTest : public StoreDiskTest {
protected:
    int dirn = -1;
    void SetUp() override
    {
        StoreDiskTest::SetUp();
        dirn = addDir("cache");
        start();
    }
    // A finished object of n pattern bytes, on disk only.
    StoreEntry *onDisk(const char *url, int n)
    {
        StoreEntry *e = storeTestCompleteEntry(url, n);
        EXPECT_EQ(e->swap_status, SWAPOUT_DONE) << url;
        const StoreKey key = storeEntryKey(e);
        storeUnlockObject(e);
        e = storeGet(key);
        storePurgeMem(e); // as if memory had been needed
        EXPECT_EQ(storeGet(key), e);
        return e;
    }
    std::string path(const StoreEntry *e) { return storeUfsFilePath(storeDir(dirn), e->swap_filen, nullptr); }
    // Lets go of e (a finished object the test holds), drops it from
    // memory and reads it back whole from its file.
    std::string readBack(StoreEntry *e, const char *url)
    {
        const StoreKey key = storeEntryKey(e);
        storeUnlockObject(e);
        e = storeGet(key);
        storePurgeMem(e);
        std::string got;
        EXPECT_EQ(readFromDisk(e, url, &got), 0);
        return got;
    }
};

TEST_F(SwapTest, WholePagesWhileArrivingTheRestAtTheEndThenReadBack)
{
    StoreEntry *e = storeTestEntry("http://swap/10k");
    storeTestAppend(e, 10 * 1024);
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    const int hdr = e->mem_obj->swap_hdr_sz;
    EXPECT_EQ(e->mem_obj->swapout.queue_offset, 8192); // two pages; 2 KB wait
    EXPECT_EQ(fileSize(path(e)), hdr + 8192);
    storeComplete(e);
    EXPECT_EQ(e->swap_status, SWAPOUT_DONE);
    EXPECT_EQ(e->swap_file_sz, hdr + 10 * 1024);
    EXPECT_EQ(fileSize(path(e)), e->swap_file_sz);
    struct stat sb;
    ASSERT_EQ(stat(path(e).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(statCounter.swap.outs, 1);
    EXPECT_EQ(storeDir(dirn)->cur_size, 12); // whole blocks of 4 KB or less
    // The swap log: its header and one ADD.
    EXPECT_EQ(fileSize(dirPath(dirn) + "/swap.state"), 2 * 52);
    const std::string got = readBack(e, "http://swap/10k");
    EXPECT_TRUE(got == pattern(0, 10 * 1024)) << got.size();
    EXPECT_EQ(statCounter.swap.ins, 1);
}

// The pages ready when the object grows go to the file gathered, up to
// 64 KB a write, not one write per page; the bytes read back are the
// object's.
TEST_F(SwapTest, ThePagesReadyGoOutGatheredIntoFewWrites)
{
    StoreEntry *e = storeTestEntry("http://swap/gathered");
    const int before = statCounter.syscalls.disk.writes;
    const std::string first = pattern(0, 65536 + 8192);
    storeAppend(e, first.data(), (int)first.size()); // header, 16 pages, 2 pages
    ASSERT_EQ(e->swap_status, SWAPOUT_WRITING);
    EXPECT_EQ(statCounter.syscalls.disk.writes - before, 3);
    const std::string second = pattern((int64_t)first.size(), 20000);
    storeAppend(e, second.data(), (int)second.size()); // 4 whole pages; the rest waits
    EXPECT_EQ(statCounter.syscalls.disk.writes - before, 4);
    const int64_t size = 65536 + 8192 + 20000;
    EXPECT_EQ(e->mem_obj->swapout.queue_offset, size / 4096 * 4096);
    storeComplete(e);
    ASSERT_EQ(e->swap_status, SWAPOUT_DONE);
    EXPECT_EQ(fileSize(path(e)), e->mem_obj->swap_hdr_sz + size);
    const std::string got = readBack(e, "http://swap/gathered");
    EXPECT_TRUE(got == pattern(0, (int)size)) << got.size();
}

TEST_F(SwapTest, AHeaderLongerThanTheReadersBufferIsReadWhole)
{
    const std::string url = "http://long/" + std::string(6000, 'u');
    StoreEntry *e = onDisk(url.c_str(), 5000);
    std::string got;
    EXPECT_EQ(readFromDisk(e, url, &got), 0);
    EXPECT_TRUE(got == pattern(0, 5000)) << got.size();
}

// Damages the file of a fresh 5000-byte object; the reader must fail, the
// entry must go, and nothing of the file may reach the reader.
TEST_F(SwapTest, AFileThatIsNotItsEntrysFailsTheReader)
{
    struct Row {
        const char *what;
        std::function<void(const std::string &path, int hdr)> damage;
        // clang-format off
    } rows[] = {
        {"wrong key", [](const std::string &p, int) {
             int fd = open(p.c_str(), O_WRONLY);
             pwrite(fd, "XXXX", 4, 1 + 4 + 5);  // inside the key
             close(fd);
         }},
        {"header length beyond the file", [](const std::string &p, int) {
             int fd = open(p.c_str(), O_WRONLY);
             const int32_t big = 1 << 19;
             pwrite(fd, &big, 4, 1);
             close(fd);
         }},
        {"negative header length", [](const std::string &p, int) {
             int fd = open(p.c_str(), O_WRONLY);
             const int32_t neg = -20;
             pwrite(fd, &neg, 4, 1);
             close(fd);
         }},
        {"not a header", [](const std::string &p, int) {
             int fd = open(p.c_str(), O_WRONLY);
             pwrite(fd, "H", 1, 0);
             close(fd);
         }},
        {"truncated inside the header", [](const std::string &p, int hdr) {
             EXPECT_EQ(truncate(p.c_str(), hdr / 2), 0);
         }},
        {"another object's file", [](const std::string &, int) {}},
        {"truncated body", [](const std::string &p, int hdr) {
             EXPECT_EQ(truncate(p.c_str(), hdr + 100), 0);
         }},
    };
    // clang-format on
    int n = 0;
    for (const Row &r : rows) {
        const std::string url = "http://bad/" + std::to_string(n++);
        StoreEntry *e = onDisk(url.c_str(), 5000);
        const int hdr = static_cast<int>(e->swap_file_sz - 5000);
        r.damage(path(e), hdr);
        std::string got;
        const std::string asked = strcmp(r.what, "another object's file") == 0 ? url + "x" : url;
        EXPECT_LT(readFromDisk(e, asked, &got), 0) << r.what;
        EXPECT_EQ(got.size(), 0u) << r.what;
        StoreEntry *again = storeFindPublicByUrl(url.c_str(), METHOD_GET);
        // A mismatching header drops the entry; a file of the wrong size
        // is only refused.
        if (again) {
            EXPECT_EQ(readFromDisk(again, url, &got), -1) << r.what;
        }
    }
}

// A finished file is lent for a send straight from it: the descriptor and
// where the wanted bytes are in it. A close asked for meanwhile (the reader
// detaching) waits until the file is given back; an object whose file is
// still being written is not lent.
TEST_F(SwapTest, AFinishedFileIsLentAndAWaitingCloseEndsWithTheLoan)
{
    const std::string url = "http://lend/20k";
    StoreEntry *e = onDisk(url.c_str(), 20000);
    DiskReader r;
    generic_cbdata *owner = nullptr;
    store_client *sc = attachDiskReader(e, url, &r, &owner);
    int fd = -1;
    int64_t at = -1;
    storeIOState *sio = nullptr;
    // Not before the file's metadata has been read and checked.
    EXPECT_EQ(storeClientLendFile(sc, e, 0, 1 << 20, &fd, &at, &sio), 0);
    storeClientCopy(sc, e, 0, 0, sizeof(r.buf), r.buf, diskReaderGot, owner);
    ASSERT_GT(r.last, 0);
    const int open_files = store_open_disk_fd;
    ASSERT_EQ(storeClientLendFile(sc, e, 15000, 1 << 20, &fd, &at, &sio), 5000);
    EXPECT_EQ(at, e->mem_obj->swap_hdr_sz + 15000);
    std::string bytes(5000, '\0');
    ASSERT_EQ(pread(fd, bytes.data(), 5000, at), 5000);
    EXPECT_TRUE(bytes == pattern(15000, 5000));
    EXPECT_EQ(storeClientLendFile(sc, e, 20000, 1 << 20, &fd, &at, &sio), 0); // past the end
    storeUnregister(sc, e, owner);
    EXPECT_EQ(store_open_disk_fd, open_files);
    EXPECT_EQ(pread(fd, bytes.data(), 1, at), 1); // still open
    storeIOReturnFile(sio);
    EXPECT_EQ(store_open_disk_fd, open_files - 1);
    EXPECT_EQ(statCounter.swap.ins, 1);
    cbdataFree(owner);
    storeUnlockObject(e);

    // A second reader of an object still being written reads its file.
    StoreEntry *w = storeTestEntry("http://lend/writing");
    store_client *first = storeClientAttach(w, owner = cbdataAlloc(generic_cbdata));
    owner->data = &r;
    storeTestAppend(w, 10 * 1024);
    ASSERT_EQ(w->swap_status, SWAPOUT_WRITING);
    store_client *second = storeClientAttach(w, owner);
    ASSERT_EQ(second->type, STORE_DISK_CLIENT);
    storeClientCopy(second, w, 0, 0, sizeof(r.buf), r.buf, diskReaderGot, owner);
    ASSERT_GT(r.last, 0);
    EXPECT_EQ(storeClientLendFile(second, w, 0, 1 << 20, &fd, &at, &sio), 0);
    storeUnregister(second, w, owner);
    storeUnregister(first, w, owner);
    storeComplete(w);
    cbdataFree(owner);
    storeUnlockObject(w);
}

// An object released while its file is being written (purged, replaced by a
// refresh) stops being written where it stands: its file is finished with
// the object's front only, and says so. A second reader, which reads that
// file, is never lent it past its end: it gets every byte of the object,
// from the file as far as it goes and from memory after.
TEST_F(SwapTest, AFileStoppedShortOfItsObjectIsNeverLentPastItsEnd)
{
    struct Row {
        const char *what;
        int after_release; // bytes appended after the release, before completion
    } rows[] = {
        {"released while more arrives", 30000},
        {"released as it completes", 0},
    };
    for (const Row &r : rows) {
        const std::string url = std::string("http://stopped/") + r.what;
        StoreEntry *w = storeTestEntry(url.c_str());
        generic_cbdata *owner = cbdataAlloc(generic_cbdata);
        DiskReader mem_reader;
        owner->data = &mem_reader;
        store_client *first = storeClientAttach(w, owner);
        storeTestAppend(w, 40 * 1024 + 100);
        ASSERT_EQ(w->swap_status, SWAPOUT_WRITING) << r.what;
        DiskReader reader;
        generic_cbdata *second_owner = cbdataAlloc(generic_cbdata);
        second_owner->data = &reader;
        store_client *second = storeClientAttach(w, second_owner);
        ASSERT_EQ(second->type, STORE_DISK_CLIENT) << r.what;
        storeClientCopy(second, w, 0, 0, sizeof(reader.buf), reader.buf, diskReaderGot, second_owner);
        ASSERT_EQ(reader.last, (ssize_t)sizeof(reader.buf)) << r.what;
        storeRelease(w); // busy: marked for release, and its file no longer wanted
        storeTestAppend(w, r.after_release);
        storeComplete(w);
        const int64_t size = 40 * 1024 + 100 + r.after_release;
        ASSERT_EQ(w->swap_status, SWAPOUT_DONE) << r.what;
        // The file is finished short of the object, and its size says so.
        EXPECT_LT(fileSize(path(w)), w->mem_obj->swap_hdr_sz + size) << r.what;
        EXPECT_EQ(w->swap_file_sz, fileSize(path(w))) << r.what;
        int fd = -1;
        int64_t at = -1;
        storeIOState *sio = nullptr;
        int64_t lent_past_end = 0;
        for (int64_t offset = 4096; offset < size; offset += 4096) {
            const ssize_t n = storeClientLendFile(second, w, offset, 1 << 20, &fd, &at, &sio);
            if (n > 0) {
                lent_past_end = std::max<int64_t>(lent_past_end, at + n - fileSize(path(w)));
                storeIOReturnFile(sio);
            }
        }
        EXPECT_EQ(lent_past_end, 0) << r.what;
        // Read the usual way, the object is whole.
        for (int i = 0; i < 1000 && reader.last > 0; i++) {
            const int64_t offset = (int64_t)reader.got.size();
            storeClientCopy(second, w, offset, offset, sizeof(reader.buf), reader.buf, diskReaderGot, second_owner);
        }
        EXPECT_EQ(reader.last, 0) << r.what;
        EXPECT_TRUE(reader.got == pattern(0, (int)size)) << r.what << ": " << reader.got.size();
        storeUnregister(second, w, second_owner);
        storeUnregister(first, w, owner);
        cbdataFree(second_owner);
        cbdataFree(owner);
        storeUnlockObject(w);
    }
}

// Drops the file's pages from the page cache, as memory pressure would.
// False where they cannot be dropped (a file system that is memory only).
bool evictFromPageCache(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    fdatasync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    char probe;
    // A read that must not wait for the disk fails with EAGAIN once the
    // page is gone.
    struct iovec iov = {&probe, 1};
    const bool gone = preadv2(fd, &iov, 1, 0, RWF_NOWAIT) < 0 && errno == EAGAIN;
    close(fd);
    return gone;
}

// Reads the whole file, so that its pages are in the page cache.
void readThrough(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << path;
    char buf[65536];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
    close(fd);
}

// Lends e's file from offset while its pages are in the page cache.
// Memory pressure may evict them between the read that brings them back
// and the lend: a lend that finds them gone serves nothing and leaves no
// file open (as many as closed_files), and is tried again.
ssize_t lendWhileCached(store_client *sc, StoreEntry *e, const std::string &file, int64_t offset, int *fd,
                        int64_t *at, storeIOState **sio, int closed_files)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        readThrough(file);
        const ssize_t n = storeClientLendCachedFile(sc, e, offset, 1 << 20, fd, at, sio);
        if (n != 0)
            return n;
        EXPECT_EQ(store_open_disk_fd, closed_files) << offset;
    }
    return 0;
}

// A memory reader of an object whose file is finished sends from the file
// while the page cache holds the bytes, the file staying open for its next
// sends until it detaches; once the bytes are evicted, or the file is not
// the object's size, or the object is still being written, the pages serve
// (0, nothing left open). It is no swap-in.
TEST_F(SwapTest, AMemoryReaderSendsFromTheFileWhileThePageCacheHoldsIt)
{
    if (syscall(451 /* cachestat */, -1, nullptr, nullptr, 0) != 0 && errno == ENOSYS)
        GTEST_SKIP() << "the kernel cannot tell what the page cache holds (no cachestat)";
    StoreConfig.maximum_object_size_in_memory = 1 << 20; // the objects stay in memory
    StoreEntry *e = storeTestCompleteEntry("http://cached/300k", 300000);
    ASSERT_EQ(e->swap_status, SWAPOUT_DONE);
    generic_cbdata *owner = cbdataAlloc(generic_cbdata);
    store_client *sc = storeClientAttach(e, owner);
    ASSERT_EQ(sc->type, STORE_MEM_CLIENT);
    const int open_files = store_open_disk_fd;
    int fd = -1;
    int64_t at = -1;
    storeIOState *sio = nullptr;
    for (int64_t offset : {100000, 250000}) {
        const ssize_t n = lendWhileCached(sc, e, path(e), offset, &fd, &at, &sio, open_files);
        ASSERT_EQ(n, 300000 - offset);
        EXPECT_EQ(at, e->mem_obj->swap_hdr_sz + offset);
        std::string bytes(n, '\0');
        ASSERT_EQ(pread(fd, bytes.data(), n, at), n);
        EXPECT_TRUE(bytes == pattern(offset, n)) << offset;
        storeIOReturnFile(sio);
        EXPECT_EQ(store_open_disk_fd, open_files + 1); // one open file for every send
    }
    EXPECT_EQ(storeClientLendCachedFile(sc, e, 300000, 1 << 20, &fd, &at, &sio), 0); // past the end
    if (evictFromPageCache(path(e))) {
        EXPECT_EQ(storeClientLendCachedFile(sc, e, 0, 1 << 20, &fd, &at, &sio), 0);
        EXPECT_EQ(store_open_disk_fd, open_files);
    }
    storeUnregister(sc, e, owner);
    EXPECT_EQ(store_open_disk_fd, open_files);
    EXPECT_EQ(statCounter.swap.ins, 0);

    // A file cut short is not sent from.
    sc = storeClientAttach(e, owner);
    ASSERT_EQ(truncate(path(e).c_str(), e->swap_file_sz - 1), 0);
    EXPECT_EQ(storeClientLendCachedFile(sc, e, 0, 1 << 20, &fd, &at, &sio), 0);
    EXPECT_EQ(store_open_disk_fd, open_files);
    storeUnregister(sc, e, owner);
    storeUnlockObject(e);

    // Nor a file still being written.
    StoreEntry *w = storeTestEntry("http://cached/writing");
    storeTestAppend(w, 40 * 1024);
    ASSERT_EQ(w->swap_status, SWAPOUT_WRITING);
    sc = storeClientAttach(w, owner);
    EXPECT_EQ(storeClientLendCachedFile(sc, w, 0, 1 << 20, &fd, &at, &sio), 0);
    storeUnregister(sc, w, owner);
    storeComplete(w);
    storeUnlockObject(w);
    cbdataFree(owner);
}

} // namespace
