// The authentication framework: the scheme table and the configured schemes,
// users and request credentials with their reference counts, the user cache
// and its sweep, the address list behind max_user_ip, the authentication
// step of access checks and the challenges of 401 and 407 replies.
// Deliberately not here: anything a scheme decides (decoding, helpers,
// challenges' texts): that is auth/<scheme>/. The client connection is
// touched only for its credentials, their type and its descriptor.
#include "authenticate.h"

#include "HttpReply.h"
#include "HttpRequest.h"
#include "Packer.h"
#include "acl.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "cf_hooks.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "mem.h"
#include "util.h"
#include "wordlist.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <strings.h>

// One client address of a user (max_user_ip).
struct auth_user_ip_t {
    // Embedded so that the record is its own list node; unlink it from address_list before freeing
    // the record, or the list is left pointing at freed memory.
    dlink_node node; // in auth_user->address_list
    struct in_addr ipaddr;
    // Refreshed each time the user comes from this address. The entry counts as stale once
    // last_seen plus authenticate_ip_ttl lies before the loop clock.
    time_t last_seen; // loop clock
};

// authenticateUserCacheInit registers this type with CBDATA_INIT_TYPE, which has to happen before
// the first cbdataAlloc of an address.
CBDATA_TYPE(auth_user_ip_t);

MEM_TYPE_RECORD(auth_user_t, MEM_AUTH_USER_T);
MEM_TYPE_RECORD(auth_user_hash_pointer, MEM_AUTH_USER_HASH);

// Array indexed by scheme id, the id being the order of registration. A user stores id + 1 in
// auth_module, so 0 there means no scheme. authSchemeAdd may move the array, so a pointer to an
// entry must not be kept across a registration.
auth_scheme_ops *authscheme_list = nullptr;
static int n_authscheme = 0; // registered entries
static hash_table_t *proxy_auth_username_cache = nullptr;
static MemPool *auth_user_request_pool = nullptr; // "Authenticate Request Data"

#define USER_CACHE_BUCKETS 7921

// Declared early because authenticateInitSchemes schedules the sweep before its definition appears
// below.
static void authenticateUserCacheCleanup(void *);

// ---- the scheme table ----------------------------------------------------------

// The scheme a user's credentials were decoded by, or NULL.
static const auth_scheme_ops *authenticateUserScheme(const auth_user_t *u)
{
    // auth_module is one above the table index: with "ntlm" registered second, its users carry 2
    // and resolve to authscheme_list[1]. Both 0 and a number beyond the table give NULL.
    if (!u || u->auth_module <= 0 || u->auth_module > n_authscheme)
        return nullptr;
    const auth_scheme_ops *ops = &authscheme_list[u->auth_module - 1];
    // The final shutdown clears typestr but leaves n_authscheme as it was, so an index in range is
    // not enough to prove that the scheme is still there.
    return ops->typestr ? ops : nullptr;
}

static const auth_scheme_ops *authenticateRequestScheme(const auth_user_request_t *aur)
{
    return aur ? authenticateUserScheme(aur->auth_user) : nullptr;
}

static const auth_scheme_ops *authenticateConfiguredScheme(const auth_scheme_config *scheme)
{
    // Here Id is the plain table index, without the offset of one that auth_module has.
    if (scheme->Id < 0 || scheme->Id >= n_authscheme || !authscheme_list[scheme->Id].typestr)
        return nullptr;
    return &authscheme_list[scheme->Id];
}

static int authenticateSchemeActive(const auth_scheme_ops *ops)
{
    // A scheme that registers no isActive counts as inactive, so it is neither offered to clients
    // nor used to decode a header.
    return ops && ops->isActive && ops->isActive();
}

// The scheme word of a credentials header, for log lines: the rest of the
// header is the client's secret. Blanks end it, controls are shown as '?'.
static const char *authenticateSchemeWord(const char *header)
{
    // One shared buffer: the result holds until the next call, so two calls cannot serve the same
    // log line. Longer words are cut at 31 characters to leave room for the terminator.
    static char word[32];
    size_t n = 0;
    if (header) {
        for (const char *s = header; *s && *s != ' ' && *s != '\t' && n < sizeof(word) - 1; ++s)
            word[n++] = (static_cast<unsigned char>(*s) < ' ' || *s == 0x7f) ? '?' : *s;
    }
    word[n] = '\0';
    return word;
}

// Registers a scheme and lets its setup function fill in the operations. The entry is zeroed
// first, so an operation the scheme leaves out stays NULL, which is why callers here test the
// pointers before use.
void authSchemeAdd(const char *typestr, void (*setup)(auth_scheme_ops *entry))
{
    for (int i = 0; i < n_authscheme; ++i)
        assert(strcmp(authscheme_list[i].typestr, typestr) != 0);
    // Room for the new entry plus a zeroed one after it: with two schemes registered the array
    // grows to four entries, indexes 2 and 3 are cleared, and the count becomes three.
    authscheme_list =
        static_cast<auth_scheme_ops *>(xrealloc(authscheme_list, (n_authscheme + 2) * sizeof(auth_scheme_ops)));
    auth_scheme_ops *entry = &authscheme_list[n_authscheme];
    memset(entry, 0, 2 * sizeof(auth_scheme_ops));
    entry->typestr = typestr;
    ++n_authscheme;
    // setup works on a pointer into the array, so it must not register another scheme itself: the
    // reallocation could move the entry from under it.
    setup(entry);
}

