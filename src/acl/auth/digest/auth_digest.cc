// The digest scheme: nonces handed out in challenges and counted per use,
// the decoding of Digest credentials, the check of a response against the
// HA1 that the "digestauthenticator" helpers supply, and the nextnonce of
// the reply. Not here: the MD5 computations (lib/rfc2617), the helper pool
// (helper.cc), the user cache and the reference counting of users and
// credentials (authenticate.cc).
#include "auth_digest.h"

#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "Packer.h"
#include "base64.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "cf_types.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "helper.h"
#include "ipc.h"
#include "mem.h"
#include "url.h"
#include "store.h"
#include "util.h"
#include "wordlist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <strings.h>
#include <sys/random.h>

// The longest request line a digestauthenticator is sent, newline included:
// a longer one fails its request rather than reach the helper cut short.
enum { DIGEST_HELPER_LINE_MAX = 8191 };

namespace {

// One helper lookup; callback data of the type "authenticateStateData".
struct authenticateStateData {
    CbDataRef<> data;                       // the caller's, locked until its handler ran
    auth_user_request_t *auth_user_request; // one reference
    RH *handler;
};

} // namespace

CBDATA_TYPE(authenticateStateData);

static digestConfig *digestcfg = nullptr; // the configured scheme's settings
// Made by the first authDigestInit and reused by later ones. Only the final shutdown in
// authDigestDone deletes it, so a reconfiguration keeps the pool and changes its settings.
static helper *digestauthenticators = nullptr;
static int authdigest_initialised = 0; // isActive
// Keyed by the nonce text. The table holds one reference to each nonce in it, which
// authDigestNonceRemoveFromCache gives back.
static hash_table_t *digest_nonce_cache = nullptr;
static MemPool *digest_nonce_pool = nullptr;
static MemPool *digest_user_pool = nullptr;
static MemPool *digest_request_pool = nullptr;
static dlink_chain digest_users; // every digest_user_h, for the final shutdown
static uint32_t digest_nonce_serial = 0;

// Clears the matching pointer when a pool is disposed of, so that a later authDigestPoolsCreate
// makes a new pool instead of using a dead one.
static void authDigestPoolDisposed(MemPool *pool)
{
    if (pool == digest_nonce_pool)
        digest_nonce_pool = nullptr;
    else if (pool == digest_user_pool)
        digest_user_pool = nullptr;
    else if (pool == digest_request_pool)
        digest_request_pool = nullptr;
}

static void authDigestPoolsCreate(void)
{
    // The hook is added once per process although this function runs at each start of the scheme.
    static bool hooked = false;
    if (!hooked) {
        hooked = true;
        memPoolAddDisposeHook(authDigestPoolDisposed);
    }
    if (!digest_nonce_pool)
        digest_nonce_pool = memPoolNew("Digest Scheme nonce's", sizeof(digest_nonce_h));
    if (!digest_user_pool)
        digest_user_pool = memPoolNew("Digest Scheme User Data", sizeof(digest_user_h));
    if (!digest_request_pool)
        digest_request_pool = memPoolNew("Digest Scheme Request Data", sizeof(digest_request_h));
}

const digestConfig *authDigestConfig(void)
{
    return digestcfg;
}

// NULL for a missing request and also for unusable credentials, since authDigestSetUnusable
// attaches a user but no request record. Callers must test the result.
static digest_request_h *authDigestRequest(const auth_user_request_t *aur)
{
    return aur ? static_cast<digest_request_h *>(aur->scheme_data) : nullptr;
}

static digest_user_h *authDigestUser(const auth_user_t *auth_user)
{
    return auth_user ? static_cast<digest_user_h *>(auth_user->scheme_data) : nullptr;
}

// ---- Nonces ------------------------------------------------------------------

static uint32_t authDigestRandom(void)
{
    // Nonces must not be guessable ahead: the kernel's generator.
    uint32_t r = 0;
    // With flags 0 the call may block until the kernel's generator is ready, and a signal can
    // interrupt that wait, hence the retry on EINTR.
    while (getrandom(&r, sizeof(r), 0) != (ssize_t)sizeof(r) && errno == EINTR)
        ;
    return r;
}

// A nonce has up to three kinds of holder: the cache, the user it is tied to, and each request
// that was decoded with it. Each takes one reference and gives back exactly one.
static void authDigestNonceLock(digest_nonce_h *nonce)
{
    nonce->references++;
}

static void authDigestNonceUnlock(digest_nonce_h *nonce)
{
    if (!nonce)
        return;
    assert(nonce->references > 0);
    if (--nonce->references > 0)
        return;
    // The last reference can only go after the cache and the user have let go. Code that drops
    // their references must therefore clear incache or auth_user before it calls this function.
    assert(!nonce->flags.incache && !nonce->auth_user);
    memPoolFree(digest_nonce_pool, nonce);
}

// May free the nonce when the cache held the last reference. A caller that still needs it
// afterwards must hold a reference of its own. A nonce already out of the cache is left alone, so
// a second call does no harm.
static void authDigestNonceRemoveFromCache(digest_nonce_h *nonce)
{
    if (!nonce->flags.incache)
        return;
    hash_remove_link(digest_nonce_cache, &nonce->hash);
    nonce->flags.incache = 0;
    authDigestNonceUnlock(nonce);
}

// The user must already have its digest record, and the nonce must not be tied to anyone yet: a
// second tie would leave the old user's list entry and reference behind.
static void authDigestNonceLink(auth_user_t *auth_user, digest_nonce_h *nonce)
{
    digest_user_h *du = authDigestUser(auth_user);
    authDigestNonceLock(nonce);
    dlinkPushTail(nonce, dlinkNodeAlloc(), &du->nonces);
    nonce->auth_user = auth_user;
}

// Unties the nonce from its user, dropping the user's reference.
static void authDigestNonceUserUnlink(digest_nonce_h *nonce)
{
    if (!nonce->auth_user)
        return;
    digest_user_h *du = authDigestUser(nonce->auth_user);
    for (dlink_node *n = du->nonces.head; n; n = n->next) {
        if (n->data == nonce) {
            dlinkUnlink(n, &du->nonces);
            dlinkNodeRelease(n);
            break;
        }
    }
    // Cleared before the reference is dropped, because the unlock asserts that a nonce being freed
    // has no user.
    nonce->auth_user = nullptr;
    authDigestNonceUnlock(nonce);
}

