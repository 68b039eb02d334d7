// The "heap" removal policy: a priority queue keyed by one of the LRU,
// LFUDA or GDSF generators. The end of a reference re-keys an entry; the
// purge walk takes minimum keys until it finds an entry that is not busy,
// puts the busy ones back at its end, and raises the heap's age to the key
// of the last entry it gave up.
#include <cstring>

#include "Packer.h"
#include "RemovalPolicy.h"
#include "Stack.h"
#include "cbdata.h"
#include "debug.h"
#include "store.h"
#include "store_heap_replacement.h"
#include "tools.h"
#include "util.h"
#include "wordlist.h"

struct HeapPolicyData {
    RemovalPolicy *policy;
    heap_t *theHeap;
    heap_key_func *keyfunc;
    int count;
    int nwalkers;
    int type; // REPL_NODE_*
};

static HeapPolicyData *heapData(RemovalPolicy *policy)
{
    return static_cast<HeapPolicyData *>(policy->_data);
}

static void heapAdd(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node)
{
    HeapPolicyData *h = heapData(policy);
    assert(!node->data);
    if (EBIT_TEST(entry->flags, ENTRY_SPECIAL))
        return;
    node->data = heap_add(h->theHeap, entry);
    h->count++;
    if (!h->type)
        h->type = removalPolicyNodeType(entry, node);
    // Entries added later rank a little above earlier ones of equal key.
    h->theHeap->age += h->theHeap->age / 100000000;
}

static void heapRemove(RemovalPolicy *policy, StoreEntry *, RemovalPolicyNode *node)
{
    HeapPolicyData *h = heapData(policy);
    heap_node *hnode = static_cast<heap_node *>(node->data);
    if (!hnode)
        return;
    heap_delete(h->theHeap, hnode);
    node->data = nullptr;
    h->count--;
}

static void heapDereferenced(RemovalPolicy *policy, const StoreEntry *entry, RemovalPolicyNode *node)
{
    HeapPolicyData *h = heapData(policy);
    heap_node *hnode = static_cast<heap_node *>(node->data);
    if (!hnode)
        return;
    heap_rekey(h->theHeap, hnode, const_cast<StoreEntry *>(entry));
}

// ---- Walker: array order -------------------------------------------------

struct HeapWalkData {
    int current;
};

static const StoreEntry *heapWalkNext(RemovalPolicyWalker *walker)
{
    HeapWalkData *w = static_cast<HeapWalkData *>(walker->_data);
    HeapPolicyData *h = heapData(walker->_policy);
    if (w->current >= h->count || !_heap_node_exist(h->theHeap, w->current))
        return nullptr;
    return static_cast<const StoreEntry *>(heap_peep(h->theHeap, w->current++));
}

static void heapWalkDone(RemovalPolicyWalker *walker)
{
    HeapPolicyData *h = heapData(walker->_policy);
    assert(h->nwalkers > 0);
    h->nwalkers--;
    xrelease(walker->_data);
    cbdataFree(walker);
}

static RemovalPolicyWalker *heapWalkInit(RemovalPolicy *policy)
{
    HeapPolicyData *h = heapData(policy);
    h->nwalkers++;
    RemovalPolicyWalker *walker = cbdataAlloc(RemovalPolicyWalker);
    walker->_policy = policy;
    walker->_data = xcalloc(1, sizeof(HeapWalkData));
    walker->Next = heapWalkNext;
    walker->Done = heapWalkDone;
    return walker;
}

// ---- Purge walker ----------------------------------------------------------

struct HeapPurgeData {
    Stack locked_entries; // busy entries taken out, locked, in the order met
    heap_key min_age;
};

static StoreEntry *heapPurgeNext(RemovalPurgeWalker *walker)
{
    HeapPolicyData *h = heapData(walker->_policy);
    HeapPurgeData *w = static_cast<HeapPurgeData *>(walker->_data);
    while (!heap_empty(h->theHeap)) {
        const heap_key age = heap_peepminkey(h->theHeap);
        StoreEntry *entry = static_cast<StoreEntry *>(heap_pop_min(h->theHeap));
        // The heap freed its node: forget it before anything can look at it.
        removalPolicyNode(entry, h->type)->data = nullptr;
        h->count--;
        walker->scanned++;
        if (storeEntryBusy(entry)) {
            walker->locked++;
            storeLockObject(entry);
            stackPush(&w->locked_entries, entry);
            continue;
        }
        w->min_age = age;
        return entry;
    }
    return nullptr;
}

