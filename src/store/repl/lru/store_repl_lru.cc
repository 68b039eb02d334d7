// The "lru" removal policy: a list in order of last reference, least
// recently used at the head. Every operation is constant time; the purge
// walk scans at most max_scan nodes and moves busy entries to the tail.
#include <cstring>

#include "Packer.h"
#include "RemovalPolicy.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "store.h"
#include "lists.h"
#include "tools.h"
#include "util.h"

struct LruPolicyData {
    RemovalPolicy *policy;
    dlink_chain list; // least recently used at the head
    int count;
    int nwalkers;
    int type; // REPL_NODE_*
};

// The list node an entry's policy node points at.
struct LruNode {
    dlink_node node;
};

static MemPool *lru_node_pool = nullptr;

static void lruPoolDisposed(MemPool *pool)
{
    if (pool == lru_node_pool)
        lru_node_pool = nullptr;
}

static LruPolicyData *lruData(RemovalPolicy *policy)
{
    return static_cast<LruPolicyData *>(policy->_data);
}

static void lruAdd(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node)
{
    LruPolicyData *lru = lruData(policy);
    assert(!node->data);
    LruNode *ln = static_cast<LruNode *>(memPoolAlloc(lru_node_pool));
    node->data = ln;
    dlinkPushTail(entry, &ln->node, &lru->list);
    lru->count++;
    if (!lru->type)
        lru->type = removalPolicyNodeType(entry, node);
}

static void lruRemove(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node)
{
    LruPolicyData *lru = lruData(policy);
    LruNode *ln = static_cast<LruNode *>(node->data);
    if (!ln)
        return;
    assert(ln->node.data == entry);
    node->data = nullptr;
    dlinkUnlink(&ln->node, &lru->list);
    memPoolFree(lru_node_pool, ln);
    lru->count--;
}

static void lruReferenced(RemovalPolicy *policy, const StoreEntry *entry, RemovalPolicyNode *node)
{
    LruPolicyData *lru = lruData(policy);
    LruNode *ln = static_cast<LruNode *>(node->data);
    if (!ln)
        return;
    dlinkUnlink(&ln->node, &lru->list);
    dlinkPushTail(const_cast<StoreEntry *>(entry), &ln->node, &lru->list);
}

// ---- Walker: head to tail -------------------------------------------------

struct LruWalkData {
    dlink_node *current;
};

static const StoreEntry *lruWalkNext(RemovalPolicyWalker *walker)
{
    LruWalkData *w = static_cast<LruWalkData *>(walker->_data);
    dlink_node *n = w->current;
    if (!n)
        return nullptr;
    w->current = n->next;
    return static_cast<const StoreEntry *>(n->data);
}

static void lruWalkDone(RemovalPolicyWalker *walker)
{
    LruPolicyData *lru = lruData(walker->_policy);
    assert(lru->nwalkers > 0);
    lru->nwalkers--;
    xrelease(walker->_data);
    cbdataFree(walker);
}

static RemovalPolicyWalker *lruWalkInit(RemovalPolicy *policy)
{
    LruPolicyData *lru = lruData(policy);
    lru->nwalkers++;
    RemovalPolicyWalker *walker = cbdataAlloc(RemovalPolicyWalker);
    LruWalkData *w = static_cast<LruWalkData *>(xcalloc(1, sizeof(LruWalkData)));
    w->current = lru->list.head;
    walker->_policy = policy;
    walker->_data = w;
    walker->Next = lruWalkNext;
    walker->Done = lruWalkDone;
    return walker;
}

// ---- Purge walker ----------------------------------------------------------

struct LruPurgeData {
    int unvisited; // nodes not looked at yet: a busy entry sent to the tail is not met again
};

// Every node looked at leaves the head (handed out, or moved to the tail),
// so the head is always the next one to look at, whatever the caller
// released in between.
static StoreEntry *lruPurgeNext(RemovalPurgeWalker *walker)
{
    LruPolicyData *lru = lruData(walker->_policy);
    LruPurgeData *w = static_cast<LruPurgeData *>(walker->_data);
    while (w->unvisited > 0 && walker->scanned < walker->max_scan) {
        dlink_node *n = lru->list.head;
        if (!n)
            return nullptr;
        w->unvisited--;
        walker->scanned++;
        StoreEntry *entry = static_cast<StoreEntry *>(n->data);
        dlinkUnlink(n, &lru->list);
        if (storeEntryBusy(entry)) {
            walker->locked++;
            dlinkPushTail(entry, n, &lru->list);
            continue;
        }
        removalPolicyNode(entry, lru->type)->data = nullptr;
        memPoolFree(lru_node_pool, reinterpret_cast<LruNode *>(n));
        lru->count--;
        return entry;
    }
    return nullptr;
}

static void lruPurgeDone(RemovalPurgeWalker *walker)
{
    LruPolicyData *lru = lruData(walker->_policy);
    assert(lru->nwalkers > 0);
    lru->nwalkers--;
    xrelease(walker->_data);
    cbdataFree(walker);
}

static RemovalPurgeWalker *lruPurgeInit(RemovalPolicy *policy, int max_scan)
{
    LruPolicyData *lru = lruData(policy);
    lru->nwalkers++;
    RemovalPurgeWalker *walker = cbdataAlloc(RemovalPurgeWalker);
    LruPurgeData *w = static_cast<LruPurgeData *>(xcalloc(1, sizeof(LruPurgeData)));
    w->unvisited = lru->count;
    walker->_policy = policy;
    walker->_data = w;
    walker->max_scan = max_scan;
    walker->Next = lruPurgeNext;
    walker->Done = lruPurgeDone;
    return walker;
}

static void lruStats(RemovalPolicy *policy, Packer *p)
{
    LruPolicyData *lru = lruData(policy);
    for (dlink_node *n = lru->list.head; n; n = n->next) {
        const StoreEntry *entry = static_cast<const StoreEntry *>(n->data);
        if (storeEntryBusy(entry))
            continue;
        packerAppendf(p, "LRU reference age: %.2f days\n", static_cast<double>(curtime - entry->lastref) / 86400.0);
        return;
    }
}

static void lruFree(RemovalPolicy *policy)
{
    LruPolicyData *lru = lruData(policy);
    assert(strcmp(policy->_type, "lru") == 0);
    assert(lru->nwalkers == 0);
    assert(lru->count == 0);
    xrelease(lru);
    policy->_data = nullptr;
    cbdataFree(policy);
}

RemovalPolicy *createRemovalPolicy_lru(RemovalPolicySettings *settings)
{
    // The words come from the configuration file: a bad line is the
    // operator's error, reported as such, not a broken invariant of ours.
    if (settings && settings->args)
        fatalExitf("ERROR: Too many arguments for policy lru: '%s'\n", settings->args->key);
    if (!lru_node_pool) {
        memPoolAddDisposeHook(lruPoolDisposed);
        lru_node_pool = memPoolNew("LRU policy node", sizeof(LruNode));
    }
    LruPolicyData *lru = static_cast<LruPolicyData *>(xcalloc(1, sizeof(LruPolicyData)));
    RemovalPolicy *policy = cbdataAlloc(RemovalPolicy);
    lru->policy = policy;
    policy->_type = "lru";
    policy->_data = lru;
    policy->Free = lruFree;
    policy->Add = lruAdd;
    policy->Remove = lruRemove;
    policy->Referenced = lruReferenced;
    policy->Dereferenced = lruReferenced;
    policy->WalkInit = lruWalkInit;
    policy->PurgeInit = lruPurgeInit;
    policy->Stats = lruStats;
    return policy;
}
