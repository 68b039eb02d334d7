// The page chain: page filling on append, copies across page ends, freeing
// from the front, and pages held by queued disk writes.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "mem.h"
#include "stmem.h"

#include <gtest/gtest.h>

namespace {

std::vector<char> pattern(int n, int base = 0)
{
    std::vector<char> v(n);
    for (int i = 0; i < n; i++)
        v[i] = static_cast<char>((base + i) % 251);
    return v;
}

int pageCount(const mem_page_list &l)
{
    int n = 0;
    for (mem_node *p = l.head; p; p = p->next)
        n++;
    return n;
}

} // namespace

TEST(Stmem, AppendFillsTheTailPageFirst)
{
    mem_page_list l{};
    const int pages_before = memInUse(MEM_MEM_NODE);
    const int64_t bytes_before = store_mem_bytes;
    std::vector<char> a = pattern(5000);
    memAppend(&l, a.data(), 5000);
    ASSERT_EQ(pageCount(l), 2);
    EXPECT_EQ(l.head->len, 4096u);
    EXPECT_EQ(l.tail->len, 904u);
    std::vector<char> b = pattern(100, 5000);
    memAppend(&l, b.data(), 100);
    EXPECT_EQ(pageCount(l), 2);
    EXPECT_EQ(l.tail->len, 1004u);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), pages_before + 2);
    EXPECT_EQ(store_mem_bytes, bytes_before + 2 * 4096);
    memPageListClean(&l);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), pages_before);
    EXPECT_EQ(store_mem_bytes, bytes_before);
    EXPECT_EQ(l.head, nullptr);
    EXPECT_EQ(l.tail, nullptr);
    EXPECT_EQ(l.origin_offset, 0);
}

// A read straight into the pages leaves the list as memAppend of the same
// bytes would, whatever the tail held and however much of the room the
// read filled; pages it did not use go back.
TEST(Stmem, RoomFilledByAReadIsWhatAnAppendGives)
{
    const struct {
        int tail;   // bytes already in the list
        int asked;  // room asked for
        int filled; // bytes the read put there
        // clang-format off
    } cases[] = {
        {0, 10000, 0}, {0, 10000, 1}, {0, 10000, 10000}, {0, 4096, 4096}, {904, 10000, 3000},
        {904, 10000, 3192}, {904, 10000, 3193}, {4096, 9000, 8192}, {5000, 300000, 262144},
    };
    // clang-format on
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.tail) + " " + std::to_string(c.asked) + " " + std::to_string(c.filled));
        const int pages_before = memInUse(MEM_MEM_NODE);
        const int64_t bytes_before = store_mem_bytes;
        mem_page_list direct{}, appended{};
        std::vector<char> first = pattern(c.tail);
        if (c.tail) {
            memAppend(&direct, first.data(), c.tail);
            memAppend(&appended, first.data(), c.tail);
        }
        mem_room room;
        memPrepareRoom(&direct, c.asked, &room);
        size_t offered = 0;
        for (int i = 0; i < room.iovcnt; i++)
            offered += room.iov[i].iov_len;
        EXPECT_GE(offered, (size_t)std::min(c.asked, 64 * 4096));
        std::vector<char> more = pattern(c.filled, c.tail);
        size_t put = 0;
        for (int i = 0; i < room.iovcnt && put < more.size(); i++) {
            const size_t n = std::min(room.iov[i].iov_len, more.size() - put);
            memcpy(room.iov[i].iov_base, more.data() + put, n);
            put += n;
        }
        memCommitRoom(&direct, &room, c.filled);
        memAppend(&appended, more.data(), c.filled);
        EXPECT_EQ(pageCount(direct), pageCount(appended));
        const int total = c.tail + c.filled;
        std::vector<char> a(total + 1), b(total + 1);
        EXPECT_EQ(memCopy(&direct, 0, a.data(), a.size()), total ? total : 0);
        EXPECT_EQ(memCopy(&appended, 0, b.data(), b.size()), total ? total : 0);
        EXPECT_TRUE(a == b);
        EXPECT_EQ(direct.tail ? direct.tail->len : 0u, appended.tail ? appended.tail->len : 0u);
        memPageListClean(&direct);
        memPageListClean(&appended);
        EXPECT_EQ(memInUse(MEM_MEM_NODE), pages_before);
        EXPECT_EQ(store_mem_bytes, bytes_before);
    }
}

