// Top-down splay tree of untyped data, used for access-list values where
// the same addresses and domains recur: every lookup moves the closest node
// to the root. Nodes are owned by the tree; the data is freed only by
// splay_free_tree's free function. Compare and visit functions run inside
// the tree's calls and must not change the tree.
#ifndef QUARN_LIB_SPLAY_H
#define QUARN_LIB_SPLAY_H

struct splay_node {
    void *data;
    splay_node *left;
    splay_node *right;
};
typedef splay_node splay_node_t;

// compare(looked-up data, node's data): negative, 0 (match) or positive.
typedef int SPLAYCMP(const void *a, const void *b);
typedef void SPLAYFREE(void *data);
typedef void SPLAYWALKEE(void *data, void *state);

// Result of the last comparison made by splay_lookup: 0 when the returned
// root matched, -1 for an empty tree.
extern int splayLastResult;

// Adds data unless an equal value is present (then the tree is only
// splayed). Returns the new root.
splay_node *splay_add(void *data, splay_node *root, SPLAYCMP *compare);
// Splays the node closest to data to the root and returns the new root; it
// matched when splayLastResult is 0. NULL for an empty tree.
splay_node *splay_lookup(const void *data, splay_node *root, SPLAYCMP *compare);
// Removes the node whose data compares equal to data, if any, and returns
// the new root; the data itself is not freed.
splay_node *splay_delete(const void *data, splay_node *root, SPLAYCMP *compare);
// Frees every node after calling free_func (when given) on its data.
void splay_free_tree(splay_node *root, SPLAYFREE *free_func);
// In-order walk calling visit(data, state).
void splay_visit(splay_node *root, SPLAYWALKEE *visit, void *state);

#endif
