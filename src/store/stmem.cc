// The page chain of an object in memory: appending copies each byte once
// into pooled pages, copying out walks to the page holding the offset and
// copies straight from the pages, trimming frees from the front.
#include "stmem.h"

#include <algorithm>
#include <cstring>

#include "debug.h"
#include "mem.h"

int64_t store_mem_bytes = 0;

static void memNodeFree(mem_node *p)
{
    memTypeFree(p, MEM_MEM_NODE);
}

void memNodeHold(mem_node *node)
{
    node->uses++;
}

void memNodeRelease(void *data)
{
    mem_node *node = static_cast<mem_node *>(data);
    if (node->uses > 0) {
        node->uses--;
        return;
    }
    memNodeFree(node);
}

void memPageListClean(mem_page_list *list)
{
    mem_node *p = list->head;
    while (p) {
        mem_node *next = p->next;
        store_mem_bytes -= SM_PAGE_SIZE;
        memNodeRelease(p);
        p = next;
    }
    list->head = list->tail = nullptr;
    list->origin_offset = 0;
    list->generation++;
}

int memPageCount(const mem_page_list *list)
{
    int n = 0;
    for (const mem_node *p = list->head; p; p = p->next)
        n++;
    return n;
}

int64_t memFreeBelow(mem_page_list *list, int64_t target)
{
    int64_t start = list->origin_offset;
    mem_node *p = list->head;
    // The tail page is never freed: it is where the next append goes.
    while (p && p != list->tail && start + p->len <= target) {
        mem_node *next = p->next;
        start += p->len;
        store_mem_bytes -= SM_PAGE_SIZE;
        memNodeRelease(p);
        p = next;
    }
    list->head = p;
    list->origin_offset = start;
    return start;
}

// Puts page p, holding len bytes, at the end of the list.
static void memLinkPage(mem_page_list *list, mem_node *p, int len)
{
    p->len = static_cast<unsigned int>(len);
    p->uses = 0;
    p->next = nullptr;
    store_mem_bytes += SM_PAGE_SIZE;
    if (list->tail)
        list->tail->next = p;
    else
        list->head = p;
    list->tail = p;
}

void memAppend(mem_page_list *list, const char *bytes, int len)
{
    debug(19, 6, "memAppend: len %d\n", len);
    if (list->tail && list->tail->len < SM_PAGE_SIZE) {
        const int n = std::min(len, static_cast<int>(SM_PAGE_SIZE - list->tail->len));
        memcpy(list->tail->data + list->tail->len, bytes, n);
        list->tail->len += n;
        bytes += n;
        len -= n;
    }
    while (len > 0) {
        mem_node *p = static_cast<mem_node *>(memTypeAlloc(MEM_MEM_NODE));
        const int n = std::min(len, SM_PAGE_SIZE);
        memcpy(p->data, bytes, n);
        memLinkPage(list, p, n);
        bytes += n;
        len -= n;
    }
}

void memPrepareRoom(mem_page_list *list, int len, mem_room *room)
{
    room->iovcnt = 0;
    room->tail_room = 0;
    room->nfresh = 0;
    if (list->tail && list->tail->len < SM_PAGE_SIZE) {
        room->tail_room = static_cast<int>(SM_PAGE_SIZE - list->tail->len);
        room->iov[room->iovcnt++] = {list->tail->data + list->tail->len, static_cast<size_t>(room->tail_room)};
        len -= room->tail_room;
    }
    while (len > 0 && room->nfresh < MEM_ROOM_MAX_PAGES - 1) {
        mem_node *p = static_cast<mem_node *>(memTypeAlloc(MEM_MEM_NODE));
        room->fresh[room->nfresh++] = p;
        room->iov[room->iovcnt++] = {p->data, SM_PAGE_SIZE};
        len -= SM_PAGE_SIZE;
    }
}

