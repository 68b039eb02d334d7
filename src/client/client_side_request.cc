// Request processing: the access check, the redirector stage, request
// flags, the store lookup and the choice between hit, If-Modified-Since
// answer, revalidation and miss; PURGE and TRACE are answered here.
// Deliberately not here: parsing (client_side.cc) and writing the answer
// (client_side_reply.cc), which reads the entry this file leaves in place.
#include "client_side_request.h"

#include "agent_logs.h"
#include "delay_pools.h"
#include "tunnel.h"

#include "HttpHdrCc.h"
#include "HttpHdrRange.h"
#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemBuf.h"
#include "MemObject.h"
#include "Packer.h"
#include "cache_cf.h"
#include "errorpage.h"
#include "fqdncache.h"
#include "mime.h"
#include "forward.h"
#include "http.h"
#include "internal.h"
#include "pconn.h"
#include "redirect.h"
#include "gopher.h"
#include "neighbors.h"
#include "authenticate.h"
#include "cbdata.h"
#include "client_side.h"
#include "client_side_reply.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "ipcache.h"
#include "refresh.h"
#include "store.h"
#include "store_client.h"
#include "url.h"
#include "util.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

// Bad outcomes over good ones, as a weighted running figure: 0.0 means no failures seen, 1.0 means
// as many failures as successes. clientFailureRatioUpdate changes it and starts hit-only mode when
// it reaches 1.0.
double request_failure_ratio = 0.0;

// A refresh that ends with the cached copy counts as a hit, even when the refresh failed
// (LOG_TCP_REF_FAIL_HIT). LOG_TCP_REFRESH_MISS and LOG_TCP_CLIENT_REFRESH_MISS fall to the
// default, since there a cached copy was passed over for a new reply.
int logTypeIsHit(int code)
{
    switch (code) {
    case LOG_TCP_HIT:
    case LOG_TCP_REFRESH_HIT:
    case LOG_TCP_REF_FAIL_HIT:
    case LOG_TCP_IMS_HIT:
    case LOG_TCP_NEGATIVE_HIT:
    case LOG_TCP_MEM_HIT:
    case LOG_TCP_OFFLINE_HIT:
        return 1;
    default:
        return 0;
    }
}

static void clientAccessCheckResult(int answer, const char *matched_name, void *data);
static void clientRedirectStart(clientHttpRequest *http);
static void clientRedirectDone(void *data, char *result);
static void clientNoCacheCheck(clientHttpRequest *http);
static void clientCacheHit(void *data, char *buf, ssize_t size);
static void clientProcessExpired(clientHttpRequest *http);
static void clientHandleIMSReply(void *data, char *buf, ssize_t size);
static void clientProcessOnlyIfCachedMiss(clientHttpRequest *http);
static void clientPurgeRequest(clientHttpRequest *http);

// The ident name goes in only when it is not empty; an empty one is handed over as null, meaning
// no name. Callers here keep the result in http->acl_checklist while the check runs, and the
// result callbacks set that field back to null.
aclCheck_t *clientChecklistFor(const acl_access *list, clientHttpRequest *http)
{
    ConnStateData *conn = http->conn;
    aclCheck_t *ch = aclChecklistNew(list, http->request, conn->rfc931[0] ? conn->rfc931 : nullptr);
    aclChecklistSetConn(ch, conn);
    return ch;
}

// ---- Access check ---------------------------------------------------------

static int clientAccelOnlyViolation(const clientHttpRequest *http)
{
    const request_t *r = http->request;
    // All the conditions must hold: accelerator mode without proxying, and a request that is
    // neither accelerated, nor for a cache object, nor a PURGE. Those last two go on to the
    // ordinary http_access check instead of being refused here.
    return Config2.accelOn && !Config.httpd_accel_with_proxy && r->protocol != PROTO_CACHEOBJ &&
           !(r->flags & REQ_ACCELERATED) && r->method != METHOD_PURGE;
}

// Both ways end in clientAccessCheckResult. The accelerator-only refusal calls it directly with no
// matched name and before any checklist exists, so it must cope with a null name.
void clientAccessCheck(clientHttpRequest *http)
{
    if (clientAccelOnlyViolation(http)) {
        debug(33, 1, "clientAccessCheck: proxy request denied in accel_only mode\n");
        clientAccessCheckResult(ACCESS_DENIED, nullptr, http);
        return;
    }
    http->acl_checklist = clientChecklistFor(Config.http_access, http);
    aclChecklistFollow(http->acl_checklist, &Config.http_access);
    aclCheckAsync(http->acl_checklist, clientAccessCheckResult, http);
}

// Answer 1 lets the request on to the redirector stage, 2 asks for credentials, and anything else
// is a plain refusal. The refusal ends in clientAnswerError, so exactly one of the two paths takes
// the request further.
static void clientAccessCheckResult(int answer, const char *matched_name, void *data)
{
    clientHttpRequest *http = cbdataCast<clientHttpRequest>(data);
    debug(33, 2, "The request %s %s is %s, because it matched '%s'\n", MethodNames[http->request->method],
          strBuf(http->log_uri), answer == 1 ? "ALLOWED" : "DENIED", matched_name ? matched_name : "NO ACL's");
    http->acl_checklist = nullptr;
    if (answer == 1) {
        (void)stringFromCstr(&http->uri, urlFormatFull(http->request));
        // The redirector stage runs once per request: NONE becomes PENDING here and COMPLETE in
        // clientRedirectDone, which asserts PENDING in turn.
        assert(http->redirect_state == REDIRECT_NONE);
        http->redirect_state = REDIRECT_PENDING;
        clientRedirectStart(http);
        return;
    }
    // A refusal by an ACL that itself needs authentication also asks for credentials. A user
    // refused by name can thus offer other ones, instead of being stuck with a 403.
    const int require_auth = answer == 2 || aclNameRequiresAuth(matched_name);
    debug(33, 5, "Access Denied: %s\n", strBuf(http->log_uri));
    debug(33, 5, "AclMatchedName = %s\n", matched_name ? matched_name : "<null>");
    debug(33, 5, "Proxy Auth Message = %s\n", "<null>");
    int page_id = aclDenyInfoPageFor(Config.deny_info, matched_name);
    http_status status = HTTP_FORBIDDEN;
    if (require_auth) {
        // An accelerated request sees us as the origin server, so it gets a 401; a proxy client
        // gets a 407. Mixing them up would make the client answer with the wrong kind of
        // credentials.
        status = (http->request->flags & REQ_ACCELERATED) ? HTTP_UNAUTHORIZED : HTTP_PROXY_AUTHENTICATION_REQUIRED;
        if (page_id <= 0)
            page_id = ERR_CACHE_ACCESS_DENIED;
    }
    if (page_id <= 0)
        page_id = ERR_ACCESS_DENIED;
    // Set before the error is answered: clientStartCopy looks at this log type and puts no delay
    // pool on the reader of a denied request.
    http->log_type = LOG_TCP_DENIED;
    ErrorState *err = clientErrorState(http, page_id, status);
    err->auth_user_request =
        http->conn->auth_user_request ? http->conn->auth_user_request : http->request->auth_user_request;
    // The connection's credentials are preferred to the request's. The error takes a lock of its
    // own, because the connection or request keeps its pointer as well.
    authenticateAuthUserRequestLock(err->auth_user_request);
    clientAnswerError(http, http->request->method, err);
}

// ---- Redirector -----------------------------------------------------------

// The redirector is told the user the credentials name, else the ident
// name of the connection.
static void clientRedirectAsk(clientHttpRequest *http)
{
    const request_t *r = http->request;
    RedirectFacts facts;
    facts.url = strBuf(http->uri) ? strBuf(http->uri) : "";
    facts.client_addr = http->conn->log_addr;
    facts.user = authenticateRequestUserName(r->auth_user_request);
    // An empty user name counts as none, so the ident name is used then too; that one may itself
    // be an empty string.
    if (!facts.user || !*facts.user)
        facts.user = http->conn->rfc931;
    facts.method = MethodNames[r->method];
    redirectStart(&facts, clientRedirectDone, http);
}

