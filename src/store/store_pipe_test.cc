// Pipes of unkept objects: when an entry takes one, the bytes a waiting
// reader gets from it by a lent splice or by a copy, the end of the object,
// and a lent write that ended early, which must fail the object rather than
// let a stale byte through.
#include "store_testlib.h"

#include "comm.h"
#include "fd.h"
#include "store_pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// The server's socket (srv[0], read by the store) and the client's
// (cli[0], written by a lent splice), each with its far end.
struct Sockets {
    int srv[2];
    int cli[2];
    Sockets()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, srv), 0);
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, cli), 0);
    }
    ~Sockets()
    {
        for (int fd : {srv[0], srv[1], cli[0], cli[1]})
            close(fd);
    }
    // The server sends n bytes of the pattern from object offset `offset`.
    void serve(int64_t offset, int n)
    {
        std::vector<char> b((size_t)n);
        for (int i = 0; i < n; i++)
            b[(size_t)i] = static_cast<char>((offset + i) % 251);
        EXPECT_EQ(write(srv[1], b.data(), b.size()), n);
    }
    std::vector<char> received()
    {
        std::vector<char> b(1 << 20);
        const ssize_t n = read(cli[1], b.data(), b.size());
        b.resize(n > 0 ? (size_t)n : 0);
        return b;
    }
};

struct Waiter {
    int calls;
    ssize_t last;
    char *buf;
};
CBDATA_TYPE(Waiter);

void waiterCallback(void *data, char *buf, ssize_t size)
{
    Waiter *w = cbdataCast<Waiter>(data);
    w->calls++;
    w->last = size;
    w->buf = buf;
}

Waiter *waiterNew()
{
    CBDATA_INIT_TYPE(Waiter);
    return cbdataAlloc(Waiter);
}

// An entry of 100 bytes in its pages, released as a too-large object is,
// its one reader attached.
StoreEntry *unkeptEntry(store_client **sc, Waiter *w)
{
    StoreEntry *e = storeTestEntry("http://big/");
    storeTestAppend(e, 100);
    storeReleaseRequest(e);
    *sc = storeClientAttach(e, w);
    return e;
}

// unkeptEntry, its reader waiting at the end of the pages, then 5000
// bytes from the server, which go through a pipe.
StoreEntry *pipedEntry(Sockets &s, store_client **sc, Waiter *w)
{
    StoreEntry *e = unkeptEntry(sc, w);
    storeClientCopy(*sc, e, 100, 100, 4096, nullptr, waiterCallback, w);
    EXPECT_TRUE(storePipeWanted(e));
    s.serve(100, 5000);
    EXPECT_EQ(storeAppendFromSocket(e, s.srv[0], 65536), 5000);
    return e;
}

// Lends the pipe for up to size bytes at offset and splices `send` of them
// (all by default) to the client's socket before giving the pipe back.
ssize_t lendAndSplice(store_client *sc, StoreEntry *e, int64_t offset, size_t size, Sockets &s, ssize_t send = -1)
{
    int fd = -1;
    StorePipe *p = nullptr;
    const ssize_t n = storeClientLendPipe(sc, e, offset, size, &fd, &p);
    if (n <= 0)
        return n;
    const size_t out = send < 0 ? (size_t)n : (size_t)send;
    if (out > 0) {
        EXPECT_EQ(splice(fd, nullptr, s.cli[0], nullptr, out, SPLICE_F_NONBLOCK), (ssize_t)out);
    }
    storePipeReturn(p);
    return n;
}

// The pipes are entered in the descriptor table and the poll loop's.
class StorePipeTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        if (!fd_table) {
            commModuleInit();
            commPollInit();
        }
    }
};

} // namespace