void memCommitRoom(mem_page_list *list, mem_room *room, int n)
{
    debug(19, 6, "memCommitRoom: len %d\n", n);
    if (room->tail_room) {
        const int t = std::min(n, room->tail_room);
        list->tail->len += t;
        n -= t;
    }
    for (int i = 0; i < room->nfresh; i++) {
        mem_node *p = room->fresh[i];
        if (n <= 0) {
            memTypeFree(p, MEM_MEM_NODE);
            continue;
        }
        const int take = std::min(n, SM_PAGE_SIZE);
        memLinkPage(list, p, take);
        n -= take;
    }
    room->iovcnt = room->tail_room = room->nfresh = 0;
}

// A cursor's page is still in the list while the list has not been cleaned
// since and the front has not been freed past it.
static bool memCursorUsable(const mem_page_list *list, const mem_cursor *cursor, int64_t offset)
{
    return cursor->node && cursor->generation == list->generation && cursor->start >= list->origin_offset &&
           cursor->start <= offset;
}

// The page holding object offset `offset` (*page_start: the object offset
// of its first byte), or NULL when the list does not hold that offset.
static const mem_node *memSeek(const mem_page_list *list, int64_t offset, const mem_cursor *cursor, int64_t *page_start)
{
    const mem_node *p = list->head;
    if (!p)
        return nullptr;
    int64_t t_off = list->origin_offset;
    if (cursor && memCursorUsable(list, cursor, offset)) {
        p = cursor->node;
        t_off = cursor->start;
    }
    // A page that ends exactly at the offset is passed: the copy starts at
    // the beginning of the next one.
    while (t_off + p->len <= offset) {
        t_off += p->len;
        if (!p->next) {
            debug(19, 1, "memCopy: p->next == NULL\n");
            return nullptr;
        }
        p = p->next;
    }
    if (offset < t_off) {
        // Below the pages still held: the caller's offset was trimmed away.
        debug(19, 1, "memCopy: p->next == NULL\n");
        return nullptr;
    }
    *page_start = t_off;
    return p;
}

ssize_t memCopy(const mem_page_list *list, int64_t offset, char *buffer, size_t size, mem_cursor *cursor)
{
    debug(19, 6, "memCopy: offset %lld: size %d\n", static_cast<long long>(offset), static_cast<int>(size));
    assert(size > 0);
    int64_t t_off = 0;
    const mem_node *p = memSeek(list, offset, cursor, &t_off);
    if (!p)
        return 0;
    size_t copied = 0;
    size_t pos = static_cast<size_t>(offset - t_off);
    for (;;) {
        const size_t n = std::min(size - copied, static_cast<size_t>(p->len) - pos);
        memcpy(buffer + copied, p->data + pos, n);
        copied += n;
        if (copied == size || !p->next)
            break;
        t_off += p->len;
        pos = 0;
        p = p->next;
    }
    if (cursor)
        *cursor = mem_cursor{p, t_off, list->generation};
    return static_cast<ssize_t>(copied);
}

ssize_t memRefer(const mem_page_list *list, int64_t offset, size_t size, mem_span *spans, int max_spans, int *nspans,
                 mem_cursor *cursor)
{
    assert(size > 0 && max_spans > 0);
    *nspans = 0;
    int64_t t_off = 0;
    const mem_node *p = memSeek(list, offset, cursor, &t_off);
    if (!p)
        return 0;
    size_t referred = 0;
    size_t pos = static_cast<size_t>(offset - t_off);
    for (;;) {
        const size_t n = std::min(size - referred, static_cast<size_t>(p->len) - pos);
        mem_node *node = const_cast<mem_node *>(p);
        memNodeHold(node);
        spans[(*nspans)++] = mem_span{node, node->data + pos, n};
        referred += n;
        if (referred == size || !p->next || *nspans == max_spans)
            break;
        t_off += p->len;
        pos = 0;
        p = p->next;
    }
    if (cursor)
        *cursor = mem_cursor{p, t_off, list->generation};
    return static_cast<ssize_t>(referred);
}