// Here a refusal does not refuse the request. It only means that the redirector is not asked, and
// a null result lets clientRedirectDone carry on with the URL as it is.
static void clientRedirectAccessResult(int answer, const char *, void *data)
{
    clientHttpRequest *http = cbdataCast<clientHttpRequest>(data);
    http->acl_checklist = nullptr;
    if (answer == 1)
        clientRedirectAsk(http);
    else
        clientRedirectDone(http, nullptr);
}

// Without a redirector program the stage is passed through at once. With one, redirector_access
// picks the requests to ask about, and when no such list is configured each request is asked
// about. All ways come together in clientRedirectDone.
static void clientRedirectStart(clientHttpRequest *http)
{
    debug(33, 5, "clientRedirectStart: '%s'\n", strBuf(http->log_uri));
    if (!Config.redirect_program) {
        clientRedirectDone(http, nullptr);
        return;
    }
    if (Config.redirector_access) {
        http->acl_checklist = clientChecklistFor(Config.redirector_access, http);
        aclChecklistFollow(http->acl_checklist, &Config.redirector_access);
        aclCheckAsync(http->acl_checklist, clientRedirectAccessResult, http);
        return;
    }
    clientRedirectAsk(http);
}

// A new request for the redirector's URL, carrying everything the old one
// had; the old one loses its body reader to it.
static request_t *clientRedirectRequest(clientHttpRequest *http, request_t *old, request_t *fresh)
{
    // This link is the one http->request will hold once the caller stores the returned pointer
    // there. The link to the old request is given up at the end.
    requestLinkAdd(fresh);
    (void)stringFromCstr(&http->uri, urlFormatFull(fresh));
    fresh->http_ver = old->http_ver;
    httpHeaderAppendAll(&fresh->header, &old->header);
    fresh->client_addr = old->client_addr;
    fresh->my_addr = old->my_addr;
    fresh->my_port = old->my_port;
    // The flags set so far, REQ_ACCELERATED among them, stay valid for the new URL. Those that
    // depend on the URL, REQ_CACHABLE and REQ_HIERARCHICAL, are worked out again by
    // clientInterpretRequestHeaders.
    fresh->flags = old->flags | REQ_REDIRECTED;
    if (old->auth_user_request) {
        // the credentials are shared: the new request takes its own reference
        fresh->auth_user_request = old->auth_user_request;
        // The pointer moves from one request to the other and no lock is taken here. Clearing it
        // keeps the old request from still referring to the credentials when its link is dropped
        // below.
        old->auth_user_request = nullptr;
    }
    fresh->body_reader = old->body_reader;
    fresh->body_reader_data = old->body_reader_data;
    old->body_reader = nullptr;
    old->body_reader_data = nullptr;
    fresh->content_length = old->content_length;
    // This has to stay last. It may free the old request, and everything above reads from it.
    requestLinkDrop(old);
    return fresh;
}

// Takes the redirector's answer in one of four forms: null (no change), the redirectUnavailable
// marker, a status with a location, or another URL. Except for the marker, all of them go on to
// header interpretation and the no_cache check.
static void clientRedirectDone(void *data, char *result)
{
    clientHttpRequest *http = cbdataCast<clientHttpRequest>(data);
    request_t *old_request = http->request;
    debug(33, 5, "clientRedirectDone: '%s' result=%s\n", strBuf(http->log_uri), result ? result : "NULL");
    assert(http->redirect_state == REDIRECT_PENDING);
    http->redirect_state = REDIRECT_COMPLETE;
    // Compared by address, not by content: redirectUnavailable is a marker. It must be tested
    // before the answer is read as text below.
    if (result == redirectUnavailable) {
        // Passed on un-rewritten, the request could reach what the
        // redirector exists to keep it from.
        debug(33, 1, "clientRedirectDone: no redirector could take '%s'\n", strBuf(http->log_uri));
        clientAnswerError(http, old_request->method,
                          clientErrorState(http, ERR_CANNOT_FORWARD, HTTP_SERVICE_UNAVAILABLE));
        return;
    }
    if (result) {
        // An answer starting with "302:" gives status 302, and everything after the first colon
        // becomes the location, later colons included. A plain URL starts with no digits, so atoi
        // gives 0 and the answer is taken as a rewrite.
        const int status = atoi(result);
        if (status == 301 || status == 302 || status == 303 || status == 307) {
            const char *colon = strchr(result, ':');
            if (colon) {
                // Only noted here. clientProcessRequest2 gives up any entry found for such a
                // request, unless in offline mode, and clientProcessMiss then writes the redirect
                // reply.
                http->redirect.status = status;
                xrelease(http->redirect.location);
                http->redirect.location = xstrdup(colon + 1);
            } else {
                // The status is not recorded, so the request goes on as if the redirector had
                // changed nothing.
                debug(33, 1, "clientRedirectDone: bad input: %s\n", result);
            }
        } else if (strcmp(result, strBuf(http->uri) ? strBuf(http->uri) : "") != 0) {
            // An answer equal to the present URL never gets here, which saves building a second
            // request. One that urlParse rejects leaves the request and its URI as they were.
            if (request_t *fresh = urlParse(old_request->method, result))
                http->request = clientRedirectRequest(http, old_request, fresh);
        }
    }
    // Done after the rewrite because the flags depend on the final URL and protocol, and before
    // clientNoCacheCheck, which reads the REQ_CACHABLE set here.
    clientInterpretRequestHeaders(http);
    fd_describe(http->conn->fd, strBuf(http->log_uri));
    clientNoCacheCheck(http);
}

// ---- Request flags --------------------------------------------------------

static int clientRequestCachable(const clientHttpRequest *http)
{
    // For HTTP the method alone decides, and it does so before the method list below is looked at.
    // For the other protocols CONNECT, TRACE, POST and PUT are out, WAIS and cache objects are out
    // whatever the method, and gopher depends on the item type.
    const request_t *req = http->request;
    const int method = req->method;
    if (req->protocol == PROTO_HTTP)
        return httpMethodCachable(method);
    if (req->protocol == PROTO_WAIS)
        return 0;
    if (method == METHOD_CONNECT || method == METHOD_TRACE || method == METHOD_POST || method == METHOD_PUT)
        return 0;
    if (req->protocol == PROTO_GOPHER)
        return gopherTypeCachable(req);
    if (req->protocol == PROTO_CACHEOBJ)
        return 0;
    return 1;
}

// The order counts: the If-Modified-Since and authorization tests apply to every method, then
// TRACE is accepted, and after that only GET can pass. REQ_IMS, REQ_AUTH and REQ_LOOP must already
// be set when this is called.
static int clientRequestHierarchical(const clientHttpRequest *http)
{
    const request_t *req = http->request;
    const int method = req->method;
    if ((req->flags & REQ_IMS) && !neighborsDoPrivateKeys())
        return 0;
    if (req->flags & REQ_AUTH)
        return 0;
    if (method == METHOD_TRACE)
        return 1;
    if (method != METHOD_GET)
        return 0;
    const char *uri = strBuf(http->uri) ? strBuf(http->uri) : "";
    // A stop word matches anywhere in the URL as a plain substring. With the word "?" in the list,
    // any URL that carries a query is kept from being hierarchical.
    for (const wordlist *w = Config.hierarchy_stoplist; w; w = w->next)
        if (strstr(uri, w->key))
            return 0;
    // A request that already came round through us is not marked hierarchical, whatever its
    // protocol or type would allow below.
    if (req->flags & REQ_LOOP)
        return 0;
    if (req->protocol == PROTO_HTTP)
        return httpMethodCachable(method);
    if (req->protocol == PROTO_GOPHER)
        return gopherTypeCachable(req);
    if (req->protocol == PROTO_WAIS || req->protocol == PROTO_CACHEOBJ)
        return 0;
    return 1;
}

