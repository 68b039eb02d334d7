// Refresh rules: the staleness of a cached object by its own times and the
// matching refresh_pattern rule, the client's say in it (reload, max-age,
// max-stale), and the per-caller counters of the "refresh" report.
// Deliberately not here: parsing refresh_pattern lines (the configuration
// reader builds the rules) and acting on the answer (the callers do).
#include "refresh.h"

#include "HttpHdrCc.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "debug.h"
#include "globals.h"
#include "rfc1123.h"
#include "store.h"
#include "url.h"
#include "util.h"

#include <cstring>
#include <regex.h>

// The callers whose decisions are counted, in the order of the report.
enum refreshCountsEnum { rcHTTP, rcICP, rcHTCP, rcCDigest, rcStore, rcCount };

struct RefreshCounts {
    const char *proto;
    int total;
    // One slot per refreshCheck result. The + 1 makes room for STALE_DEFAULT itself, so a result
    // code above it would need a larger array.
    int status[STALE_DEFAULT + 1];
};
// Indexed by refreshCountsEnum. refreshCount adds to it, refreshStats reads it, and refreshSetup
// clears it and gives the rows their names.
static RefreshCounts refreshCounts[rcCount];

// Which test of the staleness computation decided.
struct stale_flags {
    // Set whenever the object has its own expiry time, whether that made it fresh or stale;
    // lmfactor likewise marks the rule used, not its outcome.
    unsigned int expires : 1;
    // Set only for a fresh result. When age passes the minimum no flag is set at all, which
    // refreshCheck reports as STALE_DEFAULT.
    unsigned int min : 1;
    unsigned int lmfactor : 1;
    // Set only for a stale result, when age is above the rule's maximum.
    unsigned int max : 1;
};

// The rule of URLs no refresh_pattern matches: fresh for a fifth of the
// age the object had when fetched, at most three days.
static refresh_t DefaultRefresh = {
    const_cast<char *>("<none>"), {}, 0, 0.2, 259200, 0, nullptr,
};

// The first matching rule in configuration order wins, so a broad pattern placed early hides the
// later ones. NULL means that none matched, and the callers then turn to DefaultRefresh.
static const refresh_t *refreshLimits(const char *url)
{
    for (const refresh_t *R = Config.refresh_pattern; R; R = R->next)
        if (regexec(&R->compiled_pattern, url, 0, nullptr, 0) == 0)
            return R;
    return nullptr;
}

// Compares the text of the patterns and runs no regex: it finds the rule written exactly as the
// given string, for an entry whose URL is unknown.
static const refresh_t *refreshUncompiledPattern(const char *pattern)
{
    for (const refresh_t *R = Config.refresh_pattern; R; R = R->next)
        if (strcmp(R->pattern, pattern) == 0)
            return R;
    return nullptr;
}

// Seconds past freshness, -1 while fresh; sf says which test decided.
static int refreshStaleness(const StoreEntry *entry, time_t check_time, time_t age, const refresh_t *R, stale_flags *sf)
{
    // An explicit expiry time settles the matter alone; the rule's min, pct and max are not looked
    // at. Reaching that time exactly gives 0, which already counts as stale: with expires 1000, a
    // check at 999 returns -1, at 1000 returns 0 and at 1030 returns 30.
    if (entry->expires > -1) {
        sf->expires = 1;
        if (entry->expires > check_time) {
            debug(22, 3, "FRESH: expires %lld >= check_time %lld \n", static_cast<long long>(entry->expires),
                  static_cast<long long>(check_time));
            return -1;
        }
        debug(22, 3, "STALE: expires %lld < check_time %lld \n", static_cast<long long>(entry->expires),
              static_cast<long long>(check_time));
        return static_cast<int>(check_time - entry->expires);
    }
    assert(age >= 0);
    // Comes before the last-modified test so that the maximum caps it: an object unchanged for
    // years would otherwise stay fresh for a large share of that time.
    if (age > R->max) {
        debug(22, 3, "STALE: age %lld > max %d \n", static_cast<long long>(age), R->max);
        sf->max = 1;
        return static_cast<int>(age - R->max);
    }
    // Needs a modification time earlier than the fetch; otherwise the age at fetch would be zero
    // or negative and the minimum decides instead. With lastmod 5000, timestamp 10000 and pct 0.2,
    // stale_age is 1000: an age of 400 is fresh, and an age of 1500 is 500 seconds stale.
    if (entry->lastmod > -1 && entry->timestamp > entry->lastmod) {
        const time_t stale_age = static_cast<time_t>((entry->timestamp - entry->lastmod) * R->pct);
        sf->lmfactor = 1;
        if (age < stale_age) {
            debug(22, 3, "FRESH: age %lld <= stale_age %lld\n", static_cast<long long>(age),
                  static_cast<long long>(stale_age));
            return -1;
        }
        debug(22, 3, "STALE: age %lld > stale_age %lld\n", static_cast<long long>(age),
              static_cast<long long>(stale_age));
        return static_cast<int>(age - stale_age);
    }
    if (age > R->min) {
        debug(22, 3, "STALE: age %lld > min %d\n", static_cast<long long>(age), R->min);
        return static_cast<int>(age - R->min);
    }
    debug(22, 3, "FRESH: age %lld <= min %d\n", static_cast<long long>(age), R->min);
    sf->min = 1;
    return -1;
}

