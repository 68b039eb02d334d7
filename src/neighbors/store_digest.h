// The local digest: a digest of this cache's own objects, rebuilt from the
// store table every digest_rebuild_period and published every
// digest_rewrite_period as the store object of
// "/quarn-internal-periodic/store_digest" (a control block, then the mask).
// Rebuild and rewrite run as events, one chunk per event; each waits while
// the other holds its lock, and whichever finishes resumes the other.
#ifndef QUARN_STORE_DIGEST_H
#define QUARN_STORE_DIGEST_H

#include <ctime>

struct CacheDigest;
struct Packer;
struct StoreEntry;

// The local digest, NULL with digest_generation off. Owned here; readers
// must not keep it across events (a rebuild may resize it).
extern CacheDigest *store_digest;

// From the store's start-up: sizes the digest and registers the report.
void storeDigestSetup(void);
// Once the store's validation is complete: the first rebuild and rewrite.
void storeDigestOnStoreReady(void);
// After a reconfigure: the next rebuild and rewrite come one period (as now
// configured) after the last ones finished, at once when that is past.
void storeDigestReconfigure(void);
// Final shutdown and tests: drops the digest, the events and any rewrite.
void storeDigestFree(void);

// Whether e may go into the digest (cachable, public, fresh, not too big).
int storeDigestAddable(const StoreEntry *e);
// The capacity the store's size and entries call for.
int storeDigestCalcCap(void);

// The "store_digest" report.
void storeDigestStatsPage(Packer *p);

// Events, for the tests that drive them.
void storeDigestRebuildStart(void *unused);
void storeDigestRewriteStart(void *unused);

#endif
