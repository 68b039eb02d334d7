// The lru removal policy: the order of purges, busy entries, the scan
// limit and the walker.
#include "RemovalPolicy.h"

#include <vector>

#include "store_testlib.h"

namespace {

// Each test starts with an empty policy; entries remembers what add() put in, so that TearDown can
// empty the policy again.
class LruTest : public StoreTest {
protected:
    RemovalPolicy *policy = nullptr;
    std::vector<StoreEntry *> entries;

    void SetUp() override
    {
        StoreTest::SetUp();
        policy = createRemovalPolicy_lru(nullptr);
    }
    void TearDown() override
    {
        // lruFree asserts a count of zero, so whatever a test left behind must go first; an entry
        // already purged has null node data, and Remove returns at once for it.
        for (StoreEntry *e : entries)
            policy->Remove(policy, e, &e->repl);
        policy->Free(policy);
        StoreTest::TearDown();
    }
    // An idle entry in the policy.
    StoreEntry *add(const char *url)
    {
        StoreEntry *e = storeTestCompleteEntry(url, 10);
        storeUnlockObject(e);
        policy->Add(policy, e, &e->repl);
        entries.push_back(e);
        return e;
    }
    std::vector<StoreEntry *> purge(int max_scan, int *locked = nullptr)
    {
        std::vector<StoreEntry *> out;
        RemovalPurgeWalker *w = policy->PurgeInit(policy, max_scan);
        while (StoreEntry *e = w->Next(w)) {
            EXPECT_EQ(e->repl.data, nullptr); // handed out: no longer in the policy
            out.push_back(e);
        }
        // Read before Done, which frees the walker.
        if (locked)
            *locked = w->locked;
        w->Done(w);
        return out;
    }
};

TEST_F(LruTest, PurgesLeastRecentlyReferencedFirst)
{
    StoreEntry *a = add("http://a/");
    StoreEntry *b = add("http://b/");
    StoreEntry *c = add("http://c/");
    // Moves a from the head to the tail: a, b, c becomes b, c, a.
    policy->Referenced(policy, a, &a->repl);
    RemovalPolicyWalker *walk = policy->WalkInit(policy);
    std::vector<const StoreEntry *> walked;
    while (const StoreEntry *e = walk->Next(walk))
        walked.push_back(e);
    walk->Done(walk);
    EXPECT_EQ(walked, (std::vector<const StoreEntry *>{b, c, a}));
    // Two nodes scanned reach max_scan, so a stays for the next purge.
    EXPECT_EQ(purge(2), (std::vector<StoreEntry *>{b, c})); // the scan limit
    EXPECT_EQ(purge(100), (std::vector<StoreEntry *>{a}));
}

TEST_F(LruTest, BusyEntriesAreSkippedAndGoToTheTail)
{
    StoreEntry *a = add("http://a/");
    StoreEntry *b = add("http://b/");
    storeLockObject(a); // busy at the head
    int locked = 0;
    // The walker starts with two unvisited nodes: a is counted as locked and moved to the tail,
    // then b is handed out. None is left unvisited, so the walk ends without meeting a again, well
    // below the limit of 100.
    EXPECT_EQ(purge(100, &locked), (std::vector<StoreEntry *>{b}));
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(a->repl.data != nullptr, true); // still in the policy
    storeUnlockObject(a);
    EXPECT_EQ(purge(100), (std::vector<StoreEntry *>{a}));
}

} // namespace
