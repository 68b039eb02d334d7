// The cache manager: the registry of actions, the parsing of cache_object
// URLs, per-action passwords, the serving of one request into its entry and
// the built-in actions menu, shutdown and offline_toggle.
#include "cachemgr.h"

#include "HttpHeader.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "Packer.h"
#include "access_log.h"
#include "cache_cf.h"
#include "debug.h"
#include "errorpage.h"
#include "fd.h"
#include "forward.h"
#include "globals.h"
#include "store.h"
#include "url.h"
#include "util.h"
#include "wordlist.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

// ---- Passwords ----

// The password of the first cachemgr_passwd line naming the action or
// "all", or NULL when none does.
static const char *cachemgrPasswdGet(const char *action)
{
    // The first match ends both loops, so the order of the lines decides: an "all" on an early
    // line wins over a later line that names the action.
    for (const cachemgr_passwd *a = Config.cachemgr_passwd; a; a = a->next)
        for (const wordlist *w = a->actions; w; w = w->next)
            if (strcmp(w->key, action) == 0 || strcmp(w->key, "all") == 0)
                return a->passwd;
    return nullptr;
}

const char *cachemgrActionProtection(const cachemgr_action *at)
{
    assert(at);
    const char *pwd = cachemgrPasswdGet(at->action);
    // Without a password line the action's own flag decides: one registered with pw_req is hidden
    // until some line covers it, the others are open.
    if (!pwd)
        return at->flags.pw_req ? "hidden" : "public";
    if (strcmp(pwd, "disable") == 0)
        return "disabled";
    if (strcmp(pwd, "none") == 0)
        return "public";
    return "protected";
}

// The action must be registered, or the assert stops the process. Without a password line the
// result is the action's pw_req flag, so an action that needs a password is refused whatever the
// request sends.
int cachemgrCheckPassword(const cachemgrRequestState *mgr)
{
    const char *pwd = cachemgrPasswdGet(mgr->action);
    const cachemgr_action *a = cachemgrFindAction(mgr->action);
    assert(a != nullptr);
    if (pwd == nullptr)
        return a->flags.pw_req;
    // Tested before the request's password is looked at, so sending the word "disable" as the
    // password does not open a disabled action.
    if (strcmp(pwd, "disable") == 0)
        return 1;
    // Has to come before the check for a missing password, since "none" lets requests without one
    // through.
    if (strcmp(pwd, "none") == 0)
        return 0;
    if (!mgr->passwd)
        return 1;
    return strcmp(pwd, mgr->passwd);
}

// ---- Parsing ----

cachemgrRequestState *cachemgrParseUrl(const char *url)
{
    // Every field fits in a buffer as long as the whole URL.
    const size_t len = strlen(url) + 1;
    std::string host(len, '\0'), request(len, '\0'), password(len, '\0');
    // t counts the fields filled: ".../menu@pw" gives 3, ".../menu" gives 2, and a URL ending at
    // the host or its slash gives 1. Only the first '@' ends the action, so "a@pw@more" has the
    // password "pw@more".
    const int t = sscanf(url, "cache_object://%[^/]/%[^@]@%s", host.data(), request.data(), password.data());
    // The default menu gets no protection check here. When a line disables it,
    // cachemgrCheckPassword still refuses it later, and the answer is a 401 instead of a 404.
    if (t < 2) {
        request.assign("menu");
    } else {
        // The string still has the length of the whole URL; this cuts it at the NUL that sscanf
        // wrote. The password needs no such cut because it is copied through c_str().
        request.resize(strlen(request.c_str()));
        const cachemgr_action *a = cachemgrFindAction(request.c_str());
        if (a == nullptr) {
            debug(16, 1, "cachemgrParseUrl: action '%s' not found\n", request.c_str());
            return nullptr;
        }
        const char *prot = cachemgrActionProtection(a);
        if (strcmp(prot, "disabled") == 0 || strcmp(prot, "hidden") == 0) {
            debug(16, 1, "cachemgrParseUrl: action '%s' is %s\n", request.c_str(), prot);
            return nullptr;
        }
    }
    auto *mgr = static_cast<cachemgrRequestState *>(xcalloc(1, sizeof(cachemgrRequestState)));
    mgr->action = xstrdup(request.c_str());
    // With fewer fields passwd stays NULL from xcalloc, which cachemgrCheckPassword takes as "none
    // given".
    if (t == 3)
        mgr->passwd = xstrdup(password.c_str());
    return mgr;
}

