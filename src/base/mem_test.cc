/*
 * Exercises the memory pools from three sides: what callers get back from an allocation, what the
 * meters count, and what the utilization report and the shutdown message print. The pooling
 * switch, the limit, TheMeter and MemPools are shared by the whole process, so the fixture brings
 * them to a known state before each test. Tests of a single pool make their own with memPoolNew,
 * while tests of typed, string and buffer allocation borrow the shared pools and have to hand
 * objects back. Calls that must end the process run inside gtest death or exit tests, which leaves
 * the parent's pools as they were.
 */
#include "mem.h"

#include "debug.h"
#include "report_text.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// These tests set the pooling mode themselves, whatever the ctest entry asks.
const int envCleared = (unsetenv("QUARN_MEMORY_POOLS"), 0);

// Empty fields between two separators are kept, so column numbers stay stable, but a separator at
// the very end adds no empty last item.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, sep))
        out.push_back(item);
    return out;
}

// The report line of the pool with this label, split at the tabs.
std::vector<std::string> reportRow(const std::string &text, const std::string &label)
{
    // rfind from position 0 is a prefix test. The first matching line wins, so a label must not be
    // the start of another label printed earlier.
    for (const auto &line : split(text, '\n'))
        if (line.rfind(label, 0) == 0)
            return split(line, '\t');
    return {};
}

// The two globals are only settings; idle objects are released when memPoolsApplyLimit runs, so
// tests change the limit through this helper rather than directly.
void setLimit(int enabled, int64_t limit)
{
    memPoolsEnabled = enabled;
    memPoolsLimit = limit;
    memPoolsApplyLimit();
}

class MemPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        (void)envCleared;
        // Runs again for each test in the process, so it must cope with types that are already set
        // up.
        memTypesInit();
        setLimit(0, 0); // empties every idle stack: each test starts from 0 idle bytes
        setLimit(1, 0); // then pools on, no limit
    }
};

// Idle objects form a stack: a is released first and b last, so the next allocation returns b and
// the one after it a.
TEST_F(MemPoolTest, ReusesLastFreedObjectZeroed)
{
    MemPool *pool = memPoolNew("test lifo", 64);
    auto *a = static_cast<char *>(memPoolAlloc(pool));
    auto *b = static_cast<char *>(memPoolAlloc(pool));
    // Fills both objects with non-zero bytes, since otherwise the zero check below could pass
    // without any clearing.
    memset(a, 'x', 64);
    memset(b, 'y', 64);
    memPoolFree(pool, a);
    memPoolFree(pool, b);
    auto *c = static_cast<char *>(memPoolAlloc(pool));
    auto *d = static_cast<char *>(memPoolAlloc(pool));
    EXPECT_EQ(c, b);
    EXPECT_EQ(d, a);
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(c[i], 0) << i;
        ASSERT_EQ(d[i], 0) << i;
    }
    // Four allocations were made and two came from the idle stack, so saved is 2 of 4 and the heap
    // supplied just two objects.
    EXPECT_EQ(pool->meter.saved, 2);
    EXPECT_EQ(pool->meter.total, 4);
    EXPECT_EQ(pool->meter.alloc.level, 2);
    EXPECT_EQ(pool->meter.inuse.hwater_level, 2);
    memPoolFree(pool, c);
    memPoolFree(pool, d);
    memPoolDispose(pool);
}