TEST(Stmem, CopyAtAnyOffsetAcrossPages)
{
    // Also for pages far into an object past 4 GB whose front is gone:
    // offsets are 64-bit all the way.
    for (const int64_t base : {int64_t{0}, int64_t{5} << 30}) {
        mem_page_list l{};
        std::vector<char> all = pattern(3 * 4096 + 10);
        memAppend(&l, all.data(), static_cast<int>(all.size()));
        l.origin_offset = base;
        struct Row {
            int64_t offset;
            size_t size;
            ssize_t want;
            // clang-format off
        } rows[] = {
            {0, 4096, 4096},
            {4096, 100, 100},        // the end of a page: continues at the next one
            {4000, 200, 200},        // straddles a page end
            {100, 12000, 12000},     // across three pages
            {3 * 4096, 4096, 10},    // the pages end first
            {3 * 4096 + 10, 10, 0},  // at the end: nothing
            {1 << 20, 10, 0},        // far beyond
        };
        // clang-format on
        for (const Row &r : rows) {
            std::vector<char> out(r.size, 0);
            EXPECT_EQ(memCopy(&l, base + r.offset, out.data(), r.size), r.want) << base << " " << r.offset;
            if (r.want > 0) {
                EXPECT_EQ(memcmp(out.data(), all.data() + r.offset, r.want), 0) << base << " " << r.offset;
            }
        }
        if (base > 0) {
            char c;
            EXPECT_EQ(memCopy(&l, base - 1, &c, 1), 0); // below the pages held
            mem_span span;
            int n = -1;
            EXPECT_EQ(memRefer(&l, base - 1, 1, &span, 1, &n), 0);
            EXPECT_EQ(n, 0);
            EXPECT_EQ(memFreeBelow(&l, base + 5000), base + 4096);
        }
        memPageListClean(&l);
        char c;
        EXPECT_EQ(memCopy(&l, 0, &c, 1), 0);
    }
}

// A reader's cursor: copies in steps go on from where the last one ended,
// a step back or a cursor whose page went (freed from the front, or the
// whole list cleaned and refilled) walks from the head instead. Under the
// sanitizers, trusting a stale cursor is a use of a freed page.
TEST(Stmem, CursorFollowsTheReaderAndIsNeverTrustedStale)
{
    mem_page_list l{};
    std::vector<char> all = pattern(5 * 4096 + 123);
    memAppend(&l, all.data(), static_cast<int>(all.size()));
    mem_cursor cursor{};
    std::vector<char> out(4096);
    auto copyAt = [&](int64_t offset, size_t size) {
        const ssize_t n = memCopy(&l, offset, out.data(), size, &cursor);
        const ssize_t want = std::min<ssize_t>(size, static_cast<ssize_t>(all.size()) - offset);
        EXPECT_EQ(n, want) << offset;
        if (n > 0) {
            EXPECT_EQ(memcmp(out.data(), all.data() + offset, n), 0) << offset;
        }
    };
    for (int64_t off = 1000; off < static_cast<int64_t>(all.size()); off += 3000)
        copyAt(off, 3000);
    EXPECT_EQ(cursor.node, l.tail);
    copyAt(10, 4096); // behind the cursor
    EXPECT_EQ(cursor.start, 4096);
    EXPECT_EQ(memFreeBelow(&l, 2 * 4096), 2 * 4096); // the cursor's page goes
    copyAt(2 * 4096 + 5, 100);
    EXPECT_EQ(cursor.start, 2 * 4096);
    copyAt(3 * 4096 + 7, 10);
    memPageListClean(&l);
    all = pattern(4 * 4096, 77);
    memAppend(&l, all.data(), static_cast<int>(all.size()));
    copyAt(3 * 4096 + 9, 100); // the old cursor's offset is in the new list too
    memPageListClean(&l);
}

