// Internal URLs: the paths under "/quarn-internal-" that name objects this
// cache serves itself (icons, the network-database exchange, the cache
// digest), knowing our own host names, and answering internal requests
// that reach the forwarding stage. The URLs themselves are built by the
// HTTP layer (internalMakeRemoteUri, internalMakeLocalUri in url.h), which
// the neighbour layer below this one uses as well.
#ifndef QUARN_INTERNAL_H
#define QUARN_INTERNAL_H

struct StoreEntry;
struct request_t;

// Where this cache's icons live (with the trailing slash).
#define INTERNAL_ICONS_DIR "/quarn-internal-static/icons/"

// Answers an internal request into entry (pending, empty): the netdb
// exchange, the digest placeholder, or a 404 error page for anything else.
// Icons never get here: they are store objects, found as hits.
void internalStart(request_t *request, StoreEntry *entry);

int internalIsInternalPath(const char *urlpath); // "/quarn-internal-"
int internalIsStaticPath(const char *urlpath);   // "/quarn-internal-static"

// getMyHostname in lower case (static buffer).
const char *internalOwnHostname(void);
// The own name, or exactly one of hostname_aliases.
int internalIsOwnHostname(const char *host);

#endif