// A new nonce in the cache (which holds its one reference).
static digest_nonce_h *authenticateDigestNonceNew(void)
{
    // The count and the user are not set below, so this relies on the pool handing out zeroed
    // records: a new nonce starts at count 0 with no owner.
    digest_nonce_h *nonce = static_cast<digest_nonce_h *>(memPoolAlloc(digest_nonce_pool));
    nonce->flags.valid = 1;
    // Age is measured on the loop clock, the same one that authDigestNonceIsStale compares with.
    // The wall clock time goes only into the encoded text.
    nonce->created = loop_time;
    nonce->noncedata.creationtime = (uint32_t)curtime;
    // A serial rather than the record's address: the text is public.
    nonce->noncedata.serial = ++digest_nonce_serial;
    // The text is the cache key and must be unique, so new random data is drawn until no cached
    // nonce has the same text.
    do {
        nonce->noncedata.randomdata = authDigestRandom();
        const char *text =
            base64EncodeBytes(reinterpret_cast<const unsigned char *>(&nonce->noncedata), sizeof(nonce->noncedata));
        xstrcopy(nonce->text, text, sizeof(nonce->text));
    } while (hash_lookup(digest_nonce_cache, nonce->text));
    // The key points into the record itself, so the text must not change while the nonce is in the
    // table.
    nonce->hash.key = nonce->text;
    hash_add_link(digest_nonce_cache, &nonce->hash);
    nonce->flags.incache = 1;
    nonce->references = 1;
    debug(29, 5, "authenticateDigestNonceNew: created nonce %p at %ld\n", (void *)nonce, (long)nonce->created);
    return nonce;
}

digest_nonce_h *authenticateDigestNonceFindNonce(const char *text)
{
    if (!text || !digest_nonce_cache)
        return nullptr;
    // The cast from the hash link to the nonce holds only while hash is the first member of
    // digest_nonce_h. The result carries no new reference: a caller that keeps it must lock it.
    return reinterpret_cast<digest_nonce_h *>(hash_lookup(digest_nonce_cache, text));
}

// Accepts the request's nonce count, or invalidates the nonce for good.
static int authDigestNonceIsValid(digest_nonce_h *nonce, const char *nc)
{
    if (!nonce)
        return 0;
    if (!nonce->flags.valid) {
        debug(29, 4, "authDigestNonceIsValid: Nonce already invalidated\n");
        return 0;
    }
    // Without count checking the client's number is ignored, but uses are still counted here,
    // because the limits in authDigestNonceIsStale and authDigestNonceLastRequest read this count.
    if (!digestcfg->CheckNonceCount) {
        nonce->nc++;
        return 1;
    }
    // The client's count is hexadecimal: "0000000a" is 10. With a stored count of 3, a 4 is
    // accepted in both modes, a 5 only without strictness, and a repeated 3 never. Text that is
    // not a number reads as 0 and is refused. A refusal marks the nonce invalid, so later requests
    // with a correct count fail too.
    unsigned long intnc = strtoul(nc, nullptr, 16);
    if (intnc < nonce->nc + 1 || (digestcfg->NonceStrictness && intnc != nonce->nc + 1)) {
        debug(29, 4, "authDigestNonceIsValid: Nonce count doesn't match\n");
        nonce->flags.valid = 0;
        return 0;
    }
    nonce->nc = intnc;
    return 1;
}

static int authDigestNonceIsStale(digest_nonce_h *nonce)
{
    if (!nonce)
        return -1;
    // With the default of 1800 seconds, a nonce created at loop time 1000 is still good at 2800
    // and too old at 2801. Finding a limit passed also clears the valid flag, so requests that
    // still hold the nonce are refused from then on.
    if (nonce->created + digestcfg->noncemaxduration < loop_time) {
        debug(29, 4, "authDigestNonceIsStale: Nonce is too old. %ld %d %ld\n", (long)nonce->created,
              digestcfg->noncemaxduration, (long)loop_time);
        nonce->flags.valid = 0;
        return -1;
    }
    if (nonce->nc > 99999998) {
        debug(29, 4, "authDigestNonceIsStale: Nonce count overflow\n");
        nonce->flags.valid = 0;
        return -1;
    }
    // The configured limit itself is still allowed: with 50, a count of 50 passes and 51 is stale.
    if (nonce->nc > (unsigned long)digestcfg->noncemaxuses) {
        debug(29, 4, "authDigestNoncelastRequest: Nonce count over user limit\n");
        nonce->flags.valid = 0;
        return -1;
    }
    return 0;
}

// The nonce's next use is its last: time to offer the next one.
static int authDigestNonceLastRequest(const digest_nonce_h *nonce)
{
    if (!nonce)
        return -1;
    if (nonce->nc == 99999997) {
        debug(29, 4, "authDigestNoncelastRequest: Nonce count about to overflow\n");
        return -1;
    }
    // With the default limit of 50 this starts at a count of 49, so the client gets its next nonce
    // while it still has a use left on this one. The test is "at least", because a client may skip
    // counts and jump past 49.
    if (nonce->nc >= (unsigned long)digestcfg->noncemaxuses - 1) {
        debug(29, 4, "authDigestNoncelastRequest: Nonce count about to hit user limit\n");
        return -1;
    }
    return 0;
}

void authenticateDigestNonceCacheCleanup(void *)
{
    if (!digest_nonce_cache || !digestcfg)
        return;
    debug(29, 3, "authenticateDigestNonceCacheCleanup: Cleaning the nonce cache now\n");
    hash_first(digest_nonce_cache);
    while (hash_link *link = hash_next_link(digest_nonce_cache)) {
        digest_nonce_h *nonce = reinterpret_cast<digest_nonce_h *>(link);
        debug(29, 3, "authenticateDigestNonceCacheCleanup: nonce entry  : %p '%s'\n", (void *)nonce, nonce->text);
        // Stale nonces leave the cache here, which is what bounds its size: challenges that nobody
        // answers are collected by age. A request still holding the nonce keeps the record alive,
        // but the text can no longer be looked up.
        if (authDigestNonceIsStale(nonce)) {
            debug(29, 4, "authenticateDigestNonceCacheCleanup: Removing nonce %s from cache due to timeout.\n",
                  nonce->text);
            // Held so that untying it from its user cannot free it first.
            authDigestNonceLock(nonce);
            authDigestNonceUserUnlink(nonce);
            authDigestNonceRemoveFromCache(nonce);
            authDigestNonceUnlock(nonce);
        }
    }
    // The event runs once and books itself again, reading the interval anew each time. After the
    // scheme has been stopped it is not booked again, and authenticateDigestNonceSetup starts the
    // chain when the scheme comes back.
    if (authdigest_initialised)
        eventAdd("Digest none cache maintenance", authenticateDigestNonceCacheCleanup, nullptr,
                 digestcfg->nonceGCInterval, 1);
}

