// Internal URLs: the paths under "/quarn-internal-" that name objects this
// cache serves itself (icons, the network-database exchange, the cache
// digest), building such URLs for this cache and for neighbours, knowing
// our own host names, and answering internal requests that reach the
// forwarding stage.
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

// "http://host[:port]/dir/name" for a neighbour (host lower-cased,
// append_domain added to a name without a dot, ":port" unless 80) and for
// this cache (own name, first http_port). dir may be NULL. Static buffer,
// valid until the next call.
const char *internalMakeRemoteUri(const char *host, unsigned short port, const char *dir, const char *name);
const char *internalMakeLocalUri(const char *dir, const char *name);

#endif
