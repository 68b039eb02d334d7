// Forwarding of cache misses: one FwdState per fetch connects to the
// candidates peer selection gives it (or takes an idle connection), hands
// the descriptor to the protocol module for the URL's scheme, retries or
// re-forwards when a server fails before anything is stored, and turns the
// last failure into the entry's reply when nothing arrived.
//
// Ownership: the FwdState holds one lock on the entry, one link on the
// request and the candidate list. A protocol module never frees it: it
// reports with fwdFail, fwdComplete and fwdUnregister, or closes the server
// descriptor, whose close handler decides between a retry and the end.
#ifndef QUARN_FORWARD_H
#define QUARN_FORWARD_H

#include "delay_pools.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>

struct ErrorState;
struct FwdServer;
struct Packer;
struct StoreEntry;
struct request_t;

// Callback data of type FwdState.
struct FwdState {
    int client_sock;       // client descriptor, -1 for internal fetches
    StoreEntry *entry;     // locked while the state lives
    request_t *request;    // linked
    FwdServer *candidates; // the head is the one being tried
    int server_fd;         // -1 when none
    ErrorState *err;       // last failure (owned), or NULL
    time_t created_at;
    int tries;        // connection attempts, idle ones taken included
    int direct_tries; // attempts made straight to the origin
    struct {
        unsigned int no_retry : 1;
        unsigned int pasv_failed : 1;
    } flags;
};

#define FWD_MAX_TRIES 10
#define FWD_STATUS_MAX 600

// Fetches request into entry, a pending entry with nothing stored. Every
// outcome reaches the entry: the reply, or an error page. May complete the
// entry before returning (denials, shutdown), and the entry's readers may
// run inside the call: an idle server connection taken from the pool
// completes its connect (fwdConnectDone) at once, before fwdStart returns.
void fwdStart(int client_sock, StoreEntry *entry, request_t *request);
// Records a failure, replacing (and freeing) the previous one; takes err.
void fwdFail(FwdState *fwd, ErrorState *err);
// A protocol module's server connection failed: kind is ERR_READ_ERROR,
// ERR_WRITE_ERROR, ERR_ZERO_SIZE_OBJECT or ERR_READ_TIMEOUT, xerrno the
// system error (0 when none). Records the failure while the entry is still
// pending, with the status fwdServerFailureStatus gives it, and closes fd;
// the close handlers (the module's and the forwarder's) run inside the call.
void fwdServerFailed(FwdState *fwd, int fd, int kind, int xerrno);
// The reply status of a server connection failure of that kind: the same
// whatever the protocol, so a client and the forwarder's re-forwarding
// rules see one answer for one fault.
int fwdServerFailureStatus(int kind);
// Detaches fd (== server_fd) from the state without closing it.
void fwdUnregister(int fd, FwdState *fwd);
// The protocol module has the whole reply in the entry (or gave up with a
// reply there). May start a new attempt instead (re-forwarding).
void fwdComplete(FwdState *fwd);
// The read-defer test of server descriptors (data: the entry): 1 defer,
// 0 read, -1 read a delay-limited amount. fd -1 skips the delay pools.
int fwdDeferServerRead(int fd, void *data);
// Every protocol's reads of a reply from a server go through the delay
// pools of the entry's readers: the id to charge what is read to, with
// *read_sz cut to what the most generous waiting reader may take now (never
// below 1). 0, and *read_sz unchanged, on a no-delay neighbour's descriptor.
DelayId fwdServerReadDelay(int fd, const StoreEntry *e, int *read_sz);
// Whether a reply of this status may still be replaced by another
// attempt; readers see nothing of it until that is decided.
int fwdReforwardableReply(int status);
struct in_addr fwdPickOutgoingAddress(request_t *request);
unsigned char fwdPickOutgoingTos(request_t *request);
// Registers the "forward" report.
void fwdRegisterStats(void);
// The "forward" report: reply statuses by attempt number.
void fwdReportStatuses(Packer *p);
// Reply statuses counted so far for attempt try (1..10), status 0..600.
int fwdStatusCount(int attempt, int status);
// The FwdState of a pending fetch of entry, or NULL (tests, reports).
int fwdStatesInUse(void);

struct ServerCounters;
// The server counters of a URL protocol: http, ftp or other.
ServerCounters *statServerCounters(int protocol);
// Counts len bytes read from (FD_READ) or written to (FD_WRITE) a server
// socket: on the descriptor, in all server traffic and in the protocol's.
void fwdCountServerBytes(int fd, int direction, int protocol, int64_t len);
// Serves a cache_object URL into entry: the cache manager's, a layer above
// (objectcacheStart); NULL answers nothing.
extern void (*fwdCacheManagerStart)(int fd, request_t *request, StoreEntry *entry);

#endif