static void authenticateDigestNonceSetup(void)
{
    if (!digest_nonce_cache)
        digest_nonce_cache = hash_new_table(reinterpret_cast<HASHCMP *>(strcmp), 7921, hash_text);
    // The scheme can be started again while the earlier event is still waiting. Without this test
    // there would be two chains of cleanups.
    if (!eventIsScheduled(authenticateDigestNonceCacheCleanup, nullptr))
        eventAdd("Digest none cache maintenance", authenticateDigestNonceCacheCleanup, nullptr,
                 digestcfg->nonceGCInterval, 1);
}

static void authenticateDigestNonceShutdown(void)
{
    if (!digest_nonce_cache)
        return;
    debug(29, 2, "authenticateDigestNonceShutdown: Shutting down nonce cache \n");
    // Empties the table but does not force nonces free: one that a user or a request still refers
    // to lives until that reference goes.
    hash_first(digest_nonce_cache);
    while (hash_link *link = hash_next_link(digest_nonce_cache))
        authDigestNonceRemoveFromCache(reinterpret_cast<digest_nonce_h *>(link));
    debug(29, 2, "authenticateDigestNonceShutdown: Nonce cache shutdown\n");
}

// ---- Users and request records ---------------------------------------------

static digest_user_h *authDigestUserNew(auth_user_t *owner, const char *username)
{
    // The name is copied, so the caller keeps its own string. It may be NULL for unusable
    // credentials whose name is not fit to log.
    digest_user_h *du = static_cast<digest_user_h *>(memPoolAlloc(digest_user_pool));
    du->username = username ? xstrdup(username) : nullptr;
    du->owner = owner;
    // The list node is part of the record, so authenticateDigestFreeUser must unlink it before the
    // record goes back to the pool.
    dlinkPushTail(du, &du->link, &digest_users);
    owner->scheme_data = du;
    return du;
}

static void authenticateDigestFreeUser(auth_user_t *auth_user)
{
    digest_user_h *du = authDigestUser(auth_user);
    debug(29, 9, "authenticateDigestFreeUser: Clearing Digest scheme data\n");
    if (!du)
        return;
    xrelease(du->username);
    // For each of the user's nonces two references are given up, the cache's and the user's, in
    // that order. The user pointer is cleared first, since the second unlock may free the nonce.
    // Nonces held by running requests survive without an owner.
    while (dlink_node *n = du->nonces.head) {
        digest_nonce_h *nonce = static_cast<digest_nonce_h *>(n->data);
        dlinkUnlink(n, &du->nonces);
        dlinkNodeRelease(n);
        nonce->auth_user = nullptr;
        authDigestNonceRemoveFromCache(nonce);
        authDigestNonceUnlock(nonce);
    }
    dlinkUnlink(&du->link, &digest_users);
    memPoolFree(digest_user_pool, du);
    auth_user->scheme_data = nullptr;
}

// Releases the strings that decoding moved into the record and the request's reference to its
// nonce, which may be the last one.
static void authDigestRequestDelete(digest_request_h *req)
{
    xrelease(req->nonceb64);
    xrelease(req->cnonce);
    xrelease(req->realm);
    xrelease(req->algorithm);
    xrelease(req->qop);
    xrelease(req->uri);
    xrelease(req->response);
    authDigestNonceUnlock(req->nonce);
    memPoolFree(digest_request_pool, req);
}

static void authenticateDigestRequestFree(auth_user_request_t *aur)
{
    if (digest_request_h *req = authDigestRequest(aur))
        authDigestRequestDelete(req);
    aur->scheme_data = nullptr;
}

static const char *authenticateDigestUsername(const auth_user_t *auth_user)
{
    const digest_user_h *du = authDigestUser(auth_user);
    return du ? du->username : nullptr;
}

// ---- Decoding credentials ------------------------------------------------------

enum DigestField {
    DIGEST_USERNAME,
    DIGEST_REALM,
    DIGEST_QOP,
    DIGEST_ALGORITHM,
    DIGEST_URI,
    DIGEST_NONCE,
    DIGEST_NC,
    DIGEST_CNONCE,
    DIGEST_RESPONSE,
    DIGEST_ENUM_END
};

static const char *const DigestFieldNames[DIGEST_ENUM_END] = {
    "username", "realm", "qop", "algorithm", "uri", "nonce", "nc", "cnonce", "response",
};

// Characters that end an unquoted token (qop, algorithm).
static const char DigestTokenEnd[] = "\" \t\r\n()<>@,;:\\/[]?={}";

// The value of one item after its '=': quoted (the first character opens
// it; the value runs to the next double quote, which must be in the item),
// a token, or for nc up to 8 characters of plain text. NULL when malformed.
static char *authDigestItemValue(DigestField field, const char *p, const char *end)
{
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    switch (field) {
    case DIGEST_QOP:
    case DIGEST_ALGORITHM: {
        // The opening quote is optional here, so qop=auth and qop="auth" both give auth. A closing
        // quote ends the token because it is among the end characters.
        if (p < end && *p == '"')
            ++p;
        const char *e = p;
        while (e < end && !strchr(DigestTokenEnd, *e))
            ++e;
        // The length passed to xstrndup counts the terminating NUL, hence the +1 here and below:
        // the four characters of auth are asked for with 5.
        return xstrndup(p, e - p + 1);
    }
    // Quotes are not removed from nc, so "00000001" written in quotes is ten characters long and
    // fails the length check of eight.
    case DIGEST_NC:
        // Longer than 8 is kept whole so that the length check refuses it.
        return xstrndup(p, end - p + 1);
    default: {
        if (p >= end)
            return nullptr;
        const char *open = p + 1;
        // The search ends with the item, so a value without its closing quote is malformed. As the
        // value stops at the first double quote it never contains one, which
        // authenticateDigestStart relies on when it puts the name and realm between quotes.
        const char *close = static_cast<const char *>(memchr(open, '"', end - open));
        if (!close)
            return nullptr;
        return xstrndup(open, close - open + 1);
    }
    }
}

