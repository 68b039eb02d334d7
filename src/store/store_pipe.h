// The bytes of an object nobody keeps, on their way from the server's
// socket to its one reader's socket through a pipe of the entry's own: the
// kernel moves them (splice) and they never pass through our memory.
//
// Taken only when it changes nothing a reader or the cache could see: the
// entry is released (private key: no reader can join it), no disk writer
// runs, and its one reader has taken every byte in the pages and waits for
// the next ones without a buffer of its own (storeClientCopy with no buf).
// From then on every byte the server appends goes through the pipe, in
// order; the pages stop where the pipe begins. The reader takes the bytes
// with storeClientLendPipe and a spliced write (comm_writev_file), or, on
// any other path, with storeClientCopy, which reads them out of the pipe.
//
// Ownership: the MemObject holds its pipe (mem->pipe) and lets go of it in
// destroy_MemObject; a write the pipe is lent to holds it too, until it
// gives it back (storePipeReturn). The descriptors close with the last.
#ifndef QUARN_STORE_PIPE_H
#define QUARN_STORE_PIPE_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct StoreEntry;
struct MemObject;

struct StorePipe {
    int rfd;         // read end, non-blocking
    int wfd;         // write end, non-blocking
    size_t capacity; // what the pipe holds at most
    int64_t begin;   // object offset of its first byte: the pages end here
    int64_t in;      // bytes put in since begin (begin + in == inmem_hi)
    int64_t taken;   // bytes lent or read out since begin
    size_t lent;     // bytes of the write it is lent to, 0 when none
    // The pipe no longer holds exactly the bytes [begin + taken, begin + in):
    // a lent write ended before it had sent them all. Nothing more goes in
    // or out; the object fails rather than send a stale byte.
    bool broken;
    int links; // the MemObject's and a lending write's
};

// Whether the server's next bytes for e go through a pipe: true when e has
// one already (every later byte must go through it; a broken one fails the
// append), or when e may start one now (see above) and the pipe could be
// made. Makes the pipe; calls nothing back.
bool storePipeWanted(StoreEntry *e);
// Moves up to len (> 0) bytes from the socket fd into e's pipe (as many as
// it has room for) and appends them to e as storeAppend would, waking the
// reader. Only after storePipeWanted(e). Returns the bytes moved, 0 at the
// socket's end, -1 with errno set (EPIPE: the pipe is broken).
ssize_t storeAppendFromSocket(StoreEntry *e, int fd, size_t len);
// Bytes the server may move into mem's pipe now; 0 while it is full or
// broken. The reads of an entry with a pipe wait on this instead of on the
// gap between the pages and the reader.
size_t storePipeRoom(const MemObject *mem);
// Reads up to size bytes at the pipe's next unread offset into buf (a
// reader that copies). The count, or -1 when the pipe cannot give them.
ssize_t storePipeRead(StorePipe *p, char *buf, size_t size);
// Gives back a pipe lent to a write (a FREE function: the write's end).
void storePipeReturn(void *pipe);
// The MemObject lets go of its pipe (destroy_MemObject).
void storePipeRelease(MemObject *mem);
// Pipes made so far, process-wide (for tests and reports).
extern int storePipesMade;

#endif
