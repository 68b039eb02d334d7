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
void authenticateInitSchemes(void);

// Listening sockets.

// Reconfigure, rotate and shutdown.
void authenticateShutdown(void);
void authenticateUserCacheRestart(void);



// ---- Client-side stand-ins ----------------------------------------------
// What the client side calls in modules not built yet; each goes when its
// owner lands.
struct ConnStateData;
struct clientHttpRequest;
typedef void RH(void *data, char *result);

// Authentication bound to a connection (NTLM): nothing is bound yet.
void authenticateConnectionClosed(ConnStateData *conn);

#endif
