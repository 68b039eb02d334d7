// The entry life cycle shared by the two DNS caches, on a toy entry type:
// which answer a table keeps, and when an entry is freed.
#include "dns_cache.h"

#include <gtest/gtest.h>

namespace {

struct Toy : DnsCacheEntry<void(void *)> {};

int freed = 0;

void freeToy(Toy *t)
{
    freed++;
    xrelease(t->hash.key);
    delete t;
}

int staleToy(const Toy *t)
{
    return t->locks == 0 && t->expires <= curtime;
}

Toy *toy(const char *key, bool negative, int life)
{
    Toy *t = new Toy();
    t->hash.key = xstrdup(key);
    t->hash.next = nullptr;
    t->flags.negcached = negative;
    t->expires = curtime + life;
    return t;
}

class DnsCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        curtime = 1000000;
        cache.table = hash_new_table(dnsKeyCompare, 7, hash_text);
        cache.freeEntry = freeToy;
        cache.stale = staleToy;
        freed = 0;
    }
    void TearDown() override
    {
        while (dlink_node *n = cache.lru.head) {
            Toy *t = (Toy *)n->data;
            t->locks = 0;
            cache.release(t);
        }
        hashFreeMemory(cache.table);
    }
    DnsCache<Toy> cache;
};

} // namespace

TEST_F(DnsCacheTest, WhichAnswerTheTableKeeps)
{
    struct Case {
        const char *what;
        bool oldNegative;
        int oldLife; // seconds left
        int oldLocks;
        bool newNegative;
        bool keepPositive;
        bool newStored;
    } cases[] = {
        {"a failure after a valid positive entry (reverse cache)", false, 600, 0, true, true, false},
        {"a failure after a valid positive entry (IP cache)", false, 600, 0, true, false, true},
        {"a failure after an expired positive entry", false, 0, 0, true, true, true},
        {"a failure after a failure", true, 600, 0, true, true, true},
        {"an answer after a valid positive entry", false, 600, 0, false, true, true},
        {"an answer while the old entry is locked", false, 600, 1, false, false, false},
    };
    for (const auto &c : cases) {
        Toy *old = toy("k", c.oldNegative, c.oldLife);
        cache.insert(old);
        old->locks = c.oldLocks;
        Toy *fresh = toy("k", c.newNegative, 60);
        cache.store(fresh, c.keepPositive);
        EXPECT_EQ(cache.get("k"), c.newStored ? fresh : old) << c.what;
        EXPECT_EQ((bool)fresh->flags.intable, c.newStored) << c.what;
        // The answer that was not kept goes at the unlock after its
        // delivery; the kept one stays.
        freed = 0;
        if (!c.newStored) {
            cache.lock(fresh);
            cache.unlock(fresh);
            EXPECT_EQ(freed, 1) << c.what;
        }
        Toy *kept = cache.get("k");
        kept->locks = 0;
        cache.release(kept);
    }
}

TEST_F(DnsCacheTest, EntriesAreFreedOnlyWhenUnlocked)
{
    // A stale entry survives while locked and goes at the last unlock.
    Toy *t = toy("a", false, 10);
    cache.insert(t);
    cache.lock(t);
    cache.lock(t);
    curtime += 20;
    EXPECT_EQ(cache.valid("a"), t); // locked: never stale
    cache.unlock(t);
    EXPECT_EQ(freed, 0);
    cache.unlock(t);
    EXPECT_EQ(freed, 1);
    EXPECT_EQ(cache.get("a"), nullptr);

    // A static entry dropped inside a handler call is out of the table at
    // once and freed when the call ends.
    Toy *h = toy("h", false, 0);
    h->flags.fromhosts = 1;
    cache.insert(h);
    cache.lock(h); // the static lock
    cache.lock(h); // a handler call
    cache.dropStaticEntries();
    EXPECT_EQ(cache.get("h"), nullptr);
    EXPECT_EQ(freed, 1);
    cache.unlock(h);
    EXPECT_EQ(freed, 2);

    // The purge walks from the least recently used end and skips locked
    // entries.
    Toy *x = toy("x", false, 600), *y = toy("y", false, 600), *z = toy("z", false, 600);
    cache.insert(x);
    cache.insert(y);
    cache.insert(z);
    cache.lock(x); // locking makes it the most recently used
    int left = 3;
    EXPECT_EQ(cache.purge(2, [&] { return left--; }), 2);
    EXPECT_EQ(cache.get("x"), x);
    EXPECT_EQ(cache.get("y"), nullptr);
    EXPECT_EQ(cache.get("z"), nullptr);
    cache.unlock(x);
}
