/*
 * Runs the heap through its public functions, with the tests owning the items and the heap holding
 * pointers to them. Items go in through heap_add, may be re-keyed or deleted by the returned
 * handle, and are then drained to compare the order they leave in with the expected one. Vectors
 * of items are sized before the first add and not grown afterwards, since a reallocation would
 * leave the heap with stale pointers.
 */
#include "heap.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

struct Item {
    double key;
    // Identifies the item once it leaves the heap, which the key cannot do when several items
    // share it.
    int serial;
};

// Adding age makes its effect visible in the stored key; while age is 0 the key equals the item's
// own.
static heap_key itemKey(void *data, double age)
{
    return ((Item *)data)->key + age;
}

TEST(Heap, CapacityGrowth)
{
    const struct {
        int initial;
        int adds;
        unsigned long capacity;
        // clang-format off
    } cases[] = {
        {0, 32, 32},           // capacity 0 means 32
        {0, 33, 64},
        {-5, 1, 32},
        {8192, 8192, 8192},
        {8192, 8193, 16384},   // doubling up to 10000
        {16384, 16385, 24576}, // then by half
    };
    // clang-format on
    for (const auto &c : cases) {
        heap_t *hp = new_heap(c.initial, itemKey);
        std::vector<Item> items(c.adds);
        for (int i = 0; i < c.adds; ++i) {
            // 7919 and 1000 share no factor, so the keys run through 1000 distinct values (0, 919,
            // 838, ...) before repeating; larger cases therefore also mix in equal keys.
            items[i] = {(double)((i * 7919) % 1000), i};
            heap_add(hp, &items[i]);
        }
        EXPECT_EQ(hp->capacity, c.capacity) << c.initial << " + " << c.adds;
        EXPECT_EQ(heap_nodes(hp), (unsigned long)c.adds);
        EXPECT_TRUE(verifyHeap(hp));
        delete_heap(hp);
    }
}

TEST(Heap, PopsInKeyOrderPast8192)
{
    // The fixed seed gives the same keys on every run, so a failure can be reproduced.
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> dist(-1e6, 1e6);
    const int n = 20000;
    std::vector<Item> items(n);
    heap_t *hp = new_heap(0, itemKey);
    for (int i = 0; i < n; ++i) {
        items[i] = {dist(rng), i};
        heap_add(hp, &items[i]);
    }
    ASSERT_TRUE(verifyHeap(hp));
    double prev = -HUGE_VAL;
    for (int i = 0; i < n; ++i) {
        // Both peeps must come before the pop, which removes the node they look at.
        EXPECT_EQ(heap_peepminkey(hp), ((Item *)heap_peepmin(hp))->key);
        Item *it = (Item *)heap_pop_min(hp);
        ASSERT_NE(it, nullptr);
        ASSERT_GE(it->key, prev);
        prev = it->key;
    }
    EXPECT_EQ(heap_pop_min(hp), nullptr);
    EXPECT_TRUE(heap_empty(hp));
    delete_heap(hp);
}

TEST(Heap, EqualKeysLeaveFirstInFirstOut)
{
    // Keys: runs of equal values interleaved, added out of order.
    const double keys[] = {5, 1, 5, 3, 1, 5, 3, 1, 1, 5, 3, 3, 1, 5};
    const int n = sizeof(keys) / sizeof(keys[0]);
    std::vector<Item> items(n);
    // Starting at 4 slots makes the 14 adds outgrow the vector, so arrival order must also survive
    // growth.
    heap_t *hp = new_heap(4, itemKey);
    for (int i = 0; i < n; ++i) {
        items[i] = {keys[i], i};
        heap_add(hp, &items[i]);
    }
    std::vector<int> order;
    while (!heap_empty(hp))
        order.push_back(((Item *)heap_pop_min(hp))->serial);
    std::vector<int> expect(n);
    for (int i = 0; i < n; ++i)
        expect[i] = i;
    // Sorting serials stably by key keeps arrival order within equal keys: 1, 4, 7, 8, 12 for key
    // 1, then 3, 6, 10, 11 for key 3, then 0, 2, 5, 9, 13 for key 5.
    std::stable_sort(expect.begin(), expect.end(), [&](int a, int b) { return keys[a] < keys[b]; });
    EXPECT_EQ(order, expect);
    delete_heap(hp);
}

