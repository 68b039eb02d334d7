// Peer selection: where a request that must be fetched may go, as an
// ordered list of forwarding candidates (directly to the origin server, or
// a neighbour cache), each tagged with how it was chosen. It may wait for
// ICP replies of the neighbours (with the entry in PING_WAITING) before
// calling back; the WAIS relay stands for the origin of WAIS URLs.
#ifndef QUARN_PEER_SELECT_H
#define QUARN_PEER_SELECT_H

#include "HierarchyNote.h"
#include "mem.h"

struct peer;
struct request_t;
struct StoreEntry;

// One forwarding candidate (pool "FwdServer"). The peer, when there is
// one, is callback-data locked while the record lives.
struct FwdServer {
    peer *_peer; // NULL: directly to the origin server
    hier_code code;
    FwdServer *next;
};
MEM_TYPE_RECORD(FwdServer, MEM_FWD_SERVER);

enum directDecision { DIRECT_UNKNOWN, DIRECT_NO, DIRECT_MAYBE, DIRECT_YES };

// (candidates or NULL, callback data). The list belongs to the callee.
typedef void PSC(FwdServer *candidates, void *data);

// Starts a selection for request (entry may be NULL). callback runs exactly
// once, only while data is still valid, and may run before peerSelect
// returns (or later, from the ICP read handler or the query time-out);
// data is locked meanwhile.
void peerSelect(request_t *request, StoreEntry *entry, PSC *callback, void *data);
void peerSelectStatsReset(void);
// Appends a candidate (peer may be NULL) at the end of *list.
void peerAddFwdServer(FwdServer **list, peer *p, hier_code code);

// Frees one candidate (unlocking its peer) and a whole list.
void fwdCandidateFree(FwdServer *fs);
void fwdCandidatesFree(FwdServer **list);

#endif