// The credentials' values, as the header gave them.
struct DigestValues {
    // Owns the strings until take moves one out. What is not taken is freed with the object, so
    // each early return in the decoder is covered.
    char *v[DIGEST_ENUM_END];
    DigestValues() { memset(v, 0, sizeof(v)); }
    ~DigestValues()
    {
        for (char *s : v)
            xrelease(s);
    }
    DigestValues(const DigestValues &) = delete;
    DigestValues &operator=(const DigestValues &) = delete;
    char *take(DigestField f)
    {
        char *s = v[f];
        v[f] = nullptr;
        return s;
    }
};

// 1 when every item parsed; the values found are in vals either way.
static int authDigestParseItems(const char *list, DigestValues *vals)
{
    const char *item;
    const char *pos = nullptr;
    int ilen;
    int ok = 1;
    while (strListGetItem(list, ',', &item, &ilen, &pos)) {
        // An item without an equals sign, or with an unknown name, is skipped and does not make
        // the header malformed.
        const char *eq = static_cast<const char *>(memchr(item, '=', ilen));
        if (!eq)
            continue;
        size_t klen = eq - item;
        while (klen > 0 && (item[klen - 1] == ' ' || item[klen - 1] == '\t'))
            --klen;
        int field = 0;
        // The length is compared before the text, so a name must match as a whole: "nonce" is not
        // taken for "cnonce", nor "nc" for the start of a longer word. Case does not matter.
        for (; field < DIGEST_ENUM_END; ++field)
            if (strlen(DigestFieldNames[field]) == klen && strncasecmp(item, DigestFieldNames[field], klen) == 0)
                break;
        if (field == DIGEST_ENUM_END)
            continue;
        char *value = authDigestItemValue((DigestField)field, eq + 1, item + ilen);
        if (!value) {
            debug(29, 4, "authenticateDigestDecode: unterminated quoted value for '%s'\n", DigestFieldNames[field]);
            // Parsing goes on after a malformed item so that a user name later in the list is
            // still found for the access log.
            ok = 0;
            continue;
        }
        // When a field is repeated the last well-formed value wins, and the earlier string must be
        // freed first.
        xrelease(vals->v[field]);
        vals->v[field] = value;
    }
    return ok;
}

// Why the values cannot be credentials (logged at level 4), NULL when they can.
static const char *authDigestRefusal(const DigestValues &vals, digest_nonce_h *nonce)
{
    const char *const *v = vals.v;
    // Both go into the helper's line as they are.
    if ((v[DIGEST_USERNAME] && !authenticateSafeForHelper(v[DIGEST_USERNAME])) ||
        (v[DIGEST_REALM] && !authenticateSafeForHelper(v[DIGEST_REALM])))
        return "authenticateDigestDecode: control character in username or realm\n";
    // Together with the later demands for qop and cnonce this guarantees that accepted credentials
    // have an nc of exactly eight characters, which the decoder then copies without testing for
    // NULL.
    if (v[DIGEST_CNONCE] && (!v[DIGEST_NC] || strlen(v[DIGEST_NC]) != 8))
        return "authenticateDigestDecode: nonce count length invalid\n";
    // The nonce must still be in the cache. One that was invalidated but not yet collected passes
    // here, so the client can be told later that only its nonce was stale.
    if (!nonce)
        return "authenticateDigestDecode: Unexpected or invalid nonce recieved\n";
    // The challenge offers only auth, so credentials without a qop or with another one are
    // refused.
    if (!v[DIGEST_QOP] || strcmp(v[DIGEST_QOP], "auth") != 0)
        return "authenticateDigestDecode: Invalid qop option recieved\n";
    if (!v[DIGEST_RESPONSE] || strlen(v[DIGEST_RESPONSE]) != 32)
        return "authenticateDigestDecode: Response length invalid\n";
    if (!v[DIGEST_USERNAME] || !*v[DIGEST_USERNAME])
        return "authenticateDigestDecode: Empty or not present username\n";
    // A nonce belongs to the first user name that came with it. A request with another name is
    // refused here, before a user is looked up or created for it.
    const char *owner = nonce->auth_user ? authenticateDigestUsername(nonce->auth_user) : nullptr;
    if (nonce->auth_user && (!owner || strcmp(owner, v[DIGEST_USERNAME]) != 0))
        return "authenticateDigestDecode: Username for the nonce does not equal the username for the request\n";
    // As qop has been required above, this comes down to requiring a cnonce as well.
    if (!v[DIGEST_QOP] != !v[DIGEST_CNONCE])
        return "authenticateDigestDecode: qop without cnonce, or vice versa!\n";
    if (v[DIGEST_ALGORITHM] && strcmp(v[DIGEST_ALGORITHM], "MD5") != 0 && strcmp(v[DIGEST_ALGORITHM], "MD5-sess") != 0)
        return "authenticateDigestDecode: invalid algorithm specified!\n";
    return nullptr;
}

// Credentials that can never be valid: a user for the access log only. A
// name that could not go into a helper line cannot go into a log line either.
static void authDigestSetUnusable(auth_user_request_t *aur, const char *username)
{
    // This user is not entered in the cache, so each refused request gets a record of its own,
    // which goes when the request lets go of it. With no request record attached,
    // authenticateDigestDirection answers -2.
    auth_user_t *auth_user = authenticateUserNew("digest");
    auth_user->auth_type = AUTH_UNUSABLE;
    authDigestUserNew(auth_user, username && authenticateSafeForHelper(username) ? username : nullptr);
    authenticateAuthUserRequestAttach(aur, auth_user);
}

// The cached digest user of that name, or a new cached one.
static auth_user_t *authDigestUserFindOrCreate(const char *username)
{
    // The cache can hold users of the same name from other schemes, so the search goes on until an
    // entry of the digest type turns up.
    for (auth_user_t *u = authenticateUserCacheFind(username, nullptr); u; u = authenticateUserCacheFind(username, u))
        if (u->auth_type == AUTH_DIGEST)
            return u;
    auth_user_t *auth_user = authenticateUserNew("digest");
    auth_user->auth_type = AUTH_DIGEST;
    authDigestUserNew(auth_user, username);
    authenticateUserCacheEnter(auth_user);
    debug(29, 9, "authDigestUserFindOrCreate: new user '%s'\n", username);
    return auth_user;
}

