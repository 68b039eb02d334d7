// Stand-ins for the services that are not built yet, so that the start-up,
// reconfigure, rotate and shutdown lists of main.cc stay complete and in
// order. When a module lands, delete its lines here and in stubs.cc, and
// include the module's header where its functions are called (main.cc,
// tools.cc). Stand-ins do nothing.
#ifndef QUARN_STUBS_H
#define QUARN_STUBS_H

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
void clientOpenListenPorts(void);
void icpOpenSockets(void);
void htcpStart(void);
void snmpConnectionOpen(void);
void wccpConnectionOpen(void);
void clientdbSetup(void);
void icmpPingerStart(void);
void netdbStart(void);
void asnDbInit(void);
void carpSetup(void);
void clientCloseListenPorts(void);
void icpStopListening(void);
void htcpStopListening(void);
void icmpPingerStop(void);
void snmpCloseIncoming(void);
void wccpStopListening(void);
void asnDbFree(void);

// Reconfigure, rotate and shutdown.
void icpCloseSockets(void);
void htcpCloseSockets(void);
void snmpCloseSockets(void);
void wccpCloseSockets(void);
void redirectStopHelpers(void);
void authenticateShutdown(void);
void externalAclStopHelpers(void);
void useragentLogStop(void);
void refererLogStop(void);
void authenticateUserCacheRestart(void);
void useragentLogCycle(void);
void refererLogCycle(void);

// FTP gateway: the request's URL with "/%2f" after the authority, NULL for
// other protocols (static buffer). Complete already: the error pages show it.
const char *ftpRootedUrl(request_t *request);

// ICP: the opcode names that ICP lines of the access log show.
extern const char *const icpOpcodeNames[];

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
// Client database: the address's open connections after adding delta; no
// connection is counted yet.
int clientdbAdjustConnections(struct in_addr addr, int delta);
// AS numbers: no prefixes are loaded, so no address matches.
int asnMatchIp(const intlist *data, struct in_addr addr);

// Client side: the share of failed requests over recent requests, which
// the "info" report shows; 0 until the client side counts them.
extern double request_failure_ratio;

// Periodic events of the first start.
void start_announce(void *data);

#endif