// Byte buffers skip the clear: released, they keep their bytes, and taken
// again they come back as they were (their users write before they read).
// Records are still zeroed.
TEST_F(MemPoolTest, BufferPoolsAreNotClearedRecordPoolsAre)
{
    for (const mem_type_id t : {MEM_4K_BUF, MEM_64K_BUF, MEM_CLIENT_SOCK_BUF, MEM_MEM_NODE}) {
        SCOPED_TRACE(t);
        const size_t size = MemPools[t]->obj_size;
        auto *a = static_cast<char *>(memTypeAlloc(t));
        memset(a, 'x', size);
        memTypeFree(a, t);
        auto *b = static_cast<char *>(memTypeAlloc(t));
        // Asserted, not just expected: the byte checks below mean something only when the same
        // object came back.
        ASSERT_EQ(b, a);
        EXPECT_EQ(b[0], 'x');
        EXPECT_EQ(b[size - 1], 'x');
        memTypeFree(b, t);
    }
    size_t gross = 0;
    // A request for 100 bytes gets a 128-byte string, so gross is 128 and the last byte checked
    // below is s[127], beyond what was asked for.
    auto *s = static_cast<char *>(memStringAlloc(100, &gross));
    memset(s, 'y', gross);
    memStringFree(gross, s);
    EXPECT_EQ(memStringAlloc(100, &gross), s);
    EXPECT_EQ(s[gross - 1], 'y');
    memStringFree(gross, s);
    auto *r = static_cast<char *>(memTypeAlloc(MEM_HTTP_HDR_ENTRY));
    const size_t rsize = MemPools[MEM_HTTP_HDR_ENTRY]->obj_size;
    memset(r, 'z', rsize);
    memTypeFree(r, MEM_HTTP_HDR_ENTRY);
    r = static_cast<char *>(memTypeAlloc(MEM_HTTP_HDR_ENTRY));
    for (size_t i = 0; i < rsize; ++i)
        ASSERT_EQ(r[i], 0) << i;
    memTypeFree(r, MEM_HTTP_HDR_ENTRY);
}

