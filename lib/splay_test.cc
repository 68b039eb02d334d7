#include "splay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>

static int intCmp(const void *a, const void *b)
{
    int x = *(const int *)a, y = *(const int *)b;
    return x < y ? -1 : x > y;
}

static void collect(void *data, void *state)
{
    ((std::vector<int> *)state)->push_back(*(int *)data);
}

static std::vector<int> inOrder(splay_node *root)
{
    std::vector<int> v;
    splay_visit(root, collect, &v);
    return v;
}

TEST(Splay, InsertLookupAndDuplicates)
{
    std::vector<int> values(500);
    for (int i = 0; i < 500; ++i)
        values[i] = i * 3;
    std::vector<int> shuffled = values;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    std::vector<int> reversed(values.rbegin(), values.rend());

    for (const std::vector<int> *order : {&values, &reversed, &shuffled}) {
        splay_node *root = nullptr;
        for (const int &v : *order)
            root = splay_add((void *)&v, root, intCmp);
        EXPECT_EQ(inOrder(root), values);

        // Duplicates (equal value, other storage) are not added; the equal
        // node comes to the root.
        std::vector<int> dups = *order;
        for (const int &d : dups) {
            root = splay_add((void *)&d, root, intCmp);
            ASSERT_EQ(splayLastResult, 0);
            ASSERT_EQ(*(int *)root->data, d);
            ASSERT_NE(root->data, (void *)&d); // still the first copy
        }
        EXPECT_EQ(inOrder(root).size(), values.size());

        for (int probe : {0, 3, 750, 1497}) {
            root = splay_lookup(&probe, root, intCmp);
            EXPECT_EQ(splayLastResult, 0) << probe;
            EXPECT_EQ(*(int *)root->data, probe);
        }
        for (int probe : {-1, 1, 751, 5000}) {
            root = splay_lookup(&probe, root, intCmp);
            EXPECT_NE(splayLastResult, 0) << probe;
            EXPECT_NE(*(int *)root->data, probe);
        }
        EXPECT_EQ(inOrder(root), values); // lookups only rearrange
        splay_free_tree(root, nullptr);
    }
}

TEST(Splay, DeleteKeepsTheOthersInOrder)
{
    std::vector<int> values(200);
    for (int i = 0; i < 200; ++i)
        values[i] = i;
    std::vector<int> shuffled = values;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(11));
    splay_node *root = nullptr;
    for (const int &v : shuffled)
        root = splay_add((void *)&v, root, intCmp);
    std::vector<int> left = values;
    // Every kind of node goes: the smallest, the largest, inner ones, and
    // one that is not there changes nothing.
    for (int gone : {0, 199, 100, 57, 58, 143, 1000}) {
        root = splay_delete(&gone, root, intCmp);
        left.erase(std::remove(left.begin(), left.end(), gone), left.end());
        ASSERT_EQ(inOrder(root), left) << gone;
        root = splay_lookup(&gone, root, intCmp);
        EXPECT_NE(splayLastResult, 0);
    }
    while (root) {
        int first = *(int *)root->data;
        root = splay_delete(&first, root, intCmp);
    }
    EXPECT_EQ(splay_delete(&values[0], nullptr, intCmp), nullptr);
}

TEST(Splay, EmptyTree)
{
    int x = 1;
    EXPECT_EQ(splay_lookup(&x, nullptr, intCmp), nullptr);
    EXPECT_EQ(splayLastResult, -1);
    splay_free_tree(nullptr, nullptr);
}

static int freed;
static void countFree(void *data)
{
    ++freed;
    delete (int *)data;
}

TEST(Splay, FreeTreeFreesEveryDataOnceEvenWhenDeep)
{
    // Sorted insertions build a spine as long as the tree.
    splay_node *root = nullptr;
    const int n = 200000;
    for (int i = 0; i < n; ++i)
        root = splay_add(new int(i), root, intCmp);
    std::vector<int> v = inOrder(root);
    EXPECT_EQ((int)v.size(), n);
    freed = 0;
    splay_free_tree(root, countFree);
    EXPECT_EQ(freed, n);
}

// Address ranges as access lists keep them: first..last under a mask, in
// network order; last 0 means the single address first.
struct IpRange {
    in_addr_t first, last, mask;
};

static IpRange range(const char *first, const char *last, const char *mask)
{
    return {inet_addr(first), last ? inet_addr(last) : 0, inet_addr(mask)};
}

// Where x's first address, under y's mask, falls against y's range.
static int rangeCompare(const IpRange *x, const IpRange *y)
{
    uint32_t a = ntohl(x->first & y->mask);
    uint32_t lo = ntohl(y->first);
    uint32_t hi = y->last ? ntohl(y->last) : lo;
    if (a > hi)
        return 1;
    if (a < lo)
        return -1;
    return 0;
}

// Insertion: overlapping ranges compare equal, so the later one is dropped.
static int rangeInsertCompare(const void *n, const void *e)
{
    const IpRange *N = (const IpRange *)n, *E = (const IpRange *)e;
    int r = rangeCompare(E, N);
    if (r != 0) {
        r = rangeCompare(N, E);
        if (r != 0)
            return r;
    }
    return 0;
}

// Lookup of one address: its bits under the entry's mask within the range.
static int addressCompare(const void *addr, const void *e)
{
    IpRange probe = {*(const in_addr_t *)addr, 0, 0};
    return rangeCompare(&probe, (const IpRange *)e);
}

static void countNodes(void *, void *state)
{
    ++*(int *)state;
}

TEST(Splay, RangeComparisonsOfAccessLists)
{
    // clang-format off
    IpRange entries[] = {
        range("10.0.0.0", nullptr, "255.0.0.0"),
        range("192.168.1.0", nullptr, "255.255.255.0"),
        range("172.16.0.10", "172.16.0.20", "255.255.255.255"),
        range("127.0.0.1", nullptr, "255.255.255.255"),
        range("10.1.0.0", nullptr, "255.255.0.0"),         // inside 10/8: dropped
        range("192.168.0.0", nullptr, "255.255.0.0"),      // holds 192.168.1/24: dropped
        range("172.16.0.15", "172.16.0.30", "255.255.255.255"), // overlaps: dropped
        range("172.16.0.21", "172.16.0.30", "255.255.255.255"), // adjacent: kept
    };
    // clang-format on
    splay_node *root = nullptr;
    for (auto &e : entries)
        root = splay_add(&e, root, rangeInsertCompare);
    int size = 0;
    splay_visit(root, countNodes, &size);
    EXPECT_EQ(size, 5);

    const struct {
        const char *addr;
        const IpRange *match; // NULL: no entry matches
        // clang-format off
    } lookups[] = {
        {"10.2.3.4", &entries[0]},     {"10.1.2.3", &entries[0]},    {"192.168.1.77", &entries[1]},
        {"192.168.2.1", nullptr},      {"172.16.0.10", &entries[2]}, {"172.16.0.20", &entries[2]},
        {"172.16.0.25", &entries[7]},  {"172.16.0.9", nullptr},      {"127.0.0.1", &entries[3]},
        {"127.0.0.2", nullptr},        {"11.0.0.1", nullptr},        {"9.255.255.255", nullptr},
    };
    // clang-format on
    for (const auto &l : lookups) {
        in_addr_t a = inet_addr(l.addr);
        root = splay_lookup(&a, root, addressCompare);
        if (l.match) {
            EXPECT_EQ(splayLastResult, 0) << l.addr;
            EXPECT_EQ(root->data, l.match) << l.addr;
        } else {
            EXPECT_NE(splayLastResult, 0) << l.addr;
        }
    }
    splay_free_tree(root, nullptr);
}
