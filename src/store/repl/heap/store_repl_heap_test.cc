// The heap removal policy with its three keys: which entry goes first, how
// the age moves, and busy entries put back after a purge.
#include "RemovalPolicy.h"

#include <cmath>
#include <string>
#include <vector>

#include "store_testlib.h"
#include "wordlist.h"

namespace {

class HeapTest : public StoreTest {
protected:
    std::vector<StoreEntry *> entries;

    RemovalPolicy *create(const char *keytype)
    {
        RemovalPolicySettings settings = {const_cast<char *>("heap"), nullptr};
        if (keytype)
            wordlistAppend(&settings.args, keytype);
        RemovalPolicy *policy = createRemovalPolicy_heap(&settings);
        wordlistFreeAll(&settings.args);
        return policy;
    }
    StoreEntry *entry(const char *url, int refcount, time_t lastref, int64_t size)
    {
        StoreEntry *e = storeTestCompleteEntry(url, 10);
        storeUnlockObject(e);
        e->refcount = refcount;
        e->lastref = lastref;
        e->swap_file_sz = size;
        entries.push_back(e);
        return e;
    }
    std::vector<std::string> purgeAll(RemovalPolicy *policy)
    {
        std::vector<std::string> out;
        RemovalPurgeWalker *w = policy->PurgeInit(policy, 1);
        while (StoreEntry *e = w->Next(w))
            out.push_back(e->mem_obj->url);
        w->Done(w);
        return out;
    }
};

TEST_F(HeapTest, EachKeyTypeOrdersItsOwnWay)
{
    const time_t now = curtime;
    struct Row {
        const char *keytype;
        std::vector<std::string> want;
    } rows[] = {
        // old: refcount 1, a day old, 100 bytes; recent: refcount 3, 10 s
        // old, 100 bytes; big: refcount 3, 5 s old, 10000 bytes.
        {"LRU", {"http://old/", "http://recent/", "http://big/"}},
        // Fewest uses first; equal uses: the less recently used first.
        {"LFUDA", {"http://old/", "http://recent/", "http://big/"}},
        // Uses per byte: the large object first, even before the unused one.
        {"GDSF", {"http://big/", "http://old/", "http://recent/"}},
    };
    for (const Row &r : rows) {
        entries.clear();
        RemovalPolicy *policy = create(r.keytype);
        StoreEntry *old = entry("http://old/", 1, now - 86400, 100);
        StoreEntry *recent = entry("http://recent/", 3, now - 10, 100);
        StoreEntry *big = entry("http://big/", 3, now - 5, 10000);
        for (StoreEntry *e : {old, recent, big})
            policy->Add(policy, e, &e->repl);
        EXPECT_EQ(purgeAll(policy), r.want) << r.keytype;
        policy->Free(policy);
        for (StoreEntry *e : entries)
            storeRelease(e);
    }
}

TEST_F(HeapTest, LfudaAgeRisesToTheKeyOfTheEntryPurged)
{
    LogCapture log(81, 3);
    RemovalPolicy *policy = create("LFUDA");
    StoreEntry *three = entry("http://three/", 3, curtime - 100, 100);
    StoreEntry *one = entry("http://one/", 1, curtime - 100, 100);
    policy->Add(policy, three, &three->repl);
    policy->Add(policy, one, &one->repl);
    RemovalPurgeWalker *w = policy->PurgeInit(policy, 1);
    EXPECT_EQ(w->Next(w), one);
    w->Done(w);
    // key = refcount + age - (1 - e^(-100/86400)), age just above 1.0
    const double tie = 1.0 - exp(-100.0 / 86400.0);
    char want[64];
    snprintf(want, sizeof(want), "Heap age set to %f", 1.0 + 1.0 - tie);
    EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
    policy->Remove(policy, three, &three->repl);
    policy->Free(policy);
}

TEST_F(HeapTest, BusyEntriesAreSetAsideAndPutBack)
{
    RemovalPolicy *policy = create(nullptr); // LRU keys, with a message
    StoreEntry *a = entry("http://a/", 1, curtime - 50, 100);
    StoreEntry *b = entry("http://b/", 1, curtime - 10, 100);
    policy->Add(policy, a, &a->repl);
    policy->Add(policy, b, &b->repl);
    storeLockObject(a);
    const int locks = a->lock_count;
    RemovalPurgeWalker *w = policy->PurgeInit(policy, 1);
    EXPECT_EQ(w->Next(w), b);
    EXPECT_EQ(w->locked, 1);
    EXPECT_EQ(a->lock_count, locks + 1u); // held while aside
    w->Done(w);
    EXPECT_EQ(a->lock_count, static_cast<unsigned>(locks));
    EXPECT_NE(a->repl.data, nullptr); // back in the heap
    storeUnlockObject(a);
    EXPECT_EQ(purgeAll(policy), (std::vector<std::string>{"http://a/"}));
    policy->Free(policy);
}

} // namespace
