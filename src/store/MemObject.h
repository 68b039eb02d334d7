// The in-memory part of a StoreEntry: its pages, the readers attached to it,
// its parsed reply and request, swap-out progress, and the trim rule that
// decides how much of the front of the pages may go while readers and the
// disk writer still run.
#ifndef QUARN_MEMOBJECT_H
#define QUARN_MEMOBJECT_H

#include <cstdint>
#include <sys/time.h>

#include "mem.h"
#include "stmem.h"
#include "lists.h"

struct HttpReply;
struct request_t;
struct StoreEntry;
struct StorePipe;
struct storeIOState;

typedef void STABH(void *data);
struct peer;
// Peer selection's reply handler: (peer or NULL, peer type for the
// request, protocol, reply header, data).
typedef void IRCB(peer *p, int type, int protocol, void *header, void *data);

// One slot of a removal policy (NULL when the entry is not in the policy).
struct RemovalPolicyNode {
    void *data;
};

// From the "MemObject" pool. Owned by its StoreEntry (e->mem_obj); created
// by new_MemObject and freed only by destroy_MemObject.
struct MemObject {
    int method;         // request method code of the object
    char *url;          // owned
    mem_page_list data; // the pages
    int64_t inmem_hi;   // one past the last byte appended
    int64_t inmem_lo;   // first byte still in memory
    // Owned (one link), or NULL: the bytes from pipe->begin on are in this
    // pipe, not in the pages, which end there (store_pipe.h).
    StorePipe *pipe;
    dlink_chain clients; // store_client readers, newest first
    int nclients;
    struct {
        int64_t queue_offset; // bytes handed to the disk writer
        mem_node *memnode;    // last page handed to the disk writer
        storeIOState *sio;    // open cache file of the swap-out, or NULL
        int start_failed;     // no directory took the file: not tried again
    } swapout;
    HttpReply *reply; // owned; an empty reply from creation on
    // Set when reply was parsed from exactly the header bytes at the front
    // of the pages and has not changed since: a reader may copy it instead
    // of parsing those bytes again.
    int reply_parsed_from_data;
    request_t *request; // one link held, or NULL
    struct timeval start_ping;
    // When the request whose reply this is went out (0: not fetched here):
    // the fetch's duration counts into the reply's age.
    time_t request_time;
    IRCB *ping_reply_callback;
    void *ping_reply_data;
    struct {
        STABH *callback;
        void *data; // callback data, handed to the abort event
    } abort;
    char *log_url;          // owned
    RemovalPolicyNode repl; // place in the memory removal policy
    int id;                 // private-key id
    int64_t object_sz;      // reply header + body, -1 until known
    int swap_hdr_sz;        // swap-metadata header size, 0 until known
    int hot_pages;          // its pages in store_hot_pages while IN_MEMORY
    char *vary_headers;     // owned, or NULL
    // The client side's head of every hit on this object (the stored reply
    // header with the fields a hit never carries taken out), made at the
    // first hit: the stored bytes never change, so neither does it.
    struct {
        HttpReply *reply; // owned, or NULL until the first hit
        char *text;       // owned: status line and fields, packed
        int text_len;
        int hdr_sz;         // bytes of the stored header it was made from
        int relaxed_parser; // the parser's setting it was made with
    } hit_head;
};
MEM_TYPE_RECORD(MemObject, MEM_MEMOBJECT);

// Copies both texts (a NULL log_url stays NULL) and creates an empty reply.
MemObject *new_MemObject(const char *url, const char *log_url);
// Frees e->mem_obj with its pages, reply, request link and texts and sets
// e->mem_obj to NULL. An open swap-out file is a broken invariant (except at
// shutdown). The caller has already taken the entry out of the policy.
void destroy_MemObject(StoreEntry *e);
void storeMemObjectDebugDump(MemObject *mem);

// The trim rule: frees the front pages nobody needs any more. Returns -1 for
// special entries, 1 for IN_MEMORY entries, else whether the object may
// still be swapped out (when not, the entry is marked for release).
int storeSwapOutTrimMemory(StoreEntry *e);
int storeSwapOutWanted(const StoreEntry *e);
// The lowest object offset any reader still needs.
int64_t storeLowestNeededOffset(StoreEntry *e);
// Bytes the disk writer has put into the file (header excluded).
int64_t storeSwapOutObjectBytesOnDisk(const MemObject *mem);

#endif