// Turns the request's headers into flags and parsed fields. The flags that other decisions build
// on (IMS, AUTH, LOOP) come first, and REQ_CACHABLE and REQ_HIERARCHICAL last, since working those
// out reads the earlier ones.
void clientInterpretRequestHeaders(clientHttpRequest *http)
{
    request_t *request = http->request;
    const HttpHeader *req_hdr = &request->header;
    int no_cache = 0;
    request->imslen = -1;
    request->ims =
        httpHeaderContains(req_hdr, HDR_IF_MODIFIED_SINCE) ? httpHeaderTimeValue(req_hdr, HDR_IF_MODIFIED_SINCE) : -1;
    // A missing header leaves ims at -1. Only a time above 0 makes the request conditional, so a
    // header without a usable date is treated as if it had not been sent.
    if (request->ims > 0)
        request->flags |= REQ_IMS;
    if (httpHeaderContains(req_hdr, HDR_PRAGMA)) {
        String s = httpHeaderJoinList(req_hdr, HDR_PRAGMA);
        if (httpListHasItem(&s, "no-cache", ','))
            no_cache++;
        stringRelease(&s);
    }
    // The request may already hold a parsed Cache-Control. It is freed before the field is set
    // again, so interpreting the headers once more does not leak it.
    if (request->cache_control)
        httpHdrCcFree(request->cache_control);
    request->cache_control = httpHeaderContains(req_hdr, HDR_CACHE_CONTROL) ? httpHeaderParsedCc(req_hdr) : nullptr;
    if (request->cache_control && EBIT_TEST_CC(request->cache_control, CC_NO_CACHE))
        no_cache++;
    // In accelerator mode a conditional request from these browsers is taken as a forced reload.
    // The match is by substring: "MSIE 5.0" and "MSIE 4.01" count, "MSIE 5.5" does not.
    if (Config.ie_refresh && (request->flags & REQ_ACCELERATED) && (request->flags & REQ_IMS) &&
        httpHeaderContains(req_hdr, HDR_USER_AGENT)) {
        const char *ua = httpHeaderStrValue(req_hdr, HDR_USER_AGENT);
        if (ua && (strstr(ua, "MSIE 5.01") || strstr(ua, "MSIE 5.0") || strstr(ua, "MSIE 4.") || strstr(ua, "MSIE 3.")))
            no_cache++;
    }
    // Just one of the two flags is added. REQ_NOCACHE makes clientProcessRequest2 pass over an
    // ordinary cached entry, while REQ_SOFT_RELOAD leaves the entry in play, so that the reload
    // can become a revalidation.
    if (no_cache) {
        if (Config.reload_into_ims || refreshReloadOptionSeen)
            request->flags |= REQ_SOFT_RELOAD;
        else
            request->flags |= REQ_NOCACHE;
    }
    // The null test keeps a range that is already there from being parsed over. A range header
    // that does not parse leaves range null and REQ_RANGE unset, and the request is then handled
    // as one for the whole object.
    if (request->method == METHOD_GET && request->range == nullptr) {
        if (httpHeaderContains(req_hdr, HDR_RANGE) || httpHeaderContains(req_hdr, HDR_REQUEST_RANGE)) {
            request->range = httpHeaderParsedRange(req_hdr);
            if (request->range)
                request->flags |= REQ_RANGE;
        }
    }
    // A login given in the URL counts as authorization just as the header does.
    if (httpHeaderContains(req_hdr, HDR_AUTHORIZATION) || request->login[0])
        request->flags |= REQ_AUTH;
    if (httpHeaderContains(req_hdr, HDR_VIA)) {
        String s = httpHeaderJoinList(req_hdr, HDR_VIA);
        if (strBuf(s) && strstr(strBuf(s), cacheViaIdentity)) {
            // Any client can send our own Via, as often as it likes.
            static DebugLimit loopLog = {"forwarding loops", 0, 0, 0};
            char shown[MAX_URL * 3];
            debugLimited(&loopLog, 33, 1, "WARNING: Forwarding loop detected for:\n%s\n",
                         debugEscapeText(strBuf(http->log_uri), strLen(http->log_uri), shown, sizeof(shown)));
            request->flags |= REQ_LOOP;
        }
        accessLogCountVia(strBuf(s) ? strBuf(s) : "");
        stringRelease(&s);
    }
    if (httpHeaderContains(req_hdr, HDR_USER_AGENT) || httpHeaderContains(req_hdr, HDR_REFERER)) {
        // Without log_fqdn, or when no name is at hand for the address, the log lines carry the
        // numeric address.
        const char *name = Config.log_fqdn ? fqdncacheCachedName(http->conn->log_addr, 0) : nullptr;
        const char *client = name ? name : xinetNtoa(http->conn->log_addr);
        if (httpHeaderContains(req_hdr, HDR_USER_AGENT))
            useragentLogWrite(client, httpHeaderStrValue(req_hdr, HDR_USER_AGENT));
        if (httpHeaderContains(req_hdr, HDR_REFERER))
            refererLogWrite(client, httpHeaderStrValue(req_hdr, HDR_REFERER), strBuf(http->log_uri));
    }
    if (httpHeaderContains(req_hdr, HDR_X_FORWARDED_FOR)) {
        String s = httpHeaderJoinList(req_hdr, HDR_X_FORWARDED_FOR);
        accessLogCountForwardedFor(strBuf(s) ? strBuf(s) : "");
        stringRelease(&s);
    }
    // A TRACE without Max-Forwards gets -1. Only the value 0 is answered here by
    // clientProcessRequest, so -1 and positive values are forwarded.
    if (request->method == METHOD_TRACE)
        request->max_forwards =
            httpHeaderContains(req_hdr, HDR_MAX_FORWARDS) ? httpHeaderIntValue(req_hdr, HDR_MAX_FORWARDS) : -1;
    // Both this flag and the next are cleared as well as set. The flags of a rewritten request are
    // copied from the old one, and a leftover bit would otherwise describe the old URL.
    if (clientRequestCachable(http))
        request->flags |= REQ_CACHABLE;
    else
        request->flags &= ~REQ_CACHABLE;
    if (clientRequestHierarchical(http))
        request->flags |= REQ_HIERARCHICAL;
    else
        request->flags &= ~REQ_HIERARCHICAL;
    debug(33, 5, "clientInterpretRequestHeaders: REQ_NOCACHE = %s\n",
          (request->flags & REQ_NOCACHE) ? "SET" : "NOT SET");
    debug(33, 5, "clientInterpretRequestHeaders: REQ_CACHABLE = %s\n",
          (request->flags & REQ_CACHABLE) ? "SET" : "NOT SET");
    debug(33, 5, "clientInterpretRequestHeaders: REQ_HIERARCHICAL = %s\n",
          (request->flags & REQ_HIERARCHICAL) ? "SET" : "NOT SET");
}

// The decision is made as for an HTTP/1.0 message whatever version the request names; its own
// version only goes to the debug log. The flag is only ever added here, never cleared.
void clientSetKeepaliveFlag(clientHttpRequest *http)
{
    request_t *request = http->request;
    debug(33, 3, "clientSetKeepaliveFlag: http_ver = %d.%d\n", request->http_ver.major, request->http_ver.minor);
    debug(33, 3, "clientSetKeepaliveFlag: method = %s\n", MethodNames[request->method]);
    const http_version_t http10 = {1, 0};
    if (httpMsgKeepAlive(http10, request->method, &request->header))
        request->flags |= REQ_KEEPALIVE;
}

// PUT and POST must state a length, and 0 will do. With request entities not allowed, a GET or
// HEAD of length 0 or with no length (negative) passes and one of length 5 does not. Other methods
// are accepted whatever their length.
int clientContentLengthAcceptable(const request_t *request)
{
    if (request->method == METHOD_PUT || request->method == METHOD_POST)
        return request->content_length >= 0;
    // A body on GET or HEAD would be read by the next hop as the next
    // request: refused unless the operator allows request entities.
    if (!Config.request_entities && (request->method == METHOD_GET || request->method == METHOD_HEAD))
        return request->content_length <= 0;
    return 1;
}

// ---- no_cache -------------------------------------------------------------

