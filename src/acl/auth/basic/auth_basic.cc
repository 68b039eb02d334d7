// The basic scheme: its configuration, decoding Basic credentials into
// cached users, the helper line protocol with the queue of requests that
// wait for a user's pending check, and the basicauthenticator report.
// Passwords never reach a log line or a report: the helper pool shows only
// the user word of a request line.
#include "auth_basic.h"

#include "HttpHeader.h"
#include "HttpReply.h"
#include "Packer.h"
#include "base64.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "debug.h"
#include "globals.h"
#include "helper.h"
#include "ipc.h"
#include "mem.h"
#include "rfc1738.h"
#include "store.h"
#include "util.h"
#include "wordlist.h"

#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>

// One helper lookup; callback data of the dynamic type "authenticateStateData".
struct authenticateStateData {
    CbDataRef<> data;                       // the caller's
    auth_user_request_t *auth_user_request; // one reference
    RH *handler;
    char *passwd; // the password this lookup checks (owned)
};

// A lookup that waits for the user's pending check.
struct auth_basic_queue_node {
    dlink_node node; // in basic_data.auth_queue
    RH *handler;
    CbDataRef<> data;
};

CBDATA_TYPE(authenticateStateData);

static helper *basicauthenticators = nullptr;
static auth_basic_config *basicConfig = nullptr;
static int authbasic_initialised = 0;
static MemPool *basic_data_pool = nullptr;  // "Basic Scheme User Data"
static MemPool *basic_queue_pool = nullptr; // "Basic Scheme Waiters"

static int authBasicCallerGone(void *data);

static basic_data *authBasicData(const auth_user_t *u)
{
    return u ? static_cast<basic_data *>(u->scheme_data) : nullptr;
}

// The password a request came with.
static const char *authBasicRequestPassword(const auth_user_request_t *aur)
{
    return static_cast<const char *>(aur->scheme_data);
}

static int authBasicSamePassword(const char *a, const char *b)
{
    return a && b && strcmp(a, b) == 0;
}

static int authBasicExpired(const basic_data *d)
{
    return d->credentials_checktime + basicConfig->credentialsTTL <= loop_time;
}

// ---- configuration -----------------------------------------------------------

static int authBasicConfigured(void)
{
    if (basicConfig && basicConfig->authenticate && basicConfig->authenticateChildren > 0 &&
        basicConfig->basicAuthRealm) {
        debug(29, 9, "authBasicConfigured: returning configured\n");
        return 1;
    }
    debug(29, 9, "authBasicConfigured: returning unconfigured\n");
    return 0;
}

static int authenticateBasicActive(void)
{
    return authbasic_initialised == 1;
}

// Where the pool keeps the program it was started with; NULL while none is.
static wordlist **authBasicPoolProgram(void)
{
    return basicauthenticators ? &basicauthenticators->command_line : nullptr;
}

static void authBasicParse(auth_scheme_config *scheme, int, char *param)
{
    if (!scheme->scheme_data) {
        auto *c = static_cast<auth_basic_config *>(xcalloc(1, sizeof(auth_basic_config)));
        c->authenticateChildren = 5;
        c->basicAuthRealm = xstrdup("Quarn proxy-caching web server");
        c->credentialsTTL = 2 * 60 * 60;
        scheme->scheme_data = c;
    }
    auth_basic_config *c = static_cast<auth_basic_config *>(scheme->scheme_data);
    basicConfig = c;
    if (strcasecmp(param, "program") == 0) {
        authSchemeParseProgram("basic", &c->authenticate, authBasicPoolProgram());
    } else if (strcasecmp(param, "children") == 0) {
        parse_integer(&c->authenticateChildren);
    } else if (strcasecmp(param, "realm") == 0) {
        parse_eol(&c->basicAuthRealm);
    } else if (strcasecmp(param, "credentialsttl") == 0) {
        parse_seconds(&c->credentialsTTL);
    } else if (strcasecmp(param, "casesensitive") == 0) {
        parse_onoff(&c->casesensitive);
    } else {
        debug(29, 0, "unrecognised basic auth scheme parameter '%s'\n", param);
    }
}