TEST_F(StorePipeTest, AnUnkeptObjectGoesThroughAPipeToItsOneWaitingReader)
{
    Sockets s;
    Waiter *w = waiterNew();
    store_client *sc = nullptr;
    StoreEntry *e = pipedEntry(s, &sc, w);
    EXPECT_EQ(e->mem_obj->inmem_hi, 5100);
    // Told of the bytes, which are not in the pages: it borrows the pipe.
    EXPECT_EQ(w->calls, 1);
    EXPECT_EQ(w->last, 4096);
    mem_span spans[4];
    int nspans = 0;
    EXPECT_EQ(storeClientReferPages(sc, e, 100, 4096, spans, 4, &nspans), 0);
    EXPECT_EQ(lendAndSplice(sc, e, 100, 1 << 20, s), 5000);
    std::vector<char> got = s.received();
    ASSERT_EQ(got.size(), 5000u);
    EXPECT_TRUE(storeTestPatternAt(got.data(), 100, 5000));
    // A reader that copies reads the next bytes out of the pipe.
    s.serve(5100, 3000);
    EXPECT_EQ(storeAppendFromSocket(e, s.srv[0], 65536), 3000);
    static char buf[8192];
    storeClientCopy(sc, e, 5100, 5100, sizeof buf, buf, waiterCallback, w);
    EXPECT_EQ(w->last, 3000);
    EXPECT_TRUE(storeTestPatternAt(buf, 5100, 3000));
    // The server's end is the object's.
    close(s.srv[1]);
    s.srv[1] = -1;
    EXPECT_EQ(storeAppendFromSocket(e, s.srv[0], 65536), 0);
    storeComplete(e);
    storeClientCopy(sc, e, 8100, 8100, sizeof buf, buf, waiterCallback, w);
    EXPECT_EQ(w->last, 0);
    EXPECT_EQ(e->mem_obj->object_sz, 8100);
    storeUnregister(sc, e, w);
    storeUnlockObject(e);
    cbdataFree(w);
}

// The pipe is taken only where nobody could see the difference.
TEST_F(StorePipeTest, APipeOnlyForOneReaderWaitingWithoutABufferOnAReleasedEntry)
{
    struct Case {
        const char *name;
        bool release;
        bool second_reader;
        bool with_buffer;
        int64_t offset;
        bool wanted;
    } cases[] = {
        {"released, one reader at the end", true, false, false, 100, true},
        {"kept: others may join", false, false, false, 100, false},
        {"two readers", true, true, false, 100, false},
        {"a reader with a buffer of its own", true, false, true, 100, false},
        {"a reader with bytes left in the pages", true, false, false, 50, false},
    };
    const int made = storePipesMade;
    int expected = made;
    int n = 0;
    for (const Case &c : cases) {
        Waiter *w = waiterNew();
        Waiter *w2 = waiterNew();
        char url[64];
        snprintf(url, sizeof url, "http://big/%d", n++);
        StoreEntry *e = storeTestEntry(url);
        storeTestAppend(e, 100);
        if (c.release)
            storeReleaseRequest(e);
        store_client *sc = storeClientAttach(e, w);
        store_client *sc2 = c.second_reader ? storeClientAttach(e, w2) : nullptr;
        static char buf[4096];
        storeClientCopy(sc, e, c.offset, c.offset, sizeof buf, c.with_buffer ? buf : nullptr, waiterCallback, w);
        if (sc2) // waiting as the first does: only their number differs
            storeClientCopy(sc2, e, 100, 100, sizeof buf, nullptr, waiterCallback, w2);
        EXPECT_EQ(storePipeWanted(e), c.wanted) << c.name;
        expected += c.wanted;
        EXPECT_EQ(storePipesMade, expected) << c.name;
        storeComplete(e);
        if (sc2)
            storeUnregister(sc2, e, w2);
        storeUnregister(sc, e, w);
        storeUnlockObject(e);
        cbdataFree(w);
        cbdataFree(w2);
    }
}

// A write that ended before it had sent what it borrowed leaves bytes in
// the pipe nobody accounts for: the object fails, on both sides, instead.
TEST_F(StorePipeTest, APipeLentToAWriteThatEndedEarlyFailsTheObject)
{
    Sockets s;
    Waiter *w = waiterNew();
    store_client *sc = nullptr;
    StoreEntry *e = pipedEntry(s, &sc, w);
    EXPECT_EQ(lendAndSplice(sc, e, 100, 1 << 20, s, 1000), 5000);
    EXPECT_TRUE(e->mem_obj->pipe->broken);
    static char buf[8192];
    storeClientCopy(sc, e, 5100, 5100, sizeof buf, buf, waiterCallback, w);
    s.serve(5100, 100);
    errno = 0;
    EXPECT_EQ(storeAppendFromSocket(e, s.srv[0], 65536), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_TRUE(storePipeWanted(e)); // the pages stay closed to it
    storeAbort(e);
    EXPECT_LE(w->last, 0);
    storeUnregister(sc, e, w);
    storeUnlockObject(e);
    cbdataFree(w);
}