// Returns the reason code for the entry as it will stand delta seconds from now. The order of the
// tests is the policy: must-revalidate first, then the client's wishes, then the entry's own
// staleness with the rule's overrides. The request may be NULL, which skips the client's part;
// otherwise its flags may be changed here.
int refreshCheck(const StoreEntry *entry, request_t *request, time_t delta)
{
    const char *uri = nullptr;
    if (entry->mem_obj)
        uri = entry->mem_obj->url;
    else if (request)
        uri = urlFormatFull(request);
    const time_t check_time = curtime + delta;
    // A timestamp later than the check time gives age 0 rather than a negative age, which the
    // assertion in refreshStaleness would not accept.
    const time_t age = entry->timestamp < check_time ? check_time - entry->timestamp : 0;
    debug(22, 3, "refreshCheck: '%s'\n", uri ? storeUrlForLog(uri) : "<none>");

    // Without a URL there is nothing to match, so the rule written as "." stands in, if one is
    // configured.
    const refresh_t *R = uri ? refreshLimits(uri) : refreshUncompiledPattern(".");
    if (!R)
        R = &DefaultRefresh;
    stale_flags sf = {};
    const int staleness = refreshStaleness(entry, check_time, age, R, &sf);
    debug(22, 3, "Staleness = %d\n", staleness);
    debug(22, 3, "refreshCheck: Matched '%s %d %d%% %d'\n", R->pattern, R->min, static_cast<int>(100.0 * R->pct),
          R->max);
    debug(22, 3, "refreshCheck: age = %lld\n", static_cast<long long>(age));
    debug(22, 3, "\tcheck_time:\t%s\n", rfc1123Format(check_time));
    debug(22, 3, "\tentry->timestamp:\t%s\n", rfc1123Format(entry->timestamp));

    // Tested ahead of the request and the override options, so neither a client's max-stale nor
    // override-expire can make such an entry fresh once it is stale.
    if (EBIT_TEST(entry->flags, ENTRY_REVALIDATE) && staleness > -1) {
        debug(22, 3, "refreshCheck: YES: Must revalidate stale response\n");
        return STALE_MUST_REVALIDATE;
    }
    if (request) {
        // A reload is answered as stale even when the entry is still fresh. With ignore-reload the
        // code falls through instead, and the remaining tests decide as for an ordinary request.
        if (request->flags & REQ_SOFT_RELOAD) {
            if (!(R->flags & REFRESH_IGNORE_RELOAD)) {
                if ((R->flags & REFRESH_RELOAD_INTO_IMS) || Config.reload_into_ims) {
                    debug(22, 3, "refreshCheck: YES: reload-into-ims\n");
                    return STALE_RELOAD_INTO_IMS;
                }
                debug(22, 3, "refreshCheck: YES: client reload\n");
                // Changes the caller's request, not just the answer. The reload-into-ims branch
                // above returns without setting this flag.
                request->flags |= REQ_NOCACHE;
                return STALE_FORCED_RELOAD;
            }
            debug(22, 3, "refreshCheck: MAYBE: ignore-reload\n");
        }
        if (const HttpHdrCc *cc = request->cache_control) {
            // A forced revalidation (max-age=0) is what ignore-reload ignores.
            const bool ignored = cc->max_age == 0 && (R->flags & REFRESH_IGNORE_RELOAD);
            // Compares with the age, not the staleness, so a client can refuse an entry that is
            // still fresh: max-age=60 rejects one aged 61 but not one aged 60. The age includes
            // delta, and -1 means that no max-age was sent.
            if (cc->max_age > -1 && !ignored && cc->max_age < age) {
                debug(22, 3, "refreshCheck: YES: age > client-max-age\n");
                return STALE_EXCEEDS_REQUEST_MAX_AGE_VALUE;
            }
            if (EBIT_TEST_CC(cc, CC_MAX_STALE) && staleness > -1) {
                // A negative value stands for max-stale without a number, which accepts any
                // staleness.
                if (cc->max_stale < 0) {
                    debug(22, 3, "refreshCheck: NO: max-stale wildcard\n");
                    return FRESH_REQUEST_MAX_STALE_ALL;
                }
                if (staleness < cc->max_stale) {
                    debug(22, 3, "refreshCheck: NO: staleness < max-stale\n");
                    return FRESH_REQUEST_MAX_STALE_VALUE;
                }
            }
        }
    }
    if (staleness < 0) {
        if (sf.expires)
            return FRESH_EXPIRES;
        if (sf.lmfactor)
            return FRESH_LMFACTOR_RULE;
        // A fresh result comes from one of three tests, and two are ruled out above, so the
        // minimum must have decided.
        assert(sf.min);
        return FRESH_MIN_RULE;
    }
    if (sf.expires) {
        // The override applies only while the object is younger than the rule's minimum. With min
        // 3600, an object aged 600 that expired 100 seconds ago is still served as fresh; at age
        // 3600 it is stale.
        if ((R->flags & REFRESH_OVERRIDE_EXPIRE) && age < R->min) {
            debug(22, 3, "refreshCheck: NO: age < min && override-expire\n");
            return FRESH_OVERRIDE_EXPIRES;
        }
        return STALE_EXPIRES;
    }
    // No override option is consulted here: past the maximum, the entry is stale whatever the
    // rule's flags.
    if (sf.max)
        return STALE_MAX_RULE;
    if (sf.lmfactor) {
        if ((R->flags & REFRESH_OVERRIDE_LASTMOD) && age < R->min) {
            debug(22, 3, "refreshCheck: NO: age < min && override-lastmod\n");
            return FRESH_OVERRIDE_LASTMOD;
        }
        return STALE_LMFACTOR_RULE;
    }
    return STALE_DEFAULT;
}