static void authenticateDigestDecodeAuth(auth_user_request_t *aur, const char *header)
{
    // Skips the scheme word and the blanks behind it: for "Digest username=..." parsing starts at
    // the u. A header with nothing after the scheme gives an empty list, which is then refused for
    // its missing nonce.
    const char *p = header + strcspn(header, " \t");
    p += strspn(p, " \t");
    DigestValues vals;
    int parsed = authDigestParseItems(p, &vals);
    digest_nonce_h *nonce = authenticateDigestNonceFindNonce(vals.v[DIGEST_NONCE]);
    // The checks run only when each item parsed. Either way the values stay in vals, and the user
    // name is taken from there for the log.
    const char *why = parsed ? authDigestRefusal(vals, nonce) : "authenticateDigestDecode: malformed header\n";
    if (why) {
        debug(29, 4, "%s", why);
        authDigestSetUnusable(aur, vals.v[DIGEST_USERNAME]);
        return;
    }
    digest_request_h *req = static_cast<digest_request_h *>(memPoolAlloc(digest_request_pool));
    // From here on the request record owns the strings. The nc and the user name stay behind in
    // vals: the first is copied into the record's own array, the second by authDigestUserNew.
    req->nonceb64 = vals.take(DIGEST_NONCE);
    req->cnonce = vals.take(DIGEST_CNONCE);
    req->realm = vals.take(DIGEST_REALM);
    char *algorithm = vals.take(DIGEST_ALGORITHM);
    // Credentials without an algorithm count as MD5, so the rest of the code can rely on a
    // non-NULL value.
    req->algorithm = algorithm ? algorithm : xstrdup("MD5");
    xstrcopy(req->nc, vals.v[DIGEST_NC], sizeof(req->nc));
    req->qop = vals.take(DIGEST_QOP);
    req->uri = vals.take(DIGEST_URI);
    req->response = vals.take(DIGEST_RESPONSE);
    req->nonce = nonce;
    // The reference keeps the nonce record alive even if the cleanup removes it from the cache
    // while this request waits for a helper.
    authDigestNonceLock(nonce);
    auth_user_t *auth_user = authDigestUserFindOrCreate(vals.v[DIGEST_USERNAME]);
    // The first user of a nonce owns it: another name is refused with it.
    if (!nonce->auth_user)
        authDigestNonceLink(auth_user, nonce);
    authenticateAuthUserRequestAttach(aur, auth_user);
    aur->scheme_data = req;
    debug(29, 9, "authenticateDigestDecodeAuth: username '%s' nonce '%s' nc '%s'\n", vals.v[DIGEST_USERNAME],
          req->nonceb64, req->nc);
}

// ---- The authentication step ---------------------------------------------------

static int authDigestResponseMatches(const digest_user_h *du, const digest_request_h *req, const char *method)
{
    HASH HA1;
    // The user's HA1 is shared by all its requests, so the computation gets a copy and nothing it
    // writes can reach the stored value.
    memcpy(HA1, du->HA1, sizeof(HA1));
    HASHHEX SESSIONKEY;
    HASHHEX HA2 = "";
    HASHHEX Response;
    // With no name, realm or password given, the session key is derived from the stored HA1. For
    // MD5-sess the request's nonce and cnonce enter into it, so it is worked out anew for each
    // request.
    digestComputeHA1(req->algorithm, nullptr, nullptr, nullptr, req->nonceb64, req->cnonce, HA1, SESSIONKEY);
    digestComputeResponse(SESSIONKEY, req->nonceb64, req->nc, req->cnonce, req->qop, method, req->uri ? req->uri : "",
                          HA2, Response);
    // Hexadecimal digits are accepted in either case. The response has 32 characters, as
    // authDigestRefusal checked.
    return strcasecmp(req->response, Response) == 0;
}

// A client whose POSTs are digested as GET, named once per change of address.
static void authDigestNotePostBug(const request_t *request)
{
    static struct in_addr last_broken_addr;
    if (memcmp(&last_broken_addr, &request->client_addr, sizeof(last_broken_addr)) == 0)
        return;
    last_broken_addr = request->client_addr;
    const char *agent = httpHeaderStrValue(&request->header, HDR_USER_AGENT);
    // The client chooses this header, so a value with control characters is replaced by a dash
    // before it goes into the log.
    if (!agent || !authenticateSafeForHelper(agent))
        agent = "-";
    debug(29, 1, "\nDigest POST bug detected from %s using '%s'. Please upgrade browser. See Bug #630 for details.\n",
          inet_ntoa(request->client_addr), agent);
}

// One step of the check, run again after each lookup. It leaves DIGEST_PENDING when a helper must
// be asked, and DIGEST_OK or DIGEST_FAILED when done. A request that is already OK must not be put
// through again while counts are checked: with its nc of 1 accepted the nonce stands at 1, a
// second pass needs 2, and the nonce would be invalidated.
static void authenticateDigestAuthenticateUser(auth_user_request_t *aur, request_t *request, ConnAclState *,
                                               HttpHeaderId)
{
    digest_request_h *req = authDigestRequest(aur);
    digest_user_h *du = authDigestUser(aur ? aur->auth_user : nullptr);
    if (!req || !du)
        return;
    // Also the way out after a lookup that failed: the handler has set this state, and the message
    // from the helper must not be overwritten.
    if (req->flags.credentials_ok == DIGEST_FAILED)
        return;
    if (!digestcfg) {
        req->flags.credentials_ok = DIGEST_FAILED;
        return;
    }
    // Nothing to compare with until a helper has supplied the user's HA1. This branch leaves
    // helper_queried alone, so the retry after a mismatch is still available.
    if (!du->HA1created) {
        req->flags.credentials_ok = DIGEST_PENDING;
        return;
    }
    if (!req->nonce) {
        req->flags.credentials_ok = DIGEST_FAILED;
        return;
    }
    if (!authDigestResponseMatches(du, req, MethodNames[request->method])) {
        if (!req->flags.helper_queried) {
            // The password may have changed since HA1 was learnt: ask again.
            req->flags.helper_queried = 1;
            req->flags.credentials_ok = DIGEST_PENDING;
            return;
        }
        // With the workaround on, a mismatch is checked a second time as if the method had been
        // GET. For a request that is a GET this would only repeat the same computation, so it
        // fails at once.
        if (!digestcfg->PostWorkaround || request->method == METHOD_GET ||
            !authDigestResponseMatches(du, req, MethodNames[METHOD_GET])) {
            req->flags.credentials_ok = DIGEST_FAILED;
            authenticateSetMessage(aur, "Incorrect password");
            return;
        }
        authDigestNotePostBug(request);
    }
    // The count is checked only after the response has matched. A request with a wrong password
    // therefore neither uses up a count nor invalidates the nonce of the user who owns it.
    if (!authDigestNonceIsValid(req->nonce, req->nc)) {
        debug(29, 3, "authenticateDigestAuthenticateuser: user '%s' validated OK but nonce stale\n", du->username);
        req->flags.nonce_stale = 1;
        req->flags.credentials_ok = DIGEST_FAILED;
        authenticateSetMessage(aur, "Stale nonce");
        return;
    }
    req->flags.credentials_ok = DIGEST_OK;
    debug(29, 4, "authenticateDigestAuthenticateuser: user '%s' validated OK\n", du->username);
    aur->auth_user->last_confirmed = loop_time;
}

