// Linked lists; see lists.h.
#include "lists.h"
#include "mem.h"

static MemPool *dlink_node_pool = nullptr;

// memPoolDispose passes every pool it destroys through here; the pointer is dropped only for the
// node pool, so the next dlinkNodeAlloc makes a new one.
static void dlinkPoolDisposed(MemPool *pool)
{
    if (pool == dlink_node_pool)
        dlink_node_pool = nullptr;
}

dlink_node *dlinkNodeAlloc(void)
{
    if (!dlink_node_pool) {
        memPoolAddDisposeHook(dlinkPoolDisposed);
        dlink_node_pool = memPoolNew("Dlink list nodes", sizeof(dlink_node));
    }
    return (dlink_node *)memPoolAlloc(dlink_node_pool);
}

void dlinkNodeRelease(dlink_node *node)
{
    if (!node)
        return;
    memPoolFree(dlink_node_pool, node);
}

void dlinkPushHead(void *data, dlink_node *m, dlink_chain *chain)
{
    m->data = data;
    m->prev = nullptr;
    m->next = chain->head;
    if (chain->head)
        chain->head->prev = m;
    chain->head = m;
    if (!chain->tail)
        chain->tail = m;
}

void dlinkPushTail(void *data, dlink_node *m, dlink_chain *chain)
{
    m->data = data;
    m->next = nullptr;
    m->prev = chain->tail;
    if (chain->tail)
        chain->tail->next = m;
    chain->tail = m;
    if (!chain->head)
        chain->head = m;
}

// For the sole node of a chain both links are null, so head and tail both become null. The data
// pointer is left as it was.
void dlinkUnlink(dlink_node *m, dlink_chain *chain)
{
    if (m->next)
        m->next->prev = m->prev;
    if (m->prev)
        m->prev->next = m->next;
    if (m == chain->head)
        chain->head = m->next;
    if (m == chain->tail)
        chain->tail = m->prev;
    m->next = m->prev = nullptr;
}

void linkListAppend(link_list **head, void *ptr)
{
    link_list *l = (link_list *)memTypeAlloc(MEM_LINK_LIST);
    l->ptr = ptr;
    // head moves on to the address of each next field, so the store below fills either the
    // caller's empty head or the last node's link.
    while (*head)
        head = &(*head)->next;
    *head = l;
}

void *linkListTakeFirst(link_list **head)
{
    link_list *l = *head;
    if (!l)
        return nullptr;
    void *p = l->ptr;
    *head = l->next;
    // ptr and next were read first, because the node is cleared or released here.
    memTypeFree(l, MEM_LINK_LIST);
    return p;
}