// Finds the scheme by comparing only as many characters as its name has, ignoring case, so it
// takes a bare name as well as a whole credentials header: "NTLM TlRM..." matches "ntlm". The
// first registered match wins; NULL or unknown text gives -1.
int authenticateSchemeIndex(const char *text)
{
    if (!text)
        return -1;
    for (int i = 0; i < n_authscheme; ++i) {
        const char *t = authscheme_list[i].typestr;
        if (t && strncasecmp(text, t, strlen(t)) == 0)
            return i;
    }
    return -1;
}

int authenticateSchemeCount(void)
{
    return n_authscheme;
}

// Counts the configured schemes whose isConfigured agrees. isActive is not asked, so the number
// can differ from the schemes that would be offered in a challenge.
int authenticateActiveSchemeCount(void)
{
    int n = 0;
    for (int i = 0; i < Config.auth_param.n_configured; ++i) {
        const auth_scheme_ops *ops = authenticateConfiguredScheme(&Config.auth_param.schemes[i]);
        if (ops && ops->isConfigured && ops->isConfigured())
            ++n;
    }
    return n;
}

// ---- configuration hooks -------------------------------------------------------

static const char *authenticateSchemeName(int id)
{
    return id >= 0 && id < n_authscheme ? authscheme_list[id].typestr : nullptr;
}

// A scheme without a reader of its own (one not built in) takes no lines:
// they are dropped with a word in the log instead of failing the read.
static void authenticateParseHook(auth_scheme_config *scheme, int n_configured, char *param)
{
    const auth_scheme_ops *ops = authenticateConfiguredScheme(scheme);
    if (ops && ops->parseConfig) {
        ops->parseConfig(scheme, n_configured, param);
        return;
    }
    debug(29, 0, "auth_param: the %s scheme is not available; line ignored\n", scheme->typestr);
}

// Unlike the parse hook, this stays silent for a scheme that has no dumper: nothing is written and
// nothing is logged.
static void authenticateDumpHook(Packer *p, const char *name, auth_scheme_config *scheme)
{
    const auth_scheme_ops *ops = authenticateConfiguredScheme(scheme);
    if (ops && ops->dumpConfig)
        ops->dumpConfig(p, name, scheme);
}

// scheme_data is cleared even when no scheme is left to free it, so the configuration record never
// keeps a pointer to released settings.
static void authenticateFreeHook(auth_scheme_config *scheme)
{
    const auth_scheme_ops *ops = authenticateConfiguredScheme(scheme);
    if (ops && ops->freeConfig && scheme->scheme_data)
        ops->freeConfig(scheme);
    scheme->scheme_data = nullptr;
}

// The helper pool may share the very word list that the settings own. Its pointer is cleared first
// in that case, since it would otherwise point at freed words; a pool with a different list is
// left alone. pool_command_line may be NULL.
void authSchemeFreeProgram(wordlist **program, wordlist **pool_command_line)
{
    if (pool_command_line && *pool_command_line == *program)
        *pool_command_line = nullptr;
    wordlistFreeAll(program);
}

void authSchemeParseProgram(const char *scheme, wordlist **program, wordlist **pool_command_line)
{
    // A repeated program line replaces the earlier one, so the old list, and the pool's view of
    // it, goes before the new words are read.
    authSchemeFreeProgram(program, pool_command_line);
    parse_wordlist(program);
    if (!*program)
        return;
    const std::string label = std::string("authparam ") + scheme + " program";
    // The first word is the executable, so its path is checked on its own before the whole command
    // line is. The label names the directive in messages, for example "authparam ntlm program".
    configCheckPathExists(label.c_str(), (*program)->key);
    configCheckHelperProgram(*program);
}

void authSchemeDumpProgram(Packer *p, const char *name, const char *scheme, const wordlist *program)
{
    if (!program)
        return;
    packerAppendf(p, "%s %s program", name, scheme);
    for (const wordlist *w = program; w; w = w->next)
        packerAppendf(p, " %s", w->key);
    packerAppendf(p, "\n");
}

// clang-format off
const CfAuthHooks authConfigHooks = {
    authenticateSchemeIndex, authenticateSchemeName, authenticateParseHook, authenticateDumpHook,
    authenticateFreeHook,
};
// clang-format on

void authenticateLoadSchemes(void)
{
    // Registration happens once per process, as the count is not set back by a shutdown. The order
    // fixes the ids: basic 0, ntlm 1, digest 2.
    if (n_authscheme == 0) {
        authSchemeAdd("basic", authSchemeSetup_basic);
        authSchemeAdd("ntlm", authSchemeSetup_ntlm);
        authSchemeAdd("digest", authSchemeSetup_digest);
    }
}

// ---- start and stop --------------------------------------------------------------

static unsigned int authenticateUserHash(const void *key, unsigned int size)
{
    return hash_text(key, size);
}