static void clientNoCacheCheckResult(int answer, const char *, void *data)
{
    clientHttpRequest *http = cbdataCast<clientHttpRequest>(data);
    http->acl_checklist = nullptr;
    // Anything but an allow takes REQ_CACHABLE away. That affects this very request too:
    // clientProcessRequest2 then does no cache lookup, unless the request is an internal one.
    if (answer != 1)
        http->request->flags &= ~REQ_CACHABLE;
    clientProcessRequest(http);
}

// The list can only take cachability away, so a request that is already uncachable skips the
// check. Both ways go on to clientProcessRequest.
static void clientNoCacheCheck(clientHttpRequest *http)
{
    if (Config.no_cache && (http->request->flags & REQ_CACHABLE)) {
        http->acl_checklist = clientChecklistFor(Config.no_cache, http);
        aclChecklistFollow(http->acl_checklist, &Config.no_cache);
        aclCheckAsync(http->acl_checklist, clientNoCacheCheckResult, http);
        return;
    }
    clientProcessRequest(http);
}

// ---- Dispatch -------------------------------------------------------------

// Asks http's store client for the first copy.
static void clientCopyFirst(clientHttpRequest *http, STCB *callback)
{
    // Of the two zero offsets, the first says that nothing has been seen yet, the second that
    // copying starts at the beginning of the entry, header included.
    storeClientCopy(http->sc, http->entry, 0, 0, clientFirstCopySize(http), clientSocketBuffer(http), callback, http);
}

// Attaches a store client to http's entry and asks for the first copy.
static void clientStartCopy(clientHttpRequest *http, STCB *callback)
{
    http->sc = storeClientAttach(http->entry, http);
    // Denied requests get no delay pool, so an error page for a refused client is not held back by
    // bandwidth limits.
    if (http->request && http->log_type != LOG_TCP_DENIED)
        delayAssignStoreClient(http->sc, delayClient(http->request));
    clientCopyFirst(http, callback);
}

// A new entry that this side writes itself: its reader is attached before
// the first byte, since the pages of an entry that nobody reads and that
// goes to no disk are freed as they are written.
static StoreEntry *clientCreateOwnEntry(clientHttpRequest *http)
{
    // No delay pool is assigned, unlike in clientStartCopy. The caller must have dropped any
    // earlier entry first, because http->entry and http->sc are simply overwritten.
    StoreEntry *e = storeCreateEntry(strBuf(http->uri), strBuf(http->log_uri), 0, http->request->method);
    http->entry = e;
    http->sc = storeClientAttach(e, http);
    return e;
}

// Gives up a reader and the lock on its entry, for the current pair or the old_entry pair. The
// caller's pointers are cleared before anything else, so code run from the calls below finds no
// entry there. Either pointer may be null.
void clientDropStoreClient(clientHttpRequest *http, StoreEntry **e, store_client **sc)
{
    StoreEntry *entry = *e;
    store_client *reader = *sc;
    *e = nullptr;
    *sc = nullptr;
    // The reader is unregistered while the entry is still locked. The other way round, the unlock
    // could free the entry that the reader is to be taken off.
    if (reader)
        storeUnregister(reader, entry, http);
    if (entry)
        storeUnlockObject(entry);
}

// Forgets http's entry and its store client.
static void clientDropEntry(clientHttpRequest *http)
{
    clientDropStoreClient(http, &http->entry, &http->sc);
}

// http reads the cached entry e, which becomes its entry (locked, with a
// memory part for the request's method): the first copy goes to
// clientCacheHit.
static void clientReadCachedEntry(clientHttpRequest *http, StoreEntry *e)
{
    http->entry = e;
    // The lookup hands out the entry without a lock. From here on http holds one, and
    // clientDropStoreClient gives it back.
    storeLockObject(e);
    storeEnsureMemObject(e, strBuf(http->uri), strBuf(http->log_uri));
    e->mem_obj->method = http->request->method;
    clientStartCopy(http, clientCacheHit);
}

// Answers a TRACE by sending the request back as the body of a text/plain reply. The header
// removal must come before both the length and the packing: the length is taken from
// requestPrefixLength, and the two have to agree.
static void clientProcessTrace(clientHttpRequest *http)
{
    request_t *r = http->request;
    http->log_type = LOG_TCP_HIT;
    // The echo goes back to the client, but credentials for this proxy are
    // nobody else's business, not even in a reflection.
    httpHeaderRemoveById(&r->header, HDR_PROXY_AUTHORIZATION);
    StoreEntry *e = clientCreateOwnEntry(http);
    // The echo belongs to this one request and must not be kept for others.
    storeReleaseRequest(e);
    HttpReply *rep = httpReplyNew();
    httpReplyComposeHeaders(rep, 1, 0, HTTP_OK, nullptr, "text/plain", requestPrefixLength(r), -1, curtime);
    MemBuf echo;
    memBufInitDefault(&echo);
    Packer p;
    packerToMemBufInit(&p, &echo);
    requestPackTo(r, &p);
    packerRelease(&p);
    storeComposeReply(e, rep, echo.buf, (size_t)echo.size);
    memBufRelease(&echo);
    clientCopyFirst(http, clientSendMoreData);
}

// Chooses how a request is answered once its flags are known. It can run a second time for the
// same request: when clientCacheHit finds a Vary object, it sets the request's mark and comes back
// here to look up the matching variant.
void clientProcessRequest(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 4, "clientProcessRequest: %s '%s'\n", MethodNames[r->method], strBuf(http->log_uri));
    // A CONNECT that the redirector answered with a status opens no tunnel. It goes down the
    // ordinary path, where clientProcessMiss sends the redirect.
    if (r->method == METHOD_CONNECT && !http->redirect.status) {
        http->log_type = LOG_TCP_MISS;
        ConnStateData *conn = http->conn;
        // Bytes that came with the CONNECT head are the tunnel's now.
        sslStart(conn->fd, strBuf(http->uri), r, &http->out.size, &http->al.http.code, conn->in.buf, conn->in.offset);
        // The buffer is emptied only after sslStart got its contents. Left in place, the tunnel's
        // bytes would be there to be read as another request.
        conn->in.offset = 0;
        conn->in.buf[0] = '\0';
        return;
    }
    if (r->method == METHOD_PURGE) {
        clientPurgeRequest(http);
        return;
    }
    if (r->method == METHOD_TRACE) {
        // At 0 we are the last hop and must answer ourselves. Any other value, including -1 for a
        // missing header, goes on.
        if (r->max_forwards == 0) {
            clientProcessTrace(http);
            return;
        }
        http->log_type = LOG_TCP_MISS;
        clientProcessMiss(http);
        return;
    }
    http->log_type = clientProcessRequest2(http);
    debug(33, 4, "clientProcessRequest: %s for '%s'\n", logTypeNames[http->log_type], strBuf(http->log_uri));
    http->out.offset = 0;
    // clientProcessRequest2 leaves an entry here only when it is to be served. No lock is held on
    // it yet; clientReadCachedEntry takes one.
    if (http->entry) {
        clientReadCachedEntry(http, http->entry);
    } else {
        clientProcessMiss(http);
    }
}

// Waiting for a far range of an object still being fetched can be slower than a fetch of its own.
// Past the offset limit, with 10000 bytes in so far, a range starting at 500000 forces a miss,
// while one starting at 8000 does not. A complete entry never forces one.
static int clientRangeForcesMiss(const StoreEntry *e, const request_t *r)
{
    if (!httpHdrRangeBeyondOffsetLimit(r->range))
        return 0;
    if (e->store_status == STORE_OK)
        return 0;
    return httpHdrRangeSmallestOffset(r->range) > e->mem_obj->inmem_hi;
}