TEST_F(MemPoolTest, IdleLimitKeepsObjectExactlyAtLimit)
{
    struct Case {
        int64_t limit;
        int64_t idle_after; // idle bytes after releasing three 100-byte objects
    } cases[] = {
        {300, 300}, // the third release reaches the limit exactly: kept
        {299, 200}, // one byte less: the third goes back to the heap
        {1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        // The limit covers the idle bytes of all pools together, so what the previous case left
        // must go before the next one is measured.
        setLimit(0, 0);
        setLimit(1, c.limit);
        MemPool *pool = memPoolNew("test limit", 100);
        void *o[3];
        // All three objects are taken before the first release. Taking and releasing one at a time
        // would reuse a single object and never exceed 100 idle bytes.
        for (auto &p : o)
            p = memPoolAlloc(pool);
        for (auto &p : o)
            memPoolFree(pool, p);
        EXPECT_EQ(TheMeter.idle.level, c.idle_after);
        // TheMeter counts bytes while a pool's own meter counts objects, hence the division: 300
        // idle bytes are 3 objects. Nothing is in use here, so the allocated level equals the idle
        // level.
        EXPECT_EQ(pool->meter.idle.level, c.idle_after / 100);
        EXPECT_EQ(pool->meter.alloc.level, c.idle_after / 100);
        memPoolDispose(pool);
    }
}

TEST_F(MemPoolTest, PoolsOffReleasesEverythingAndSavesNothing)
{
    setLimit(0, 0);
    EXPECT_EQ(memPoolsIdleLimit(), 0);
    MemPool *pool = memPoolNew("test off", 48);
    // With pools on, the second and third rounds would reuse the first object and count as saved;
    // here each round goes to the heap and back.
    for (int i = 0; i < 3; ++i)
        memPoolFree(pool, memPoolAlloc(pool));
    EXPECT_EQ(pool->meter.idle.level, 0);
    EXPECT_EQ(pool->meter.saved, 0);
    EXPECT_EQ(pool->meter.alloc.level, 0);
    const auto row = reportRow(reportText(memUtilizationReport), "test off");
    // Guards the indexing below: a missing row comes back from reportRow as an empty vector.
    ASSERT_EQ(row.size(), 19u);
    EXPECT_EQ(row[11], " 0"); // idle objects
    EXPECT_EQ(row[14], " 0"); // saved
    EXPECT_EQ(row[18], " 3"); // total allocations
    memPoolDispose(pool);
}

TEST_F(MemPoolTest, ZeroLimitMeansNoLimit)
{
    setLimit(1, 0);
    // Without a limit the function reports the largest 32-bit signed value rather than 0, because
    // 0 is its answer when pools are off.
    EXPECT_EQ(memPoolsIdleLimit(), 2147483647);
    setLimit(1, -5);
    EXPECT_EQ(memPoolsIdleLimit(), 2147483647);
    setLimit(1, 5 << 20);
    EXPECT_EQ(memPoolsIdleLimit(), 5 << 20);
}

// Fills a pool with n idle objects.
void makeIdle(MemPool *pool, int n)
{
    // Holds all n objects at once before releasing any, otherwise the same object would be reused
    // and the pool would end with one idle.
    std::vector<void *> v;
    for (int i = 0; i < n; ++i)
        v.push_back(memPoolAlloc(pool));
    for (void *p : v)
        memPoolFree(pool, p);
}

TEST_F(MemPoolTest, TurningPoolsOffFreesTheIdleObjects)
{
    MemPool *pool = memPoolNew("test turn off", 200);
    makeIdle(pool, 5);
    EXPECT_EQ(TheMeter.idle.level, 1000);
    setLimit(0, 5 << 20); // memory_pools off, whatever memory_pools_limit says
    EXPECT_EQ(memPoolsIdleLimit(), 0);
    EXPECT_EQ(pool->meter.idle.level, 0);
    EXPECT_EQ(pool->meter.alloc.level, 0);
    EXPECT_EQ(TheMeter.idle.level, 0);
    memPoolDispose(pool);
}

// Each pool keeps floor(limit * its idle objects / total idle bytes), and shrinking stops once the
// total fits. In the first case a keeps 20000 * 10 / 40000 = 5 and b 20000 * 30 / 40000 = 15. The
// total is the one from before the shrink: in the third case b would keep 1000 * 10 / 10000 = 1 if
// it were taken again after a was emptied.
TEST_F(MemPoolTest, ShrinkKeepsEachPoolsShareInListOrder)
{
    struct Case {
        int idle_a, idle_b; // idle 1000-byte objects in pools a (first) and b
        int64_t limit;
        int keep_a, keep_b;
    } cases[] = {
        {10, 30, 20000, 5, 15},  // both keep half
        {30, 10, 39000, 29, 10}, // a's share alone brings it under: b untouched
        {10, 10, 1000, 0, 0},    // floor(1000 * 10 / 20000) = 0 each
        {7, 0, 3000, 3, 0},      // floor(3000 * 7 / 7000)
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.limit);
        setLimit(0, 0);
        setLimit(1, 0);
        // Creation order matters, because the second case expects a to be shrunk before b is
        // looked at.
        MemPool *a = memPoolNew("test shrink a", 1000);
        MemPool *b = memPoolNew("test shrink b", 1000);
        makeIdle(a, c.idle_a);
        makeIdle(b, c.idle_b);
        setLimit(1, c.limit);
        EXPECT_EQ(a->meter.idle.level, c.keep_a);
        EXPECT_EQ(b->meter.idle.level, c.keep_b);
        EXPECT_EQ(a->meter.alloc.level, c.keep_a);
        EXPECT_LE(TheMeter.idle.level, c.limit);
        EXPECT_EQ(TheMeter.idle.level, (c.keep_a + c.keep_b) * 1000);
        memPoolDispose(a);
        memPoolDispose(b);
    }
}

TEST_F(MemPoolTest, ShrinkAtRealSizesDoesNotOverflow)
{
    // 64 MB of idle 64K buffers and a 32 MB limit: the share's product
    // (33554432 x 1024) does not fit in 32 bits.
    std::vector<void *> v;
    for (int i = 0; i < 1024; ++i)
        v.push_back(memTypeAlloc(MEM_64K_BUF));
    for (void *p : v)
        memTypeFree(p, MEM_64K_BUF);
    EXPECT_EQ(TheMeter.idle.level, 1024 * 65536);
    setLimit(1, 32 << 20);
    // 33554432 * 1024 / 67108864 = 512 buffers, which is exactly 32 MB.
    EXPECT_EQ(MemPools[MEM_64K_BUF]->meter.idle.level, 512);
    EXPECT_EQ(TheMeter.idle.level, 32 << 20);
}

