/*
 * Drives the pointer array, and the stack built on it, through growth, insertion, reservation and
 * misuse. Items are small integers cast to pointers, so slots can be compared with nothing
 * allocated behind them. Expected capacities follow from the growth rule, which adds the rounded
 * request to the old capacity. Local arrays need arrayInit before use and arrayClean after it,
 * while those from arrayNew or stackNew are destroyed whole.
 */
#include "Array.h"
#include "Stack.h"

#include <gtest/gtest.h>

static void *P(long n)
{
    return (void *)n;
}

// Slots past count must stay NULL whatever happened before.
static void expectTailNull(const Array *a)
{
    for (int i = a->count; i < a->capacity; ++i)
        EXPECT_EQ(a->items[i], nullptr) << "slot " << i;
}

// The 17th append asks for 17, rounded to 32, so 16 + 32 = 48. The 49th asks for 49, rounded to
// 64, so 48 + 64 = 112.
TEST(Array, GrowthSteps)
{
    const struct {
        int appends;
        int capacity;
    } cases[] = {
        {0, 0}, {1, 16}, {16, 16}, {17, 48}, {48, 48}, {49, 112},
    };
    for (const auto &c : cases) {
        Array *a = arrayNew();
        for (int i = 0; i < c.appends; ++i)
            arrayAppend(a, P(i + 1));
        EXPECT_EQ(a->count, c.appends);
        EXPECT_EQ(a->capacity, c.capacity) << c.appends << " appends";
        for (int i = 0; i < c.appends; ++i)
            ASSERT_EQ(a->items[i], P(i + 1));
        expectTailNull(a);
        arrayDestroy(a);
    }
}

TEST(Array, InsertPositions)
{
    const struct {
        int position;
        long expect[4];
        // clang-format off
    } cases[] = {
        {0, {9, 1, 2, 3}},
        {1, {1, 9, 2, 3}},
        {3, {1, 2, 3, 9}},
        {100, {1, 2, 3, 9}}, // beyond count: appended at 3
    };
    // clang-format on
    for (const auto &c : cases) {
        Array a;
        arrayInit(&a);
        for (long i = 1; i <= 3; ++i)
            arrayAppend(&a, P(i));
        arrayInsert(&a, P(9), c.position);
        ASSERT_EQ(a.count, 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(a.items[i], P(c.expect[i])) << "position " << c.position << " slot " << i;
        expectTailNull(&a);
        arrayClean(&a);
        EXPECT_EQ(a.items, nullptr);
    }
}

TEST(Array, InsertIntoFullArrayGrows)
{
    Array a;
    arrayInit(&a);
    for (long i = 0; i < 16; ++i)
        arrayAppend(&a, P(i + 1));
    arrayInsert(&a, P(99), 0);
    EXPECT_EQ(a.capacity, 48);
    EXPECT_EQ(a.items[0], P(99));
    // Item 16 sat in slot 15, so finding it here shows that the shift reached the last item.
    EXPECT_EQ(a.items[16], P(16));
    expectTailNull(&a);
    arrayClean(&a);
}

TEST(Array, PreAppendMakesRoomOnce)
{
    Array a;
    arrayInit(&a);
    arrayAppend(&a, P(1));
    arrayPreAppend(&a, 15); // 16 fit already
    EXPECT_EQ(a.capacity, 16);
    arrayPreAppend(&a, 20); // needs 21: grows by 32
    EXPECT_EQ(a.capacity, 48);
    void **before = a.items;
    for (long i = 0; i < 20; ++i)
        arrayAppend(&a, P(i));
    EXPECT_EQ(a.items, before); // no reallocation while filling
    arrayClean(&a);
}

TEST(ArrayDeathTest, GrowWhenNotNeededIsMisuse)
{
    Array a;
    arrayInit(&a);
    arrayAppend(&a, P(1));
    // Capacity is already 16 after one append, and 16 < 16 fails.
    EXPECT_DEATH(arrayGrow(&a, 16), "capacity < minimum");
    EXPECT_DEATH(arrayAppend(nullptr, P(1)), "a != NULL");
    arrayClean(&a);
}

TEST(Stack, LastInFirstOut)
{
    Stack *s = stackNew();
    EXPECT_EQ(stackPop(s), nullptr);
    EXPECT_EQ(stackTop(s), nullptr);
    // Forty pushes cross the growth from 16 to 48 slots.
    for (long i = 1; i <= 40; ++i)
        stackPush(s, P(i));
    EXPECT_EQ(stackTop(s), P(40));
    for (long i = 40; i >= 1; --i)
        ASSERT_EQ(stackPop(s), P(i));
    EXPECT_EQ(stackPop(s), nullptr);
    // A Stack is an Array, so the same check applies: each pop must have cleared its slot.
    expectTailNull(s);
    stackDestroy(s);
}
