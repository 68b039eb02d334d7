// Client connections: the listening HTTP ports, accepting, one
// ConnStateData per connection with its input buffer, cutting that buffer
// into requests (pipelining) and parsing each request line and header into
// a clientHttpRequest, request bodies for the server side, and the
// connection's time-outs and close handler, and the TLS handshake of
// https_port connections (contexts and methods: ssl_support.h).
//
// Ownership: a ConnStateData is callback data owned by its descriptor: the
// close handler connStateFree frees it with every request of its chain.
// A clientHttpRequest is callback data owned by its connection's chain (and
// listed, for the cache manager, in clientActiveRequestList): the parser
// makes it at the end of the chain, and httpRequestFree alone unlinks and
// frees it, both here. Both records are locked by whoever holds them across
// a callback (store copies, access checks, the redirector, body reads) and
// re-entered through cbdataCast.
#ifndef QUARN_CLIENT_SIDE_H
#define QUARN_CLIENT_SIDE_H

#include "HttpHdrRange.h"
#include "HttpRequest.h"
#include "HttpStatusLine.h"
#include "String.h"
#include "access_log.h"
#include "acl.h"
#include "lists.h"
#include "url.h"

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/time.h>

struct StoreEntry;
struct store_client;
struct aclCheck_t;
struct auth_user_request_t;
struct clientHttpRequest;
struct MemBuf;

// The size of the first store copy toward a client, where the reply header
// is looked for.
#define CLIENT_SOCK_SZ 4096
// Size of a body copy from memory (ranges, reply size limits).
#define CLIENT_COPY_SZ 65536
// Size of the buffers store copies land in ("Client Socket Buffer" pool).
// A cache-file reader asks for all of it, first copy included, so that a
// 64 KB object and its metadata and head come in one read and go out in one
// write, and larger ones in writes as large as those sent from memory.
#define CLIENT_BUF_SZ (28 * 4096)
// The first input buffer of a connection (pool "clientRequestBuffer").
#define CLIENT_REQ_BUF_SZ 4096

enum { REDIRECT_NONE, REDIRECT_PENDING, REDIRECT_COMPLETE };

// Made on the access-control part (descriptor, addresses, ident name,
// bound credentials), which access checks and authentication reach through
// a lock on this record.
struct ConnStateData : ConnAclState {
    struct {
        char *buf;     // always NUL-terminated at offset
        size_t offset; // unprocessed bytes held
        size_t size;   // capacity
        // How far the search for the end of the request head got: no head
        // ends before it, and it is a line start. A head that arrives a
        // byte at a time is so scanned once, not once per read.
        size_t scanned;
        int scan_state; // where in a line the scan stopped
    } in;
    struct {
        int64_t size_left;  // request-body bytes still to read
        request_t *request; // linked while a body read is pending
        char *buf;          // consumer's buffer, NULL: discard
        size_t bufsize;
        CBCB *callback; // NULL when no read is pending
        void *cbdata;   // locked while pending
    } body;
    clientHttpRequest *chr;  // requests of this connection, oldest first
    struct in_addr log_addr; // peer address AND client_netmask
    int nrequests;
    struct {
        int n;        // times a half-close was seen
        time_t until; // reading is deferred until then
    } defer;
    struct {
        // An answer went out before its request was read whole: the
        // client may still be sending, so the close is a lingering one.
        unsigned int linger : 1;
    } flags;
};

// Iteration over the specs of a range reply.
struct HttpHdrRangeIter {
    HttpHdrRangePos pos;
    const HttpHdrRangeSpec *spec;
    int64_t debt_size;   // bytes of spec still to send
    int64_t prefix_size; // the reply header's size
    String boundary;     // multipart boundary, empty for one range
};