TEST(Stmem, FreeBelowKeepsTheTailAndReturnsThePageStart)
{
    mem_page_list l{};
    std::vector<char> all = pattern(3 * 4096 + 10);
    memAppend(&l, all.data(), static_cast<int>(all.size()));
    // Inside the second page: only the first page goes.
    EXPECT_EQ(memFreeBelow(&l, 5000), 4096);
    EXPECT_EQ(pageCount(l), 3);
    // Inside the tail page: every page before it goes, the result is the
    // tail's start, below the target.
    EXPECT_EQ(memFreeBelow(&l, 3 * 4096 + 5), 3 * 4096);
    EXPECT_EQ(pageCount(l), 1);
    EXPECT_EQ(l.head, l.tail);
    // Beyond everything: the tail still stays.
    EXPECT_EQ(memFreeBelow(&l, 1 << 20), 3 * 4096);
    char out[10];
    EXPECT_EQ(memCopy(&l, 3 * 4096, out, 10), 10);
    EXPECT_EQ(memcmp(out, all.data() + 3 * 4096, 10), 0);
    EXPECT_EQ(memCopy(&l, 100, out, 10), 0); // freed bytes are not there
    memPageListClean(&l);
}

// Referring to the pages describes the bytes a copy would give, as spans
// that each hold their page: the bytes stay readable after the list lets
// the pages go, until the spans are released.
TEST(Stmem, ReferringGivesWhatACopyGivesAndHoldsThePages)
{
    std::vector<char> all = pattern(3 * 4096 + 10);
    struct Row {
        int64_t offset;
        size_t size;
        int max_spans;
        ssize_t want;
        int want_spans;
        // clang-format off
    } rows[] = {
        {0, 4096, 8, 4096, 1},
        {4000, 200, 8, 200, 2},            // straddles a page end
        {100, 12000, 8, 12000, 3},         // across three pages
        {100, 12000, 2, 8092, 2},          // as many as the spans allowed
        {2 * 4096, 10000, 8, 4096 + 10, 2}, // the pages end first
        {3 * 4096 + 10, 10, 8, 0, 0},      // at the end: nothing
    };
    // clang-format on
    for (const Row &r : rows) {
        mem_page_list l{};
        memAppend(&l, all.data(), static_cast<int>(all.size()));
        const int pages = memInUse(MEM_MEM_NODE);
        mem_span spans[8];
        int n = -1;
        EXPECT_EQ(memRefer(&l, r.offset, r.size, spans, r.max_spans, &n), r.want) << r.offset;
        EXPECT_EQ(n, r.want_spans) << r.offset;
        memPageListClean(&l);
        std::string got;
        for (int i = 0; i < n; i++)
            got.append(spans[i].bytes, spans[i].len);
        EXPECT_EQ(got, std::string(all.data() + r.offset, static_cast<size_t>(r.want))) << r.offset;
        EXPECT_EQ(memInUse(MEM_MEM_NODE), pages - 4 + n);
        for (int i = 0; i < n; i++)
            memNodeRelease(spans[i].node);
        EXPECT_EQ(memInUse(MEM_MEM_NODE), pages - 4);
    }
}

TEST(Stmem, PageHeldByAPendingWriteSurvivesTrimming)
{
    mem_page_list l{};
    std::vector<char> all = pattern(2 * 4096 + 1);
    memAppend(&l, all.data(), static_cast<int>(all.size()));
    mem_node *first = l.head;
    memNodeHold(first); // a queued disk write points into it
    const int pages = memInUse(MEM_MEM_NODE);
    const int64_t bytes = store_mem_bytes;
    memFreeBelow(&l, 4096);
    EXPECT_NE(l.head, first);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), pages); // still allocated
    EXPECT_EQ(store_mem_bytes, bytes - 4096); // no longer the list's
    EXPECT_TRUE(memcmp(first->data, all.data(), 4096) == 0);
    memNodeRelease(first); // the write completes
    EXPECT_EQ(memInUse(MEM_MEM_NODE), pages - 1);
    // The other order: the write finishes while the list still holds it.
    mem_node *second = l.head;
    memNodeHold(second);
    memNodeRelease(second);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), pages - 1);
    memPageListClean(&l);
    EXPECT_EQ(memInUse(MEM_MEM_NODE), pages - 3);
}
