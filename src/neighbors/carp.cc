// CARP: the load multipliers of the parents with a carp-load-factor, the
// choice of a parent for a URL and the "carp" report.
#include "carp.h"

#include "HttpRequest.h"
#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "debug.h"
#include "peer.h"
#include "tools.h"
#include "url.h"

#include <cmath>
#include <cstdint>

// Picks a parent by scoring each candidate for a URL and keeping the highest score. carpSetup has
// to run first, because it turns the configured factors into the multipliers that carpScore
// applies; the peer hashes must already be stored in the records. A score depends on one peer and
// the URL alone, so losing a parent leaves the order of the others unchanged. The rotation serves
// both the text hash and the mixing step, with counts strictly between 0 and 32.
static uint32_t carpRotl(uint32_t h, int n)
{
    return (h << n) | (h >> (32 - n));
}

uint32_t carpHashText(const char *text)
{
    uint32_t h = 0;
    // Bytes from 0x80 up are sign-extended, so 0x80 adds 0xffffff80, not 128. Plain char would
    // make the hash depend on the platform.
    for (const signed char *c = reinterpret_cast<const signed char *>(text); *c; ++c)
        h += carpRotl(h, 19) + static_cast<uint32_t>(static_cast<int32_t>(*c));
    return h;
}

static uint32_t carpMix(uint32_t h)
{
    h += h * 0x62531965u;
    return carpRotl(h, 21);
}

uint32_t carpPeerHash(const char *host)
{
    return carpMix(carpHashText(host));
}

void carpSetup(void)
{
    // The reader refuses factors outside 0..1 and sums other than 1.
    assert(peerCarpLoadFactorsValid(Config.cache_peer, nullptr));
    int K = 0;
    float previous = 0.0f;
    for (peer *p = Config.cache_peer; p; p = p->next) {
        p->carp.load_multiplier = 0.0;
        if (p->carp.load_factor == 0)
            continue;
        assert(p->carp.load_factor > 0 && p->carp.load_factor <= 1);
        // The formula below works on the rise from the previous factor, so list order matters; the
        // first factor has nothing to compare with.
        if (K > 0 && p->carp.load_factor < previous) {
            debug(39, 0, "WARNING: CARP load factor values must not decrease\n");
            debug(39, 0, "WARNING: rearrange cache_peer lines so they increase\n");
        }
        previous = p->carp.load_factor;
        K++;
    }
    if (K == 0) {
        for (peer *p = Config.cache_peer; p; p = p->next)
            p->carp.load_multiplier = 1.0;
        return;
    }
    // Only peers with a factor take part: a factor of 0 would divide by 0.
    double Xn = 0.0, X_last = 0.0, P_last = 0.0;
    int k = 0;
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (p->carp.load_factor == 0)
            continue;
        const double Pk = p->carp.load_factor;
        k++;
        // For factors 0.25 and 0.75, K is 2 and the first multiplier is sqrt(2 * 0.25) = 0.7071.
        // The second has j = 1 and gets 0.5 / 0.7071 + 0.7071 = 1.4142.
        if (k == 1) {
            const double X1 = pow(K * Pk, 1.0 / K);
            p->carp.load_multiplier = X1;
            Xn = X_last = X1;
            if (K == 1)
                return;
        } else {
            const double j = K - k + 1;
            double X = (j * (Pk - P_last)) / Xn;
            X += pow(X_last, j);
            X = pow(X, 1.0 / j);
            p->carp.load_multiplier = X;
            // Xn is the product of the multipliers so far, so it is updated only after X has been
            // computed from its old value.
            Xn *= X;
            X_last = X;
        }
        P_last = Pk;
    }
    cachemgrRegister("carp", "CARP information", carpStatsPage, 0, 1);
}

uint64_t carpScore(uint32_t url_hash, const peer *p)
{
    const uint32_t combined = carpMix(url_hash ^ p->carp.hash);
    // A multiplier above 1.0 takes the product past 2^32: kept whole in 64
    // bits so that a heavier parent never wraps round to a small score.
    return static_cast<uint64_t>(static_cast<double>(combined) * p->carp.load_multiplier);
}

peer *carpSelectParentForUrl(const char *url, request_t *request, CarpPeerUsable *usable)
{
    const uint32_t url_hash = carpHashText(url);
    peer *best = nullptr;
    uint64_t best_score = 0;
    for (peer *p = Config.cache_peer; p; p = p->next) {
        if (p->carp.load_factor == 0 || p->type != PEER_PARENT)
            continue;
        if (usable && !usable(p, request))
            continue;
        const uint64_t score = carpScore(url_hash, p);
        debug(39, 3, "carpSelectParent: %s combined_hash %lld\n", p->host, static_cast<long long>(score));
        // The strict comparison gives a tie to the parent listed first, and a score of 0 is never
        // chosen.
        if (score > best_score) {
            best = p;
            best_score = score;
        }
    }
    if (best)
        debug(39, 3, "carpSelectParent: selected CARP %s\n", best->host);
    return best;
}

peer *carpSelectParent(request_t *request, CarpPeerUsable *usable)
{
    // The hash takes the whole URL; the log line never shows its password.
    debug(39, 2, "carpSelectParent: CARP Calculating hash for %s\n", urlFormatForLog(request));
    return carpSelectParentForUrl(urlFormatFull(request), request, usable);
}

// The last column is each peer's share of the fetches of all peers, those without a factor
// included, or -1 before the first fetch.
void carpStatsPage(Packer *sentry)
{
    int total = 0;
    for (peer *p = Config.cache_peer; p; p = p->next)
        total += p->stats.fetches;
    packerAppendf(sentry, "%24s %10s %10s %10s %10s\n", "Hostname", "Hash", "Multiplier", "Factor", "Actual");
    for (peer *p = Config.cache_peer; p; p = p->next)
        packerAppendf(sentry, "%24s %10x %10f %10f %10f\n", p->host, p->carp.hash, p->carp.load_multiplier,
                      static_cast<double>(p->carp.load_factor),
                      total ? static_cast<double>(p->stats.fetches) / total : -1.0);
}