struct clientHttpRequest {
    ConnStateData *conn;
    request_t *request; // linked, NULL until the URL parsed
    String uri;
    String log_uri;
    struct {
        int64_t offset;    // entry bytes passed on: header + body
        int64_t size;      // bytes written to the socket
        int64_t head_size; // of them the reply head's; 0 until one is packed
    } out;
    HttpHdrRangeIter range_iter;
    size_t req_sz; // input bytes of the request line and head
    StoreEntry *entry;
    store_client *sc;
    StoreEntry *old_entry; // kept during a revalidation
    store_client *old_sc;
    int log_type;            // logType
    const char *lookup_type; // "HIT", "MISS" or NULL
    struct timeval start;
    http_version_t http_ver;
    int redirect_state;
    aclCheck_t *acl_checklist; // running access check, or NULL
    clientHttpRequest *next;
    AccessLogRecord al;
    struct {
        unsigned int accel : 1;
        unsigned int internal : 1;
        unsigned int done_copying : 1;
        unsigned int purging : 1;
        unsigned int hit : 1;
        unsigned int cut_short : 1; // the reply was cut short, or before it began: its connection was reset
    } flags;
    struct {
        http_status status;
        char *location;
    } redirect;
    int64_t maxBodySize; // reply_body_max_size for this request, 0: none
    char *request_hdrs;  // raw head, kept for log_mime_hdrs
    char *reply_hdrs;
    dlink_node active; // in clientActiveRequestList
};

// Every request in progress, most recently served first.
extern dlink_chain clientActiveRequestList;

// The client-side settings of the socket layer's accept test.
void clientOpenListenPorts(void);
void clientCloseListenPorts(void);
// The listening sockets of the http_port and https_port lines, in the order
// of the lines, -1 where closed; the poll loop polls them with priority.
#define MAXHTTPPORTS 128
extern int httpListenFds[MAXHTTPPORTS];
extern int httpListenCount;
void httpAccept(int fd, void *data);
// Accept handler of https_port listeners (data: the port's TLS context).
void httpsAccept(int fd, void *data);
// Read handler of client connections; also called to go on with input
// already buffered once a kept-alive request is done.
void clientReadRequest(int fd, void *data);
// The request loop over input already buffered: cuts requests out of it and
// starts them, or hands body bytes to a pending body read. conn may be
// closed (and freed) before it returns.
void clientProcessInput(ConnStateData *conn);
// Why a request cut from the input is answered with an error page instead
// of going on to the access check. page ERR_NONE: it parsed whole. The
// request link and the raw text are the holder's: the request loop's
// answer takes them over.
struct ClientParseError {
    int page = 0; // errorId, ERR_NONE (0) when none
    http_status status = HTTP_STATUS_NONE;
    int log_type = LOG_NONE;       // logType of the request
    int method = METHOD_NONE;      // of the entry the page goes into
    request_t *request = nullptr;  // linked: the page shows it
    bool with_client_addr = false; // the page shows the client's address
    char *raw_text = nullptr;      // owned: the head, for a page of one that never parsed
    bool head_incomplete = false;  // no head end within request_header_max_size
};

// The one place a request is cut from conn's input: NULL while more input
// is needed; else a new request at the end of conn's chain, its input
// consumed, and either parsed whole (error->page ERR_NONE: http->request
// is set, with its flags and body reader) or to be answered with the page
// error describes (a placeholder request whose uri says what failed, when
// the head did not parse).
clientHttpRequest *parseHttpRequest(ConnStateData *conn, ClientParseError *error);
// A placeholder request for input that failed to parse, at the end of
// conn's chain; it consumes all of the buffered input.
clientHttpRequest *clientRequestForParseError(ConnStateData *conn, const char *uri);
// The end of a request, however it ends: its access-log line, and http
// unlinked from its connection's chain and freed with everything it holds.
void httpRequestFree(clientHttpRequest *http);
// The request's body reader (see RequestBodyReader).
void clientReadBody(request_t *request, char *buf, ssize_t size, CBCB *callback, void *cbdata);
void clientDiscardRequestBody(request_t *request);
void requestTimeout(int fd, void *data);
void clientLifetimeExpired(int fd, void *data);
void connStateFree(int fd, void *data);
// Closes conn once its requests are done, without resetting a client that
// is still sending: the requests are logged and freed, the sending side is
// shut (unless it was with the reply's last write), and what the client
// still sends is read and dropped until it closes or CLIENT_LINGER_TIME has
// passed. Closing at once with bytes unread would reset the connection,
// and a client that writes everything before it reads would lose the
// answer.
void clientLingeringClose(ConnStateData *conn);
int clientAcceptDeferCheck(int fd, void *data);
int clientReadDeferCheck(int fd, void *data);
// Registers the callback-data types and pools; at start, before any port opens.
void clientSideInit(void);

// The log form of the request's URL: at most MAX_URL characters of uri.
void clientSetLogUri(clientHttpRequest *http, const char *uri);

// The multipart boundary of a request's range reply.
String httpHdrRangeBoundary(const clientHttpRequest *http);

#endif