static void authBasicDump(Packer *p, const char *name, auth_scheme_config *scheme)
{
    const auth_basic_config *c = static_cast<const auth_basic_config *>(scheme->scheme_data);
    if (!c)
        return;
    authSchemeDumpProgram(p, name, "basic", c->authenticate);
    packerAppendf(p, "%s %s realm %s\n%s %s children %d\n%s %s credentialsttl %d seconds\n%s %s casesensitive %s\n",
                  name, "basic", c->basicAuthRealm, name, "basic", c->authenticateChildren, name, "basic",
                  c->credentialsTTL, name, "basic", c->casesensitive ? "on" : "off");
}

static void authBasicFreeConfig(auth_scheme_config *scheme)
{
    auto *c = static_cast<auth_basic_config *>(scheme->scheme_data);
    if (!c)
        return;
    authSchemeFreeProgram(&c->authenticate, authBasicPoolProgram());
    xrelease(c->basicAuthRealm);
    xrelease(c);
    if (basicConfig == c)
        basicConfig = nullptr;
    scheme->scheme_data = nullptr;
}

// ---- start and stop ------------------------------------------------------------

void authenticateBasicStats(Packer *p)
{
    packerAppendf(p, "Basic Authenticator Statistics:\n");
    helperPoolReport(p, basicauthenticators);
}

static void authBasicWriteStats(StoreEntry *entry)
{
    Packer p;
    packerToStoreEntryInit(&p, entry);
    authenticateBasicStats(&p);
    packerRelease(&p);
}

static void authBasicInit(auth_scheme_config *)
{
    static bool registered = false;
    if (!basicConfig || !basicConfig->authenticate)
        return;
    if (!basic_data_pool) {
        basic_data_pool = memPoolNew("Basic Scheme User Data", sizeof(basic_data));
        basic_queue_pool = memPoolNew("Basic Scheme Waiters", sizeof(auth_basic_queue_node));
    }
    authbasic_initialised = 1;
    if (!basicauthenticators) {
        basicauthenticators = helperPoolNew("basicauthenticator");
        basicauthenticators->requestForLog = helperRequestFirstWord;
        basicauthenticators->callerGone = authBasicCallerGone;
    }
    basicauthenticators->command_line = basicConfig->authenticate;
    basicauthenticators->processes_wanted = basicConfig->authenticateChildren;
    basicauthenticators->channel_type = IPC_TCP_PAIR;
    helperOpenServers(basicauthenticators);
    if (!registered) {
        registered = true;
        cachemgrRegister("basicauthenticator", "Basic User Authenticator Stats", authenticateBasicStats, 0, 1);
        CBDATA_INIT_TYPE(authenticateStateData);
    }
}

static void authBasicDone(void)
{
    if (basicauthenticators)
        helperShutdown(basicauthenticators);
    authbasic_initialised = 0;
    if (!shutting_down)
        return;
    helperPoolDelete(basicauthenticators);
    basicauthenticators = nullptr;
    // Users still cached keep their records until they go; the pools stay
    // for them (memory pools are all released at exit).
    debug(29, 2, "authBasicDone: Basic authentication Shutdown.\n");
}

// ---- users ---------------------------------------------------------------------

static const char *authenticateBasicUsername(const auth_user_t *u)
{
    const basic_data *d = authBasicData(u);
    return d ? d->username : nullptr;
}

static void authenticateBasicFreeUser(auth_user_t *u)
{
    basic_data *d = authBasicData(u);
    debug(29, 5, "authenticateBasicFreeUser: Clearing Basic scheme data\n");
    if (!d)
        return;
    // Waiters exist only while a lookup, which holds the user, runs: none
    // is left here unless the pool went away under them.
    while (dlink_node *n = d->auth_queue.head) {
        auto *w = static_cast<auth_basic_queue_node *>(n->data);
        dlinkUnlink(n, &d->auth_queue);
        w->data.reset();
        memPoolFree(basic_queue_pool, w);
    }
    xrelease(d->username);
    xrelease(d->passwd);
    memPoolFree(basic_data_pool, d);
    u->scheme_data = nullptr;
}

static void authenticateBasicRequestFree(auth_user_request_t *aur)
{
    xrelease(aur->scheme_data);
    aur->scheme_data = nullptr;
}

