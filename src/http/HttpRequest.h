// The request record, shared by link counting: every holder takes a link
// with requestLinkAdd and drops it with requestLinkDrop; the last drop
// frees it with everything it owns. Records come from the "request_t" pool.
#ifndef QUARN_HTTPREQUEST_H
#define QUARN_HTTPREQUEST_H

#include "HierarchyNote.h"
#include "HttpHeader.h"
#include "HttpStatusLine.h"
#include "String.h"
#include "url.h"

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <sys/types.h>

struct Packer;
struct HttpHdrCc;
struct HttpHdrRange;
struct auth_user_request_t;

// Request flag bits (request_t.flags).
#define REQ_RANGE 0x1
#define REQ_NOCACHE 0x2
#define REQ_IMS 0x4
#define REQ_AUTH 0x8
#define REQ_CACHABLE 0x10
#define REQ_HIERARCHICAL 0x20
#define REQ_LOOP 0x40
#define REQ_KEEPALIVE 0x80
#define REQ_FORWARDED 0x100
#define REQ_REVALIDATION 0x200
#define REQ_REDIRECTED 0x400
#define REQ_STALE 0x800
#define REQ_SOFT_RELOAD 0x1000
#define REQ_ACCELERATED 0x2000
#define REQ_INTERNAL 0x4000
#define REQ_BODY_STARTED 0x8000
#define REQ_RESET 0x10000
#define REQ_KEEP_CONNECTION 0x20000
// This reply must end the client's connection. Set by modules outside the
// client side, whose keep-alive decision alone reads it (as it alone reads
// REQ_KEEP_CONNECTION) and clears REQ_KEEPALIVE.
#define REQ_CLOSE_CONNECTION 0x40000

// Delivers body bytes read for a server module: size > 0 bytes, 0 end of
// body, < 0 failure.
typedef void CBCB(char *buf, ssize_t size, void *cbdata);
// The client side's body reader: reads at most size bytes into buf and
// calls back. Called with no buffer, size -1 and no callback it discards
// the rest of the body.
typedef void RequestBodyReader(struct request_t *request, char *buf, ssize_t size, CBCB *callback, void *cbdata);

struct request_t {
    int method;   // HttpMethod
    int protocol; // UrlProtocol
    char login[MAX_LOGIN_SZ];
    char host[QUARNHOSTNAMELEN + 1];
    auth_user_request_t *auth_user_request;
    unsigned short port;
    String urlpath;
    String canonical; // urlFormatFull's text, made at its first call
    int link_count;
    unsigned int flags; // REQ_*
    HttpHdrCc *cache_control;
    HttpHdrRange *range;
    http_version_t http_ver;
    time_t ims;
    int imslen;
    int max_forwards; // -1 when absent
    struct in_addr client_addr;
    struct in_addr my_addr;
    unsigned short my_port;
    HttpHeader header;      // owner hoRequest
    int64_t content_length; // body length from the client, -1 none
    char *peer_login;       // the peer's login= text (not owned)
    int err_type;           // errorId of the failure, 0 none
    HierarchyNote hier;     // how it was forwarded, for the access log
    time_t lastmod;         // -1 when unknown
    char *vary_headers;     // owned, NULL when none
    RequestBodyReader *body_reader;
    void *body_reader_data; // locked callback data (the connection)
};

request_t *requestNew(int method, int protocol, const char *urlpath);
request_t *requestLinkAdd(request_t *request);
void requestLinkDrop(request_t *request);
void requestDiscard(request_t *request);
// 0 when no complete block is there or the block is invalid; on success the
// cursor moves past the block. The text must be NUL-terminated.
int requestParseHeaderBlock(request_t *request, char **parse_start);
void requestPackTo(const request_t *request, Packer *p);
int requestPrefixLength(const request_t *request);
void requestDescribe(request_t *request, Packer *p);
struct HttpListIndex;
// False when the Connection list (indexed; NULL for none) names the entry's field.
int requestHeaderForwardable(const HttpHeaderEntry *e, const HttpListIndex *connection);
void requestReadBody(request_t *request, char *buf, size_t size, CBCB *callback, void *cbdata);
int requestAbortBody(request_t *request);

// The request's hold on its credentials, which the authentication framework
// (a higher layer) owns: unlock lets
// go of the request's lock on them when the request is freed, userName
// names the user in request descriptions. Unset, a request never carries
// credentials and describes no user.
struct RequestAuthHooks {
    void (*unlock)(auth_user_request_t *auth_user_request);
    const char *(*userName)(const auth_user_request_t *auth_user_request);
};
extern RequestAuthHooks requestAuthHooks;

#endif