static int authenticateUserKeyCmp(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

static void authenticateUserCacheInit(void)
{
    // Safe to repeat: start-up, each reconfiguration and the first cached user may all come
    // through here, and only the first call creates the table and registers the address type.
    if (!proxy_auth_username_cache) {
        proxy_auth_username_cache = hash_new_table(authenticateUserKeyCmp, USER_CACHE_BUCKETS, authenticateUserHash);
        CBDATA_INIT_TYPE(auth_user_ip_t);
    }
}

void authenticateInitSchemes(void)
{
    for (int i = 0; i < Config.auth_param.n_configured; ++i) {
        auth_scheme_config *scheme = &Config.auth_param.schemes[i];
        const auth_scheme_ops *ops = authenticateConfiguredScheme(scheme);
        // Only schemes that are both named in the configuration and report themselves configured
        // are started, so a scheme with incomplete settings starts no helpers here.
        if (ops && ops->initScheme && ops->isConfigured && ops->isConfigured())
            ops->initScheme(scheme);
    }
    authenticateUserCacheInit();
    // The sweep schedules itself again at its end. Without this test a second call, such as after
    // a reconfiguration, would start a second chain of sweeps beside the first.
    if (!eventIsScheduled(authenticateUserCacheCleanup, nullptr))
        eventAdd("User Cache Maintenance", authenticateUserCacheCleanup, nullptr,
                 Config.authenticate_cache_garbage_interval, 1);
}

// Runs each scheme's shutdown. Entries lose their names only when the whole process is going down;
// otherwise the table stays usable and the schemes can be started again by
// authenticateInitSchemes.
void authenticateShutdown(void)
{
    debug(29, 2, "authenticateShutdown: shutting down auth schemes\n");
    for (int i = 0; i < n_authscheme; ++i) {
        auth_scheme_ops *ops = &authscheme_list[i];
        if (!ops->typestr)
            continue;
        if (ops->shutdownScheme)
            ops->shutdownScheme();
        else
            debug(29, 2, "authenticateShutdown: scheme %s has not registered a shutdown function.\n", ops->typestr);
    }
    if (shutting_down) {
        // From here on scheme lookups return NULL, so credentials and users freed later skip the
        // scheme's own free functions. This comes after the loop above because the shutdown
        // functions may still need the lookups.
        for (int i = 0; i < n_authscheme; ++i)
            authscheme_list[i].typestr = nullptr;
    }
}

// ---- request credentials -------------------------------------------------------

auth_user_request_t *authenticateUserRequestNew(void)
{
    // The pool is made at first use. The new record holds no reference for the caller, who must
    // take one with authenticateAuthUserRequestLock, as authenticateCredentialsFromHeader does.
    if (!auth_user_request_pool)
        auth_user_request_pool = memPoolNew("Authenticate Request Data", sizeof(auth_user_request_t));
    return static_cast<auth_user_request_t *>(memPoolAlloc(auth_user_request_pool));
}

static void authenticateAuthUserRequestDetach(auth_user_request_t *aur)
{
    auth_user_t *u = aur->auth_user;
    if (!u)
        return;
    // The record leaves the user's list and forgets the user before the reference is dropped,
    // because the unlock may free the user together with that list.
    dlinkUnlink(&aur->node, &u->requests);
    aur->auth_user = nullptr;
    authenticateAuthUserUnlock(u);
}

static void authenticateAuthUserRequestFree(auth_user_request_t *aur)
{
    debug(29, 5, "authenticateAuthUserRequestFree: freeing request %p\n", aur);
    // Request data is the scheme's: only it knows how to free it. After
    // the final shutdown cleared the table there is no one left to ask.
    const auth_scheme_ops *ops = authenticateRequestScheme(aur);
    // This has to precede the detach below: the scheme is found through aur->auth_user, and
    // without a user requestFree could not be looked up and the scheme data would be left behind.
    if (aur->scheme_data && ops) {
        assert(ops->requestFree);
        ops->requestFree(aur);
    }
    authenticateAuthUserRequestDetach(aur);
    xrelease(aur->message);
    memPoolFree(auth_user_request_pool, aur);
}

void authenticateAuthUserRequestLock(auth_user_request_t *aur)
{
    if (aur)
        aur->references++;
}

// Drops one reference and frees the record at zero. A surplus unlock is logged and ignored here,
// whereas for a user it ends the process. NULL is accepted.
void authenticateAuthUserRequestUnlock(auth_user_request_t *aur)
{
    if (!aur)
        return;
    if (aur->references <= 0) {
        debug(29, 1, "Attempt to lower Auth User request %p refcount below 0!\n", aur);
        return;
    }
    if (--aur->references == 0)
        authenticateAuthUserRequestFree(aur);
}

// Moves the credentials to auth_user and takes a reference on it. The old user is released first,
// so when both are the same user, somebody else must hold a reference or it would be freed before
// it is locked again.
void authenticateAuthUserRequestAttach(auth_user_request_t *aur, auth_user_t *auth_user)
{
    authenticateAuthUserRequestDetach(aur);
    aur->auth_user = auth_user;
    authenticateAuthUserLock(auth_user);
    dlinkPushHead(aur, &aur->node, &auth_user->requests);
}

// Keeps its own copy of the text and frees the previous one. NULL just clears the message. The
// pointer given out by authenticateRequestMessage therefore lasts only until the next call here or
// until the credentials are freed.
void authenticateSetMessage(auth_user_request_t *aur, const char *message)
{
    if (!aur)
        return;
    xrelease(aur->message);
    aur->message = message ? xstrdup(message) : nullptr;
}

const char *authenticateRequestMessage(const auth_user_request_t *aur)
{
    return aur ? aur->message : nullptr;
}

const char *authenticateUserName(const auth_user_t *auth_user)
{
    const auth_scheme_ops *ops = authenticateUserScheme(auth_user);
    return ops && ops->userName ? ops->userName(auth_user) : nullptr;
}

const char *authenticateRequestUserName(const auth_user_request_t *aur)
{
    return aur ? authenticateUserName(aur->auth_user) : nullptr;
}

// ---- users ---------------------------------------------------------------------

auth_user_t *authenticateUserNew(const char *scheme)
{
    auto *u = static_cast<auth_user_t *>(memTypeAlloc(MEM_AUTH_USER_T));
    // An unknown scheme gives index -1 and so auth_module 0, which the lookups read as no scheme.
    u->auth_module = authenticateSchemeIndex(scheme) + 1;
    return u;
}

static void authenticateUserClearAclResults(auth_user_t *u)
{
    while (dlink_node *n = u->acl_result_cache.head) {
        auto *m = static_cast<acl_proxy_auth_match_cache *>(n->data);
        dlinkUnlink(n, &u->acl_result_cache);
        memTypeFree(m, MEM_ACL_PROXY_AUTH_MATCH);
    }
}

// Keeps ipcount in step with the list. The record is freed here, so a caller walking the list must
// read the next pointer beforehand or stop afterwards.
static void authenticateUserRemoveIp(auth_user_t *u, auth_user_ip_t *ip)
{
    dlinkUnlink(&ip->node, &u->address_list);
    u->ipcount--;
    cbdataFree(ip);
}

// Takes the user out of the name table without touching the reference count: it is called while
// the user is being freed, when the count has already reached zero or been moved by a merge. A
// user that was never cached has no usernamehash and is left alone.
static void authenticateUserCacheRemove(auth_user_t *u)
{
    auto *h = static_cast<auth_user_hash_pointer *>(u->usernamehash);
    if (!h)
        return;
    // The entry leaves the table while its key is still valid; freeing the key first would leave
    // the table holding a dead string.
    hash_remove_link(proxy_auth_username_cache, &h->link);
    xrelease(h->link.key);
    memTypeFree(h, MEM_AUTH_USER_HASH);
    u->usernamehash = nullptr;
}

static void authenticateFreeUser(auth_user_t *u)
{
    debug(29, 5, "authenticateFreeUser: freeing user %p\n", u);
    authenticateUserCacheRemove(u);
    // Request records each hold a reference, so none is left here unless a
    // merge moved them; they stay alive for their holders, without a user.
    while (dlink_node *n = u->requests.head) {
        auto *aur = static_cast<auth_user_request_t *>(n->data);
        dlinkUnlink(n, &u->requests);
        aur->auth_user = nullptr;
    }
    authenticateUserClearAclResults(u);
    while (u->address_list.head)
        authenticateUserRemoveIp(u, static_cast<auth_user_ip_t *>(u->address_list.head->data));
    // The scheme is looked up through auth_module, so its data must be freed before the record
    // itself goes. After the final shutdown no scheme is found and the data is left.
    const auth_scheme_ops *ops = authenticateUserScheme(u);
    if (u->scheme_data && ops && ops->freeUser)
        ops->freeUser(u);
    u->auth_type = AUTH_UNKNOWN;
    memTypeFree(u, MEM_AUTH_USER_T);
}

void authenticateAuthUserLock(auth_user_t *auth_user)
{
    if (auth_user)
        auth_user->references++;
}

// Drops one reference; the last one frees the user and takes it out of the name cache. A count
// already at zero means the bookkeeping is broken, and the process ends rather than free a user
// twice.
void authenticateAuthUserUnlock(auth_user_t *auth_user)
{
    if (!auth_user)
        return;
    if (auth_user->references <= 0)
        fatalExitf("Attempt to lower Auth User %p refcount below 0!\n", auth_user);
    if (--auth_user->references == 0)
        authenticateFreeUser(auth_user);
}

// Folds from into to and frees from, so no caller may use from afterwards; references held on it
// now count on to and must be released there. The cached ACL results and addresses of from are not
// carried over but freed with it.
void authenticateAuthUserMerge(auth_user_t *from, auth_user_t *to)
{
    debug(29, 5, "authenticateAuthUserMerge auth_user '%p' into auth_user '%p'.\n", from, to);
    // The request records move before from is freed; otherwise authenticateFreeUser would leave
    // them without a user. Their references are not counted one by one but added in a single sum
    // below.
    while (dlink_node *n = from->requests.head) {
        auto *aur = static_cast<auth_user_request_t *>(n->data);
        dlinkUnlink(n, &from->requests);
        aur->auth_user = to;
        dlinkPushHead(aur, &aur->node, &to->requests);
    }
    // The cache's reference stays with from's cache entry, which goes with
    // from: moving it too would keep to referenced for ever.
    to->references += from->references - (from->usernamehash ? 1 : 0);
    // With 3 references on from, one of them the cache's, to gains 2. Setting the count to zero
    // and freeing directly avoids running the unlock once for each moved reference.
    from->references = 0;
    authenticateFreeUser(from);
}

// ---- the user cache ------------------------------------------------------------

void authenticateUserCacheEnter(auth_user_t *auth_user)
{
    // A user may be entered before authenticateInitSchemes has run, so the table is made here if
    // need be.
    authenticateUserCacheInit();
    const char *name = authenticateUserName(auth_user);
    auto *h = static_cast<auth_user_hash_pointer *>(memTypeAlloc(MEM_AUTH_USER_HASH));
    // The entry owns a copy of the name, so it does not depend on the scheme's string staying in
    // place. A user without a name is filed under the empty string.
    h->link.key = xstrdup(name ? name : "");
    h->auth_user = auth_user;
    hash_add_link(proxy_auth_username_cache, &h->link);
    auth_user->usernamehash = h;
    // The cache's own reference. It keeps the user alive between requests, and a count of exactly
    // 1 later tells the sweep that nobody else holds the user.
    authenticateAuthUserLock(auth_user);
}

// Several users may be cached under one name, so the bucket is walked by hand. With after NULL the
// first match is returned; passing the previous result gives the next one, and NULL ends the
// series. The returned user is not locked, so a caller that keeps it must take a reference.
auth_user_t *authenticateUserCacheFind(const char *name, auth_user_t *after)
{
    if (!proxy_auth_username_cache || !name)
        return nullptr;
    unsigned int bucket = proxy_auth_username_cache->hash(name, proxy_auth_username_cache->size);
    bool passed = after == nullptr;
    for (hash_link *l = hash_bucket_head(proxy_auth_username_cache, bucket); l; l = l->next) {
        if (strcmp(static_cast<const char *>(l->key), name) != 0)
            continue;
        // The cast works because the hash link is what was put in the table and has to stay the
        // first member of auth_user_hash_pointer.
        auth_user_t *u = reinterpret_cast<auth_user_hash_pointer *>(l)->auth_user;
        if (passed)
            return u;
        if (u == after)
            passed = true;
    }
    return nullptr;
}

static void authenticateUserCacheCleanup(void *)
{
    debug(29, 3, "authenticateProxyUserCacheCleanup: Cleaning the user cache now\n");
    debug(29, 3, "authenticateProxyUserCacheCleanup: Current time: %ld\n", (long)loop_time);
    if (proxy_auth_username_cache) {
        hash_first(proxy_auth_username_cache);
        // The body may free the entry it stands on, so the walk depends on hash_next_link having
        // moved past an entry before handing it out.
        while (hash_link *l = hash_next_link(proxy_auth_username_cache)) {
            auth_user_t *u = reinterpret_cast<auth_user_hash_pointer *>(l)->auth_user;
            // With last_confirmed 1000 and a ttl of 3600 the user is kept up to clock 4599 and
            // becomes a candidate at 4600.
            if (u->last_confirmed + Config.authenticate_ttl > loop_time)
                continue;
            // Only the cache's reference is left, so dropping it frees the user, and
            // authenticateFreeUser removes the table entry. An expired user still held by a
            // request stays cached and is looked at again in the next sweep.
            if (u->references == 1) {
                debug(29, 5, "authenticateProxyUserCacheCleanup: Removing user %s from cache due to timeout.\n",
                      static_cast<const char *>(l->key));
                authenticateAuthUserUnlock(u);
            } else {
                debug(29, 4,
                      "authenticateProxyUserCacheCleanup: this cache entry has expired AND has a non-zero ref "
                      "count.\n");
            }
        }
    }
    debug(29, 3, "authenticateProxyUserCacheCleanup: Finished cleaning the user cache.\n");
    // The interval is read from the configuration each time, so a changed value takes effect after
    // the sweep that is already scheduled.
    eventAdd("User Cache Maintenance", authenticateUserCacheCleanup, nullptr,
             Config.authenticate_cache_garbage_interval, 1);
}

void authenticateUserCacheRestart(void)
{
    if (!proxy_auth_username_cache)
        return;
    // Only the remembered ACL matches are dropped; the users stay cached with their addresses and
    // references, so nobody has to log in again because of this.
    hash_first(proxy_auth_username_cache);
    while (hash_link *l = hash_next_link(proxy_auth_username_cache)) {
        debug(29, 5, "authenticateUserCacheRestat: Clearing cache ACL results for user: %s\n",
              static_cast<const char *>(l->key));
        authenticateUserClearAclResults(reinterpret_cast<auth_user_hash_pointer *>(l)->auth_user);
    }
}

// ---- client addresses ------------------------------------------------------------

void authenticateAuthUserRequestSetIp(auth_user_request_t *aur, struct in_addr address)
{
    auth_user_t *u = aur ? aur->auth_user : nullptr;
    if (!u)
        return;
    bool found = false;
    for (dlink_node *n = u->address_list.head; n;) {
        auto *ip = static_cast<auth_user_ip_t *>(n->data);
        // The next pointer is read first because the branch below may free the current record.
        n = n->next;
        if (ip->ipaddr.s_addr == address.s_addr) {
            ip->last_seen = loop_time;
            found = true;
        } else if (ip->last_seen + Config.authenticate_ip_ttl < loop_time) {
            // Stale addresses are cleared while the list is scanned. With last_seen 100 and a ttl
            // of 60 an address survives at clock 160 and goes at 161. The current address is
            // tested first, so it is refreshed however old it is.
            authenticateUserRemoveIp(u, ip);
        }
    }
    if (found)
        return;
    auth_user_ip_t *ip = cbdataAlloc(auth_user_ip_t);
    ip->ipaddr = address;
    ip->last_seen = loop_time;
    dlinkPushTail(ip, &ip->node, &u->address_list);
    u->ipcount++;
    debug(29, 2, "authenticateAuthUserRequestSetIp: user '%s' has been seen at a new IP address (%s)\n ",
          authenticateUserName(u), inet_ntoa(address));
}

void authenticateForgetAddress(auth_user_request_t *aur, struct in_addr address)
{
    auth_user_t *u = aur ? aur->auth_user : nullptr;
    if (!u)
        return;
    for (dlink_node *n = u->address_list.head; n; n = n->next) {
        auto *ip = static_cast<auth_user_ip_t *>(n->data);
        if (ip->ipaddr.s_addr == address.s_addr) {
            // Returning at once matters: the record holding the list node is freed, so the loop
            // must not step on from it. Each address is listed once, so there is nothing further
            // to find.
            authenticateUserRemoveIp(u, ip);
            return;
        }
    }
}

void authenticateForgetAllAddresses(auth_user_request_t *aur)
{
    auth_user_t *u = aur ? aur->auth_user : nullptr;
    if (!u)
        return;
    while (u->address_list.head)
        authenticateUserRemoveIp(u, static_cast<auth_user_ip_t *>(u->address_list.head->data));
}

int authenticateAddressCount(auth_user_request_t *aur)
{
    // The maintained count is returned without a walk and without an expiry check; stale addresses
    // are dropped when authenticateAuthUserRequestSetIp next runs for the user.
    return aur && aur->auth_user ? aur->auth_user->ipcount : 0;
}

// ---- decoding and state ---------------------------------------------------------

void authenticateDecodeAuth(const char *header, auth_user_request_t *aur)
{
    if (!header || !aur)
        return;
    // Schemes are tried in configuration order and the first active one whose name begins the
    // header gets it. No other is tried after that, even if its decoder produces no user.
    for (int i = 0; i < Config.auth_param.n_configured; ++i) {
        const auth_scheme_config *scheme = &Config.auth_param.schemes[i];
        const auth_scheme_ops *ops = authenticateConfiguredScheme(scheme);
        if (!ops || strncasecmp(header, ops->typestr, strlen(ops->typestr)) != 0 || !authenticateSchemeActive(ops))
            continue;
        if (ops->decodeCredentials)
            ops->decodeCredentials(aur, header);
        // The user is tied to the scheme that decoded it, as every later operation is chosen
        // through auth_module. Without a user the header is reported as invalid, by its scheme
        // word alone.
        if (aur->auth_user)
            aur->auth_user->auth_module = scheme->Id + 1;
        else
            debug(29, 1, "authenticateDecodeAuth: Invalid proxy-auth header, '%s'\n", authenticateSchemeWord(header));
        return;
    }
    debug(29, 1, "authenticateDecodeAuth: Unsupported or unconfigured proxy-auth scheme, '%s'\n",
          authenticateSchemeWord(header));
}

// Returns credentials with one reference that belongs to the caller. A missing or unusable header
// still gives a record, one without a user, which authenticateValidateUser then turns down.
auth_user_request_t *authenticateCredentialsFromHeader(const char *header)
{
    auth_user_request_t *aur = authenticateUserRequestNew();
    authenticateAuthUserRequestLock(aur);
    authenticateDecodeAuth(header, aur);
    return aur;
}

// Checks only that the credentials are complete enough to work with: a user, a known type and
// scheme data. It says nothing about whether the password or answer is right; that is
// authenticateUserAuthenticated.
int authenticateValidateUser(auth_user_request_t *aur)
{
    if (!aur) {
        debug(29, 4, "authenticateValidateUser: Auth_user_request was NULL!\n");
        return 0;
    }
    const auth_user_t *u = aur->auth_user;
    if (!u) {
        debug(29, 4, "authenticateValidateUser: No associated auth_user structure\n");
        return 0;
    }
    if (u->auth_type == AUTH_UNKNOWN) {
        debug(29, 4, "authenticateValidateUser: Auth_user '%p' uses unknown scheme.\n", u);
        return 0;
    }
    // The range test relies on the scheme types being numbered without gaps from AUTH_BASIC to
    // AUTH_DIGEST; a type added outside that range would be rejected here.
    if (u->auth_type < AUTH_BASIC || u->auth_type > AUTH_DIGEST) {
        debug(29, 4, "authenticateValidateUser: Auth_user '%p' is broken for it's scheme.\n", u);
        return 0;
    }
    if (!u->scheme_data) {
        debug(29, 4, "authenticateValidateUser: auth_user '%p' has no scheme data\n", u);
        return 0;
    }
    return 1;
}

int authenticateUserAuthenticated(auth_user_request_t *aur)
{
    if (!authenticateValidateUser(aur))
        return 0;
    // A success already recorded for this request stands, so repeated access checks do not ask the
    // scheme again. The record is cleared when the reply is made.
    if (aur->last_answer == 1)
        return 1;
    const auth_scheme_ops *ops = authenticateRequestScheme(aur);
    return ops && ops->isAuthenticated ? ops->isAuthenticated(aur) : 0;
}

// Tells what the exchange needs next: 0 finished, 1 a challenge must go to the client, -1 wait for
// a lookup, -2 broken or no scheme. A scheme may also report 0 for credentials it has refused, so
// 0 alone does not mean success.
int authenticateDirection(auth_user_request_t *aur)
{
    const auth_scheme_ops *ops = authenticateRequestScheme(aur);
    if (!ops)
        return -2;
    if (authenticateUserAuthenticated(aur))
        return 0;
    return ops->nextDirection ? ops->nextDirection(aur) : -2;
}

void authenticateStart(auth_user_request_t *aur, RH *handler, void *data)
{
    const auth_scheme_ops *ops = authenticateRequestScheme(aur);
    if (ops && ops->startLookup)
        ops->startLookup(aur, handler, data);
    else
        handler(data, nullptr);
}

void authenticateConnectionClosed(ConnAclState *conn)
{
    // The scheme is reached through the connection's credentials, so this must be called before
    // they are dropped from the connection.
    const auth_scheme_ops *ops = conn ? authenticateRequestScheme(conn->auth_user_request) : nullptr;
    if (ops && ops->connectionClosed)
        ops->connectionClosed(conn);
}

// ---- the authentication step -------------------------------------------------------

// Holder slots take and drop references through these, so that every slot
// is counted the same way.
static void authenticateHold(auth_user_request_t **slot, auth_user_request_t *aur)
{
    *slot = aur;
    // The slot must be empty beforehand: an old value would be overwritten without its reference
    // being released.
    authenticateAuthUserRequestLock(aur);
}

static void authenticateDrop(auth_user_request_t **slot)
{
    // The slot is emptied before the unlock, so that nothing run while the credentials are freed
    // can find a dead pointer in it.
    auth_user_request_t *aur = *slot;
    *slot = nullptr;
    authenticateAuthUserRequestUnlock(aur);
}

// The request keeps credentials that name a user even when they failed,
// so that the access log and the error page can show who it was.
static void authenticateKeepForRequest(request_t *request, auth_user_request_t *aur)
{
    if (!request->auth_user_request && authenticateRequestUserName(aur))
        authenticateHold(&request->auth_user_request, aur);
}

static auth_user_request_t *authenticateKnownCredentials(auth_user_request_t *aur, const request_t *request,
                                                         const ConnAclState *conn)
{
    // The access check's own credentials come first, then the request's, then the connection's.
    // The result is borrowed: no reference is taken.
    if (aur)
        return aur;
    if (request->auth_user_request)
        return request->auth_user_request;
    return conn ? conn->auth_user_request : nullptr;
}

static void authenticateForgetConnection(ConnAclState *conn)
{
    if (!conn)
        return;
    authenticateDrop(&conn->auth_user_request);
    // With the type back at AUTH_UNKNOWN, the next header on this connection is decoded afresh
    // instead of being matched to the old exchange.
    conn->auth_type = AUTH_UNKNOWN;
}

// Returns 1 when the user is authenticated, -1 when a lookup must finish first and -2 when the
// client has to be asked or is refused. *aur stays held only for -1; in the other cases it is
// empty on return, and credentials worth keeping are held by the request.
int authenticateAuthenticate(auth_user_request_t **aur, HttpHeaderId headertype, request_t *request, ConnAclState *conn,
                             struct in_addr src_addr)
{
    const char *proxy_auth = httpHeaderStrValue(&request->header, headertype);
    // A request without a header passes if credentials already known to the check, request or
    // connection are authenticated, as with a scheme bound to the connection. A connection marked
    // AUTH_UNUSABLE is refused even with a header.
    if ((!proxy_auth && !authenticateUserAuthenticated(authenticateKnownCredentials(*aur, request, conn))) ||
        (conn && conn->auth_type == AUTH_UNUSABLE)) {
        debug(29, 4, "authenticateAuthenticate: broken auth or no proxy_auth header. Requesting auth header.\n");
        authenticateForgetConnection(conn);
        authenticateDrop(aur);
        return -2;
    }
    if (!*aur) {
        debug(29, 9, "authenticateAuthenticate: This is a new checklist test on FD:%d\n", conn ? conn->fd : -1);
        if (proxy_auth && !request->auth_user_request && conn && conn->auth_user_request) {
            const auth_user_t *held = conn->auth_user_request->auth_user;
            // With credentials of "ntlm" (auth_module 2) held and a "Basic ..." header arriving
            // (index 0, plus one gives 1), the numbers differ: the connection's credentials are
            // dropped and the new header is decoded below.
            if (!held || held->auth_module != authenticateSchemeIndex(proxy_auth) + 1) {
                const auth_scheme_ops *old = authenticateUserScheme(held);
                debug(29, 1,
                      "authenticateAuthenticate: Unexpected change of authentication scheme from '%s' to '%s' (client "
                      "%s)\n",
                      old ? old->typestr : "unknown", authenticateSchemeWord(proxy_auth), inet_ntoa(src_addr));
                authenticateForgetConnection(conn);
            }
        }
        // Credentials already on the request win, so that all access checks of one request work on
        // the same record.
        if (request->auth_user_request) {
            authenticateHold(aur, request->auth_user_request);
        } else if (conn && conn->auth_type != AUTH_UNKNOWN) {
            // The connection has a type but no credentials left, so its exchange cannot go on; the
            // client is asked again and *aur is still empty.
            if (!conn->auth_user_request) {
                debug(29, 4,
                      "authenticateAuthenticate: Auth user request %p conn-auth user request %p conn type %d "
                      "authentication failed.\n",
                      *aur, conn->auth_user_request, conn->auth_type);
                return -2;
            }
            authenticateHold(aur, conn->auth_user_request);
        } else {
            debug(29, 4, "authenticateAuthenticate: no connection authentication type\n");
            *aur = authenticateCredentialsFromHeader(proxy_auth);
            // The new record arrives with a reference that already belongs to *aur, so no hold is
            // taken. On failure the request takes its own reference first if there is a name to
            // show, and only then is this one dropped.
            if (!authenticateValidateUser(*aur)) {
                authenticateKeepForRequest(request, *aur);
                authenticateDrop(aur);
                return -2;
            }
        }
    }
    if (!authenticateUserAuthenticated(*aur)) {
        const auth_scheme_ops *ops = authenticateRequestScheme(*aur);
        // Lets the scheme take its next step, which can change both the state of the credentials
        // and what it binds to the connection; the direction is therefore asked afterwards.
        if (ops && ops->authenticateRequest)
            ops->authenticateRequest(*aur, request, conn, headertype);
        switch (authenticateDirection(*aur)) {
        // *aur keeps its reference so that the check can resume with the same credentials once the
        // lookup is done.
        case -1:
            return -1;
        case 1:
            // Held here even without a user name, unlike in authenticateKeepForRequest, because
            // the challenge to be sent belongs to these very credentials.
            if (!request->auth_user_request)
                authenticateHold(&request->auth_user_request, *aur);
            authenticateDrop(aur);
            return -2;
        case 0:
            // Direction 0 covers both outcomes of a finished exchange; only an authenticated user
            // leaves the switch and goes on to the success path.
            if (authenticateUserAuthenticated(*aur))
                break;
            authenticateKeepForRequest(request, *aur);
            authenticateDrop(aur);
            return -2;
        default:
            authenticateDrop(aur);
            return -2;
        }
    }
    // The address is recorded only when the request first receives its credentials, so further
    // access checks of the same request do not repeat it.
    if (!request->auth_user_request) {
        authenticateHold(&request->auth_user_request, *aur);
        authenticateAuthUserRequestSetIp(*aur, src_addr);
    }
    authenticateDrop(aur);
    return 1;
}

int authenticateCachedAuthenticate(auth_user_request_t **aur, HttpHeaderId headertype, request_t *request,
                                   ConnAclState *conn, struct in_addr src_addr)
{
    auth_user_request_t *known = authenticateKnownCredentials(*aur, request, conn);
    // Only 1 and -2 are worth reusing: 0 means nothing is recorded yet, and -1 means a lookup was
    // pending, so the step must run again.
    if (known && known->last_answer != 0 && known->last_answer != -1) {
        if (!*aur)
            authenticateHold(aur, known);
        if (!request->auth_user_request)
            authenticateHold(&request->auth_user_request, known);
        return known->last_answer;
    }
    int answer = authenticateAuthenticate(aur, headertype, request, conn, src_addr);
    // Looked up again because the step above may have emptied *aur and put the credentials on the
    // request. After a success the answer 1 is thus stored on the record that the request holds.
    known = authenticateKnownCredentials(*aur, request, conn);
    if (known && answer != 0 && answer != -1)
        known->last_answer = answer;
    return answer;
}

// ---- replies -----------------------------------------------------------------

void authenticateFixHeader(HttpReply *rep, auth_user_request_t *aur, request_t *request, int accelerated, int challenge)
{
    const int status = rep->sline.status;
    const auth_scheme_ops *ops = authenticateRequestScheme(aur);
    if ((status == HTTP_UNAUTHORIZED || status == HTTP_PROXY_AUTHENTICATION_REQUIRED) && challenge) {
        const HttpHeaderId type = status == HTTP_UNAUTHORIZED ? HDR_WWW_AUTHENTICATE : HDR_PROXY_AUTHENTICATE;
        // In the middle of an exchange only the scheme in progress may add its challenge, made
        // from these credentials. Otherwise every configured and active scheme offers a fresh one,
        // called with NULL credentials.
        if (ops && authenticateDirection(aur) == 1) {
            if (ops->addChallenge)
                ops->addChallenge(aur, rep, type, request);
        } else {
            for (int i = 0; i < Config.auth_param.n_configured; ++i) {
                const auth_scheme_ops *s = authenticateConfiguredScheme(&Config.auth_param.schemes[i]);
                if (!s)
                    continue;
                if (!authenticateSchemeActive(s))
                    debug(29, 4, "authenticateFixHeader: Configured scheme %s not Active\n", s->typestr);
                else if (s->addChallenge)
                    s->addChallenge(nullptr, rep, type, request);
            }
        }
    }
    // Not tied to the status: a scheme may have something to add to a successful reply as well.
    if (ops && ops->addReplyHeader)
        ops->addReplyHeader(aur, rep, accelerated);
    // The answer holds for one request only. Credentials can outlive it on the connection, and the
    // next request must be judged anew.
    if (aur)
        aur->last_answer = 0;
}

int authenticateReplyHeaderWanted(const auth_user_request_t *aur)
{
    const auth_scheme_ops *ops = authenticateRequestScheme(aur);
    return ops && ops->addReplyHeader;
}

// Forgets the remembered answer just as authenticateFixHeader does, but without adding any headers
// to the reply.
void authenticateReplyStarted(auth_user_request_t *aur)
{
    if (aur)
        aur->last_answer = 0;
}

// ---- outside text -------------------------------------------------------------

int authenticateSafeForHelper(const char *text)
{
    // Bytes are read as unsigned so that those from 0x80 up, as in UTF-8 names, pass instead of
    // comparing as negative. Controls are refused because a line break inside the text would split
    // a helper's line in two: "a\nb" gives 0, "a b" and the empty string give 1. text must not be
    // NULL.
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(text); *s; ++s)
        if (*s < ' ' || *s == 0x7f)
            return 0;
    return 1;
}