static int authDigestAuthenticated(auth_user_request_t *aur)
{
    const digest_request_h *req = authDigestRequest(aur);
    return req && req->flags.credentials_ok == DIGEST_OK;
}

// The answer steers the caller: 0 means the check is over, whether it passed or not, 1 that a new
// challenge is due, -1 that a helper must be asked, and -2 that there is no request record to
// check.
static int authenticateDigestDirection(auth_user_request_t *aur)
{
    const digest_request_h *req = authDigestRequest(aur);
    if (!req)
        return -2;
    switch (req->flags.credentials_ok) {
    case DIGEST_OK:
        return 0;
    case DIGEST_FAILED:
        // A stale nonce earns a new challenge. A wrong password is a check
        // that is over: the request keeps the credentials, so that its 407
        // says why and the access log names the user.
        return req->flags.nonce_stale ? 1 : 0;
    default:
        return -1;
    }
}

// ---- The helper ------------------------------------------------------------------

static int authDigestIsHex32(const char *word, size_t len)
{
    // The length test comes first and must stay. strchr also finds the terminating NUL of the
    // digit string, so reading past the word's end could count as a digit.
    if (len != HASHHEXLEN)
        return 0;
    for (size_t i = 0; i < len; ++i)
        if (!strchr("0123456789abcdefABCDEF", word[i]))
            return 0;
    return 1;
}

// Takes in the helper's answer. Success only stores the HA1 and leaves the request pending: the
// next run of authenticateDigestAuthenticateUser compares the response and decides. Failures are
// settled here.
void authenticateDigestHandleAnswer(auth_user_request_t *aur, const char *reply)
{
    digest_request_h *req = authDigestRequest(aur);
    digest_user_h *du = authDigestUser(aur->auth_user);
    if (!req || !du)
        return;
    // Nothing learnt: this request fails, and the next one asks again.
    if (!reply || !*reply) {
        debug(29, 1, "authenticateDigestHandleReply: no answer from the digestauthenticator\n");
        req->flags.credentials_ok = DIGEST_FAILED;
        return;
    }
    size_t wlen = strcspn(reply, " ");
    // A hash cannot be mistaken for this, since R is not a hexadecimal digit.
    if (strncasecmp(reply, "ERR", 3) == 0) {
        req->flags.credentials_ok = DIGEST_FAILED;
        // Whatever HA1 was known belongs to a user the helper no longer knows.
        du->HA1created = 0;
        // For "ERR No such user" wlen is 3 and the text starts at "No". A bare "ERR" gives an
        // empty text, and the message is then cleared to NULL.
        const char *text = reply[wlen] ? reply + wlen + 1 : "";
        authenticateSetMessage(aur, *text ? text : nullptr);
        return;
    }
    if (!authDigestIsHex32(reply, wlen)) {
        debug(29, 1, "authenticateDigestHandleReply: the digestauthenticator answer is not 32 hexadecimal digits\n");
        req->flags.credentials_ok = DIGEST_FAILED;
        return;
    }
    char hex[HASHHEXLEN + 1];
    for (size_t i = 0; i < HASHHEXLEN; ++i)
        hex[i] = (char)tolower((unsigned char)reply[i]);
    hex[HASHHEXLEN] = '\0';
    digestHexToBin(hex, du->HA1);
    // Set only after the value is in place, and shared: other requests of this user can now be
    // checked without a lookup of their own.
    du->HA1created = 1;
}

static void authenticateDigestHandleReply(void *data, char *reply)
{
    authenticateStateData *r = cbdataCast<authenticateStateData>(data);
    // The answer is taken in even when the caller has gone, because the HA1 belongs to the user
    // and serves later requests.
    authenticateDigestHandleAnswer(r->auth_user_request, reply);
    if (r->data.valid())
        r->handler(r->data.get(), nullptr);
    r->data.reset();
    // The reference taken in authenticateDigestStart goes last, after the handler, so the request
    // and its user stay alive while the answer is handled.
    authenticateAuthUserRequestUnlock(r->auth_user_request);
    cbdataFree(r);
}

// A queued lookup whose request has gone leaves the pool's queue.
static int authenticateDigestCallerGone(void *data)
{
    return !cbdataCast<authenticateStateData>(data)->data.valid();
}

static void authenticateDigestStart(auth_user_request_t *aur, RH *handler, void *data)
{
    digest_request_h *req = authDigestRequest(aur);
    const char *username = authenticateDigestUsername(aur->auth_user);
    // Without a configured program, a pool or a user name there is nobody to ask. The handler is
    // then called before this function returns, so the caller must be ready for that.
    if (!digestcfg || !digestcfg->authenticate || !digestauthenticators || !req || !username) {
        handler(data, nullptr);
        return;
    }
    char line[DIGEST_HELPER_LINE_MAX + 1];
    // For the user fred and the realm Our proxy the line is "fred":"Our proxy" with a newline. The
    // fields cannot break this form: decoding has refused control characters and ended each value
    // at its first double quote.
    int len = snprintf(line, sizeof(line), "\"%s\":\"%s\"\n", username, req->realm ? req->realm : "");
    // snprintf returns the length that the whole line needs. The buffer has room for 8191
    // characters and the NUL, so a result of 8192 means that the line was cut and must not be
    // sent.
    if (len < 0 || len > DIGEST_HELPER_LINE_MAX) {
        debug(29, 1, "authenticateDigestStart: the user name and realm are too long for a helper line\n");
        req->flags.credentials_ok = DIGEST_FAILED;
        handler(data, nullptr);
        return;
    }
    authenticateStateData *r = cbdataAlloc(authenticateStateData);
    r->data.set(data);
    r->handler = handler;
    r->auth_user_request = aur;
    // Keeps the request alive while the helper works. authenticateDigestHandleReply gives the
    // reference back.
    authenticateAuthUserRequestLock(aur);
    helperSubmit(digestauthenticators, line, authenticateDigestHandleReply, r);
}

