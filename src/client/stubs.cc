// Stand-ins for services not built yet; see stubs.h.
#include "stubs.h"

#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "authenticate.h"
#include "cache_cf.h"
#include "comm.h"
#include "errorpage.h"
#include "globals.h"
#include "mem.h"
#include "peer.h"
#include "store.h"
#include "url.h"

#include "tools.h"
#include "util.h"

#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// Program entry.
void authenticateLoadSchemes(void) {}

// Start-up services.
void redirectStartHelpers(void) {}
void authenticateInitSchemes(void) {}
void externalAclStartHelpers(void) {}
void useragentLogStart(void) {}
void refererLogStart(void) {}
void identLookupTableInit(void) {}
void delayPoolsSetup(void) {}
void wccpInit(void) {}
void neighborsStart(void) {}

// Listening sockets.
void icpOpenSockets(void) {}
void wccpConnectionOpen(void) {}
void icmpPingerStart(void) {}
void netdbStart(void) {}
int netdbRttOfHost(const char *) { return 0; }
void netdbPingHost(const char *) {}
void asnDbInit(void) {}
void carpSetup(void) {}
void icpStopListening(void) {}
void icmpPingerStop(void) {}
void wccpStopListening(void) {}
void asnDbFree(void) {}

// Reconfigure, rotate and shutdown.
void icpCloseSockets(void) {}
void wccpCloseSockets(void) {}
void redirectStopHelpers(void) {}
void authenticateShutdown(void) {}
void externalAclStopHelpers(void) {}
void useragentLogStop(void) {}
void refererLogStop(void) {}
void authenticateUserCacheRestart(void) {}
void useragentLogCycle(void) {}
void refererLogCycle(void) {}

// Services that take arguments.

const char *const icpOpcodeNames[] = {
    "ICP_INVALID", "ICP_QUERY", "ICP_HIT", "ICP_MISS", "ICP_ERR", "ICP_SEND", "ICP_SENDA",
    "ICP_DATABEG", "ICP_DATA", "ICP_DATAEND", "ICP_SECHO", "ICP_DECHO", "ICP_NOTIFY",
    "ICP_INVALIDATE", "ICP_DELETE", "ICP_UNUSED15", "ICP_UNUSED16", "ICP_UNUSED17", "ICP_UNUSED18",
    "ICP_UNUSED19", "ICP_UNUSED20", "ICP_MISS_NOFETCH", "ICP_DENIED", "ICP_HIT_OBJ", "ICP_END",
};

void netdbExchangeWrite(StoreEntry *e)
{
    HttpReply *rep = httpReplyNew();
    httpReplyComposeHeaders(rep, 1, 0, HTTP_NOT_FOUND, nullptr, "text/plain", 0, -1, -1);
    storeComposeReply(e, rep, nullptr, 0);
}


// Periodic events of the first start.
void start_announce(void *) {}

// Lookups of access checks.
void identLookupStart(struct sockaddr_in *, struct sockaddr_in *, IDCB *callback, void *data)
{
    callback(nullptr, data);
}

int asnMatchIp(const intlist *, struct in_addr) { return 0; }

// The authentication framework without its schemes: the three schemes are
// known to the configuration (auth_param lines of them are kept), none
// decodes credentials, so every authentication step asks for them.
int authenticateCachedAuthenticate(auth_user_request_t **, HttpHeaderId, request_t *, ConnStateData *, struct in_addr)
{
    return -2;
}

void authenticateStart(auth_user_request_t *, RH *handler, void *data)
{
    handler(data, nullptr);
}

int authenticateValidateUser(auth_user_request_t *) { return 0; }

void authenticateAuthUserRequestLock(auth_user_request_t *auth_user_request)
{
    if (auth_user_request)
        auth_user_request->references++;
}

void authenticateAuthUserRequestUnlock(auth_user_request_t *auth_user_request)
{
    if (auth_user_request && auth_user_request->references > 0)
        auth_user_request->references--;
}

const char *authenticateRequestUserName(const auth_user_request_t *) { return nullptr; }
const char *authenticateRequestMessage(const auth_user_request_t *) { return nullptr; }
void authenticateFixHeader(HttpReply *, auth_user_request_t *, request_t *, int, int) {}
int authenticateSchemeCount(void) { return 3; }
int authenticateActiveSchemeCount(void) { return Config.auth_param.n_configured; }
int authenticateAddressCount(auth_user_request_t *) { return 0; }
void authenticateForgetAddress(auth_user_request_t *, struct in_addr) {}
void authenticateForgetAllAddresses(auth_user_request_t *) {}

// ---- Client-side stand-ins ----------------------------------------------

void authenticateConnectionClosed(ConnStateData *) {}
void useragentLogWrite(const char *, const char *) {}
void refererLogWrite(const char *, const char *, const char *) {}
int neighborsDoPrivateKeys(void) { return 1; }

int peerIsUp(peer *p) { return p->n_addresses > 0 || p->in_addr.sin_addr.s_addr != 0; }

void redirectStart(clientHttpRequest *, RH *handler, void *data)
{
    handler(data, nullptr);
}

void sslStart(int fd, const char *url, request_t *request, int64_t *, http_status *status_ptr)
{
    ErrorState *err = errorStateCreate(ERR_CANNOT_FORWARD, HTTP_SERVICE_UNAVAILABLE);
    err->request = requestLinkAdd(request);
    err->url = xstrdup(url);
    *status_ptr = HTTP_SERVICE_UNAVAILABLE;
    errorSend(fd, err);
}

// Requests reach the credentials they hold through these.
static const bool requestAuthHooksSet = [] {
    requestAuthHooks = {authenticateAuthUserRequestUnlock, authenticateRequestUserName};
    return true;
}();