TEST(Heap, RekeyAndDeleteByHandle)
{
    const int n = 200;
    std::vector<Item> items(n), replacement(n);
    std::vector<heap_node *> handle(n);
    heap_t *hp = new_heap(0, itemKey);
    for (int i = 0; i < n; ++i) {
        items[i] = {(double)i, i};
        handle[i] = heap_add(hp, &items[i]);
    }
    // Reverse the order of the even items, drop every fifth item.
    for (int i = 0; i < n; i += 2) {
        // Item 0 gets key 1000 and item 198 gets 802, so the even items now follow the odd ones,
        // whose keys end at 199.
        replacement[i] = {(double)(1000 - i), i};
        EXPECT_EQ(heap_rekey(hp, handle[i], &replacement[i]), &items[i]);
        ASSERT_TRUE(verifyHeap(hp));
    }
    int deleted = 0;
    for (int i = 0; i < n; i += 5) {
        // Only even positions were re-keyed, so an odd handle still carries its first item.
        void *expectData = i % 2 ? (void *)&items[i] : (void *)&replacement[i];
        EXPECT_EQ(heap_delete(hp, handle[i]), expectData);
        ++deleted;
        ASSERT_TRUE(verifyHeap(hp));
    }
    EXPECT_EQ(heap_nodes(hp), (unsigned long)(n - deleted));
    double prev = -1;
    int popped = 0;
    while (Item *it = (Item *)heap_pop_min(hp)) {
        EXPECT_NE(it->serial % 5, 0) << "deleted item came back";
        EXPECT_EQ(it->key, it->serial % 2 ? (double)it->serial : (double)(1000 - it->serial));
        // Strictly greater holds because no two keys are equal: odd ones rise from 1 to 199, even
        // ones from 802 to 1000.
        EXPECT_GT(it->key, prev);
        prev = it->key;
        ++popped;
    }
    EXPECT_EQ(popped, n - deleted);
    delete_heap(hp);
}

// Re-keying moves a node both ways: a leaf given the smallest key rises to
// the top, the top given the largest sinks to the bottom.
TEST(Heap, RekeyMovesUpAndDown)
{
    const int n = 100;
    std::vector<Item> items(n);
    std::vector<heap_node *> handle(n);
    heap_t *hp = new_heap(0, itemKey);
    for (int i = 0; i < n; ++i) {
        items[i] = {(double)i, i};
        handle[i] = heap_add(hp, &items[i]);
    }
    // The serials repeat those of the nodes taken over, so the drained order reads 99, 1 to 98, 0.
    Item low{-1, n - 1}, high{1000, 0};
    heap_rekey(hp, handle[n - 1], &low);
    EXPECT_EQ(heap_peepmin(hp), &low);
    heap_rekey(hp, handle[0], &high);
    ASSERT_TRUE(verifyHeap(hp));
    std::vector<int> order;
    while (!heap_empty(hp))
        order.push_back(((Item *)heap_pop_min(hp))->serial);
    ASSERT_EQ((int)order.size(), n);
    EXPECT_EQ(order.front(), n - 1);
    EXPECT_EQ(order.back(), 0);
    for (int i = 1; i < n - 1; ++i)
        EXPECT_EQ(order[i], i);
    delete_heap(hp);
}

TEST(Heap, AgeIsPassedToTheKeyFunction)
{
    heap_t *hp = new_heap(0, itemKey);
    Item a{10, 0}, b{5, 1};
    heap_add(hp, &a);
    // Changes only keys computed from here on: a keeps 10, while b gets 5 + 100 = 105 and stays
    // below it despite its smaller own key.
    hp->age = 100;
    heap_add(hp, &b);
    EXPECT_EQ(heap_peepminkey(hp), 10.0);
    EXPECT_EQ(heap_peepkey(hp, 1), 105.0);
    EXPECT_EQ(heap_extractlast(hp), &b);
    delete_heap(hp);
}

TEST(HeapDeathTest, MissingNode)
{
    heap_t *hp = new_heap(0, itemKey);
    // The statement runs in a child process, so the heap here survives for the steps below; the
    // pattern must appear in the child's stderr.
    EXPECT_DEATH(heap_peepmin(hp), "_heap_node_exist");
    Item a{1, 0};
    heap_add(hp, &a);
    EXPECT_DEATH(heap_peep(hp, 1), "_heap_node_exist");
    delete_heap(hp);
}
