// Removal policies: the order in which the store gives up objects, one
// policy per cache directory and one for memory. A policy is a record of
// operations over entries; each entry carries one RemovalPolicyNode per
// policy it can be in (the StoreEntry's for its directory, the MemObject's
// for memory). Walkers visit every entry (clean logs); purge walkers hand
// out entries to remove, already taken out of the policy.
//
// Lifetime: policies live as long as the process. Walkers are callback data
// owned by whoever started the walk, until its Done. An entry handed out by
// a purge walker is the caller's to release or purge; the walker has moved
// past it, so releasing it between Next calls is safe.
#ifndef QUARN_REMOVALPOLICY_H
#define QUARN_REMOVALPOLICY_H

#include "MemObject.h"
#include "cf_types.h"

struct Packer;
struct StoreEntry;

typedef RemovalPolicyConfig RemovalPolicySettings;

struct RemovalPolicyWalker;
struct RemovalPurgeWalker;

struct RemovalPolicy {
    const char *_type;
    void *_data;
    void (*Free)(RemovalPolicy *policy);
    void (*Add)(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node);
    void (*Remove)(RemovalPolicy *policy, StoreEntry *entry, RemovalPolicyNode *node);
    void (*Referenced)(RemovalPolicy *policy, const StoreEntry *entry, RemovalPolicyNode *node);
    void (*Dereferenced)(RemovalPolicy *policy, const StoreEntry *entry, RemovalPolicyNode *node);
    RemovalPolicyWalker *(*WalkInit)(RemovalPolicy *policy);
    RemovalPurgeWalker *(*PurgeInit)(RemovalPolicy *policy, int max_scan);
    void (*Stats)(RemovalPolicy *policy, Packer *p);
};

struct RemovalPolicyWalker {
    RemovalPolicy *_policy;
    void *_data;
    const StoreEntry *(*Next)(RemovalPolicyWalker *walker);
    void (*Done)(RemovalPolicyWalker *walker);
};

struct RemovalPurgeWalker {
    RemovalPolicy *_policy;
    void *_data;
    int scanned;
    int max_scan;
    int locked;
    StoreEntry *(*Next)(RemovalPurgeWalker *walker);
    void (*Done)(RemovalPurgeWalker *walker);
};

// Which of an entry's nodes a policy holds it by (learnt at the first Add).
enum { REPL_NODE_UNKNOWN = 0, REPL_NODE_STOREENTRY = 1, REPL_NODE_MEMOBJECT = 2 };
// The kind of node: the entry's own (directory policies) or its MemObject's
// (memory). Any other pointer is fatal.
int removalPolicyNodeType(const StoreEntry *entry, const RemovalPolicyNode *node);
// The node of that kind in entry.
RemovalPolicyNode *removalPolicyNode(StoreEntry *entry, int node_type);

// The registered types. Settings are the parsed directive (type name and
// its argument words); an argument the type does not take is an assertion.
RemovalPolicy *createRemovalPolicy_lru(RemovalPolicySettings *settings);
RemovalPolicy *createRemovalPolicy_heap(RemovalPolicySettings *settings);

#endif
