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
void authenticateInitSchemes(void) {}

// Listening sockets.

// Reconfigure, rotate and shutdown.
void authenticateShutdown(void) {}
void authenticateUserCacheRestart(void) {}

// Services that take arguments.


// Lookups of access checks.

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
// Requests reach the credentials they hold through these.
static const bool requestAuthHooksSet = [] {
    requestAuthHooks = {authenticateAuthUserRequestUnlock, authenticateRequestUserName};
    return true;
}();