// Probes both sides of each pool size (36, 128 and 512): a length equal to the size still fits,
// one byte more moves to the next pool, and above 512 the heap supplies exactly the requested
// size.
TEST_F(MemPoolTest, StringPoolsPickFirstFittingPool)
{
    struct Case {
        size_t net;
        size_t gross;
        bool pooled;
        // clang-format off
    } cases[] = {
        {0, 36, true}, {36, 36, true}, {37, 128, true}, {128, 128, true},
        {129, 512, true}, {512, 512, true}, {513, 513, false}, {4000, 4000, false},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.net);
        // The in-use meter is shared, so the case compares against a baseline. Strings from the
        // heap leave it unchanged.
        const int64_t inuse = TheMeter.inuse.level;
        size_t gross = 0;
        auto *buf = static_cast<char *>(memStringAlloc(c.net, &gross));
        EXPECT_EQ(gross, c.gross);
        EXPECT_EQ(TheMeter.inuse.level - inuse, c.pooled ? (int64_t)c.gross : 0);
        memset(buf, 's', gross); // all of it is usable (the sanitizers check)
        // The release finds the pool by size, so it must be given the gross size, not the net
        // length asked for.
        memStringFree(gross, buf);
        EXPECT_EQ(TheMeter.inuse.level, inuse);
    }
}

TEST_F(MemPoolTest, StringFreeOfHeapSizeGoesToHeap)
{
    size_t gross = 0;
    void *buf = memStringAlloc(600, &gross);
    const int64_t idle = TheMeter.idle.level;
    memStringFree(600, buf);
    EXPECT_EQ(TheMeter.idle.level, idle);
}

// 100 bytes were asked for but 128 handed out, and 100 is no pool's size. The assertion fires in
// the death test's child, so the parent still owns buf and releases it with the right size.
TEST_F(MemPoolTest, StringFreeWithNoSuchPoolSizeIsAnAssertion)
{
    size_t gross = 0;
    void *buf = memStringAlloc(100, &gross);
    EXPECT_DEATH(memStringFree(100, buf), "assertion failed.*size == StrPoolsAttrs\\[i\\].obj_size");
    memStringFree(gross, buf);
}

// A caller gets the release function together with the buffer and must use that one. A size
// without an exact pool, such as 3000, is not rounded up to 4096 but comes from the heap with
// xrelease.
TEST_F(MemPoolTest, PooledBuffersMatchTheirFreeFunctions)
{
    struct Case {
        size_t size;
        mem_type_id type;
        FREE *free_func;
        // clang-format off
    } cases[] = {
        {2048, MEM_2K_BUF, memReleaseBuf2K},   {4096, MEM_4K_BUF, memReleaseBuf4K},
        {8192, MEM_8K_BUF, memReleaseBuf8K},   {16384, MEM_16K_BUF, memReleaseBuf16K},
        {32768, MEM_32K_BUF, memReleaseBuf32K}, {65536, MEM_64K_BUF, memReleaseBuf64K},
        {3000, MEM_NONE, xrelease},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        // The type doubles as a flag: MEM_NONE has no pool whose meter could be read.
        const int before = c.type ? memInUse(c.type) : 0;
        FREE *f = nullptr;
        void *buf = memAllocBuf(c.size, &f);
        EXPECT_EQ(f, c.free_func);
        if (c.type) {
            EXPECT_EQ(MemPools[c.type]->obj_size, c.size);
            EXPECT_EQ(memInUse(c.type), before + 1);
        }
        f(buf);
        if (c.type) {
            EXPECT_EQ(memInUse(c.type), before);
        }
    }
}

