// Server-side HTTP: one HTTP/1.0 fetch on a descriptor the forwarder has
// connected, to an origin server or a neighbour cache. Builds and writes
// the request (relaying a client body), reads the reply into the entry,
// parses its header as soon as it is complete, decides whether the object
// may be cached and under which Vary mark, and parks a connection that
// ended cleanly with keep-alive in the idle pool.
//
// Ownership: the HttpStateData lives until its descriptor closes (its close
// handler frees it) or, for a parked connection, until right after the
// park. It reports to the forwarder only through fwdFail, fwdComplete,
// fwdUnregister and the close of the descriptor.
#ifndef QUARN_HTTP_H
#define QUARN_HTTP_H

#include "HttpStatusLine.h"
#include "http_framing.h"
#include "MemBuf.h"

struct FwdState;
struct HttpHeader;
struct HttpReply;
struct StoreEntry;
struct peer;
struct request_t;

// Flag bits of HttpStateData, also the flags of httpBuildRequestHeader.
#define HTTP_FLAG_VIA_PEER 0x1
#define HTTP_FLAG_KEEPALIVE 0x2
#define HTTP_FLAG_ONLY_IF_CACHED 0x4

// Callback data of type HttpStateData.
struct HttpStateData {
    StoreEntry *entry;    // locked
    request_t *request;   // as sent (a peer gets its own copy); linked
    MemBuf reply_hdr_buf; // the reply header collected so far
    int reply_hdr_state;  // 0 collecting, 2 done (also for non-HTTP or too large)
    peer *_peer;          // NULL for an origin server
    int server_eof;
    request_t *client_request; // as the client sent it; linked
    int fd;                    // -1 once parked
    struct {
        unsigned int via_peer : 1;
        unsigned int keepalive : 1;
        unsigned int only_if_cached : 1;
        unsigned int broken_keepalive : 1;
        unsigned int abuse_noted : 1;
        unsigned int request_written : 1;
        unsigned int chunked : 1; // the body's end is found by following its chunks
    } flags;
    HttpChunkScan chunks; // how far the chunked framing was followed
    FwdState *fwd;
    char *body_chunk; // 8192-byte buffer waiting to be written, or NULL
    int body_chunk_len;
};

// Starts the fetch on fwd->server_fd (fwdDispatch calls it).
void httpStart(FwdState *fwd);
// Fills hdr_out (empty, owner request) with the header to forward.
// entry may be NULL. flags: HTTP_FLAG_* bits.
void httpBuildRequestHeader(request_t *request, request_t *client_request, StoreEntry *entry, HttpHeader *hdr_out,
                            int flags);
// True for GET and HEAD.
int httpMethodCachable(int method);
// 1 cachable, 0 not, -1 negatively cachable: the decision for the reply
// just parsed into the entry (exposed for tests).
int httpReplyCachability(HttpStateData *state);

#endif
