// Stand-ins for the services that are not built yet, so that the start-up,
// reconfigure, rotate and shutdown lists of main.cc stay complete and in
// order. When a module lands, delete its lines here and in stubs.cc, and
// include the module's header where its functions are called (main.cc,
// tools.cc). Stand-ins do nothing.
#ifndef QUARN_STUBS_H
#define QUARN_STUBS_H

#include "HttpStatusLine.h"
#include "tools.h"

#include <cstdint>
#include <netinet/in.h>

struct wordlist;
struct StoreEntry;
struct request_t;

// Program entry.
void authenticateLoadSchemes(void);

// Start-up services.
void redirectStartHelpers(void);
void authenticateInitSchemes(void);
void externalAclStartHelpers(void);
void useragentLogStart(void);
void refererLogStart(void);
void identLookupTableInit(void);
void delayPoolsSetup(void);

// Listening sockets.
void htcpStart(void);
void asnDbInit(void);
void htcpStopListening(void);
void asnDbFree(void);

// Reconfigure, rotate and shutdown.
void htcpCloseSockets(void);
void redirectStopHelpers(void);
void authenticateShutdown(void);
void externalAclStopHelpers(void);
void useragentLogStop(void);
void refererLogStop(void);
void authenticateUserCacheRestart(void);
void useragentLogCycle(void);
void refererLogCycle(void);


// Lookups of access checks whose modules are not built yet. Each answers as
// its lookup does when it cannot run.
struct intlist;
struct sockaddr_in;
struct in_addr;
// Ident: no connection can be made, so the lookup ends at once without a
// user name.
typedef void IDCB(const char *ident, void *data);
void identLookupStart(struct sockaddr_in *me, struct sockaddr_in *peer, IDCB *callback, void *data);
// AS numbers: no prefixes are loaded, so no address matches.
int asnMatchIp(const intlist *data, struct in_addr addr);

// ---- Client-side stand-ins ----------------------------------------------
// What the client side calls in modules not built yet; each goes when its
// owner lands.
struct ConnStateData;
struct clientHttpRequest;
typedef void RH(void *data, char *result);

// The redirector: no program runs, every URL stays as it is.
void redirectStart(clientHttpRequest *http, RH *handler, void *data);
// Authentication bound to a connection (NTLM): nothing is bound yet.
void authenticateConnectionClosed(ConnStateData *conn);
// User-agent and referer logs: nothing is kept yet.
void useragentLogWrite(const char *client, const char *agent);
void refererLogWrite(const char *client, const char *referer, const char *uri);
// The CONNECT tunnel: refused with an error page written on fd.
void sslStart(int fd, const char *url, request_t *request, int64_t *size_ptr, http_status *status_ptr);

#endif