// Looks the request up and returns the log type, with http->entry left set for a hit and null for
// a miss. The order of the tests is the policy: offline mode overrides all later ones, and a
// special entry is served even on a reload. A miss can simply clear http->entry, since the lookup
// took no lock.
int clientProcessRequest2(clientHttpRequest *http)
{
    request_t *r = http->request;
    StoreEntry *e = nullptr;
    if ((r->flags & REQ_CACHABLE) || http->flags.internal)
        e = storeFindPublicByRequest(r);
    http->entry = e;
    // A reload also drops a remembered failed lookup of the host, so that the user's retry really
    // tries again. This happens whether or not an entry was found.
    if (r->flags & (REQ_NOCACHE | REQ_SOFT_RELOAD))
        ipcacheExpireNegative(r->host);
    http->lookup_type = e ? "HIT" : "MISS";
    if (!e) {
        debug(33, 5, "clientProcessRequest2: storeGet() MISS\n");
        return LOG_TCP_MISS;
    }
    // Comes before the validity and reload tests, so in offline mode whatever is found is served.
    if (Config.offline_mode) {
        debug(33, 3, "clientProcessRequest2: offline HIT\n");
        return LOG_TCP_HIT;
    }
    // The redirect reply is written by clientProcessMiss, so a cached object for this URL must not
    // get in the way.
    if (http->redirect.status) {
        http->entry = nullptr;
        return LOG_TCP_MISS;
    }
    if (!storeEntryValidToSend(e)) {
        debug(33, 3, "clientProcessRequest2: !storeEntryValidToSend MISS\n");
        http->entry = nullptr;
        return LOG_TCP_MISS;
    }
    // Placed ahead of the no-cache test: a client's reload cannot push a special entry aside.
    if (EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
        debug(33, 3, "clientProcessRequest2: ENTRY_SPECIAL HIT\n");
        return LOG_TCP_HIT;
    }
    if (r->flags & REQ_NOCACHE) {
        debug(33, 3, "clientProcessRequest2: no-cache REFRESH MISS\n");
        http->entry = nullptr;
        return LOG_TCP_CLIENT_REFRESH_MISS;
    }
    // Past this point only range requests remain, and the tests below ask whether the cached entry
    // suits their ranges.
    if (!r->range) {
        debug(33, 3, "clientProcessRequest2: default HIT\n");
        return LOG_TCP_HIT;
    }
    if (httpHdrRangeLooksOutOfOrder(r->range)) {
        debug(33, 3, "clientProcessRequest2: complex range MISS\n");
        http->entry = nullptr;
        return LOG_TCP_MISS;
    }
    if (clientRangeForcesMiss(e, r)) {
        debug(33, 3, "clientProcessRequest2: forcing miss due to range_offset_limit\n");
        http->entry = nullptr;
        return LOG_TCP_MISS;
    }
    debug(33, 3, "clientProcessRequest2: default HIT\n");
    return LOG_TCP_HIT;
}

// ---- Hits -----------------------------------------------------------------

static int clientNegativeHitValid(const StoreEntry *e)
{
    // An entry that expires this very second is no longer valid, and one still being written does
    // not count.
    return EBIT_TEST(e->flags, ENTRY_NEGCACHED) && e->expires > curtime && e->store_status == STORE_OK;
}

static int clientWantsOnlyIfCached(const request_t *r)
{
    return r->cache_control && EBIT_TEST_CC(r->cache_control, CC_ONLY_IF_CACHED);
}

// Falls back on the time the entry was stored when it has no Last-Modified. Equal times count as
// unchanged: with ims 1000, a modification time of 1000 gives 0 and 1001 gives 1. With neither
// time known the answer is 1, so the client gets the full reply.
int modifiedSince(StoreEntry *entry, request_t *request)
{
    const time_t mod_time = entry->lastmod > -1 ? entry->lastmod : entry->timestamp;
    debug(33, 3, "modifiedSince: '%s'\n", storeEntryLogUrl(entry));
    debug(33, 3, "modifiedSince: mod_time = %ld\n", (long)mod_time);
    if (mod_time < 0)
        return 1;
    if (mod_time > request->ims) {
        debug(33, 3, "--> YES: entry newer than client\n");
        return 1;
    }
    if (mod_time < request->ims)
        debug(33, 3, "-->  NO: entry older than client\n");
    else
        debug(33, 3, "-->  NO: same LMT, no client length\n");
    return 0;
}

// Returns 0 when Vary plays no part, 1 when the entry is the right variant, 2 when the request has
// just been given its mark and must be looked up again, and 3 when the entry cannot be used.
// Typically a first lookup finds the entry that only carries the Vary header (2), and the second
// one finds the variant (1).
int varyEvaluateMatch(StoreEntry *entry, request_t *request)
{
    const HttpReply *rep = entry->mem_obj->reply;
    const char *vary = request->vary_headers;
    const int has_vary = httpHeaderContains(&rep->header, HDR_VARY);
    // The entry is itself a variant with a mark of its own. A request that got here without a mark
    // has one made first, and then the two must be equal.
    if (has_vary && entry->mem_obj->vary_headers) {
        if (!vary) {
            if (const char *mark = httpMakeVaryMark(request, rep))
                request->vary_headers = xstrdup(mark);
            vary = request->vary_headers;
        }
        if (vary && strcmp(vary, entry->mem_obj->vary_headers) == 0)
            return 1;
        if (vary)
            debug(33, 1, "varyEvaluateMatch: Oops. Not a Vary match on second attempt, '%s' '%s'\n",
                  storeEntryLogUrl(entry), vary);
        return 3;
    }
    // The request was already looked up with a mark, yet the entry carries none. Giving 3 rather
    // than 2 keeps the two lookups from repeating forever, and the mark is dropped so that it does
    // not follow the request any further.
    if (vary) {
        debug(33, 1, "varyEvaluateMatch: Oops. Not a Vary object on second attempt, '%s' '%s'\n",
              storeEntryLogUrl(entry), vary);
        xrelease(request->vary_headers);
        request->vary_headers = nullptr;
        return 3;
    }
    if (!has_vary)
        return 0;
    // The first visit to an entry with Vary. Without a mark no variant can be named, and the
    // result is 3, which the caller treats as a miss.
    const char *mark = httpMakeVaryMark(request, rep);
    if (mark) {
        request->vary_headers = xstrdup(mark);
        return 2;
    }
    return 3;
}

// The If-Modified-Since answer of a fresh hit that did not change: a 304
// in an entry of its own, stamped with the hit's time so that Age holds.
static void clientAnswerNotModified(clientHttpRequest *http)
{
    StoreEntry *e = http->entry;
    const time_t timestamp = e->timestamp;
    // The stored time and the 304 are both taken from the hit before clientDropEntry lets go of
    // it; afterwards the entry may be gone.
    MemBuf mb = httpReplyPack304(e->mem_obj->reply);
    http->log_type = LOG_TCP_IMS_HIT;
    clientDropEntry(http);
    e = clientCreateOwnEntry(http);
    e->timestamp = timestamp;
    (void)httpReplyParseBuffer(e->mem_obj->reply, mb.buf, (size_t)mb.size);
    storeAppend(e, mb.buf, mb.size);
    memBufRelease(&mb);
    storeComplete(e);
    clientCopyFirst(http, clientSendMoreData);
}