static basic_data *authBasicDataNew(const char *username, const char *passwd)
{
    if (!basic_data_pool) {
        basic_data_pool = memPoolNew("Basic Scheme User Data", sizeof(basic_data));
        basic_queue_pool = memPoolNew("Basic Scheme Waiters", sizeof(auth_basic_queue_node));
    }
    auto *d = static_cast<basic_data *>(memPoolAlloc(basic_data_pool));
    d->username = xstrdup(username);
    d->passwd = passwd ? xstrdup(passwd) : nullptr;
    d->flags_credentials_ok = BASIC_UNCHECKED;
    return d;
}

// ---- decoding -----------------------------------------------------------------

// Credentials that can never be valid but name a user, for the access log;
// message says why for the error page.
static void authBasicUnusable(auth_user_request_t *aur, const char *user, const char *message)
{
    authenticateSetMessage(aur, message);
    auth_user_t *u = authenticateUserNew("basic");
    u->auth_type = AUTH_UNUSABLE;
    u->scheme_data = authBasicDataNew(user, nullptr);
    authenticateAuthUserRequestAttach(aur, u);
}

static auth_user_t *authBasicCachedUser(const char *name)
{
    for (auth_user_t *u = authenticateUserCacheFind(name, nullptr); u; u = authenticateUserCacheFind(name, u))
        if (u->auth_type == AUTH_BASIC)
            return u;
    return nullptr;
}

static void authenticateBasicDecodeAuth(auth_user_request_t *aur, const char *header)
{
    const char *p = header + strcspn(header, " \t");
    p += strspn(p, " \t");
    std::string encoded(p, strcspn(p, "\n"));
    size_t len = 0;
    char *cleartext = base64DecodeNew(encoded.c_str(), &len);
    // A NUL would cut the text short where the helper cannot see it.
    if (strcspn(cleartext, "\r\n") != len) {
        debug(29, 1, "authenticateBasicDecodeAuth: bad characters in authorization header '%s'\n", "Basic");
        xrelease(cleartext);
        return;
    }
    char *colon = strchr(cleartext, ':');
    if (!colon) {
        debug(29, 4, "authenticateBasicDecodeAuth: no password in proxy authorization header '%s'\n", "Basic");
        authBasicUnusable(aur, cleartext,
                          "no password was present in the HTTP [proxy-]authorization header. This is most likely a "
                          "browser bug");
        xrelease(cleartext);
        return;
    }
    *colon = '\0';
    const char *password = colon + 1;
    if (!*password) {
        debug(29, 4, "authenticateBasicDecodeAuth: Disallowing empty password,user is '%s'\n", cleartext);
        authBasicUnusable(aur, cleartext,
                          "Request denied because you provided an empty password. Users MUST have a password.");
        xrelease(cleartext);
        return;
    }
    if (!basicConfig->casesensitive)
        for (char *c = cleartext; *c; ++c)
            *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
    auth_user_t *u = authBasicCachedUser(cleartext);
    if (u) {
        basic_data *d = authBasicData(u);
        if (!authBasicSamePassword(d->passwd, password)) {
            debug(29, 4,
                  "authBasicDecodeAuth: new password found. Updating in user master record and resetting auth state to "
                  "unchecked\n");
            xrelease(d->passwd);
            d->passwd = xstrdup(password);
            d->flags_credentials_ok = BASIC_UNCHECKED;
        }
        if (d->flags_credentials_ok == BASIC_FAILED) {
            debug(29, 4,
                  "authBasicDecodeAuth: last attempt to authenticate this user failed, resetting auth state to "
                  "unchecked\n");
            d->flags_credentials_ok = BASIC_UNCHECKED;
        } else if (d->flags_credentials_ok == BASIC_UNDECIDED) {
            d->flags_credentials_ok = BASIC_UNCHECKED;
        }
    } else {
        u = authenticateUserNew("basic");
        u->auth_type = AUTH_BASIC;
        u->scheme_data = authBasicDataNew(cleartext, password);
        u->last_confirmed = loop_time;
        authenticateUserCacheEnter(u);
    }
    authenticateAuthUserRequestAttach(aur, u);
    aur->scheme_data = xstrdup(password);
    xrelease(cleartext);
}

// ---- the check state ---------------------------------------------------------------

// The user's state answers for this request only when it is about the
// password the request came with.
static int authBasicForThisRequest(const auth_user_request_t *aur, const basic_data *d)
{
    return authBasicSamePassword(d->passwd, authBasicRequestPassword(aur));
}