static void heapPurgeDone(RemovalPurgeWalker *walker)
{
    HeapPolicyData *h = heapData(walker->_policy);
    HeapPurgeData *w = static_cast<HeapPurgeData *>(walker->_data);
    assert(h->nwalkers > 0);
    h->nwalkers--;
    if (w->min_age > 0) {
        h->theHeap->age = w->min_age;
        debug(81, 3, "heap_purgeDone: Heap age set to %f\n", h->theHeap->age);
    }
    for (int i = 0; i < w->locked_entries.count; i++) {
        StoreEntry *entry = static_cast<StoreEntry *>(w->locked_entries.items[i]);
        heapAdd(walker->_policy, entry, removalPolicyNode(entry, h->type));
        storeUnlockObject(entry);
    }
    stackClean(&w->locked_entries);
    xrelease(w);
    cbdataFree(walker);
}

static RemovalPurgeWalker *heapPurgeInit(RemovalPolicy *policy, int max_scan)
{
    HeapPolicyData *h = heapData(policy);
    h->nwalkers++;
    RemovalPurgeWalker *walker = cbdataAlloc(RemovalPurgeWalker);
    HeapPurgeData *w = static_cast<HeapPurgeData *>(xcalloc(1, sizeof(HeapPurgeData)));
    stackInit(&w->locked_entries);
    walker->_policy = policy;
    walker->_data = w;
    // Kept for the report; the heap stops only at an entry it can give up.
    walker->max_scan = max_scan;
    walker->Next = heapPurgeNext;
    walker->Done = heapPurgeDone;
    return walker;
}

static void heapFree(RemovalPolicy *policy)
{
    HeapPolicyData *h = heapData(policy);
    assert(strcmp(policy->_type, "heap") == 0);
    assert(h->nwalkers == 0);
    assert(h->count == 0);
    delete_heap(h->theHeap);
    xrelease(h);
    policy->_data = nullptr;
    cbdataFree(policy);
}

RemovalPolicy *createRemovalPolicy_heap(RemovalPolicySettings *settings)
{
    wordlist *args = settings ? settings->args : nullptr;
    const char *keytype = nullptr;
    if (args) {
        keytype = args->key;
        args = args->next;
    }
    // The words come from the configuration file: a bad line is the
    // operator's error, reported as such, not a broken invariant of ours.
    if (args)
        fatalExitf("ERROR: Too many arguments for policy heap: '%s'\n", args->key);
    HeapPolicyData *h = static_cast<HeapPolicyData *>(xcalloc(1, sizeof(HeapPolicyData)));
    if (!keytype) {
        debug(81, 1, "createRemovalPolicy_heap: No key type specified. Using LRU\n");
        h->keyfunc = HeapKeyGen_StoreEntry_LRU;
    } else if (strcmp(keytype, "GDSF") == 0) {
        h->keyfunc = HeapKeyGen_StoreEntry_GDSF;
    } else if (strcmp(keytype, "LFUDA") == 0) {
        h->keyfunc = HeapKeyGen_StoreEntry_LFUDA;
    } else if (strcmp(keytype, "LRU") == 0) {
        h->keyfunc = HeapKeyGen_StoreEntry_LRU;
    } else {
        debug(81, 0, "createRemovalPolicy_heap: Unknown key type \"%s\". Using LRU\n", keytype);
        h->keyfunc = HeapKeyGen_StoreEntry_LRU;
    }
    h->theHeap = new_heap(1000, h->keyfunc);
    h->theHeap->age = 1.0;
    RemovalPolicy *policy = cbdataAlloc(RemovalPolicy);
    h->policy = policy;
    policy->_type = "heap";
    policy->_data = h;
    policy->Free = heapFree;
    policy->Add = heapAdd;
    policy->Remove = heapRemove;
    policy->Referenced = nullptr;
    policy->Dereferenced = heapDereferenced;
    policy->WalkInit = heapWalkInit;
    policy->PurgeInit = heapPurgeInit;
    policy->Stats = nullptr;
    return policy;
}
