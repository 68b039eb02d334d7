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
void identLookupTableInit(void) {}
void wccpInit(void) {}
void neighborsStart(void) {}

// Listening sockets.
void icpOpenSockets(void) {}
void htcpStart(void) {}
void snmpConnectionOpen(void) {}
void wccpConnectionOpen(void) {}
void icmpPingerStart(void) {}
void netdbStart(void) {}
int netdbRttOfHost(const char *) { return 0; }
void netdbPingHost(const char *) {}
void asnDbInit(void) {}
void carpSetup(void) {}
void icpStopListening(void) {}
void htcpStopListening(void) {}
void icmpPingerStop(void) {}
void snmpCloseIncoming(void) {}
void wccpStopListening(void) {}
void asnDbFree(void) {}

// Reconfigure, rotate and shutdown.
void icpCloseSockets(void) {}
void htcpCloseSockets(void) {}
void snmpCloseSockets(void) {}
void wccpCloseSockets(void) {}
void redirectStopHelpers(void) {}
void authenticateShutdown(void) {}
void externalAclStopHelpers(void) {}
void authenticateUserCacheRestart(void) {}

// Services that take arguments.

const char *ftpRootedUrl(request_t *request)
{
    if (request->protocol != PROTO_FTP)
        return nullptr;
    static char buf[4096];
    char user[128];
    snprintf(user, sizeof(user), "%.*s", static_cast<int>(strcspn(request->login, ":")), request->login);
    char port[16] = "";
    if (request->port != urlProtocolDefaultPort(request->protocol))
        snprintf(port, sizeof(port), ":%d", request->port);
    const char *path = strLen(request->urlpath) ? strBuf(request->urlpath) : "";
    snprintf(buf, sizeof(buf), "%s://%s%s%s%s/%%2f%s", ProtocolNames[request->protocol], user,
             *request->login ? "@" : "", request->host, port, path);
    buf[strcspn(buf, "?")] = '\0';
    return buf;
}

const char *const icpOpcodeNames[] = {
    "ICP_INVALID", "ICP_QUERY", "ICP_HIT", "ICP_MISS", "ICP_ERR", "ICP_SEND", "ICP_SENDA",
    "ICP_DATABEG", "ICP_DATA", "ICP_DATAEND", "ICP_SECHO", "ICP_DECHO", "ICP_NOTIFY",
    "ICP_INVALIDATE", "ICP_DELETE", "ICP_UNUSED15", "ICP_UNUSED16", "ICP_UNUSED17", "ICP_UNUSED18",
    "ICP_UNUSED19", "ICP_UNUSED20", "ICP_MISS_NOFETCH", "ICP_DENIED", "ICP_HIT_OBJ", "ICP_END",
};

void netdbExchangeWrite(StoreEntry *e)
{
    HttpReply *rep = e->mem_obj->reply;
    httpReplyReinit(rep);
    httpReplyComposeHeaders(rep, 1, 0, HTTP_NOT_FOUND, nullptr, "text/plain", 0, -1, -1);
    httpReplyWriteToEntry(rep, e);
    storeComplete(e);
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
int neighborsDoPrivateKeys(void) { return 1; }

void redirectStart(clientHttpRequest *, RH *handler, void *data)
{
    handler(data, nullptr);
}