// Receives the first bytes of a cached entry and decides what becomes of the hit. It asks again
// until the reply header is parsed, then checks Vary, negative caching, freshness and
// If-Modified-Since, in that order. Each path sends the data, starts a fetch, or makes another
// copy that ends in a callback.
static void clientCacheHit(void *data, char *buf, ssize_t size)
{
    ClientBufferHeld held(buf);
    clientHttpRequest *http = cbdataCast<clientHttpRequest>(data);
    StoreEntry *e = http->entry;
    request_t *r = http->request;
    debug(33, 3, "clientCacheHit: %s, %d bytes\n", strBuf(http->log_uri), (int)size);
    http->flags.hit = 0;
    if (!e) {
        debug(33, 3, "clientCacheHit: request aborted\n");
        return;
    }
    // The entry could not be read back, so the request is fetched as a miss. The log type of its
    // own keeps this apart from an ordinary miss.
    if (size <= 0) {
        debug(33, 3, "clientCacheHit: swapin failure for %s\n", strBuf(http->log_uri));
        http->log_type = LOG_TCP_SWAPFAIL_MISS;
        clientDropEntry(http);
        clientProcessMiss(http);
        return;
    }
    MemObject *mem = e->mem_obj;
    // Status 0 means that the reply header has not been parsed yet; nothing below may use the
    // reply until it has.
    if (mem->reply->sline.status == 0) {
        if (http->sc->type == STORE_DISK_CLIENT && http->out.offset == 0 && size < CLIENT_SOCK_SZ &&
            size < mem->object_sz) {
            // A first read sized for the head only (the body is to go from
            // the file) and the head is longer: read as much as a copy takes.
            storeClientCopy(http->sc, e, 0, 0, CLIENT_BUF_SZ, held.handOn(), clientCacheHit, http);
            return;
        }
        // Once the entry is complete, or a first read already brought CLIENT_SOCK_SZ bytes,
        // waiting will not turn up a usable header, so the object is fetched anew.
        if (storeKeepInMemory(e) || e->store_status == STORE_OK || (size >= CLIENT_SOCK_SZ && http->out.offset == 0)) {
            clientProcessMiss(http);
            return;
        }
        debug(33, 3, "clientCacheHit: waiting for HTTP reply headers\n");
        // The copy still starts at out.offset, but waits for data beyond what was seen. After 300
        // bytes from offset 0 it asks for news past 300 and gets the header again from 0, in one
        // piece.
        storeClientCopy(http->sc, e, http->out.offset + size, http->out.offset, CLIENT_SOCK_SZ, held.handOn(),
                        clientCacheHit, http);
        return;
    }
    // Whoever starts this path must set LOG_TCP_HIT, clientPurgeRequest included. The branches
    // below then narrow it.
    assert(http->log_type == LOG_TCP_HIT);
    switch (varyEvaluateMatch(e, r)) {
    case 0:
        break;
    case 1:
        debug(33, 2, "clientProcessHit: Vary MATCH!\n");
        break;
    case 2:
        // Dropped first, because the new lookup overwrites http->entry and the lock and reader
        // would be lost.
        clientDropEntry(http);
        debug(33, 2, "clientProcessHit: Vary detected!\n");
        clientProcessRequest(http);
        return;
    default:
        debug(33, 1, "clientProcessHit: Vary object loop!\n");
        clientProcessMiss(http);
        return;
    }
    // A PURGE came this way only to have its variant worked out. flags.purging is already set, so
    // this second call does the releasing instead of reading the entry again.
    if (r->method == METHOD_PURGE) {
        clientDropEntry(http);
        clientPurgeRequest(http);
        return;
    }
    http->flags.hit = 1;
    // A cached failure still in its time is sent without a freshness check. A soft reload skips
    // this and goes on to that check.
    if (clientNegativeHitValid(e) && !(r->flags & REQ_SOFT_RELOAD)) {
        http->log_type = LOG_TCP_NEGATIVE_HIT;
        clientSendMoreData(http, held.handOn(), size);
        return;
    }
    if (!Config.offline_mode && !http->flags.internal && refreshHttpStale(e, r)) {
        debug(33, 5, "clientCacheHit: in refreshCheck() block\n");
        r->flags |= REQ_STALE;
        // Without a modification time there is nothing to revalidate against, so the object is
        // fetched whole; clientProcessExpired asserts that one exists.
        if (e->lastmod < 0) {
            http->log_type = LOG_TCP_MISS;
            clientProcessMiss(http);
        } else if (r->flags & REQ_NOCACHE) {
            http->log_type = LOG_TCP_CLIENT_REFRESH_MISS;
            clientProcessMiss(http);
        } else if (r->protocol == PROTO_HTTP) {
            // Provisional: clientHandleIMSReply sets the final log type once the origin's reply is
            // known.
            http->log_type = LOG_TCP_REFRESH_MISS;
            clientProcessExpired(http);
        } else {
            http->log_type = LOG_TCP_MISS;
            clientProcessMiss(http);
        }
        return;
    }
    // Only a cached 200 can be answered with a 304; a stored reply of any other status sends the
    // request on as a miss.
    if (r->flags & REQ_IMS) {
        if (mem->reply->sline.status != HTTP_OK) {
            debug(33, 4, "clientCacheHit: Reply code %d != 200\n", mem->reply->sline.status);
            http->log_type = LOG_TCP_MISS;
            clientProcessMiss(http);
            return;
        }
        if (modifiedSince(e, r)) {
            http->log_type = LOG_TCP_IMS_HIT;
            clientSendMoreData(http, held.handOn(), size);
            return;
        }
        clientAnswerNotModified(http);
        return;
    }
    // An entry still being fetched is logged as a miss even though this request started no fetch
    // of its own. A complete one that is not in memory keeps LOG_TCP_HIT, or LOG_TCP_OFFLINE_HIT
    // in offline mode.
    if (e->store_status != STORE_OK)
        http->log_type = LOG_TCP_MISS;
    else if (e->mem_status == IN_MEMORY)
        http->log_type = LOG_TCP_MEM_HIT;
    else if (Config.offline_mode)
        http->log_type = LOG_TCP_OFFLINE_HIT;
    clientSendMoreData(http, held.handOn(), size);
}

// ---- Revalidation ---------------------------------------------------------

static void clientProcessExpired(clientHttpRequest *http)
{
    // Asks the origin whether a stale copy still holds. The copy and its reader move to old_entry
    // and old_sc with their lock, and stay there until clientHandleIMSReply goes back to them or
    // drops them. Meanwhile http->entry is the new fetch.
    request_t *r = http->request;
    debug(33, 3, "clientProcessExpired: '%s'\n", strBuf(http->log_uri));
    assert(http->entry->lastmod >= 0);
    // only-if-cached forbids going to the origin, even just to ask whether the copy is current.
    // The error answer drops the stale entry.
    if (clientWantsOnlyIfCached(r)) {
        clientProcessOnlyIfCachedMiss(http);
        return;
    }
    r->flags |= REQ_REVALIDATION;
    http->old_entry = http->entry;
    http->old_sc = http->sc;
    StoreEntry *e = storeCreateEntry(strBuf(http->uri), strBuf(http->log_uri), r->flags, r->method);
    http->entry = e;
    http->sc = storeClientAttach(e, http);
    delayAssignStoreClient(http->sc, delayClient(r));
    // Must be set before fwdStart, since the cached copy's modification time is what the
    // conditional request goes by.
    r->lastmod = http->old_entry->lastmod;
    http->out.offset = 0;
    fwdStart(http->conn->fd, e, r);
    if (EBIT_TEST(e->flags, ENTRY_ABORTED))
        debug(33, 0, "clientProcessExpired: found ENTRY_ABORTED object\n");
    storeClientCopy(http->sc, e, 0, 0, CLIENT_SOCK_SZ, clientSocketBuffer(http), clientHandleIMSReply, http);
}

// Returns 1 when the cached copy should go to the client, 0 when the new reply should. A broken
// reply or a 5xx falls back on the copy, and any other status except 304 means that the object was
// replaced.
int clientGetsOldEntry(StoreEntry *new_entry, StoreEntry *old_entry, request_t *request)
{
    const int status = new_entry->mem_obj->reply->sline.status;
    if (status == 0) {
        debug(33, 5, "clientGetsOldEntry: YES, broken HTTP reply\n");
        return 1;
    }
    if (status >= 500 && status < 600) {
        debug(33, 3, "clientGetsOldEntry: YES, failure reply=%d\n", status);
        return 1;
    }
    if (status != HTTP_NOT_MODIFIED) {
        debug(33, 5, "clientGetsOldEntry: NO, reply=%d\n", status);
        return 0;
    }
    // The client sent no condition of its own, so a 304 would tell it nothing; the 304 answers our
    // question, and the client needs the object itself.
    if (!(request->flags & REQ_IMS)) {
        debug(33, 5, "clientGetsOldEntry: YES, no client IMS\n");
        return 1;
    }
    // The origin confirmed our copy, but the client's may be older still. With the cached copy
    // modified at 2000, a client asking since 1500 gets the object, while one asking since 2000
    // gets the 304.
    if (modifiedSince(old_entry, request)) {
        debug(33, 5, "clientGetsOldEntry: YES, modified since %ld\n", (long)request->ims);
        return 1;
    }
    debug(33, 5, "clientGetsOldEntry: NO, new one is fine\n");
    return 0;
}