// Borrows the id of a record no module of the server declares yet.
struct TestRecord {
    int a;
    double b;
    char name[40];
};
MEM_TYPE_RECORD(TestRecord, MEM_NET_DB_NAME);

// Counts living instances, so a skipped constructor or destructor shows up in live. Don't copy
// one: the implicit copy constructor doesn't count up, but the copy's destructor counts down.
struct Built {
    static int live;
    std::string text;
    explicit Built(const char *t) : text(t) { live++; }
    ~Built() { live--; }
};
int Built::live = 0;

TEST_F(MemPoolTest, RecordTypesTakeTheirRecordsSize)
{
    EXPECT_EQ(MemPools[MEM_NET_DB_NAME]->obj_size, sizeof(TestRecord));
    EXPECT_STREQ(MemPools[MEM_NET_DB_NAME]->label, "net_db_name");
    EXPECT_EQ(MemPools[MEM_MD5_DIGEST]->obj_size, 16u);
    EXPECT_STREQ(MemPools[MEM_CLIENT_SOCK_BUF]->label, "Client Socket Buffer");
    EXPECT_EQ(MemPools[MEM_CLIENT_REQ_BUF]->obj_size, 4096u);
    EXPECT_EQ(MemPools[MEM_DONTFREE], nullptr);
    auto *r = static_cast<TestRecord *>(memTypeAlloc(MEM_NET_DB_NAME));
    r->a = 1;
    memTypeFree(r, MEM_NET_DB_NAME);
}

TEST_F(MemPoolTest, TypedHelpersConstructAndDestroy)
{
    Built *b = memTypeNew<Built>(MEM_WORDLIST, "hello");
    EXPECT_EQ(b->text, "hello");
    EXPECT_EQ(Built::live, 1);
    // The object is built inside the pool's storage, so the borrowed type must be at least as
    // large as Built.
    EXPECT_GE(MemPools[MEM_WORDLIST]->obj_size, sizeof(Built));
    EXPECT_EQ(memInUse(MEM_WORDLIST), 1);
    memTypeDelete(MEM_WORDLIST, b);
    EXPECT_EQ(Built::live, 0);
    EXPECT_EQ(memInUse(MEM_WORDLIST), 0);
}

TEST_F(MemPoolTest, TypesVerifyWantsEveryOwnerRegistered)
{
    // Registration lasts for the whole process, so when the test is repeated the types may already
    // be there and the check would not die.
    if (!MemPools[MEM_EVENT]) {
        EXPECT_DEATH(memTypesVerify(), "assertion failed.*MemPools\\[t\\]");
    }
    EXPECT_DEATH(memTypeRegister(MEM_FQDNCACHE_ENTRY, nullptr, 40), "assertion failed.*name && size");
    memTypeRegister(MEM_FQDNCACHE_ENTRY, "fqdncache_entry", 40);
    memTypeRegister(MEM_IPCACHE_ENTRY, "ipcache_entry", 40);
    memTypeRegister(MEM_IDNS_QUERY, "idns_query", 40);
    memTypeRegister(MEM_EVENT, "event", 40);
    memTypesVerify();
    MemPool *p = MemPools[MEM_IDNS_QUERY];
    // Registering the same type again keeps the existing pool, so pointers to it stay valid.
    memTypeRegister(MEM_IDNS_QUERY, "idns_query", 40);
    EXPECT_EQ(MemPools[MEM_IDNS_QUERY], p);
}