static int authenticateBasicAuthenticated(auth_user_request_t *aur)
{
    const basic_data *d = authBasicData(aur->auth_user);
    if (d && d->flags_credentials_ok == BASIC_OK && !authBasicExpired(d) && authBasicForThisRequest(aur, d))
        return 1;
    debug(29, 4, "User not authenticated or credentials need rechecking.\n");
    return 0;
}

static void authenticateBasicAuthenticateUser(auth_user_request_t *aur, request_t *, ConnAclState *, HttpHeaderId)
{
    basic_data *d = authBasicData(aur->auth_user);
    if (!d)
        return;
    // A request whose password is not the one the user's state is about
    // makes it so, unless a check is running: it waits for that first.
    if (!authBasicForThisRequest(aur, d) && d->flags_credentials_ok != BASIC_PENDING) {
        xrelease(d->passwd);
        d->passwd = xstrdup(authBasicRequestPassword(aur));
        d->flags_credentials_ok = BASIC_UNCHECKED;
        return;
    }
    if (d->flags_credentials_ok != BASIC_OK)
        return;
    if (authBasicExpired(d)) {
        debug(29, 4, "authBasicAuthenticate: credentials expired - rechecking\n");
        return;
    }
    aur->auth_user->last_confirmed = loop_time;
    debug(29, 9, "authenticateBasicAuthenticateuser: user '%s' authenticated\n", d->username);
}

static int authenticateBasicDirection(auth_user_request_t *aur)
{
    const basic_data *d = authBasicData(aur->auth_user);
    if (!d)
        return -2;
    if (!authBasicForThisRequest(aur, d))
        return -1;
    switch (d->flags_credentials_ok) {
    case BASIC_OK:
        return authBasicExpired(d) ? -1 : 0;
    case BASIC_FAILED:
    case BASIC_UNDECIDED:
        return 0;
    default:
        return -1;
    }
}

static void authenticateBasicFixErrorHeader(auth_user_request_t *, HttpReply *rep, HttpHeaderId type, request_t *)
{
    if (!basicConfig || !basicConfig->authenticate)
        return;
    debug(29, 9, "authenticateFixErrorHeader: Sending type:%d header: 'Basic realm=\"%s\"'\n", type,
          basicConfig->basicAuthRealm);
    httpHeaderAddStrf(&rep->header, type, "Basic realm=\"%s\"", basicConfig->basicAuthRealm);
}

// ---- the helper line protocol ---------------------------------------------------------

const char *authBasicRequestLine(const char *user, const char *password)
{
    static std::string line;
    line = rfc1738Encode(user);
    if (line.size() > BASIC_MAX_FIELD)
        return nullptr;
    const char *pw = rfc1738Encode(password);
    if (strlen(pw) > BASIC_MAX_FIELD)
        return nullptr;
    line += ' ';
    line += pw;
    line += '\n';
    return line.c_str();
}

// Every request that waited for the user's check runs its step again and
// reads the new state. Those that find a new check pending queue again
// behind it, so the queue is taken whole before anyone is called.
static void authBasicWakeWaiters(basic_data *d)
{
    dlink_chain waiting = d->auth_queue;
    d->auth_queue = dlink_chain{};
    while (dlink_node *n = waiting.head) {
        auto *w = static_cast<auth_basic_queue_node *>(n->data);
        dlinkUnlink(n, &waiting);
        if (w->data.valid())
            w->handler(w->data.get(), nullptr);
        w->data.reset();
        memPoolFree(basic_queue_pool, w);
    }
}

static void authBasicStateFree(authenticateStateData *r)
{
    r->data.reset();
    xrelease(r->passwd);
    auth_user_request_t *aur = r->auth_user_request;
    r->auth_user_request = nullptr;
    cbdataFree(r);
    authenticateAuthUserRequestUnlock(aur);
}

// Records the verdict on r's password (BASIC_OK, BASIC_FAILED or
// BASIC_UNDECIDED) and calls back everyone waiting for it. Only a verdict
// the helper gave is kept for credentialsttl.
static void authBasicAnswer(authenticateStateData *r, int verdict, const char *message, bool has_message)
{
    auth_user_request_t *aur = r->auth_user_request;
    basic_data *d = authBasicData(aur->auth_user);
    if (d) {
        if (authBasicSamePassword(d->passwd, r->passwd)) {
            d->flags_credentials_ok = verdict;
            if (verdict != BASIC_UNDECIDED)
                d->credentials_checktime = loop_time;
        } else if (d->pending == r) {
            // The password changed while it was checked: the answer is not
            // about it, and the waiters ask again.
            d->flags_credentials_ok = BASIC_UNCHECKED;
        }
        if (d->pending == r)
            d->pending = nullptr;
    }
    if (has_message)
        authenticateSetMessage(aur, message);
    if (r->data.valid())
        r->handler(r->data.get(), nullptr);
    r->data.reset();
    if (d)
        authBasicWakeWaiters(d);
    authBasicStateFree(r);
}

