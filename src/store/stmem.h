// The page chain that holds an object's bytes in memory: 4096-byte pooled
// pages appended at the tail and freed from the front, addressed by 64-bit
// object offsets. Pages can be shared with queued disk writes by reference.
#ifndef QUARN_STMEM_H
#define QUARN_STMEM_H

#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

#include "mem.h"

#define SM_PAGE_SIZE 4096

// One page. Comes from the "mem_node" pool, unzeroed (a pool of buffers:
// memAppend sets every field); the page list owns it, and each queued disk
// write that points into it holds one extra use.
struct mem_node {
    char data[SM_PAGE_SIZE];
    unsigned int len; // bytes used, 1..SM_PAGE_SIZE
    int uses;         // extra references held by writes that send it (memRefer)
    mem_node *next;
};
MEM_TYPE_RECORD(mem_node, MEM_MEM_NODE);

// Empty: head, tail and origin_offset all zero.
struct mem_page_list {
    mem_node *head;
    mem_node *tail;
    int64_t origin_offset; // object offset of the head page's first byte
    uint32_t generation;   // counts memPageListClean: older cursors are stale
};

// Where a reader's last copy ended (the page and the object offset of its
// first byte), so that the next copy goes on from there instead of walking
// the list from its head: reading an object in steps costs its length, not
// its length squared. Only a hint, checked on every use: pages leave a list
// only from its front (memFreeBelow moves origin_offset past them) or all
// at once (memPageListClean bumps the generation). All zero: no hint yet.
struct mem_cursor {
    const mem_node *node;
    int64_t start;
    uint32_t generation;
};

// Bytes held by the pages of every list, 4096 per page whatever its len.
extern int64_t store_mem_bytes;

// Copies len bytes to the end of the list, filling the tail page first.
void memAppend(mem_page_list *list, const char *bytes, int len);

// Room at the end of a list for a read that puts its bytes straight into
// the pages: the free end of the tail page, then fresh pages. They become
// the list's bytes only through memCommitRoom, which must follow before the
// list is touched otherwise.
enum { MEM_ROOM_MAX_PAGES = 65 };
struct mem_room {
    struct iovec iov[MEM_ROOM_MAX_PAGES];
    int iovcnt;
    int tail_room;                       // bytes offered in the tail page
    mem_node *fresh[MEM_ROOM_MAX_PAGES]; // pages not yet in the list
    int nfresh;
};
// Offers at least min(len, 64 pages) bytes of room.
void memPrepareRoom(mem_page_list *list, int len, mem_room *room);
// The first n bytes of the room (n may be 0) join the list, as memAppend
// would have put them; fresh pages left unused go back to their pool.
void memCommitRoom(mem_page_list *list, mem_room *room, int n);
// Copies at most size bytes (size > 0) starting at object offset `offset`
// into buffer; returns the count, less than size where the pages end, 0 when
// the offset is not in the list. Allocates nothing. With a cursor, starts
// from it when it is still good and at or before offset, and leaves it on
// the last page copied from.
ssize_t memCopy(const mem_page_list *list, int64_t offset, char *buffer, size_t size, mem_cursor *cursor = nullptr);
// Part of a page lent to a reader that sends it without copying it: the
// reader holds one use of the page (memNodeHold) until it calls
// memNodeRelease(node).
struct mem_span {
    mem_node *node;
    const char *bytes;
    size_t len;
};
// memCopy without the copy: describes at most size bytes at `offset` as at
// most max_spans spans (*nspans of them), each holding its page. Returns the
// bytes described, 0 when the offset is not in the list. The bytes of a page
// up to its len never change, so the spans stay good however the list
// grows or shrinks meanwhile.
ssize_t memRefer(const mem_page_list *list, int64_t offset, size_t size, mem_span *spans, int max_spans, int *nspans,
                 mem_cursor *cursor = nullptr);
// Frees every page that ends at or below target, never the tail page.
// Returns the new origin offset (at most target).
int64_t memFreeBelow(mem_page_list *list, int64_t target);
// Frees every page and empties the list; cursors into it become stale.
void memPageListClean(mem_page_list *list);
// The pages of the list (a walk: for lists that no longer grow).
int memPageCount(const mem_page_list *list);

// A write that sends the page takes a use of it; the release drops it, or
// returns the page to its pool once the list has let go of it too.
void memNodeHold(mem_node *node);
void memNodeRelease(void *node);

#endif
