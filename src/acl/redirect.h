// The redirector client: an operator's program that sees request URLs and
// may rewrite them or turn them into HTTP redirects, run as the stateless
// helper pool "redirector".
#ifndef QUARN_REDIRECT_H
#define QUARN_REDIRECT_H

#include <netinet/in.h>

// The answer: the reply's first word, NULL for no change, or
// redirectUnavailable.
typedef void RH(void *data, char *result);

// The answer (compare the pointer) when the redirector could not be asked:
// its queue is full, or no process takes requests (they keep dying). The
// request must not go on un-rewritten.
extern char redirectUnavailable[];

// What the redirector is told about one request (the client side fills it;
// nothing is kept after redirectStart returns).
struct RedirectFacts {
    const char *url;
    struct in_addr client_addr; // as recorded for logging
    const char *user;           // credentials' user, else the ident name; NULL or "" for none
    const char *method;         // method name
};

// Starts (or, after a reconfigure, restarts) the pool when redirect_program
// is set; registers the "redirector" report once.
void redirectStartHelpers(void);
// Stops the processes; at final shutdown also frees the pool.
void redirectStopHelpers(void);
// Sends one request's line. handler(data, word, NULL or
// redirectUnavailable) runs exactly once, only while data is valid; it
// runs before this returns when nothing can be asked (no pool or bypassed:
// NULL; the pool refuses: redirectUnavailable).
void redirectStart(const RedirectFacts *facts, RH *handler, void *data);
// The request line for facts (with its newline), as the program sees it.
const char *redirectRequestLine(const RedirectFacts *facts);

#endif
