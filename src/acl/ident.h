// The ident client: asks the ident service on a client's machine which
// user owns the client's TCP connection. Lookups for the same connection
// while one runs share it; nothing is kept after it ends (the client side
// keeps the name in the connection record).
#ifndef QUARN_IDENT_H
#define QUARN_IDENT_H

#include <netinet/in.h>

// The user name, or NULL when none was obtained.
typedef void IDCB(const char *ident, void *data);

// The port of the ident service (113; tests move it).
extern unsigned short identServicePort;

void identLookupTableInit(void);
// me: the local end of the client's connection; peer: the client's end.
// callback(name, data) runs exactly once and only while data is valid; it
// runs before this returns when no socket can be opened. data is locked
// until then.
void identLookupStart(struct sockaddr_in *me, struct sockaddr_in *peer, IDCB *callback, void *data);

#endif
