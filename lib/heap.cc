// Binary min-heap with node handles (see heap.h). Nodes sit in a vector;
// each node knows its position so a handle can be moved without a search.
#include "heap.h"

#include "util.h"
#include "xassert.h"

#include <cstdio>

// a belongs above b: a smaller key, or an equal key that arrived first.
static inline bool heapBefore(const heap_node *a, const heap_node *b)
{
    return a->key < b->key || (a->key == b->key && a->seq < b->seq);
}

heap_t *new_heap(int capacity, heap_key_func *key_func)
{
    heap_t *hp = (heap_t *)xcalloc(1, sizeof(heap_t));
    if (capacity <= 0)
        capacity = 32;
    hp->capacity = (unsigned long)capacity;
    hp->nodes = (heap_node **)xcalloc(hp->capacity, sizeof(heap_node *));
    hp->last = 0;
    hp->key_func = key_func;
    hp->age = 0;
    hp->seq = 0;
    return hp;
}

// Frees the nodes and the vector but not the data pointers, which remain the caller's concern.
// Every node handle is dangling afterwards.
void delete_heap(heap_t *hp)
{
    xassert(hp != NULL);
    for (unsigned long i = 0; i < hp->last; ++i)
        xrelease(hp->nodes[i]);
    xrelease(hp->nodes);
    xrelease(hp);
}

int _heap_node_exist(heap_t *hp, long n)
{
    return n >= 0 && (unsigned long)n < hp->last && hp->nodes[n] != nullptr;
}

// The ids change together with the slots, which is what keeps handles usable. Passing the same
// node twice changes nothing, and heap_delete relies on that for the last node.
static void heapSwap(heap_t *hp, heap_node *a, heap_node *b)
{
    unsigned long ia = a->id, ib = b->id;
    hp->nodes[ia] = b;
    hp->nodes[ib] = a;
    a->id = ib;
    b->id = ia;
}

static void heapSiftUp(heap_t *hp, heap_node *node)
{
    while (node->id > 0) {
        // The nodes at 5 and 6 both have their parent at 2. heapSwap updates node->id, so each
        // round starts from the new position.
        heap_node *parent = hp->nodes[(node->id - 1) / 2];
        if (!heapBefore(node, parent))
            break;
        heapSwap(hp, node, parent);
    }
}

static void heapSiftDown(heap_t *hp, heap_node *node)
{
    for (;;) {
        long left = 2 * (long)node->id + 1;
        long right = left + 1;
        if (!_heap_node_exist(hp, left)) {
            // The vector is filled without gaps, so a node with no left child can't have a right
            // one.
            xassert(!_heap_node_exist(hp, right));
            return;
        }
        heap_node *child = hp->nodes[left];
        // The child that belongs first must be the one to move up; raising the other would put it
        // above its sibling out of order.
        if (_heap_node_exist(hp, right) && heapBefore(hp->nodes[right], child))
            child = hp->nodes[right];
        if (!heapBefore(child, node))
            return;
        heapSwap(hp, node, child);
    }
}

static void heapGrow(heap_t *hp)
{
    // Capacity doubles up to 10000 and then grows by half: 8192 becomes 16384, which becomes
    // 24576.
    unsigned long newCapacity = hp->capacity <= 10000 ? hp->capacity * 2 : hp->capacity + hp->capacity / 2;
    hp->nodes = (heap_node **)xrealloc(hp->nodes, newCapacity * sizeof(heap_node *));
    for (unsigned long i = hp->capacity; i < newCapacity; ++i)
        hp->nodes[i] = nullptr;
    hp->capacity = newCapacity;
}

heap_node *heap_add(heap_t *hp, void *data)
{
    if (hp->last >= hp->capacity)
        heapGrow(hp);
    heap_node *node = (heap_node *)xmalloc(sizeof(heap_node));
    // The key is computed once, with the age of this moment, and stored. A later change to the
    // data or to hp->age does not move the node until heap_rekey is called.
    node->key = hp->key_func(data, hp->age);
    node->data = data;
    node->seq = hp->seq++;
    node->id = hp->last;
    hp->nodes[hp->last++] = node;
    heapSiftUp(hp, node);
    return node;
}