// The cached reply takes the new reply's fields and times.
static void clientRefreshOldEntry(StoreEntry *old_entry, StoreEntry *new_entry)
{
    MemObject *mem = old_entry->mem_obj;
    httpReplyRefreshFrom304(mem->reply, new_entry->mem_obj->reply);
    // The reply in memory now holds newer fields than the stored bytes, so it no longer counts as
    // parsed from them.
    mem->reply_parsed_from_data = 0;
    // A cached entry may have no request attached. The new entry's is lent to it while the times
    // are worked out, then unlinked again, so that the cached entry does not keep it.
    const bool borrowed = mem->request == nullptr;
    if (borrowed)
        mem->request = requestLinkAdd(new_entry->mem_obj->request);
    mem->request_time = new_entry->mem_obj->request_time;
    storeSetTimesFromReply(old_entry);
    if (borrowed) {
        requestLinkDrop(mem->request);
        mem->request = nullptr;
    }
}

// Back to the cached copy: the fetch failed or was not worth it.
static void clientUseOldEntry(clientHttpRequest *http)
{
    // The new entry goes first, then the old pair moves back. No lock is taken, since old_entry
    // still holds the one from clientReadCachedEntry.
    clientDropEntry(http);
    http->entry = http->old_entry;
    http->sc = http->old_sc;
    http->old_entry = nullptr;
    http->old_sc = nullptr;
}

// A stale copy that must be revalidated is never served when the refresh
// failed (the origin unreachable, a server error, no usable reply): the
// client gets a 504 instead. True when it did.
static bool clientRefreshFailedMustRevalidate(clientHttpRequest *http)
{
    // On true the request has been answered and old_entry is gone, so callers must return at once.
    // The failed new entry is dropped inside clientAnswerError.
    if (!EBIT_TEST(http->old_entry->flags, ENTRY_REVALIDATE))
        return false;
    debug(33, 3, "clientHandleIMSReply: refresh failed, must revalidate '%s'\n", strBuf(http->log_uri));
    clientDropStoreClient(http, &http->old_entry, &http->old_sc);
    http->log_type = LOG_TCP_MISS;
    clientAnswerError(http, http->request->method, clientErrorState(http, ERR_CANNOT_FORWARD, HTTP_GATEWAY_TIMEOUT));
    return true;
}

// Receives the start of the origin's answer to a revalidation and settles which entry the client
// reads. On every path that sends a reply from here, one of the two entries is dropped and
// old_entry ends up null.
static void clientHandleIMSReply(void *data, char *buf, ssize_t size)
{
    ClientBufferHeld held(buf);
    clientHttpRequest *http = cbdataCast<clientHttpRequest>(data);
    StoreEntry *e = http->entry;
    debug(33, 3, "clientHandleIMSReply: %s, %ld bytes\n", strBuf(http->log_uri), (long)size);
    // The request has no entry any more, or the copy failed without an abort. The buffer goes back
    // to its pool through held.
    if (!e || (size < 0 && !EBIT_TEST(e->flags, ENTRY_ABORTED)))
        return;
    bool use_old = false;
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        debug(33, 3, "clientHandleIMSReply: ABORTED '%s'\n", strBuf(http->log_uri));
        if (clientRefreshFailedMustRevalidate(http))
            return;
        http->log_type = LOG_TCP_REF_FAIL_HIT;
        clientUseOldEntry(http);
        use_old = true;
    } else if (e->store_status == STORE_PENDING && e->mem_obj->reply->sline.status == 0) {
        debug(33, 3, "clientHandleIMSReply: Incomplete headers for '%s'\n", strBuf(http->log_uri));
        // Keeps copying from the same offset until the header parses. At CLIENT_SOCK_SZ bytes the
        // reply is given up as too large and counts as a failed refresh.
        if (size + http->out.offset < CLIENT_SOCK_SZ) {
            storeClientCopy(http->sc, e, http->out.offset + size, http->out.offset, CLIENT_SOCK_SZ, held.handOn(),
                            clientHandleIMSReply, http);
            return;
        }
        debug(33, 1, "clientHandleIMSReply: Reply is too large '%s', using old entry\n", strBuf(http->log_uri));
        if (clientRefreshFailedMustRevalidate(http))
            return;
        http->log_type = LOG_TCP_REF_FAIL_HIT;
        clientUseOldEntry(http);
        use_old = true;
    } else if (clientGetsOldEntry(e, http->old_entry, http->request)) {
        // The old copy also goes out when the refresh failed (no usable
        // reply, a server error, the origin unreachable): the log must not
        // call that a successful refresh.
        const int status = e->mem_obj->reply->sline.status;
        const bool failed = status == 0 || (status >= 500 && status < 600);
        if (failed && clientRefreshFailedMustRevalidate(http))
            return;
        http->log_type = failed ? LOG_TCP_REF_FAIL_HIT : LOG_TCP_REFRESH_HIT;
        // Only a 304 speaks about the cached object: the fields of an error
        // page (its type, its Expires) must not land in the cached reply.
        // The 304 sets the copy's times; after a failed refresh the copy
        // counts as just checked, so the origin is not asked again at once.
        if (status == HTTP_NOT_MODIFIED)
            clientRefreshOldEntry(http->old_entry, e);
        // Must follow the refresh above, since it lets go of e. The status was saved in a local
        // variable because it is still needed afterwards.
        clientUseOldEntry(http);
        if (status != HTTP_NOT_MODIFIED)
            http->entry->timestamp = curtime;
        use_old = true;
    } else {
        http->flags.hit = 0;
        http->log_type = LOG_TCP_REFRESH_MISS;
        // This 304 is passed on to the client, whose own copy is current. The cached entry still
        // takes the new times, so that it counts as fresh for later requests, and that has to
        // happen before it is dropped below.
        if (e->mem_obj->reply->sline.status == HTTP_NOT_MODIFIED) {
            clientRefreshOldEntry(http->old_entry, e);
            http->log_type = LOG_TCP_REFRESH_HIT;
        }
        clientDropStoreClient(http, &http->old_entry, &http->old_sc);
    }
    assert(!EBIT_TEST(http->entry->flags, ENTRY_ABORTED));
    // The buffer holds bytes of the new entry. If that one is used they can be sent as they are;
    // for the old entry a fresh copy into the same buffer is needed.
    if (use_old)
        storeClientCopy(http->sc, http->entry, http->out.offset, http->out.offset, CLIENT_SOCK_SZ, held.handOn(),
                        clientSendMoreData, http);
    else
        clientSendMoreData(http, held.handOn(), size);
}

// ---- Misses ---------------------------------------------------------------

static void clientProcessOnlyIfCachedMiss(clientHttpRequest *http)
{
    http->flags.hit = 0;
    debug(33, 4, "clientProcessOnlyIfCachedMiss: '%s %s'\n", MethodNames[http->request->method], strBuf(http->log_uri));
    clientAnswerError(http, http->request->method,
                      clientErrorState(http, ERR_ONLY_IF_CACHED_MISS, HTTP_GATEWAY_TIMEOUT));
}