// Accepts NULL, so a caller may pass on whatever cachemgrParseUrl returned. The entry is unlocked
// only when one was set, because a state fresh from parsing has none.
void cachemgrStateFree(cachemgrRequestState *mgr)
{
    if (!mgr)
        return;
    xrelease(mgr->action);
    xrelease(mgr->user_name);
    xrelease(mgr->passwd);
    if (mgr->entry)
        storeUnlockObject(mgr->entry);
    xrelease(mgr);
}

void cachemgrParseHeaders(cachemgrRequestState *mgr, const request_t *request)
{
    assert(mgr && request);
    const char *basic_cookie = httpHeaderAuthCredentials(&request->header, HDR_AUTHORIZATION, "Basic");
    if (!basic_cookie)
        return;
    // The first ':' ends the user name, so a password may itself contain colons.
    const char *colon = strchr(basic_cookie, ':');
    if (!colon) {
        // Not shown: the cookie may be a password given without a user.
        debug(16, 1, "cachemgrParseHeaders: unknown basic_cookie format '%s'\n", "XXXXXXXXXX");
        return;
    }
    // The URL may already have set a password; it is released before the pointer is replaced.
    xrelease(mgr->user_name);
    xrelease(mgr->passwd);
    // The size counts the closing NUL: for "admin:x" it is 6 and the copy is "admin".
    mgr->user_name = xstrndup(basic_cookie, colon - basic_cookie + 1);
    mgr->passwd = xstrdup(colon + 1);
    debug(16, 9, "cachemgrParseHeaders: got user: '%s'\n", accessLogEscape(mgr->user_name));
}

// ---- Serving ----

static const char *cachemgrClientAddr(int fd, const request_t *request)
{
    // The result is borrowed from fd_table or from inet_ntoa's static buffer. It must not be
    // freed, and another inet_ntoa call overwrites the second kind.
    if (fd >= 0 && fd_table[fd].flags.open && fd_table[fd].ipaddr[0])
        return fd_table[fd].ipaddr;
    return inet_ntoa(request->client_addr);
}

// The name comes from the client: escaped, it cannot break the log line.
static const char *cachemgrUserName(const cachemgrRequestState *mgr)
{
    return mgr->user_name ? accessLogEscape(mgr->user_name) : "<unknown>";
}