// ---- Challenges and reply headers ------------------------------------------------

static void authenticateDigestFixHeader(auth_user_request_t *aur, HttpReply *rep, HttpHeaderId type, request_t *)
{
    if (!digestcfg || !digestcfg->authenticate)
        return;
    const digest_request_h *req = authDigestRequest(aur);
    // Tells the client that only the nonce was refused, so it can repeat the request with the new
    // one and the same password instead of asking its user again.
    int stale = req && req->flags.nonce_stale;
    // Each challenge gets a nonce of its own, held by the cache alone. It is tied to a user when
    // the first credentials that name it arrive, or collected by age if none do.
    digest_nonce_h *nonce = authenticateDigestNonceNew();
    debug(29, 9,
          "authenticateFixHeader: Sending type:%d header: 'Digest realm=\"%s\", nonce=\"%s\", qop=\"%s\", "
          "stale=%s\n",
          type, digestcfg->digestAuthRealm, nonce->text, "auth", stale ? "true" : "false");
    httpHeaderAddStrf(&rep->header, type, "Digest realm=\"%s\", nonce=\"%s\", qop=\"%s\", stale=%s",
                      digestcfg->digestAuthRealm, nonce->text, "auth", stale ? "true" : "false");
}

// The nonce that replaces one at its last use: fresh, and tied to the same
// user so that nobody else may take it over.
static const char *authDigestNextNonce(auth_user_request_t *aur)
{
    // The text returned lies inside the nonce record, which the cache keeps alive. It is copied
    // into the header at once and must not be kept longer.
    digest_nonce_h *next = authenticateDigestNonceNew();
    if (aur->auth_user && aur->auth_user->auth_type == AUTH_DIGEST)
        authDigestNonceLink(aur->auth_user, next);
    return next->text;
}

static void authDigestAddHeader(auth_user_request_t *aur, HttpReply *rep, int accelerated)
{
    digest_request_h *req = authDigestRequest(aur);
    if (!req || !digestcfg || !digestcfg->authenticate)
        return;
    const http_status status = rep->sline.status;
    // A reply that is itself our challenge, 407 as a proxy or 401 as an accelerator, already
    // carries a fresh nonce. A 401 from the origin passed on by the proxy is not one and may still
    // get the header.
    if ((status == HTTP_PROXY_AUTHENTICATION_REQUIRED && !accelerated) || (status == HTTP_UNAUTHORIZED && accelerated))
        return;
    if (!authDigestNonceLastRequest(req->nonce))
        return;
    req->flags.authinfo_sent = 1;
    HttpHeaderId type = accelerated ? HDR_AUTHENTICATION_INFO : HDR_PROXY_AUTHENTICATION_INFO;
    httpHeaderAddStrf(&rep->header, type, "nextnonce=\"%s\"", authDigestNextNonce(aur));
}

// ---- Configuration ---------------------------------------------------------------

// The pool's command line is the program's list: a process restarted
// before the next start must not read it freed.
// Where the pool keeps the program it was started with; NULL while none is.
static wordlist **authDigestPoolProgram(void)
{
    return digestauthenticators ? &digestauthenticators->command_line : nullptr;
}

static void authDigestParse(auth_scheme_config *scheme, int, char *param_str)
{
    digestConfig *cfg = static_cast<digestConfig *>(scheme->scheme_data);
    // The first parameter of the scheme creates the record with its defaults: 5 helpers, a cleanup
    // each 300 seconds, and nonces good for 1800 seconds or 50 uses. Later lines change the same
    // record.
    if (!cfg) {
        cfg = static_cast<digestConfig *>(xcalloc(1, sizeof(digestConfig)));
        cfg->authenticateChildren = 5;
        cfg->digestAuthRealm = xstrdup("Quarn proxy-caching web server");
        cfg->nonceGCInterval = 5 * 60;
        cfg->noncemaxduration = 30 * 60;
        cfg->noncemaxuses = 50;
        cfg->NonceStrictness = 0;
        cfg->CheckNonceCount = 1;
        cfg->PostWorkaround = 0;
        scheme->scheme_data = cfg;
    }
    digestcfg = cfg;
    if (strcasecmp(param_str, "program") == 0) {
        authSchemeParseProgram("digest", &cfg->authenticate, authDigestPoolProgram());
    } else if (strcasecmp(param_str, "children") == 0) {
        parse_integer(&cfg->authenticateChildren);
    } else if (strcasecmp(param_str, "realm") == 0) {
        parse_eol(&cfg->digestAuthRealm);
    } else if (strcasecmp(param_str, "nonce_garbage_interval") == 0) {
        parseTimeValue(&cfg->nonceGCInterval, "seconds");
    } else if (strcasecmp(param_str, "nonce_max_duration") == 0) {
        parseTimeValue(&cfg->noncemaxduration, "seconds");
    } else if (strcasecmp(param_str, "nonce_max_count") == 0) {
        parse_integer(&cfg->noncemaxuses);
    } else if (strcasecmp(param_str, "nonce_strictness") == 0) {
        parse_onoff(&cfg->NonceStrictness);
    } else if (strcasecmp(param_str, "check_nonce_count") == 0) {
        parse_onoff(&cfg->CheckNonceCount);
    } else if (strcasecmp(param_str, "post_workaround") == 0) {
        parse_onoff(&cfg->PostWorkaround);
    } else {
        debug(29, 0, "unrecognised digest auth scheme parameter '%s'\n", param_str);
    }
}

