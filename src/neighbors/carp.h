// CARP: parents chosen by hashing the URL with each parent's name, weighted
// by the parents' carp-load-factor shares. Owns the "carp" report.
#ifndef QUARN_CARP_H
#define QUARN_CARP_H

#include <cstdint>

struct Packer;
struct peer;
struct request_t;

// The string hash of host names and URLs (bytes taken as signed).
uint32_t carpHashText(const char *text);
// A peer's hash from its host name (the configuration stores it).
uint32_t carpPeerHash(const char *host);
// Computes every peer's load multiplier from the configured factors; called
// after each configuration read. Factors outside 0..1 or not summing to 1.0
// (three places) end the process naming the sum.
void carpSetup(void);
// The score of a peer for a URL hash: the whole part of the product.
uint64_t carpScore(uint32_t url_hash, const peer *p);
// The CARP parent for the request: the highest score among the parents with
// a factor that usable(parent, request) accepts (peer selection passes
// peerHTTPOkay && peerIsUp); NULL when none. A NULL test accepts all.
typedef int CarpPeerUsable(peer *p, request_t *request);
peer *carpSelectParent(request_t *request, CarpPeerUsable *usable);
// The same choice for a URL text (what carpSelectParent hashes).
peer *carpSelectParentForUrl(const char *url, request_t *request, CarpPeerUsable *usable);
// The "carp" report.
void carpStatsPage(Packer *p);

#endif
