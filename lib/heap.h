// Binary min-heap of untyped data keyed by a double, with stable node
// handles: heap_add returns a node that stays valid (and can be re-keyed or
// deleted in O(log n)) until it leaves the heap, when the heap frees it.
// The heap never owns the data. Equal keys leave in the order they were
// added (or last re-keyed). The key function runs inside heap_add and
// heap_rekey and must not touch the heap.
#ifndef QUARN_LIB_HEAP_H
#define QUARN_LIB_HEAP_H

#include <cstdint>

typedef double heap_key;
// Key of data at the heap's current age (the caller's aging clock).
typedef heap_key heap_key_func(void *data, double age);

struct heap_node {
    heap_key key;     // as computed by the heap's key function
    unsigned long id; // current position in nodes
    void *data;       // the caller's item
    uint64_t seq;     // order of arrival, breaks ties between equal keys
};
typedef heap_node heap_node_t;

struct heap_t {
    unsigned long capacity;  // slots in nodes
    unsigned long last;      // nodes in the heap, at positions 0..last-1
    heap_key_func *key_func; // computes a node's key from its data
    double age;              // set by the user, passed to key_func
    heap_node **nodes;       // children of i at 2i+1 and 2i+2
    uint64_t seq;            // next arrival number
};

// capacity <= 0 means 32. Free with delete_heap.
heap_t *new_heap(int capacity, heap_key_func *key_func);
// Frees the nodes, their vector and the heap; not the data.
void delete_heap(heap_t *hp);
// Adds data with key key_func(data, age); returns its node handle.
heap_node *heap_add(heap_t *hp, void *data);
// Removes node (freeing it) and returns its data.
void *heap_delete(heap_t *hp, heap_node *node);
// Data of the smallest key, removed; NULL when empty.
void *heap_pop_min(heap_t *hp);
// Removes the node at the last position and returns its data.
void *heap_extractlast(heap_t *hp);
// Gives node new_data and a key from it; returns the old data.
void *heap_rekey(heap_t *hp, heap_node *node, void *new_data);
// Data and key of the smallest node, which must exist.
void *heap_peepmin(heap_t *hp);
heap_key heap_peepminkey(heap_t *hp);
// Data and key of the node at position n, which must exist.
void *heap_peep(heap_t *hp, int n);
heap_key heap_peepkey(heap_t *hp, int n);
// Whether position n holds a node.
int _heap_node_exist(heap_t *hp, long n);
// Debugging aid: checks the order, printing the keys on a violation.
int verifyHeap(heap_t *hp);
void heap_print_keys(heap_t *hp);

inline bool heap_empty(const heap_t *hp)
{
    return hp->last == 0;
}
inline unsigned long heap_nodes(const heap_t *hp)
{
    return hp->last;
}

#endif