static void authDigestDump(Packer *p, const char *name, auth_scheme_config *scheme)
{
    const digestConfig *cfg = static_cast<const digestConfig *>(scheme->scheme_data);
    if (!cfg)
        return;
    authSchemeDumpProgram(p, name, "digest", cfg->authenticate);
    packerAppendf(p,
                  "%s %s realm %s\n%s %s children %d\n%s %s nonce_max_count %d\n%s %s nonce_max_duration %d "
                  "seconds\n%s %s nonce_garbage_interval %d seconds\n",
                  name, "digest", cfg->digestAuthRealm, name, "digest", cfg->authenticateChildren, name, "digest",
                  cfg->noncemaxuses, name, "digest", cfg->noncemaxduration, name, "digest", cfg->nonceGCInterval);
}

static void authDigestFreeConfig(auth_scheme_config *scheme)
{
    digestConfig *cfg = static_cast<digestConfig *>(scheme->scheme_data);
    if (!cfg)
        return;
    // The program list may still be the running pool's command line. It is handed over together
    // with the place where the pool keeps it, so that a helper restarted meanwhile does not read
    // freed memory.
    authSchemeFreeProgram(&cfg->authenticate, authDigestPoolProgram());
    xrelease(cfg->digestAuthRealm);
    xrelease(cfg);
    scheme->scheme_data = nullptr;
    // Only the record being freed is forgotten. While no configuration is set, pending checks fail
    // and the nonce cleanup does nothing and is not booked again.
    if (digestcfg == cfg)
        digestcfg = nullptr;
}

static int authDigestConfigured(void)
{
    // A nonce lifetime of 0 is accepted and only negative values are refused. At least one helper
    // is required.
    return digestcfg && digestcfg->authenticate && digestcfg->authenticateChildren > 0 && digestcfg->digestAuthRealm &&
           digestcfg->noncemaxduration > -1;
}

static int authenticateDigestActive(void)
{
    return authdigest_initialised;
}

// ---- Start, statistics and shutdown -------------------------------------------

static void authenticateDigestStats(Packer *p)
{
    packerAppendf(p, "Digest Authenticator Statistics:\n");
    helperPoolReport(p, digestauthenticators);
}

static void authenticateDigestWriteStats(StoreEntry *entry)
{
    Packer p;
    packerToStoreEntryInit(&p, entry);
    authenticateDigestStats(&p);
    packerRelease(&p);
}

static void authDigestInit(auth_scheme_config *scheme)
{
    static bool registered = false;
    digestConfig *cfg = static_cast<digestConfig *>(scheme->scheme_data);
    // Without a program the scheme stays inactive: no pool is made and no cleanup is booked.
    if (!cfg || !cfg->authenticate)
        return;
    digestcfg = cfg;
    authDigestPoolsCreate();
    authenticateDigestNonceSetup();
    authdigest_initialised = 1;
    if (!digestauthenticators)
        digestauthenticators = helperPoolNew("digestauthenticator");
    // Set on each start, so an existing pool takes over the new program and number of helpers
    // before its servers are opened.
    digestauthenticators->command_line = cfg->authenticate;
    digestauthenticators->processes_wanted = cfg->authenticateChildren;
    digestauthenticators->channel_type = IPC_TCP_PAIR;
    digestauthenticators->callerGone = authenticateDigestCallerGone;
    helperOpenServers(digestauthenticators);
    // This function runs again after a reconfiguration, but the report and the callback data type
    // are registered once per process.
    if (!registered) {
        registered = true;
        cachemgrRegister("digestauthenticator", "Digest User Authenticator Stats", authenticateDigestStats, 0, 1);
        CBDATA_INIT_TYPE(authenticateStateData);
    }
}

// Final shutdown: the users only the cache still holds go, then the nonces.
static void authDigestUserShutdown(void)
{
    dlink_node *n = digest_users.head;
    while (n) {
        digest_user_h *du = static_cast<digest_user_h *>(n->data);
        // The next entry is read first, because the unlock below can free the user and with it the
        // list node that n stood on.
        n = n->next;
        auth_user_t *auth_user = du->owner;
        // A cached user with a single reference is held by the cache alone. Users that requests
        // still refer to are left to those requests.
        if (auth_user->usernamehash && auth_user->references == 1)
            authenticateAuthUserUnlock(auth_user);
    }
}

static void authDigestDone(void)
{
    if (digestauthenticators)
        helperShutdown(digestauthenticators);
    authdigest_initialised = 0;
    // When the process goes on, as in a reconfiguration, the pool, the users and the nonces are
    // kept, so clients need not log in again. Only a final shutdown goes further.
    if (!shutting_down)
        return;
    helperPoolDelete(digestauthenticators);
    digestauthenticators = nullptr;
    authDigestUserShutdown();
    authenticateDigestNonceShutdown();
    debug(29, 2, "authenticateDigestDone: Digest authentication shut down.\n");
}

// Fills in the scheme's operations. For a request, decodeCredentials comes first, then
// authenticateRequest and nextDirection. At -1 startLookup follows, and authenticateRequest runs
// again once its handler was called. The reply then gets addChallenge or addReplyHeader, and
// requestFree ends the record. The assertion demands that the setup comes before initScheme.
void authSchemeSetup_digest(auth_scheme_ops *authscheme)
{
    assert(!authdigest_initialised);
    authscheme->isActive = authenticateDigestActive;
    authscheme->addReplyHeader = authDigestAddHeader;
    authscheme->isAuthenticated = authDigestAuthenticated;
    authscheme->authenticateRequest = authenticateDigestAuthenticateUser;
    authscheme->isConfigured = authDigestConfigured;
    authscheme->dumpConfig = authDigestDump;
    authscheme->addChallenge = authenticateDigestFixHeader;
    authscheme->freeUser = authenticateDigestFreeUser;
    authscheme->freeConfig = authDigestFreeConfig;
    authscheme->userName = authenticateDigestUsername;
    authscheme->decodeCredentials = authenticateDigestDecodeAuth;
    authscheme->nextDirection = authenticateDigestDirection;
    authscheme->parseConfig = authDigestParse;
    authscheme->initScheme = authDigestInit;
    authscheme->requestFree = authenticateDigestRequestFree;
    authscheme->shutdownScheme = authDigestDone;
    authscheme->startLookup = authenticateDigestStart;
    authscheme->writeStats = authenticateDigestWriteStats;
}