void *heap_extractlast(heap_t *hp)
{
    xassert(hp->last > 0);
    // Takes the node in the last slot, which need not have the largest key. It has no children, so
    // the order holds without sifting.
    heap_node *node = hp->nodes[--hp->last];
    hp->nodes[hp->last] = nullptr;
    void *data = node->data;
    xrelease(node);
    return data;
}

void *heap_delete(heap_t *hp, heap_node *node)
{
    // The handle is dereferenced to make this check, so it must belong to a node that has not been
    // freed yet.
    xassert(_heap_node_exist(hp, (long)node->id) && hp->nodes[node->id] == node);
    void *data = node->data;
    heap_node *lastNode = hp->nodes[hp->last - 1];
    heapSwap(hp, node, lastNode);
    heap_extractlast(hp);
    // When node was itself the last one, lastNode has just been freed and must not be touched.
    if (lastNode != node && hp->last > 0) {
        // The moved node may come from another branch and belong above its new parent. With keys
        // 1, 10, 2, 11, 12, 3, deleting 11 puts 3 under 10, so it has to rise.
        if (lastNode->id > 0 && heapBefore(lastNode, hp->nodes[(lastNode->id - 1) / 2]))
            heapSiftUp(hp, lastNode);
        heapSiftDown(hp, lastNode);
    }
    return data;
}

void *heap_pop_min(heap_t *hp)
{
    if (hp->last == 0)
        return nullptr;
    return heap_delete(hp, hp->nodes[0]);
}

// The handle stays valid. The old data pointer is returned because the heap no longer holds it.
void *heap_rekey(heap_t *hp, heap_node *node, void *new_data)
{
    xassert(_heap_node_exist(hp, (long)node->id) && hp->nodes[node->id] == node);
    void *old = node->data;
    node->data = new_data;
    node->key = hp->key_func(new_data, hp->age);
    node->seq = hp->seq++; // a re-keyed node queues behind equal keys
    if (node->id > 0 && heapBefore(node, hp->nodes[(node->id - 1) / 2]))
        heapSiftUp(hp, node);
    // Needed when the new key is larger. After a move up it stops at its first comparison.
    heapSiftDown(hp, node);
    return old;
}

void *heap_peepmin(heap_t *hp)
{
    // An empty heap fails here, whereas heap_pop_min returns NULL for it.
    xassert(_heap_node_exist(hp, 0));
    return hp->nodes[0]->data;
}

heap_key heap_peepminkey(heap_t *hp)
{
    xassert(_heap_node_exist(hp, 0));
    return hp->nodes[0]->key;
}

// n is a position in the vector, not a rank: position 1 may hold a larger key than position 2.
void *heap_peep(heap_t *hp, int n)
{
    xassert(_heap_node_exist(hp, n));
    return hp->nodes[n]->data;
}

heap_key heap_peepkey(heap_t *hp, int n)
{
    xassert(_heap_node_exist(hp, n));
    return hp->nodes[n]->key;
}

void heap_print_keys(heap_t *hp)
{
    for (unsigned long i = 0; i < hp->last; ++i)
        printf("%d\tKey = %.04f\n", (int)i, hp->nodes[i]->key);
}

int verifyHeap(heap_t *hp)
{
    // Only the first half of the nodes can have children: with 5 nodes, those at 0 and 1. Keys
    // alone are compared, so the arrival order of equal keys is not checked.
    for (unsigned long i = 0; i < hp->last / 2; ++i) {
        unsigned long left = 2 * i + 1, right = left + 1;
        bool bad = (left < hp->last && hp->nodes[i]->key > hp->nodes[left]->key) ||
                   (right < hp->last && hp->nodes[i]->key > hp->nodes[right]->key);
        if (bad) {
            printf("verifyHeap: violated at %d", (int)i);
            heap_print_keys(hp);
            return 0;
        }
    }
    return 1;
}
