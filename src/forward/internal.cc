// Internal URLs: recognising them, our own host names, and the answers to
// internal requests that reach the forwarding stage.
// Deliberately not here: the icons themselves (the MIME table stores them)
// and the digest (published as a store object by the digest module).
#include "internal.h"

#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "Packer.h"
#include "cache_cf.h"
#include "debug.h"
#include "errorpage.h"
#include "globals.h"
#include "store.h"
#include "net_db.h"
#include "net_db.h"
#include "hostname.h"
#include "url.h"
#include "util.h"
#include "wordlist.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>

static const char InternalPrefix[] = "/quarn-internal-";
static const char StaticPrefix[] = "/quarn-internal-static";

int internalIsInternalPath(const char *urlpath)
{
    return strncmp(urlpath, InternalPrefix, sizeof(InternalPrefix) - 1) == 0;
}

int internalIsStaticPath(const char *urlpath)
{
    return strncmp(urlpath, StaticPrefix, sizeof(StaticPrefix) - 1) == 0;
}

static void lowerCase(char *s)
{
    for (; *s; ++s)
        *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

const char *internalOwnHostname(void)
{
    static char host[QUARNHOSTNAMELEN];
    xstrcopy(host, getMyHostname(), sizeof(host));
    lowerCase(host);
    return host;
}

int internalIsOwnHostname(const char *host)
{
    if (strcmp(host, internalOwnHostname()) == 0)
        return 1;
    for (const wordlist *w = Config.hostname_aliases; w; w = w->next)
        if (strcmp(host, w->key) == 0)
            return 1;
    return 0;
}

static void internalStoreDigestPlaceholder(StoreEntry *entry)
{
    static const char msg[] = "This cache is currently building its digest.\n";
    HttpReply *reply = httpReplyNew();
    httpReplyComposeHeaders(reply, 1, 0, HTTP_NOT_FOUND, "Not Found", "text/plain", sizeof(msg) - 1, curtime, -1);
    storeComposeReply(entry, reply, msg, sizeof(msg) - 1);
}

void internalStart(request_t *request, StoreEntry *entry)
{
    const char *upath = strBuf(request->urlpath);
    debug(76, 3, "internalStart: %s requesting '%s'\n", inet_ntoa(request->client_addr), upath);
    if (strcmp(upath, "/quarn-internal-dynamic/netdb") == 0) {
        netdbExchangeWrite(entry);
    } else if (strcmp(upath, "/quarn-internal-periodic/store_digest") == 0) {
        internalStoreDigestPlaceholder(entry);
    } else {
        // The log form of the URL: the request line may carry a password,
        // and its header credentials never go to the log.
        debug(76, 1, "internalStart: unknown request:\n");
        debug(76, 1, "%s %s HTTP/%d.%d\n", MethodNames[request->method], urlFormatForLog(request),
              request->http_ver.major, request->http_ver.minor);
        ErrorState *err = errorStateCreate(ERR_INVALID_REQ, HTTP_NOT_FOUND);
        err->request = requestLinkAdd(request);
        errorStoreReply(entry, err);
    }
}