// Parses the entry's URL, lets the Authorization field override the URL's password, checks it, and
// only then runs the action's handler. On each path the entry expires at once, so a report is not
// kept as fresh.
void objectcacheStart(int fd, request_t *request, StoreEntry *entry)
{
    // The entry's URL may carry the password: only its log form is shown.
    const char *log_url = storeUrlForLog(storeEntryUrl(entry));
    debug(16, 3, "objectcacheStart: '%s'\n", log_url);
    cachemgrRequestState *mgr = cachemgrParseUrl(storeEntryUrl(entry));
    if (mgr == nullptr) {
        ErrorState *err = errorStateCreate(ERR_INVALID_URL, HTTP_NOT_FOUND);
        err->url = xstrdup(log_url);
        err->request = requestLinkAdd(request);
        errorStoreReply(entry, err);
        entry->expires = curtime;
        return;
    }
    mgr->entry = entry;
    // cachemgrStateFree gives this lock back, so every path from here on has to end with that
    // call.
    storeLockObject(entry);
    entry->expires = curtime;
    const char *client = cachemgrClientAddr(fd, request);
    debug(16, 5, "CACHEMGR: %s requesting '%s'\n", client, mgr->action);
    // Has to run before the password check, which looks only at mgr->passwd.
    cachemgrParseHeaders(mgr, request);

    if (cachemgrCheckPassword(mgr) != 0) {
        ErrorState *err = errorStateCreate(ERR_CACHE_MGR_ACCESS_DENIED, HTTP_UNAUTHORIZED);
        if (mgr->passwd)
            debug(16, 1, "CACHEMGR: %s@%s: incorrect password for '%s'\n", cachemgrUserName(mgr), client, mgr->action);
        else
            debug(16, 1, "CACHEMGR: %s@%s: password needed for '%s'\n", cachemgrUserName(mgr), client, mgr->action);
        // The reply is built by hand here, unlike the 404 above, because the challenge field must
        // be in its header before the reply is stored in the entry.
        err->request = requestLinkAdd(request);
        HttpReply *rep = errorMakeReply(err);
        errorStateDestroy(err);
        httpHeaderAddAuthChallenge(&rep->header, "Basic", mgr->action);
        entry->expires = curtime;
        storeComposeReply(entry, rep, nullptr, 0);
        cachemgrStateFree(mgr);
        return;
    }

    debug(16, 1, "CACHEMGR: %s@%s requesting '%s'\n", cachemgrUserName(mgr), client, mgr->action);
    const cachemgr_action *a = cachemgrFindAction(mgr->action);
    assert(a != nullptr);
    // Readers see the report only once the writer has returned.
    storeDelaySending(entry);
    HttpReply *rep = entry->mem_obj->reply;
    assert(rep->sline.status == 0);
    // The length is passed as -1 because the report is not written yet; the reply then carries no
    // Content-Length.
    httpReplyComposeHeaders(rep, 1, 0, HTTP_OK, nullptr, "text/plain", -1, curtime, curtime);
    httpReplyWriteToEntry(rep, entry);
    Packer p;
    packerToStoreEntryInit(&p, entry);
    a->handler(&p);
    packerRelease(&p);
    storeResumeSending(entry);
    // The entry of a non-atomic action stays pending. The manager's lock goes with the state just
    // below, so a writer that carries on later cannot count on it.
    if (a->flags.atomic)
        storeComplete(entry);
    cachemgrStateFree(mgr);
}

// ---- Built-in actions ----

static void cachemgrMenu(Packer *p)
{
    // Protection is worked out anew for each listing, so the menu follows the password lines now
    // in force.
    for (const cachemgr_action *a = cachemgrActions(); a; a = a->next)
        packerAppendf(p, " %-22s\t%s\t%s\n", a->action, a->desc, cachemgrActionProtection(a));
}

static void cachemgrShutdown(Packer *)
{
    debug(16, 0, "Shutdown by command.\n");
    // The termination signal's request, without its signal: the shutdown
    // waits shutdown_lifetime, and the watchdog is not told.
    do_shutdown = 1;
}

static void cachemgrOfflineToggle(Packer *p)
{
    // Only the running setting flips; no configuration file is written here.
    Config.offline_mode = !Config.offline_mode;
    debug(16, 0, "offline_mode now %s.\n", Config.offline_mode ? "ON" : "OFF");
    packerAppendf(p, "offline_mode is now %s\n", Config.offline_mode ? "ON" : "OFF");
}

void cachemgrRegisterBuiltins(void)
{
    // The last two arguments are the pw_req and atomic flags. The two actions that change the
    // process have pw_req set, so they stay hidden until a password line covers them.
    cachemgrRegister("menu", "This Cachemanager Menu", cachemgrMenu, 0, 1);
    cachemgrRegister("shutdown", "Shut Down the Quarn Process", cachemgrShutdown, 1, 1);
    cachemgrRegister("offline_toggle", "Toggle offline_mode setting", cachemgrOfflineToggle, 1, 1);
}
