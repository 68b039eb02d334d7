// The WAIS relay: passes a wais:// request on, in HTTP form, to the WAIS
// host the forwarder connected (a gateway speaking HTTP), and stores the
// answer as it arrives. With wais_relay_host set the forwarder never calls
// it: the relay is then a peer spoken to by the server-side HTTP module.
//
// Ownership: the WaisStateData lives until the server descriptor closes
// (its close handler frees it); it holds one lock on the entry and a link
// on the request.
#ifndef QUARN_WAIS_H
#define QUARN_WAIS_H

struct FwdState;

// Starts the relay on fwd->server_fd (fwdDispatch calls it).
void waisStart(FwdState *fwd);

#endif
