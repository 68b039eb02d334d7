// PATRICIA tree of length-prefixed byte keys with masks, answering
// longest-prefix matches (used for the AS-number routes). Route storage,
// both the key and the node pair, belongs to the caller and must outlive its
// time in the tree; masks are copied once into a shared mask tree owned by
// this module and never freed.
//
// Keys and masks are byte strings whose first byte is their length; every
// key of one tree has the same length, at most quarn_max_keylen.
#ifndef QUARN_LIB_RADIX_H
#define QUARN_LIB_RADIX_H

struct quarn_radix_mask;

enum {
    QUARN_RNF_NORMAL = 1, // leaf of a contiguous mask
    QUARN_RNF_ROOT = 2,   // one of a tree's three fixed nodes
    QUARN_RNF_ACTIVE = 4, // in use in a tree
};

// One of a pair: nodes[0] is the leaf holding the route, nodes[1] the
// internal node its insertion may need.
struct quarn_radix_node {
    quarn_radix_mask *mklist; // masks to try when backtracking through here
    quarn_radix_node *parent;
    short bit;           // internal: bit tested; leaf: -1 - mask's bit index
    unsigned char bmask; // internal: the tested bit within its byte
    unsigned char flags; // QUARN_RNF_*
    // Leaf fields.
    const unsigned char *key;   // the caller's key
    const unsigned char *mask;  // shared copy from the mask tree; NULL for a host route
    quarn_radix_node *dupedkey; // next leaf with the same key, less specific mask
    // Internal fields.
    int off; // byte holding the tested bit
    quarn_radix_node *left, *right;
};

// Annotation of an internal node: a mask to try when a lookup backs up
// through it.
struct quarn_radix_mask {
    short bit;                 // -1 - the mask's bit index
    unsigned char flags;       // the leaf's flags
    quarn_radix_mask *next;    // next annotation of the same node
    const unsigned char *mask; // non-contiguous masks: the mask
    quarn_radix_node *leaf;    // normal masks: the route itself
    int refs;                  // further leaves sharing this annotation
};

struct quarn_rn_head {
    quarn_radix_node *treetop;
    quarn_radix_node nodes[3]; // left end (all zeros), top, right end (all ones)
};

// Largest key or mask length in bytes; set before quarn_rn_init.
extern int quarn_max_keylen;

// Sets up the module; exits the process when memory runs out.
void quarn_rn_init(void);
// Creates *head (unless it exists) for keys whose first off bits are
// ignored. 1 on success (or existing head), 0 when memory fails.
int quarn_rn_new_head(quarn_rn_head **head, int off);
// Adds (key, mask or NULL for a host route) using the caller's two nodes.
// Returns nodes (the leaf) or NULL when the pair is present or memory fails.
quarn_radix_node *quarn_rn_add_route(const unsigned char *key, const unsigned char *mask, quarn_rn_head *head,
                                     quarn_radix_node nodes[2]);
// The most specific route containing key, or NULL.
quarn_radix_node *quarn_rn_find_best(const unsigned char *key, quarn_rn_head *head);
// The route with exactly this key and mask, or NULL.
quarn_radix_node *quarn_rn_find_exact(const unsigned char *key, const unsigned char *mask, quarn_rn_head *head);
// Removes the route; returns its node pair for the caller to free, or NULL.
quarn_radix_node *quarn_rn_delete(const unsigned char *key, const unsigned char *mask, quarn_rn_head *head);
// Calls f on every route in key order until f returns non-zero (returned).
// f may delete the route it is given.
typedef int QUARN_RN_VISITOR(quarn_radix_node *leaf, void *data);
int quarn_rn_visit_all(quarn_rn_head *head, QUARN_RN_VISITOR *f, void *data);

// Building blocks, exposed for tests.
quarn_radix_node *quarn_rn_descend(const unsigned char *key, quarn_radix_node *top);
quarn_radix_node *quarn_rn_descend_masked(const unsigned char *key, quarn_radix_node *top, const unsigned char *mask);
int quarn_rn_mask_refines(const unsigned char *m, const unsigned char *n);
int quarn_rn_mask_better(const unsigned char *m, const unsigned char *n);
quarn_radix_node *quarn_rn_addmask(const unsigned char *mask, int search, int skip);

#endif
