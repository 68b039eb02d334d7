// Refresh rules: whether a cached object may still be served without
// asking the origin server, from its Expires and Last-Modified times, the
// first matching refresh_pattern rule and the client's Cache-Control and
// reload; each answer is counted per kind of caller for the "refresh"
// report.
#ifndef QUARN_REFRESH_H
#define QUARN_REFRESH_H

#include <ctime>

struct Packer;
struct StoreEntry;
struct request_t;

// Why refreshCheck decided: below 200 fresh, from 200 stale.
enum refreshCheckReason {
    FRESH_REQUEST_MAX_STALE_ALL = 100,   // request max-stale without a value
    FRESH_REQUEST_MAX_STALE_VALUE,       // staleness below the request's max-stale
    FRESH_EXPIRES,                       // Expires not reached
    FRESH_LMFACTOR_RULE,                 // younger than the rule's share of its age at fetch
    FRESH_MIN_RULE,                      // younger than the rule's minimum
    FRESH_OVERRIDE_EXPIRES,              // past Expires, but override-expire and below the minimum
    FRESH_OVERRIDE_LASTMOD,              // past the share, but override-lastmod and below the minimum
    STALE_MUST_REVALIDATE = 200,         // the reply said must-revalidate
    STALE_RELOAD_INTO_IMS,               // a client reload turned into a revalidation
    STALE_FORCED_RELOAD,                 // a client reload (the request gets REQ_NOCACHE)
    STALE_EXCEEDS_REQUEST_MAX_AGE_VALUE, // older than the request's max-age
    STALE_EXPIRES,                       // Expires reached
    STALE_MAX_RULE,                      // older than the rule's maximum
    STALE_LMFACTOR_RULE,                 // older than the rule's share of its age at fetch
    STALE_DEFAULT = 299                  // older than the rule's minimum, nothing else known
};

// The decision for entry as of now + delta seconds. request may be NULL;
// a client reload may set its REQ_NOCACHE. Counts nothing.
int refreshCheck(const StoreEntry *entry, request_t *request, time_t delta);

// The decisions of each kind of caller, counted under its name; true
// (non-zero) when stale. Client hits check now, ICP queries now + 30 s,
// HTCP queries now + 10 s, digests now + delta (with the request of the
// entry's memory part, if any).
int refreshHttpStale(const StoreEntry *entry, request_t *request);
int refreshIcpStale(const StoreEntry *entry, request_t *request);
int refreshHtcpStale(const StoreEntry *entry, request_t *request);
int refreshDigestStale(const StoreEntry *entry, time_t delta);
// Whether a newly fetched object is worth keeping: fresh a minute from now,
// or else with a Last-Modified time and not known to be empty.
int refreshWorthStoring(const StoreEntry *entry);

// The maximum age (seconds) of the first rule matching url; 259200 (three
// days, the built-in rule's) when none matches.
time_t getMaxAge(const char *url);

// Clears the counters, registers the "refresh" report. Start-up.
void refreshSetup(void);
void refreshStats(Packer *p);

#endif