static void authenticateBasicHandleReply(void *data, char *reply)
{
    authenticateStateData *r = cbdataCast<authenticateStateData>(data);
    debug(29, 9, "authenticateBasicHandleReply: {%s}\n", reply ? reply : "<NULL>");
    if (!reply) {
        // No helper answered (it died, or the pool could not take the
        // line): no verdict on the password.
        authBasicAnswer(r, BASIC_UNDECIDED, nullptr, false);
        return;
    }
    const int ok = strncasecmp(reply, "OK", 2) == 0;
    const char *message = nullptr;
    if (char *blank = strchr(reply, ' '))
        message = blank + 1;
    if (message && !*message)
        message = nullptr;
    // A success leaves the message alone; a failure shows the helper's
    // words, or none.
    authBasicAnswer(r, ok ? BASIC_OK : BASIC_FAILED, message, !ok);
}

// A queued check nobody waits for any more leaves the pool's queue.
static int authBasicCallerGone(void *data)
{
    auto *r = cbdataCast<authenticateStateData>(data);
    if (r->data.valid())
        return 0;
    const basic_data *d = authBasicData(r->auth_user_request->auth_user);
    if (d && d->pending == r)
        for (const dlink_node *n = d->auth_queue.head; n; n = n->next)
            if (static_cast<const auth_basic_queue_node *>(n->data)->data.valid())
                return 0;
    return 1;
}

static void authenticateBasicStart(auth_user_request_t *aur, RH *handler, void *data)
{
    basic_data *d = authBasicData(aur ? aur->auth_user : nullptr);
    if (!basicConfig || !basicConfig->authenticate || !d || !d->passwd) {
        handler(data, nullptr);
        return;
    }
    if (d->flags_credentials_ok == BASIC_PENDING) {
        auto *w = static_cast<auth_basic_queue_node *>(memPoolAlloc(basic_queue_pool));
        w->handler = handler;
        w->data.set(data);
        dlinkPushHead(w, &w->node, &d->auth_queue);
        return;
    }
    authenticateStateData *r = cbdataAlloc(authenticateStateData);
    r->data.set(data);
    r->handler = handler;
    r->auth_user_request = aur;
    authenticateAuthUserRequestLock(aur);
    r->passwd = xstrdup(d->passwd);
    const char *line = authBasicRequestLine(d->username, d->passwd);
    if (!line) {
        debug(29, 2, "authenticateBasicStart: credentials of '%s' too long for a helper line\n", "Basic");
        authBasicAnswer(r, BASIC_FAILED, nullptr, false);
        return;
    }
    d->flags_credentials_ok = BASIC_PENDING;
    d->pending = r;
    helperSubmit(basicauthenticators, line, authenticateBasicHandleReply, r);
}

void authSchemeSetup_basic(auth_scheme_ops *authscheme)
{
    authscheme->isActive = authenticateBasicActive;
    authscheme->isAuthenticated = authenticateBasicAuthenticated;
    authscheme->authenticateRequest = authenticateBasicAuthenticateUser;
    authscheme->isConfigured = authBasicConfigured;
    authscheme->dumpConfig = authBasicDump;
    authscheme->addChallenge = authenticateBasicFixErrorHeader;
    authscheme->freeUser = authenticateBasicFreeUser;
    authscheme->freeConfig = authBasicFreeConfig;
    authscheme->userName = authenticateBasicUsername;
    authscheme->decodeCredentials = authenticateBasicDecodeAuth;
    authscheme->nextDirection = authenticateBasicDirection;
    authscheme->parseConfig = authBasicParse;
    authscheme->initScheme = authBasicInit;
    authscheme->requestFree = authenticateBasicRequestFree;
    authscheme->shutdownScheme = authBasicDone;
    authscheme->startLookup = authenticateBasicStart;
    authscheme->writeStats = authBasicWriteStats;
}