// Hands the reason back so that callers can count and compare in one expression. It is used as an
// index unchecked, so it must lie between 0 and STALE_DEFAULT.
static int refreshCount(int which, int reason)
{
    refreshCounts[which].total++;
    refreshCounts[which].status[reason]++;
    return reason;
}

int refreshHttpStale(const StoreEntry *entry, request_t *request)
{
    // Relies on the numbering of the codes: the fresh ones must stay below STALE_MUST_REVALIDATE
    // and the stale ones at or above it. The other callers compare the same way.
    return refreshCount(rcHTTP, refreshCheck(entry, request, 0)) >= STALE_MUST_REVALIDATE;
}

int refreshIcpStale(const StoreEntry *entry, request_t *request)
{
    // Judged 30 seconds ahead, so that a hit announced to a peer does not go stale before the peer
    // fetches it. An object expiring in 20 seconds is fresh for HTTP but 10 seconds stale here.
    return refreshCount(rcICP, refreshCheck(entry, request, 30)) >= STALE_MUST_REVALIDATE;
}

int refreshHtcpStale(const StoreEntry *entry, request_t *request)
{
    return refreshCount(rcHTCP, refreshCheck(entry, request, 10)) >= STALE_MUST_REVALIDATE;
}

int refreshDigestStale(const StoreEntry *entry, time_t delta)
{
    // The request that the entry's memory object holds, if any, takes part, so its cache
    // directives can affect the answer too.
    request_t *request = entry->mem_obj ? entry->mem_obj->request : nullptr;
    return refreshCount(rcCDigest, refreshCheck(entry, request, delta)) >= STALE_MUST_REVALIDATE;
}

