// Peer digests: this cache's copy of a neighbour's cache digest and the
// fetching of it. A copy is fetched once a lookup first needs it, then again
// at its expiry (plus 300 s), never within 300 s of the last fetch from that
// neighbour nor within 60 s of any digest request, with back-off doubling
// from 300 s after failures. The fetch goes through the forwarding path into
// a store entry and is read back in three stages: reply header, 128-byte
// control block, mask (straight into the copy).
#ifndef QUARN_PEER_DIGEST_H
#define QUARN_PEER_DIGEST_H

#include <cstdint>
#include <ctime>
#include <string>

#include "counters.h"
#include "stat_counters.h"

struct CacheDigest;
struct DigestCBlock;
struct Packer;
struct peer;
struct request_t;
struct StoreEntry;

enum {
    PD_NEEDED = 1,    // a lookup asked for it
    PD_USABLE = 2,    // the copy may be used
    PD_REQUESTED = 4, // a fetch is running
};

// Callback data "PeerDigest". Holds one lock on its peer; the peer holds it
// (peer->digest). Freed by peerDigestPeerGone, or by the running fetch's end
// when the peer went during it.
struct PeerDigest {
    peer *p;         // locked; NULL once gone
    CacheDigest *cd; // the usable copy, or NULL
    std::string host;
    std::string req_result; // reason the last fetch ended with
    unsigned int flags;     // PD_*
    struct {
        time_t initialized;
        time_t needed;
        time_t next_check; // 0 while a check runs
        int retry_delay;   // s; 0 after a success
        time_t requested;
        int req_delay; // s the last fetch took
        time_t received;
    } times;
    CacheDigestGuessStats stats_guess;
    struct {
        int msgs;
        KbCounter kbytes;
    } sent, recv;
};

// A digest record for p (not "no-digest"); the caller stores it in
// p->digest. Locks p.
PeerDigest *peerDigestNew(peer *p);
// The first lookup that wants the copy: marks it needed and checks at once.
void peerDigestMarkNeeded(PeerDigest *pd);
// The peer is being freed: destroys the record now, or at the end of the
// running fetch.
void peerDigestPeerGone(PeerDigest *pd);
// Whether a lookup may use the copy now.
int peerDigestUsable(const PeerDigest *pd);

// Checks a control block (network order) from pd's peer and makes pd's copy
// fit it: 1 when the block is usable, else 0 with the reason logged.
// content_length: the reply's, -1 when unknown.
int peerDigestCheckCBlock(PeerDigest *pd, const DigestCBlock *cblock, int64_t content_length);
// A complete copy with more than 65 % of its bits on predicts nothing.
int peerDigestUseful(const PeerDigest *pd);

// One neighbour's part of "digest_stats".
void peerDigestStatsPage(const PeerDigest *pd, Packer *p);

// The check event, for tests.
void peerDigestCheck(void *data);

#endif
