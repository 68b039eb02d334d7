/*
 * Checks the chained hash table against items that live in local variables or vectors and are
 * linked in through their first member. Each item's key points into the item's own name buffer, so
 * items have to stay at one address while they are in a table. The largest test removes links in
 * several patterns while the built-in iterator runs, then compares what was returned with what was
 * removed. Others cover the prime picker, both text hashes, walking by bucket, bulk release and
 * the assertions that stop misuse.
 */
#include "hash.h"

#include <gtest/gtest.h>
#include <cstring>
#include <set>
#include <string>
#include <vector>

struct Item {
    hash_link hash; // first member, as the table requires
    char name[16];
    bool freed = false;
};

static int nameCmp(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

// The key is the address of it->name, so copying or moving the item afterwards would leave the key
// pointing at the old place. Names longer than 15 characters are cut.
static void setName(Item *it, const char *name)
{
    snprintf(it->name, sizeof(it->name), "%s", name);
    it->hash.key = it->name;
}

TEST(Hash, PickPrime)
{
    const struct {
        unsigned int n;
        int prime;
        // clang-format off
    } cases[] = {
        {0, 103}, {1, 103}, {103, 103}, {160, 229}, {7000, 7951}, {7951, 7951},
        {20000, 16231}, {1000000, 65357},
    };
    // clang-format on
    for (const auto &c : cases)
        EXPECT_EQ(hashPickPrime(c.n), c.prime) << c.n;
}

TEST(Hash, TextHashFunctions)
{
    // For "ab", hash_text XORs 271 * 97 = 26287 with 271 * 98 = 26558, giving 273, then XORs that
    // with 2 * 271 = 542, giving 783. hash_text33 gives 97 * 33 + 98 = 3299.
    const struct {
        const char *key;
        unsigned int size;
        unsigned int text;
        unsigned int text33;
        // clang-format off
    } cases[] = {
        {"", 7951, 0, 0},
        {"a", 7951, (271u * 97u ^ 271u) % 7951u, 97},
        {"ab", 7951, 783, 3299},
        {"\xff", 7951, 4065, 4066}, // bytes are signed chars
        {"hello", 103, 89, 55},
    };
    // clang-format on
    for (const auto &c : cases) {
        EXPECT_EQ(hash_text(c.key, c.size), c.text) << c.key;
        EXPECT_EQ(hash_text33(c.key, c.size), c.text33) << c.key;
    }
    EXPECT_EQ(hash_text33("hello world", 65357), 53693u);
}

TEST(Hash, AddLookupRemove)
{
    hash_table_t *t = hash_new_table(nameCmp, 0, hash_text);
    EXPECT_EQ(t->size, 7951u);
    Item a, b, b2;
    setName(&a, "alpha");
    setName(&b, "beta");
    setName(&b2, "beta");
    hash_add_link(t, &a.hash);
    hash_add_link(t, &b.hash);
    hash_add_link(t, &b2.hash); // duplicate key: the newer one is found first
    EXPECT_EQ(t->count, 3);
    EXPECT_EQ(hash_lookup(t, "alpha"), &a.hash);
    EXPECT_EQ(hash_lookup(t, "beta"), &b2.hash);
    EXPECT_EQ(hash_lookup(t, "gamma"), nullptr);
    // Removing the newer duplicate uncovers the older one, since removal goes by the link's
    // address and not by its key.
    hash_remove_link(t, &b2.hash);
    EXPECT_EQ(hash_lookup(t, "beta"), &b.hash);
    EXPECT_EQ(hash_link_key(&b.hash), b.name);
    EXPECT_EQ(t->count, 2);
    hashFreeMemory(t);
}

// How an iteration disturbs the table while it runs.
enum Removal { REMOVE_NONE, REMOVE_CURRENT, REMOVE_NEXT_IN_CHAIN, REMOVE_ALL_OTHERS };

// With one bucket all 20 items share a chain. With 17, the iterator often has to cross buckets,
// some of which may be empty.
TEST(Hash, IterationSurvivesRemoval)
{
    // A few buckets force chains, so "next" is often in the same bucket.
    for (unsigned int size : {1u, 3u, 17u}) {
        for (Removal mode : {REMOVE_NONE, REMOVE_CURRENT, REMOVE_NEXT_IN_CHAIN, REMOVE_ALL_OTHERS}) {
            hash_table_t *t = hash_new_table(nameCmp, (int)size, hash_text);
            // The vector gets its full size up front; growing it later would move the items and
            // break both their keys and their links.
            std::vector<Item> items(20);
            for (size_t i = 0; i < items.size(); ++i) {
                setName(&items[i], ("k" + std::to_string(i)).c_str());
                hash_add_link(t, &items[i].hash);
            }
            std::set<std::string> seen, removed;
            hash_first(t);
            hash_link *l;
            while ((l = hash_next_link(t)) != nullptr) {
                Item *it = (Item *)l;
                ASSERT_FALSE(removed.count(it->name)) << "returned a removed item, size " << size;
                ASSERT_TRUE(seen.insert(it->name).second) << "returned twice";
                if (mode == REMOVE_CURRENT) {
                    // Works because hash_next_link has already stepped past l, so clearing l->next
                    // does not cut the walk short.
                    hash_remove_link(t, l);
                    removed.insert(it->name);
                } else if (mode == REMOVE_NEXT_IN_CHAIN && t->next) {
                    // The name is recorded first, because removal moves t->next on to another item
                    // or to NULL. Each round returns one item and drops the following one, so 10
                    // of the 20 are seen.
                    removed.insert(((Item *)t->next)->name);
                    hash_remove_link(t, t->next);
                } else if (mode == REMOVE_ALL_OTHERS && seen.size() == 1) {
                    // Removes the other 19 after the first item is returned. Each time the pending
                    // item goes, the iterator moves on, until nothing is left to return.
                    for (auto &other : items)
                        if (&other.hash != l) {
                            hash_remove_link(t, &other.hash);
                            removed.insert(other.name);
                        }
                }
            }
            // Every item is returned exactly once unless removed before its turn.
            size_t expectSeen = mode == REMOVE_CURRENT ? items.size() : items.size() - removed.size();
            // In REMOVE_CURRENT mode each item is returned before it is unlinked, so all 20 are
            // still seen.
            EXPECT_EQ(seen.size(), expectSeen) << "size " << size << " mode " << mode;
            EXPECT_EQ(t->count, (int)(items.size() - removed.size()));
            // The finished iteration allows a new one that sees what is left.
            hash_first(t);
            int left = 0;
            while (hash_next_link(t))
                ++left;
            EXPECT_EQ(left, t->count);
            hashFreeMemory(t);
        }
    }
}

TEST(Hash, BucketWalkMatchesIteration)
{
    hash_table_t *t = hash_new_table(nameCmp, 7, hash_text33);
    std::vector<Item> items(30);
    for (size_t i = 0; i < items.size(); ++i) {
        setName(&items[i], ("w" + std::to_string(i)).c_str());
        hash_add_link(t, &items[i].hash);
    }
    int walked = 0;
    for (unsigned int b = 0; b < t->size; ++b)
        for (hash_link *l = hash_bucket_head(t, b); l; l = l->next) {
            // Each link must sit in the bucket its own key hashes to, or lookup could not find it.
            EXPECT_EQ(hash_text33(l->key, 7), b);
            ++walked;
        }
    EXPECT_EQ(walked, 30);
    // Index 7 is the first one past the end of a table of 7 buckets.
    EXPECT_EQ(hash_bucket_head(t, 7), nullptr);
    hashFreeMemory(t);
}

// A HASHFREE function receives the item alone, so the table has to reach releaseItem through this
// variable.
static hash_table_t *releaseTable;
static void releaseItem(void *p)
{
    // The table passes the address of the hash_link, which is also the item's address because the
    // link is its first member.
    Item *it = (Item *)p;
    hash_remove_link(releaseTable, &it->hash); // free functions usually unlink
    it->freed = true;
}

TEST(Hash, ReleaseItemsLetsTheFreeFunctionUnlink)
{
    releaseTable = hash_new_table(nameCmp, 5, hash_text);
    std::vector<Item> items(12);
    for (size_t i = 0; i < items.size(); ++i) {
        setName(&items[i], ("r" + std::to_string(i)).c_str());
        hash_add_link(releaseTable, &items[i].hash);
    }
    hash_release_items(releaseTable, releaseItem);
    EXPECT_EQ(releaseTable->count, 0);
    for (auto &it : items)
        EXPECT_TRUE(it.freed) << it.name;
    hash_first(releaseTable); // the release left no iteration running
    EXPECT_EQ(hash_next_link(releaseTable), nullptr);
    hashFreeMemory(releaseTable);
}

// EXPECT_DEATH runs its statement in a child process, so a failed assertion there leaves this
// table usable for the lines that follow.
TEST(HashDeathTest, Misuse)
{
    hash_table_t *t = hash_new_table(nameCmp, 3, hash_text);
    Item a, b, absent;
    setName(&a, "a");
    setName(&b, "b");
    setName(&absent, "absent");
    hash_add_link(t, &a.hash);
    hash_add_link(t, &b.hash);
    EXPECT_DEATH(hash_lookup(t, nullptr), "k != NULL");
    EXPECT_DEATH(hash_remove_link(t, &absent.hash), "item in its bucket");
    hash_first(t);
    // One of the two items is still pending after this call, so next is not NULL and a second
    // hash_first must fail.
    hash_next_link(t);
    EXPECT_DEATH(hash_first(t), "NULL == hid->next");
    hash_last(t);
    hash_first(t); // abandoned properly: a new iteration may start
    hash_last(t);
    hashFreeMemory(t);
}
