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
void wccpInit(void);
void neighborsStart(void);

// Listening sockets.
void icpOpenSockets(void);
void wccpConnectionOpen(void);
void icmpPingerStart(void);
void netdbStart(void);
void asnDbInit(void);
void carpSetup(void);
void icpStopListening(void);
void icmpPingerStop(void);
void wccpStopListening(void);
void asnDbFree(void);

// Reconfigure, rotate and shutdown.
void icpCloseSockets(void);
void wccpCloseSockets(void);
void redirectStopHelpers(void);
void authenticateShutdown(void);
void externalAclStopHelpers(void);
void useragentLogStop(void);
void refererLogStop(void);
void authenticateUserCacheRestart(void);
void useragentLogCycle(void);
void refererLogCycle(void);

// ICP: the opcode names that ICP lines of the access log show.
extern const char *const icpOpcodeNames[];

// The network database: no round-trip times are known yet (0 is unknown)
// and a measurement asked for never arrives.
int netdbRttOfHost(const char *host);
void netdbPingHost(const char *host);
// Network-database exchange: the answer to "/quarn-internal-dynamic/netdb".
// Until the database exists the entry is completed as an empty 404.
void netdbExchangeWrite(StoreEntry *e);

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

// Periodic events of the first start.
void start_announce(void *data);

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
// Whether every neighbour understands private keys (no neighbours: yes).
int neighborsDoPrivateKeys(void);
// Whether a neighbour counts as up. Nothing watches neighbours yet: one
// whose address is known is up.
struct peer;
int peerIsUp(peer *p);
// The CONNECT tunnel: refused with an error page written on fd.
void sslStart(int fd, const char *url, request_t *request, int64_t *size_ptr, http_status *status_ptr);

#endif