// Starts an answer that does not come from the cache: a purge, an error, a redirect or a fetch. It
// is reached straight from dispatch and from several points of the hit path, so it drops whatever
// entry is still attached itself.
void clientProcessMiss(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 4, "clientProcessMiss: '%s %s'\n", MethodNames[r->method], strBuf(http->log_uri));
    http->flags.hit = 0;
    if (StoreEntry *e = http->entry) {
        if (EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
            debug(33, 0, "clientProcessMiss: miss on a special object (%s).\n", strBuf(http->log_uri));
            debug(33, 0, "\tlog_type = %s\n", logTypeNames[http->log_type]);
            storeEntryDebugDump(e, 1);
        }
        clientDropEntry(http);
    }
    // A PURGE whose entry could not be read or matched on the hit path still releases what it can.
    if (r->method == METHOD_PURGE) {
        clientPurgeRequest(http);
        return;
    }
    if (clientWantsOnlyIfCached(r)) {
        clientProcessOnlyIfCachedMiss(http);
        return;
    }
    // An accelerated request that already passed through us would only come back again if
    // forwarded, so it ends here with a 403.
    if ((r->flags & REQ_ACCELERATED) && (r->flags & REQ_LOOP)) {
        http->log_type = LOG_TCP_DENIED;
        clientAnswerError(http, r->method, clientErrorState(http, ERR_ACCESS_DENIED, HTTP_FORBIDDEN));
        return;
    }
    assert(http->out.offset == 0);
    // The reader is attached here, before fwdStart or the redirect reply puts the first byte into
    // the entry.
    clientMakeStoreEntry(http, r->method, r->flags);
    if (http->redirect.status) {
        StoreEntry *e = http->entry;
        HttpReply *rep = httpReplyNew();
        // The redirect was meant for this request alone and must not be found by later ones.
        storeReleaseRequest(e);
        httpReplyMakeRedirect(rep, http->redirect.status, http->redirect.location);
        storeComposeReply(e, rep, nullptr, 0);
        return;
    }
    if (http->flags.internal)
        r->protocol = PROTO_INTERNAL;
    fwdStart(http->conn->fd, http->entry, r);
}

// ---- PURGE ----------------------------------------------------------------

static void clientPurgeDenied(clientHttpRequest *http)
{
    http->log_type = LOG_TCP_DENIED;
    clientAnswerError(http, http->request->method, clientErrorState(http, ERR_ACCESS_DENIED, HTTP_FORBIDDEN));
}

// Releases the public entry of the URL for method; 1 when there was one.
static int clientPurgeMethod(request_t *r, int method, const char *label)
{
    StoreEntry *e = storeFindPublicByRequestMethod(r, method);
    if (!e)
        return 0;
    debug(33, 4, "clientPurgeRequest: %s '%s'\n", label, storeEntryLogUrl(e));
    storeRelease(e);
    return 1;
}

// Works in two passes. The first finds an entry and sends it through clientCacheHit, which can
// work out the request's Vary mark; the second, recognised by flags.purging, releases the entries
// and answers. When nothing is found, the first pass goes straight on to the release.
static void clientPurgeRequest(clientHttpRequest *http)
{
    request_t *r = http->request;
    debug(33, 3, "Config2.onoff.enable_purge = %d\n", Config2.onoff.enable_purge);
    if (!Config2.onoff.enable_purge) {
        clientPurgeDenied(http);
        return;
    }
    // The host's cached address goes too, so the next fetch looks it up anew.
    ipcacheExpireNow(r->host);
    if (!http->flags.purging) {
        http->flags.purging = 1;
        StoreEntry *e = storeFindPublicByRequestMethod(r, METHOD_GET);
        if (!e)
            e = storeFindPublicByRequestMethod(r, METHOD_HEAD);
        if (e) {
            if (EBIT_TEST(e->flags, ENTRY_SPECIAL)) {
                clientPurgeDenied(http);
                return;
            }
            // Through the hit path once, so that a Vary variant is found.
            http->log_type = LOG_TCP_HIT;
            clientReadCachedEntry(http, e);
            return;
        }
    }
    http->log_type = LOG_TCP_MISS;
    http_status status = HTTP_NOT_FOUND;
    // GET and HEAD entries are separate and both are tried. The answer is 200 when at least one
    // entry was released, otherwise 404.
    if (clientPurgeMethod(r, METHOD_GET, "GET"))
        status = HTTP_OK;
    if (clientPurgeMethod(r, METHOD_HEAD, "HEAD"))
        status = HTTP_OK;
    // With a mark that has no "=" in it, the lookups are repeated with the mark set aside, so that
    // entries found without one are released as well. The mark is put back afterwards, as the
    // request still owns it.
    if (r->vary_headers && !strchr(r->vary_headers, '=')) {
        char *mark = r->vary_headers;
        r->vary_headers = nullptr;
        if (clientPurgeMethod(r, METHOD_GET, "Vary GET"))
            status = HTTP_OK;
        if (clientPurgeMethod(r, METHOD_HEAD, "Vary HEAD"))
            status = HTTP_OK;
        r->vary_headers = mark;
    }
    clientMakeStoreEntry(http, r->method, 0);
    HttpReply *rep = httpReplyNew();
    httpReplyComposeHeaders(rep, 1, 0, status, nullptr, nullptr, 0, -1, -1);
    storeComposeReply(http->entry, rep, nullptr, 0);
}

// ---- Answer entries -------------------------------------------------------

void clientMakeStoreEntry(clientHttpRequest *http, int method, unsigned int flags)
{
    // A request that failed before it was parsed has none attached. A bare one is made, because
    // the code that answers and logs relies on it.
    if (!http->request)
        http->request = requestLinkAdd(requestNew(method, PROTO_NONE, nullptr));
    StoreEntry *e = storeCreateEntry(strBuf(http->uri) ? strBuf(http->uri) : "",
                                     strBuf(http->log_uri) ? strBuf(http->log_uri) : "", flags, method);
    http->entry = e;
    clientStartCopy(http, clientSendMoreData);
}

// The error holds a link of its own to the request, so it does not depend on http keeping one.
// When http has no request, err->request is left alone.
ErrorState *clientErrorState(clientHttpRequest *http, int page_id, http_status status)
{
    ErrorState *err = errorStateCreate(page_id, status);
    if (http->request)
        err->request = requestLinkAdd(http->request);
    err->src_addr = http->conn->peer.sin_addr;
    return err;
}

// Replaces whatever http was reading with an error page. The old entry is dropped and the offset
// reset first; then the new entry gets its reader, and only then is the page written into it. err
// is not touched after errorStoreReply.
void clientAnswerError(clientHttpRequest *http, int method, ErrorState *err)
{
    clientDropEntry(http);
    http->flags.hit = 0;
    http->out.offset = 0;
    http->al.http.code = err->httpStatus;
    clientMakeStoreEntry(http, method, 0);
    // The request counted when this one ends may not be the page's: one
    // that failed before it was taken on has only the bare one just made.
    errorNoteKind(http->request, err->type);
    errorStoreReply(http->entry, err);
}

// ---- Failure ratio --------------------------------------------------------

void clientFailureRatioUpdate(int error_kind, int hierarchy_code)
{
    // The past always weighs 100 events, and each new one is added to its side, so older ones
    // fade. From ratio 0, good is 100 and bad 0; one failure gives 1/100 = 0.01. From there on,
    // about 70 failures in a row bring the ratio to 1.0.
    static const double scale = 100.0;
    // A hierarchy code of 0 leaves the ratio as it is: such a request says nothing about how
    // fetches fare.
    if (hierarchy_code == 0)
        return;
    const double good = scale / (1.0 + request_failure_ratio);
    double bad = scale - good;
    double g = good;
    if (error_kind == ERR_READ_ERROR || error_kind == ERR_CONNECT_FAIL || error_kind == ERR_DNS_FAIL)
        bad += 1.0;
    else
        g += 1.0;
    request_failure_ratio = bad / g;
    // While the mode lasts the ratio is still updated, but the period is not extended.
    if (hit_only_mode_until > curtime)
        return;
    if (request_failure_ratio < 1.0)
        return;
    debug(33, 0, "Failure Ratio at %4.2f\n", request_failure_ratio);
    debug(33, 0, "Going into hit-only-mode for %d minutes...\n", 5);
    hit_only_mode_until = curtime + 300;
    // The ratio restarts just below the limit rather than at 0. From 0.8, good is about 55.6 and
    // bad 44.4, so some 11 failures in a row start the mode again, while successes move it further
    // away.
    request_failure_ratio = 0.8;
}
