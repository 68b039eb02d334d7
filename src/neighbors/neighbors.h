// Neighbour caches at run time: their addresses, liveness, round-trip
// times and counts; the ICP and HTCP queries of one request and the
// accounting of every reply; the choice by neighbours' digests; the simple
// parent choices; the "server_list" and "non_peers" reports.
//
// Peers are callback data (type "peer") made and freed by the
// configuration; a holder of a lock sees a removed peer invalid. The reply
// callback handed to neighborsUdpPing runs from the ICP read handler, never
// before neighborsUdpPing returns.
#ifndef QUARN_NEIGHBORS_H
#define QUARN_NEIGHBORS_H

#include "HierarchyNote.h"
#include "peer.h"
#include "store_key_md5.h"

#include <netinet/in.h>

struct CfPeerHooks;
struct htcpTstResult;
struct icpHeader;
struct request_t;
struct StoreEntry;
struct Packer;

// (peer or NULL, peer type for the request, PROTO_ICP or PROTO_HTCP, reply
// header in host order, data). The same shape as the entry's IRCB.
typedef void IRCB(peer *p, int type, int protocol, void *header, void *data);

// What the neighbour layer needs from higher ones; each may be NULL.
// fetch: starts fetching request into entry with no client (the
// forwarding layer's fwdStart), for the digests and network-database
// exchanges of neighbours; NULL fetches nothing, so those fail as a fetch
// that failed. outgoingAddress: the tcp_outgoing_address
// choice for a connection that serves no request (the peer probes); NULL
// binds them to any address. recentClientRequests: the client requests of
// the last five minutes; NULL counts as some, so the peers' addresses are
// looked up again on schedule.
struct NeighborsHooks {
    void (*fetch)(StoreEntry *entry, request_t *request);
    struct in_addr (*outgoingAddress)(void);
    int (*recentClientRequests)(void);
};
extern NeighborsHooks neighborsHooks;

// What the configuration reader tells this layer of each peer it makes and
// frees (peer digests, round-robin decay events); registered by src/wiring.
extern const CfPeerHooks neighborsConfigHooks;
// After every configuration: drops a peer that is this cache itself,
// resolves the peers, registers the reports.
void neighborsStart(void);
void peerRefreshDNS(void *forced);
void peerRemove(peer *p);
peer *peerLookupByName(const char *name);
peer *peerListFirst(void);
peer *peerListNext(const peer *p);

const char *peerTypeLabel(const peer *p);
peer_type peerTypeForRequest(const peer *p, const request_t *request);
int peerAllowedForRequest(peer *p, request_t *request);
int peerWantsQuery(peer *p, request_t *request);
int peerHTTPOkay(peer *p, request_t *request);
int peerIsUp(peer *p);
int neighborsCount(request_t *request);
// The peer one of whose addresses and whose ICP port are the sender's.
peer *whichPeer(const struct sockaddr_in *from);

// Called by forwarding for every server connection to a peer.
void peerNoteConnectFailure(peer *p);
void peerNoteConnectSuccess(peer *p);

// Sends the queries of one request; returns the number of peers queried,
// with the replies to wait for and the time-out (ms) in the out values.
int neighborsUdpPing(request_t *request, StoreEntry *entry, IRCB *callback, void *data, int *exprep, int *timeout);
// One ICP reply (header in host order) for the entry of key; key NULL when
// the reply names no entry we still know.
void neighborsUdpAck(const StoreKey *key, icpHeader *header, const struct sockaddr_in *from);
// A TST reply from an "htcp" peer for the query whose store key is key.
void neighborsHtcpReply(peer *p, const cache_key *key, htcpTstResult *htcp, const struct sockaddr_in *from);

peer *getDefaultParent(request_t *request);
peer *getRoundRobinParent(request_t *request);
peer *getFirstUpParent(request_t *request);
peer *getAnyParent(request_t *request);

// The peer whose digest holds the request (the closest by measured RTT when
// several do), or NULL; notes the lookup in the request's hierarchy record.
// The first lookup of a peer's digest only marks it needed.
peer *neighborsDigestSelect(request_t *request);

// Whether every neighbour understands private keys.
int neighborsDoPrivateKeys(void);

void peerDumpOptions(Packer *p, const peer *e);
void neighborDumpPeers(Packer *p);
void neighborDumpNonPeers(Packer *p);

// The query time-out for the expected replies and RTT sums (ms), as
// neighborsUdpPing computes it.
int neighborsQueryTimeout(int parents, int parent_rtt, int siblings, int sibling_rtt, int mcast_expected,
                          int mcast_rtt);

// Forgets the non-peer records (at shutdown and in tests).
void neighborsFreeNonPeers(void);

#endif
