// Linked lists: the intrusive doubly linked dlink_node chains that most
// modules keep their records on, and the singly linked link_list. Nodes come
// from the memory pools.
#ifndef QUARN_LISTS_H
#define QUARN_LISTS_H

#include "mem.h"

struct dlink_node {
    void *data;
    dlink_node *prev;
    dlink_node *next;
};

struct dlink_chain {
    dlink_node *head;
    dlink_node *tail;
};

// Nodes from the pool "Dlink list nodes"; release accepts NULL.
dlink_node *dlinkNodeAlloc(void);
void dlinkNodeRelease(dlink_node *node);
void dlinkPushHead(void *data, dlink_node *node, dlink_chain *chain);
void dlinkPushTail(void *data, dlink_node *node, dlink_chain *chain);
// Unlinks node (which must be on chain) and clears its links.
void dlinkUnlink(dlink_node *node, dlink_chain *chain);

struct link_list {
    void *ptr;
    link_list *next;
};

MEM_TYPE_RECORD(link_list, MEM_LINK_LIST);
MEM_TYPE_RECORD(dlink_node, MEM_DLINK_NODE);

void linkListAppend(link_list **head, void *ptr);
// Removes the first node and returns its pointer; NULL when empty.
void *linkListTakeFirst(link_list **head);

#endif
