// The whois client: asks a whois server (port 43 unless the URL says
// otherwise) for the URL path and stores the answer behind a plain-text
// reply header. The AS-number lookups fetch their route data through it.
//
// Ownership: the WhoisState lives until the server descriptor closes (its
// close handler frees it); it holds one lock on the entry. The reply stays
// hidden from readers until the forwarder completes the entry, so a reader
// never sees half an answer.
#ifndef QUARN_WHOIS_H
#define QUARN_WHOIS_H

struct FwdState;

// Starts the query on fwd->server_fd (fwdDispatch calls it).
void whoisFetchStart(FwdState *fwd);

#endif