TEST_F(MemPoolTest, ReportRowsFollowTheMeters)
{
    MemPool *pool = memPoolNew("test report", 100);
    void *a = memPoolAlloc(pool);
    void *b = memPoolAlloc(pool);
    void *c = memPoolAlloc(pool);
    memPoolFree(pool, c);
    c = memPoolAlloc(pool); // saved from the idle stack
    const std::string text = reportText(memUtilizationReport);
    EXPECT_EQ(text.rfind("Current memory usage:\nPool\t Obj Size\tAllocated\t\t\t\t\t In Use\t\t\t\t Idle\t\t\t "
                         "Allocations Saved\t\t\t Hit Rate\t\n \t (bytes)\t(#)\t (KB)\t high (KB)\t high (hrs)\t "
                         "impact (%total)\t(#)\t (KB)\t high (KB)\t portion (%alloc)\t(#)\t (KB)\t high (KB)\t"
                         "(number)\t (%num)\t (%vol)\t(%num)\t(number)\n",
                         0),
              0u);
    // Three objects of 100 bytes are 300 bytes, shown rounded up as 1 KB. The idle columns read 0,
    // 0 and a high of 1 KB because c was idle for a moment. One of four allocations was saved,
    // which gives the hit rate of 25.00. Columns 6, 15 and 16 depend on other pools, so they are
    // compared with themselves.
    const auto row = reportRow(text, "test report");
    // clang-format off
    const std::vector<std::string> want = {
        "test report         ", "  100", " 3", " 1", " 1", " 0.00", row[6], // impact depends on other pools
        " 3", " 1", " 1", " 100", " 0", " 0", " 1", " 1", row[15], row[16], " 25.00", " 4"};
    // clang-format on
    EXPECT_EQ(row, want);
    EXPECT_NE(text.find("\nTotal               \t -   \t "), std::string::npos);
    // The limit line shows 2048.00 MB because no limit is reported as 2147483647 bytes, which
    // rounds to that.
    EXPECT_TRUE(std::regex_search(text, std::regex("\nCumulative allocated volume: [0-9]+\\.[0-9]{2} MB\n"
                                                   "Current overhead: [0-9]+ bytes \\([0-9]+\\.[0-9]{3}%\\)\n"
                                                   "Idle pool limit: 2048.00 MB\n")))
        << text;
    EXPECT_NE(text.find("\nmemPoolAlloc calls: "), std::string::npos);
    EXPECT_NE(text.find("String Pool\t Impact\t\t\n \t (%strings)\t (%volume)\n"), std::string::npos);
    EXPECT_NE(text.find("\nShort Strings       \t "), std::string::npos);
    EXPECT_NE(text.find("\nOther Strings       \t "), std::string::npos);
    memPoolFree(pool, a);
    memPoolFree(pool, b);
    memPoolFree(pool, c);
    memPoolDispose(pool);
}

TEST_F(MemPoolTest, CleanModuleDescribesDirtyPools)
{
    // The child raises the debug level so that the message reaches stderr, leaks one object on
    // purpose and leaves through _exit, which skips exit handlers. The expected count of 1 holds
    // only if other pools have their objects back by then.
    EXPECT_EXIT(
        {
            debugLevels[63] = 2;
            MemPool *pool = memPoolNew("test dirty", 100);
            memPoolAlloc(pool);
            memCleanModule();
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "test dirty          :      1 x  100 bytes =     1 KB\n.*memCleanModule: 1 pools are left dirty");
}

#if defined(QUARN_ASAN)
// A use after free of pooled memory must be as loud as one of heap memory.
TEST_F(MemPoolTest, SanitizerCatchesUseOfIdleObject)
{
    MemPool *pool = memPoolNew("test poison", 64);
    // volatile keeps the compiler from dropping the stray writes below, which nothing reads.
    auto *p = static_cast<volatile char *>(memPoolAlloc(pool));
    memPoolFree(pool, const_cast<char *>(p));
    EXPECT_DEATH(p[8] = 1, "use-after-poison");
    // Turning pools off also frees the idle object, so the next one comes from the heap and the
    // sanitizer reports a heap error instead of a poisoned one.
    setLimit(0, 0);
    p = static_cast<volatile char *>(memPoolAlloc(pool));
    memPoolFree(pool, const_cast<char *>(p));
    EXPECT_DEATH(p[8] = 1, "heap-use-after-free");
    memPoolDispose(pool);
}
#endif

} // namespace
