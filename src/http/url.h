// URL parsing into request records, the request-method and URL-protocol
// tables (with the extension-method slots), the text forms of a request's
// URL and the domain-name comparison used by domain lists.
#ifndef QUARN_URL_H
#define QUARN_URL_H

#include <cstddef>

struct request_t;

enum HttpMethod {
    METHOD_NONE = 0,
    METHOD_GET,
    METHOD_POST,
    METHOD_PUT,
    METHOD_HEAD,
    METHOD_CONNECT,
    METHOD_TRACE,
    METHOD_PURGE,
    METHOD_OPTIONS,
    METHOD_DELETE,
    METHOD_PROPFIND,
    METHOD_PROPPATCH,
    METHOD_MKCOL,
    METHOD_COPY,
    METHOD_MOVE,
    METHOD_LOCK,
    METHOD_UNLOCK,
    METHOD_BMOVE,
    METHOD_BDELETE,
    METHOD_BPROPFIND,
    METHOD_BPROPPATCH,
    METHOD_BCOPY,
    METHOD_SEARCH,
    METHOD_SUBSCRIBE,
    METHOD_UNSUBSCRIBE,
    METHOD_POLL,
    METHOD_EXT00,
    METHOD_EXT01,
    METHOD_EXT02,
    METHOD_EXT03,
    METHOD_EXT04,
    METHOD_EXT05,
    METHOD_EXT06,
    METHOD_EXT07,
    METHOD_EXT08,
    METHOD_EXT09,
    METHOD_EXT10,
    METHOD_EXT11,
    METHOD_EXT12,
    METHOD_EXT13,
    METHOD_EXT14,
    METHOD_EXT15,
    METHOD_EXT16,
    METHOD_EXT17,
    METHOD_EXT18,
    METHOD_EXT19,
    METHOD_ERROR,
    METHOD_ENUM_END
};

enum UrlProtocol {
    PROTO_NONE = 0,
    PROTO_HTTP,
    PROTO_FTP,
    PROTO_GOPHER,
    PROTO_WAIS,
    PROTO_CACHEOBJ,
    PROTO_ICP,
    PROTO_HTCP,
    PROTO_URN,
    PROTO_WHOIS,
    PROTO_INTERNAL,
    PROTO_HTTPS,
    PROTO_MAX
};

// `uri_whitespace` values.
enum {
    URI_WHITESPACE_STRIP = 0,
    URI_WHITESPACE_ALLOW = 1,
    URI_WHITESPACE_ENCODE = 2,
    URI_WHITESPACE_CHOP = 3,
    URI_WHITESPACE_DENY = 4
};

#define MAX_URL 4096
#define QUARNHOSTNAMELEN 256
#define MAX_LOGIN_SZ 128

// Method names by code; extension slots read "%EXT00".."%EXT19" until filled.
// Filled slots point at heap copies that live for the process.
extern const char *MethodNames[METHOD_ENUM_END];
// Scheme names by code ("http", "ftp", ...; "TOTAL" for PROTO_MAX).
extern const char *const ProtocolNames[PROTO_MAX + 1];

// Settings read by this module. httpConfigure copies the
// directives `uri_whitespace`, `append_domain` and `strip_query_terms` here
// after every read; defaults are the directives' defaults.
extern int urlUriWhitespace;        // URI_WHITESPACE_*; default strip
extern const char *urlAppendDomain; // NULL when unset; begins with '.'
extern int urlStripQueryTerms;      // default on

// Module start; runs the self-test of matchDomainName (assertions).
void urlInitialize(void);

// A new request_t (link count 0) for the URL, or NULL after a log line.
// The URL text is not modified and not kept.
request_t *urlParse(int method, const char *url);
request_t *urnParse(int method, const char *urn);
// A port written in text: decimal digits alone, 1 to 65535; -1 for
// anything else (a sign, blanks, trailing text, 0, too large).
int urlParsePort(const char *text);

// METHOD_NONE when unknown or when the name begins with '%'.
int urlMethodLookup(const char *name);
int urlProtocolLookup(const char *scheme);
int urlProtocolDefaultPort(int protocol);

// The absolute URL; built once and kept in the request (owned by it).
const char *urlFormatFull(request_t *request);
// URL for logs and error pages: no password, optionally no query terms,
// escaped when it holds control bytes. Static buffer, valid until next call.
const char *urlFormatForLog(request_t *request);
// The canonical URL without its password (a cache-manager URL without its
// "@password"), as the logs name the user, but otherwise whole: for URLs
// the server hands to a third party. Static buffer.
const char *urlFormatNoPassword(request_t *request);
// The absolute URL that a reference found in a message about base names
// (a relative one is resolved against base's URL, dot segments removed, the
// fragment dropped). A new string the caller frees (xrelease); NULL when base
// has no hierarchical URL (URN, CONNECT) or the result would exceed MAX_URL.
char *urlResolveReference(request_t *base, const char *ref);
// The host part of a URL text in a static buffer, NULL without ':'.
const char *urlHostFromText(const char *url);

// The URLs of the objects a cache serves itself under "/quarn-internal-":
// "http://host[:port]/dir/name" for a neighbour (host lower-cased,
// append_domain added to a name without a dot, ":port" unless 80) and for
// this cache (own name, first http_port). dir may be NULL. Static buffer,
// valid until the next call.
const char *internalMakeRemoteUri(const char *host, unsigned short port, const char *dir, const char *name);
const char *internalMakeLocalUri(const char *dir, const char *name);

// 0 when the host matches the domain pattern; otherwise a sign that orders
// names by their reversed labels (the ACL splay trees depend on it).
int matchDomainName(const char *host, const char *domain);

int urlRequestSupported(const request_t *request);

// Decodes %xx escapes (a "%" without two hex digits after it stays as it
// is) in place, or in a new heap copy (caller frees with xrelease) when copy
// is set; returns the decoded text. "%00" decodes to a NUL inside the
// result, so a caller that accepts one takes the length from *length.
char *urlPercentDecode(char *text, int copy, size_t *length = nullptr);

void urlAddExtensionMethod(const char *name);
// Upper-cases the words of the list in place and adds each one.
void urlLoadExtensionMethods(char **words, int count);

#endif