// Nonzero if the object will still be fresh in a minute, or if it will be stale but could be
// revalidated: it has a modification time and its reply is not known to be empty.
int refreshWorthStoring(const StoreEntry *entry)
{
    const int reason = refreshCount(rcStore, refreshCheck(entry, nullptr, 60));
    if (reason < STALE_MUST_REVALIDATE)
        return 1;
    if (entry->lastmod < 0)
        return 0;
    if (entry->mem_obj && entry->mem_obj->reply && entry->mem_obj->reply->content_length == 0)
        return 0;
    return 1;
}

time_t getMaxAge(const char *url)
{
    debug(22, 3, "getMaxAge: '%s'\n", storeUrlForLog(url));
    if (const refresh_t *R = refreshLimits(url))
        return R->max;
    return DefaultRefresh.max;
}

// ---- The report ------------------------------------------------------------

struct ReasonLabel {
    int code;
    const char *label;
};

// The table's order is the report's order. A code left out would be counted in the total but have
// no row in the histogram.
static const ReasonLabel ReasonLabels[] = {
    {FRESH_REQUEST_MAX_STALE_ALL, "Fresh: request max-stale wildcard"},
    {FRESH_REQUEST_MAX_STALE_VALUE, "Fresh: request max-stale value"},
    {FRESH_EXPIRES, "Fresh: expires time not reached"},
    {FRESH_LMFACTOR_RULE, "Fresh: refresh_pattern last-mod factor percentage"},
    {FRESH_MIN_RULE, "Fresh: refresh_pattern min value"},
    {FRESH_OVERRIDE_EXPIRES, "Fresh: refresh_pattern override expires"},
    {FRESH_OVERRIDE_LASTMOD, "Fresh: refresh_pattern override lastmod"},
    {STALE_MUST_REVALIDATE, "Stale: response has must-revalidate"},
    {STALE_RELOAD_INTO_IMS, "Stale: changed reload into IMS"},
    {STALE_FORCED_RELOAD, "Stale: request has no-cache directive"},
    {STALE_EXCEEDS_REQUEST_MAX_AGE_VALUE, "Stale: age exceeds request max-age value"},
    {STALE_EXPIRES, "Stale: expires time reached"},
    {STALE_MAX_RULE, "Stale: refresh_pattern max age rule"},
    {STALE_LMFACTOR_RULE, "Stale: refresh_pattern last-mod factor percentage"},
    {STALE_DEFAULT, "Stale: by default"},
};

static void refreshCountsStats(Packer *p, const RefreshCounts *rc)
{
    int sum = 0;
    packerAppendf(p, "\n\n%s histogram:\n", rc->proto);
    packerAppendf(p, "Count\t%%Total\tCategory\n");
    for (const ReasonLabel &r : ReasonLabels) {
        const int n = rc->status[r.code];
        packerAppendf(p, "%6d\t%6.2f\t%s\n", n, xsafePercent(n, rc->total), r.label);
        sum += n;
    }
    // The percentage is the total against the sum of the rows above, so it reads 100 when the
    // labels cover every counted reason.
    packerAppendf(p, "%6d\t%6.2f\tTOTAL\n", rc->total, xsafePercent(rc->total, sum));
    packerAppendf(p, "\n");
}

void refreshStats(Packer *p)
{
    int total = 0;
    for (const RefreshCounts &rc : refreshCounts)
        total += rc.total;
    packerAppendf(p, "\nRefreshCheck calls per protocol\n\n");
    packerAppendf(p, "Protocol\t#Calls\t%%Calls\n");
    for (const RefreshCounts &rc : refreshCounts)
        packerAppendf(p, "%10s\t%6d\t%6.2f\n", rc.proto, rc.total, xsafePercent(rc.total, total));
    packerAppendf(p, "\n\nRefreshCheck histograms for various protocols\n");
    for (const RefreshCounts &rc : refreshCounts)
        refreshCountsStats(p, &rc);
}

void refreshSetup(void)
{
    // Must come before the names are set, since it wipes the proto pointers along with the counts.
    memset(refreshCounts, 0, sizeof(refreshCounts));
    refreshCounts[rcHTTP].proto = "HTTP";
    refreshCounts[rcICP].proto = "ICP";
    refreshCounts[rcHTCP].proto = "HTCP";
    refreshCounts[rcCDigest].proto = "Cache Digests";
    refreshCounts[rcStore].proto = "On Store";
    cachemgrRegister("refresh", "Refresh Algorithm Statistics", refreshStats, 0, 1);
}
