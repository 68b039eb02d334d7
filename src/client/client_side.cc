// Client connections and request parsing: listening ports, accepting, the
// per-connection input buffer, the request loop that cuts it into
// pipelined requests, the parser, the life of request records, request
// bodies, time-outs and the close handler. Every byte read here comes from
// strangers: nothing in this file trusts a length, a terminator or a token
// it did not check itself.
// Deliberately not here: TLS contexts and methods (ssl_support.cc),
// deciding how a request is answered (client_side_request.cc) and writing
// replies (client_side_reply.cc).
#include "client_side.h"

#include "access_log.h"
#include "HttpHeader.h"
#include "HttpMsg.h"
#include "MemBuf.h"
#include "cache_cf.h"
#include "client_db.h"
#include "ssl_support.h"
#include "errorpage.h"
#include "mime.h"
#include "forward.h"
#include "http.h"
#include "internal.h"
#include "pconn.h"
#include "stat_counters.h"
#include "authenticate.h"
#include "cbdata.h"
#include "client_side_reply.h"
#include "client_side_request.h"
#include "comm.h"
#include "debug.h"
#include "fd.h"
#include "fqdncache.h"
#include "globals.h"
#include "ident.h"
#include "mem.h"
#include "rfc1738.h"
#include "store.h"
#include "url.h"
#include "util.h"

#include <algorithm>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <vector>

dlink_chain clientActiveRequestList = {nullptr, nullptr};

// Blanks between and around request tokens; no locale decides it.
static inline bool clientIsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// At most this many connections are taken per readiness of a listener, so
// that one busy port cannot starve the descriptors already open.
#define MAX_ACCEPT_PER_LOOP 10
// How long a lingering close waits for the client to stop sending.
#define CLIENT_LINGER_TIME 30

static void clientProcessBody(ConnStateData *conn);
static void clientConsumeInput(ConnStateData *conn, size_t n);
static void clientAbortBodyRead(ConnStateData *conn, request_t *request);
static void clientDiscardBodyHandler(char *buf, ssize_t size, void *data);

// ---- Listening sockets ----------------------------------------------------

int httpListenFds[MAXHTTPPORTS];
int httpListenCount = 0;
static_assert(MAXHTTPPORTS <= COMM_INCOMING_SLOTS, "every listener is polled with priority");

// A listener joins the ones accepting, polled with priority.
static void clientListenerAccepting(int fd)
{
    httpListenFds[httpListenCount++] = fd;
    commAddIncoming(fd, COMM_INCOMING_HTTP, true);
}

// Listeners a reconfigure set aside instead of closing. Those the new
// configuration names again are taken over as they are, so that a client
// connecting meanwhile is neither refused nor reset: connections queued in
// them are accepted once the loop runs again. They are also what the server
// goes on with when none of the new lines can be opened.
static int heldListenFds[MAXHTTPPORTS];
static int heldListenCount = 0;

// The TLS context of an https_port listener (callback data of type
// "https_port_data"), freed with the listener.
struct https_port_data {
    SSL_CTX *sslContext;
};
CBDATA_TYPE(https_port_data);

static void httpsListenerClosed(int, void *data)
{
    https_port_data *https = cbdataCast<https_port_data>(data);
    SSL_CTX_free(https->sslContext);
    https->sslContext = nullptr;
    cbdataFree(https);
}

// One http_port or https_port line (https NULL for an http_port line).
struct ListenLine {
    const struct sockaddr_in *s;
    const https_port_list *https;
};

static const char *clientListenKind(const ListenLine &line)
{
    return line.https ? "HTTPS" : "HTTP";
}

// A listener held over a reconfigure is only taken for a line of its own
// kind: an https_port listener taken for an http_port line of the same
// address would greet clients with TLS.
static bool clientListenerIs(int fd, const ListenLine &line)
{
    PF *accept = line.https ? httpsAccept : httpAccept;
    return fd_table[fd].read_handler == accept && fd_table[fd].local_addr.s_addr == line.s->sin_addr.s_addr &&
           fd_table[fd].local_port == ntohs(line.s->sin_port);
}

// Whether the listener fd keeps line's address from being bound: the same
// port on the same address, or on every address on either side.
static bool clientListenerBlocks(int fd, const ListenLine &line)
{
    if (fd_table[fd].local_port != ntohs(line.s->sin_port))
        return false;
    const in_addr_t held = fd_table[fd].local_addr.s_addr;
    const in_addr_t wanted = line.s->sin_addr.s_addr;
    return held == wanted || held == htonl(INADDR_ANY) || wanted == htonl(INADDR_ANY);
}

// The held listener for this line, taken off the held list; -1 when there
// is none.
static int clientTakeHeldListener(const ListenLine &line)
{
    for (int i = 0; i < heldListenCount; ++i) {
        const int fd = heldListenFds[i];
        if (fd >= 0 && clientListenerIs(fd, line)) {
            heldListenFds[i] = -1;
            return fd;
        }
    }
    return -1;
}

// Key files are often readable by root alone; a reconfigure runs without
// root otherwise.
static SSL_CTX *clientMakeHttpsContext(const https_port_list *s)
{
    enter_suid();
    SSL_CTX *ctx = sslMakeServerContext(s->cert, s->key, s->version, s->cipher, s->options);
    leave_suid();
    return ctx;
}

// A listening socket bound to s, or -1 with errno telling why not.
static int clientOpenListenSocket(const struct sockaddr_in *s, const char *note)
{
    enter_suid();
    const int fd = comm_open(SOCK_STREAM, 0, s->sin_addr, ntohs(s->sin_port), COMM_OPEN_NONBLOCK, 0, note);
    const int opened = errno;
    leave_suid();
    if (fd < 0) {
        errno = opened;
        return -1;
    }
    if (comm_listen(fd) < 0) {
        const int listened = errno;
        comm_close(fd);
        errno = listened;
        return -1;
    }
    return fd;
}

// Puts fd to work for line: a new listener gets its accept handler, one
// taken over keeps it; an https_port listener gets its context built from
// the files named now. Files that cannot be used on a reconfigure (said
// already) leave a listener taken over its context, and a new one closed.
static void clientUseListener(int fd, const ListenLine &line, bool taken_over)
{
    if (line.https) {
        SSL_CTX *ctx = clientMakeHttpsContext(line.https);
        if (!ctx && !taken_over) {
            comm_close(fd);
            return;
        }
        if (taken_over) {
            // Connections accepted before hold their own reference.
            https_port_data *https = cbdataCast<https_port_data>(fd_table[fd].read_data);
            if (ctx) {
                SSL_CTX_free(https->sslContext);
                https->sslContext = ctx;
            }
        } else {
            CBDATA_INIT_TYPE(https_port_data);
            https_port_data *https = cbdataAlloc(https_port_data);
            https->sslContext = ctx;
            comm_add_close_handler(fd, httpsListenerClosed, https);
            commSetSelect(fd, COMM_WANT_READ, httpsAccept, https, 0);
            commSetDeferCheck(fd, clientAcceptDeferCheck, nullptr);
        }
    } else if (!taken_over) {
        commSetSelect(fd, COMM_WANT_READ, httpAccept, nullptr, 0);
        commSetDeferCheck(fd, clientAcceptDeferCheck, nullptr);
    }
    debug(1, 1, "Accepting %s connections at %s, port %d, FD %d.\n", clientListenKind(line),
          inet_ntoa(line.s->sin_addr), (int)ntohs(line.s->sin_port), fd);
    clientListenerAccepting(fd);
}

// The lines of both kinds, http_port first, as many as there is room for.
static std::vector<ListenLine> clientListenLines(void)
{
    std::vector<ListenLine> lines;
    auto add = [&lines](const char *directive, ListenLine line) {
        if (lines.size() < MAXHTTPPORTS) {
            lines.push_back(line);
            return;
        }
        debug(1, 1, "WARNING: You have too many '%s' lines.\n", directive);
        debug(1, 1, "         The limit is %d\n", MAXHTTPPORTS);
    };
    for (const http_port_list *u = Config.http_port; u; u = u->next)
        add("http_port", {&u->s, nullptr});
    for (const https_port_list *s = Config.https_port; s; s = s->next)
        add("https_port", {&s->s, s});
    return lines;
}

// None of the new lines could be opened on a reconfigure: the server goes
// on with the listeners it had. Those closed to make room for the new lines
// are opened again where that is possible (an https_port listener is not:
// its certificate is no longer configured).
static void clientKeepOldListeners(const std::vector<struct sockaddr_in> &given_up)
{
    debug(1, 0,
          "ERROR: None of the configured listening ports could be opened; still accepting where the "
          "previous configuration did.\n");
    for (int i = 0; i < heldListenCount; ++i) {
        const int fd = heldListenFds[i];
        if (fd < 0)
            continue;
        debug(1, 1, "Accepting %s connections at %s, port %d, FD %d.\n",
              fd_table[fd].read_handler == httpsAccept ? "HTTPS" : "HTTP", inet_ntoa(fd_table[fd].local_addr),
              (int)fd_table[fd].local_port, fd);
        clientListenerAccepting(fd);
        heldListenFds[i] = -1;
    }
    for (const struct sockaddr_in &s : given_up) {
        const int fd = clientOpenListenSocket(&s, "HTTP Socket");
        if (fd < 0) {
            debug(1, 0, "ERROR: Cannot open HTTP Port at %s, port %d: %s\n", inet_ntoa(s.sin_addr),
                  (int)ntohs(s.sin_port), xerrnoText());
            continue;
        }
        clientUseListener(fd, {&s, nullptr}, false);
    }
}

void clientOpenListenPorts(void)
{
    const std::vector<ListenLine> lines = clientListenLines();
    std::vector<ListenLine> pending;
    for (const ListenLine &line : lines) {
        const int fd = clientTakeHeldListener(line);
        if (fd >= 0)
            clientUseListener(fd, line, true);
        else
            pending.push_back(line);
    }
    // Held listeners in the way of a new line go first; the plain ones are
    // noted, to be opened again should nothing new open.
    std::vector<struct sockaddr_in> given_up;
    for (int i = 0; i < heldListenCount; ++i) {
        const int fd = heldListenFds[i];
        if (fd < 0 || std::none_of(pending.begin(), pending.end(),
                                   [fd](const ListenLine &line) { return clientListenerBlocks(fd, line); }))
            continue;
        if (fd_table[fd].read_handler == httpAccept) {
            struct sockaddr_in s = {};
            s.sin_family = AF_INET;
            s.sin_addr = fd_table[fd].local_addr;
            s.sin_port = htons(fd_table[fd].local_port);
            given_up.push_back(s);
        }
        debug(1, 1, "FD %d Closing HTTP connection\n", fd);
        comm_close(fd);
        heldListenFds[i] = -1;
    }
    int firstErrno = 0;
    const ListenLine *failed = nullptr;
    for (const ListenLine &line : pending) {
        const int fd = clientOpenListenSocket(line.s, line.https ? "HTTPS Socket" : "HTTP Socket");
        if (fd >= 0) {
            clientUseListener(fd, line, false);
            continue;
        }
        // Said at the level an operator reads: the server runs on without it.
        const int why = errno;
        debug(1, 0, "ERROR: Cannot open %s Port at %s, port %d: %s\n", clientListenKind(line),
              inet_ntoa(line.s->sin_addr), (int)ntohs(line.s->sin_port), strerror(why));
        if (!failed) {
            failed = &line;
            firstErrno = why;
        }
    }
    if (httpListenCount < 1 && reconfiguring)
        clientKeepOldListeners(given_up);
    // Whatever is still held is named by no line, or not needed any more.
    for (int i = 0; i < heldListenCount; ++i) {
        if (heldListenFds[i] < 0)
            continue;
        debug(1, 1, "FD %d Closing HTTP connection\n", heldListenFds[i]);
        comm_close(heldListenFds[i]);
    }
    heldListenCount = 0;
    if (httpListenCount < 1) {
        if (!failed)
            fatalExit("Cannot open HTTP Port");
        fatalExitf("Cannot open HTTP Port\n\t%s port %d: %s", inet_ntoa(failed->s->sin_addr),
                   (int)ntohs(failed->s->sin_port), strerror(firstErrno));
    }
}

void clientCloseListenPorts(void)
{
    // A reconfigure keeps the listeners until the new lines are read.
    const bool hold = reconfiguring && !shutting_down;
    for (int i = 0; i < httpListenCount; i++) {
        if (httpListenFds[i] < 0)
            continue;
        if (hold) {
            heldListenFds[heldListenCount++] = httpListenFds[i];
            commRemoveIncoming(httpListenFds[i]);
        } else {
            debug(1, 1, "FD %d Closing HTTP connection\n", httpListenFds[i]);
            comm_close(httpListenFds[i]);
        }
        httpListenFds[i] = -1;
    }
    httpListenCount = 0;
}

int clientAcceptDeferCheck(int, void *)
{
    static time_t last_warn = 0;
    if (fdUnusedCount() >= reserved_fd)
        return 0;
    if (last_warn + 15 < curtime) {
        debug(33, 0, "WARNING! Your cache is running out of filedescriptors\n");
        last_warn = curtime;
    }
    return 1;
}

// ---- Accepting ------------------------------------------------------------

static ConnStateData *connStateCreate(int fd, const struct sockaddr_in *peer, const struct sockaddr_in *me)
{
    ConnStateData *conn = cbdataAlloc(ConnStateData);
    conn->fd = fd;
    conn->peer = *peer;
    conn->me = *me;
    conn->log_addr.s_addr = peer->sin_addr.s_addr & Config.client_netmask.s_addr;
    conn->in.size = CLIENT_REQ_BUF_SZ;
    conn->in.buf = static_cast<char *>(memTypeAlloc(MEM_CLIENT_REQ_BUF));
    conn->in.buf[0] = '\0';
    return conn;
}

static void clientIdentResult(const char *ident, void *data)
{
    ConnStateData *conn = cbdataCast<ConnStateData>(data);
    xstrcopy(conn->rfc931, ident ? ident : "-", USER_IDENT_SZ);
}

// Connections that ident_lookup_access allows are asked about at once, so
// the name is there for the access log and for later checks.
static void clientIdentStart(ConnStateData *conn)
{
    if (!Config.ident_lookup_access)
        return; // unset: nobody is asked
    aclCheck_t *ch = aclChecklistNew(nullptr, nullptr, nullptr);
    ch->client_addr = conn->peer.sin_addr;
    ch->local_addr = conn->me.sin_addr;
    ch->local_port = ntohs(conn->me.sin_port);
    const int allowed = aclCheckFast(Config.ident_lookup_access, ch);
    aclChecklistFree(ch);
    if (allowed)
        identLookupStart(&conn->me, &conn->peer, clientIdentResult, conn);
}

// The TLS handshake of a new https connection; reading requests starts
// once it is done.
static void clientNegotiateSSL(int fd, void *data)
{
    ConnStateData *conn = cbdataCast<ConnStateData>(data);
    SSL *ssl = fd_table[fd].ssl;
    const int ret = SSL_accept(ssl);
    if (ret <= 0) {
        const int err = SSL_get_error(ssl, ret);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            commSetSelect(fd, err == SSL_ERROR_WANT_READ ? COMM_WANT_READ : COMM_WANT_WRITE, clientNegotiateSSL, conn,
                          0);
            return;
        }
        if (const unsigned long e = ERR_get_error())
            debug(83, 1, "clientNegotiateSSL: Error negotiating SSL connection on FD %d: %s\n", fd,
                  ERR_error_string(e, nullptr));
        ERR_clear_error();
        comm_close(fd);
        return;
    }
    debug(83, 5, "clientNegotiateSSL: FD %d negotiated cipher %s\n", fd, SSL_get_cipher(ssl));
    if (X509 *cert = SSL_get1_peer_certificate(ssl)) {
        char name[256];
        X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof(name));
        debug(83, 5, "clientNegotiateSSL: FD %d client certificate: subject: %s\n", fd, name);
        X509_NAME_oneline(X509_get_issuer_name(cert), name, sizeof(name));
        debug(83, 5, "clientNegotiateSSL: FD %d client certificate: issuer: %s\n", fd, name);
        X509_free(cert);
    } else {
        debug(83, 5, "clientNegotiateSSL: FD %d has no certificate.\n", fd);
    }
    commSetSelect(fd, COMM_WANT_READ, clientReadRequest, conn, 0);
}

// Accepts what the listener sock holds; with a TLS context the new
// connections begin with the handshake.
static void clientAcceptConnections(int sock, SSL_CTX *ctx)
{
    // A listener bound to one address tells the local end without asking
    // the kernel for every connection.
    const fd_entry *L = &fd_table[sock];
    const bool wildcard = L->local_addr.s_addr == INADDR_ANY;
    for (int i = 0; i < MAX_ACCEPT_PER_LOOP; i++) {
        if (clientAcceptDeferCheck(sock, nullptr))
            break;
        struct sockaddr_in peer, me;
        memset(&me, 0, sizeof(me));
        const int fd = comm_accept(sock, &peer, wildcard ? &me : nullptr);
        if (fd < 0) {
            if (fd == COMM_FAILURE && !commErrnoIsTransient(errno))
                debug(50, 1, "httpAccept: FD %d: accept failure: %s\n", sock, xerrnoText());
            break;
        }
        if (!wildcard) {
            me.sin_family = AF_INET;
            me.sin_addr = L->local_addr;
            me.sin_port = htons(L->local_port);
            fd_table[fd].local_port = L->local_port;
        }
        PF *reader = clientReadRequest;
        if (ctx) {
            SSL *ssl = SSL_new(ctx);
            if (!ssl) {
                debug(83, 1, "httpsAccept: Error allocating handle: %s\n", ERR_error_string(ERR_get_error(), nullptr));
                comm_close(fd);
                break;
            }
            SSL_set_fd(ssl, fd);
            fd_table[fd].ssl = ssl;
            fd_table[fd].read_method = sslReadMethod;
            fd_table[fd].write_method = sslWriteMethod;
            reader = clientNegotiateSSL;
            debug(50, 5, "httpsAccept: FD %d: starting SSL negotiation.\n", fd);
        }
        debug(33, 4, "httpAccept: FD %d: accepted port %d client %s:%d\n", fd, (int)ntohs(me.sin_port),
              inet_ntoa(peer.sin_addr), (int)ntohs(peer.sin_port));
        ConnStateData *conn = connStateCreate(fd, &peer, &me);
        comm_add_close_handler(fd, connStateFree, conn);
        if (Config.log_fqdn)
            (void)fqdncacheCachedName(peer.sin_addr, FQDN_LOOKUP_IF_MISS);
        commSetTimeout(fd, Config.request_timeout, requestTimeout, conn);
        clientIdentStart(conn);
        commSetSelect(fd, COMM_WANT_READ, reader, conn, 0);
        commSetDeferCheck(fd, clientReadDeferCheck, conn);
        clientdbAdjustConnections(peer.sin_addr, 1);
        incoming_events_handled++;
    }
}

void httpAccept(int sock, void *)
{
    commSetSelect(sock, COMM_WANT_READ, httpAccept, nullptr, 0);
    clientAcceptConnections(sock, nullptr);
}

void httpsAccept(int sock, void *data)
{
    https_port_data *https = cbdataCast<https_port_data>(data);
    commSetSelect(sock, COMM_WANT_READ, httpsAccept, https, 0);
    clientAcceptConnections(sock, https->sslContext);
}

// ---- Requests of a connection ---------------------------------------------
//
// A request record is made here when its head is cut from the input, joins
// the end of its connection's chain at once, and is unlinked and freed here
// when it ends (httpRequestFree), however it ends: at keep-alive time, from
// a close, or with the connection's close handler. Everyone else holds one
// through a callback-data lock.

static clientHttpRequest *clientHttpRequestNew(ConnStateData *conn)
{
    clientHttpRequest *http = cbdataAlloc(clientHttpRequest);
    http->conn = conn;
    http->start = current_time;
    http->log_type = LOG_NONE;
    dlinkPushHead(http, &http->active, &clientActiveRequestList);
    clientHttpRequest **p = &conn->chr;
    while (*p)
        p = &(*p)->next;
    *p = http;
    return http;
}

void httpRequestFree(clientHttpRequest *http)
{
    ConnStateData *conn = http->conn;
    request_t *request = http->request;
    debug(33, 3, "httpRequestFree: %s\n", strBuf(http->log_uri) ? strBuf(http->log_uri) : "");
    if (!clientTransferDone(http)) {
        if (request)
            requestAbortBody(request);
        if (http->entry && http->entry->ping_status == PING_WAITING)
            storeReleaseRequest(http->entry);
    }
    assert(http->log_type < LOG_TYPE_MAX);
    if (http->out.size || http->log_type != LOG_NONE)
        clientLogRequest(http);
    if (http->acl_checklist)
        aclChecklistFree(http->acl_checklist);
    http->acl_checklist = nullptr;
    if (request)
        clientFailureRatioUpdate(request->err_type, request->hier.code);
    stringRelease(&http->uri);
    stringRelease(&http->log_uri);
    stringRelease(&http->range_iter.boundary);
    xrelease(http->request_hdrs);
    xrelease(http->reply_hdrs);
    xrelease(http->redirect.location);
    clientDropStoreClient(http, &http->entry, &http->sc);
    clientDropStoreClient(http, &http->old_entry, &http->old_sc);
    requestLinkDrop(request);
    http->request = nullptr;
    clientHttpRequest **p = &conn->chr;
    while (*p && *p != http)
        p = &(*p)->next;
    assert(*p == http);
    *p = http->next;
    assert(http->next != http);
    dlinkUnlink(&http->active, &clientActiveRequestList);
    cbdataFree(http);
}

// Logs and frees every request of conn, oldest first: the connection is
// ending.
static void clientFreeRequests(ConnStateData *conn)
{
    while (clientHttpRequest *http = conn->chr) {
        assert(http->conn == conn);
        httpRequestFree(http);
    }
}

// ---- Time-outs and closing ------------------------------------------------

void requestTimeout(int fd, void *)
{
    debug(33, 3, "requestTimeout: FD %d: lifetime is expired.\n", fd);
    comm_close(fd);
}

// The time-out belongs to the descriptor, so its data is the connection
// (which the close forgets with it), not a request that may be gone. A
// stop ends every busy connection through here too (commCloseAllSockets),
// which is no time-out of the client's. Either way a reply on its way is
// cut, and must not look whole: a close would pass a body without a length
// for a complete one.
void clientLifetimeExpired(int fd, void *data)
{
    ConnStateData *conn = cbdataCast<ConnStateData>(data);
    if (!shutting_down) {
        debug(33, 1, "WARNING: Closing client %s connection due to lifetime timeout\n", inet_ntoa(conn->peer.sin_addr));
        debug(33, 1, "\t%s\n", conn->chr ? strBuf(conn->chr->log_uri) : "");
    }
    if (conn->chr && clientReplyUnfinished(conn->chr))
        clientResetCutReply(conn->chr);
    else
        comm_close(fd);
}

void connStateFree(int fd, void *data)
{
    ConnStateData *conn = cbdataCast<ConnStateData>(data);
    debug(33, 3, "connStateFree: FD %d\n", fd);
    assert(conn->fd == fd);
    clientdbAdjustConnections(conn->peer.sin_addr, -1);
    clientFreeRequests(conn);
    // Whoever sees the connection end finds its requests in the log already.
    accessLogDrain();
    // A reader still waiting for body bytes that will never come is told so.
    clientAbortBodyRead(conn, conn->body.request);
    // The scheme of connection-bound credentials lets go of what it holds
    // for them first; whatever reference is left is the connection's own.
    authenticateConnectionClosed(conn);
    authenticateAuthUserRequestUnlock(conn->auth_user_request);
    conn->auth_user_request = nullptr;
    if (conn->in.size == CLIENT_REQ_BUF_SZ)
        memTypeFree(conn->in.buf, MEM_CLIENT_REQ_BUF);
    else
        xrelease(conn->in.buf);
    conn->in.buf = nullptr;
    pconnTallyRequests(0, conn->nrequests);
    cbdataFree(conn);
}

static void clientLingerRead(int fd, void *data)
{
    ConnStateData *conn = cbdataCast<ConnStateData>(data);
    const int n = fd_table[fd].read_method(fd, conn->in.buf, (int)(conn->in.size - 1));
    statCounter.syscalls.sock.reads++;
    if (n > 0)
        fd_count_bytes(fd, n, FD_READ);
    if (n > 0 || (n < 0 && commErrnoIsTransient(errno))) {
        commSetSelect(fd, COMM_WANT_READ, clientLingerRead, conn, 0);
        return;
    }
    comm_close(fd);
}

void clientLingeringClose(ConnStateData *conn)
{
    const int fd = conn->fd;
    clientFreeRequests(conn);
    // Shut already when our FIN left with the reply's last bytes.
    if (!fd_table[fd].flags.output_shut && shutdown(fd, SHUT_WR) < 0) {
        comm_close(fd);
        return;
    }
    fd_table[fd].flags.output_shut = 1;
    clientConsumeInput(conn, conn->in.offset);
    conn->defer.until = 0;
    fd_describe(fd, "lingering close");
    commSetTimeout(fd, CLIENT_LINGER_TIME, requestTimeout, conn);
    commSetSelect(fd, COMM_WANT_READ, clientLingerRead, conn, 0);
}

// ---- Reading --------------------------------------------------------------

int clientReadDeferCheck(int fd, void *data)
{
    const ConnStateData *conn = cbdataCast<ConnStateData>(data);
    if (conn->body.size_left && !fd_table[fd].flags.socket_eof) {
        if (conn->in.offset >= conn->in.size - 1)
            return 1;
        return 0;
    }
    return conn->defer.until > curtime ? 1 : 0;
}

// Room for one more read: 4096 -> 8192 leaves the pool, then the heap
// block grows 4096 at a time. The total is bounded by the request loop
// (request_header_max_size) and the body deferral.
static void clientGrowInput(ConnStateData *conn)
{
    debug(33, 2, "growing request buffer: offset=%ld size=%ld\n", (long)conn->in.offset, (long)conn->in.size);
    const size_t new_size = conn->in.size + CLIENT_REQ_BUF_SZ;
    if (conn->in.size == CLIENT_REQ_BUF_SZ) {
        char *buf = static_cast<char *>(xmalloc(new_size));
        memcpy(buf, conn->in.buf, conn->in.size);
        memTypeFree(conn->in.buf, MEM_CLIENT_REQ_BUF);
        conn->in.buf = buf;
    } else {
        conn->in.buf = static_cast<char *>(xrealloc(conn->in.buf, new_size));
    }
    conn->in.size = new_size;
}

// Drops n bytes from the front of the input; the scan of the next head
// starts afresh.
static void clientConsumeInput(ConnStateData *conn, size_t n)
{
    assert(n <= conn->in.offset);
    conn->in.offset -= n;
    if (conn->in.offset)
        memmove(conn->in.buf, conn->in.buf + n, conn->in.offset);
    conn->in.buf[conn->in.offset] = '\0';
    conn->in.scanned = 0;
    conn->in.scan_state = 0;
}

static int clientChainLength(const ConnStateData *conn)
{
    int n = 0;
    for (const clientHttpRequest *h = conn->chr; h; h = h->next)
        n++;
    return n;
}

// The answer to a request that failed before it reached the access check:
// a page stored into the request's own entry, sent like any reply.
static void clientAnswerParseError(clientHttpRequest *http, ClientParseError *error)
{
    // The client may still be sending what the request would have held,
    // unless that is a body to be read and dropped (the connection may then
    // even be kept).
    if (!http->request || !http->request->body_reader)
        http->conn->flags.linger = 1;
    http->log_type = error->log_type;
    ErrorState *err = errorStateCreate(error->page, error->status);
    err->request = error->request ? error->request : http->request ? requestLinkAdd(http->request) : nullptr;
    error->request = nullptr;
    if (error->with_client_addr)
        err->src_addr = http->conn->peer.sin_addr;
    err->request_hdrs = error->raw_text;
    error->raw_text = nullptr;
    if (!err->request)
        err->url = xstrdup(strBuf(http->uri) ? strBuf(http->uri) : "");
    clientAnswerError(http, error->method, err);
}

void clientReadRequest(int fd, void *data)
{
    ConnStateData *conn = cbdataCast<ConnStateData>(data);
    fd_entry *F = &fd_table[fd];
    commSetSelect(fd, COMM_WANT_READ, clientReadRequest, conn, 0);
    if (conn->in.size - conn->in.offset - 1 == 0)
        clientGrowInput(conn);
    const int len = (int)(conn->in.size - conn->in.offset - 1);
    const int size = F->read_method(fd, conn->in.buf + conn->in.offset, len);
    statCounter.syscalls.sock.reads++;
    if (size > 0) {
        fd_count_bytes(fd, size, FD_READ);
        kbCounterAdd(&statCounter.client_http.kbytes_in, size);
        conn->in.offset += (size_t)size;
        conn->in.buf[conn->in.offset] = '\0';
    } else if (size == 0) {
        if (conn->chr == nullptr && conn->in.offset == 0) {
            debug(33, 4, "clientReadRequest: FD %d closed\n", fd);
            comm_close(fd);
            return;
        }
        if (!Config.half_closed_clients) {
            debug(33, 3, "clientReadRequest: FD %d aborted (half_closed_clients disabled)\n", fd);
            comm_close(fd);
            return;
        }
        F->flags.socket_eof = 1;
        conn->defer.until = curtime + 1;
        conn->defer.n++;
        fd_describe(fd, "half-closed");
    } else {
        if (!commErrnoIsTransient(errno)) {
            debug(50, 2, "clientReadRequest: FD %d: %s\n", fd, xerrnoText());
            comm_close(fd);
            return;
        }
        if (conn->in.offset == 0) {
            debug(50, 2, "clientReadRequest: FD %d: no data to process (%s)\n", fd, xerrnoText());
            return;
        }
    }

    clientProcessInput(conn);
}

void clientProcessInput(ConnStateData *conn)
{
    const int fd = conn->fd;
    fd_entry *F = &fd_table[fd];
    cbdataLock(conn);
    if (conn->in.offset > 0 && conn->body.callback) {
        clientProcessBody(conn);
        if (!cbdataValid(conn)) {
            cbdataUnlock(conn);
            return;
        }
    }
    while (conn->in.offset > 0 && conn->body.size_left == 0) {
        size_t ws = 0;
        while (ws < conn->in.offset && clientIsSpace(conn->in.buf[ws]))
            ws++;
        if (ws) {
            clientConsumeInput(conn, ws);
            if (conn->in.offset == 0)
                break;
        }
        const int nrequests = clientChainLength(conn);
        if (nrequests >= (Config.pipeline_prefetch ? 2 : 1)) {
            debug(33, 3, "clientReadRequest: FD %d max concurrent requests reached\n", fd);
            debug(33, 5, "clientReadRequest: FD %d defering new request until one is done\n", fd);
            conn->defer.until = curtime + 100;
            break;
        }
        if (nrequests == 0)
            fd_describe(fd, "Reading next request");
        ClientParseError error;
        clientHttpRequest *http = parseHttpRequest(conn, &error);
        if (!http)
            break;
        if (!error.head_incomplete) {
            conn->nrequests++;
            commSetTimeout(fd, Config.client_lifetime, clientLifetimeExpired, conn);
        }
        if (error.page != ERR_NONE) {
            clientAnswerParseError(http, &error);
            break;
        }
        if (http->request->method == METHOD_CONNECT) {
            commSetSelect(fd, COMM_WANT_READ, nullptr, nullptr, 0);
            if (conn->chr == http) {
                clientAccessCheck(http);
            } else {
                debug(33, 1, "WARNING: pipelined CONNECT request seen from %s\n", inet_ntoa(conn->peer.sin_addr));
                debug(33, 1, "Previous request:\n%s\n", strBuf(conn->chr->log_uri));
                debug(33, 1, "This request:\n%s\n", strBuf(http->log_uri));
            }
            break;
        }
        clientAccessCheck(http);
        if (!cbdataValid(conn))
            break;
    }
    const bool valid = cbdataValid(conn);
    cbdataUnlock(conn);
    if (!valid)
        return;
    if (F->flags.socket_eof && (int64_t)conn->in.offset != conn->body.size_left) {
        debug(33, 3, "clientReadRequest: FD %d aborted, partial request\n", fd);
        comm_close(fd);
    }
}

// ---- Parsing --------------------------------------------------------------

// Where the request head ends (its empty line included), 0 while it is
// incomplete. The scan resumes where the last call stopped, so a head
// arriving a byte at a time is read once.
static size_t clientHeadersEnd(ConnStateData *conn)
{
    HttpMsgScan scan = {conn->in.scanned, conn->in.scan_state, 0};
    const size_t end = httpMsgScanHeadersEnd(conn->in.buf, conn->in.offset, &scan);
    conn->in.scanned = scan.scanned;
    conn->in.scan_state = scan.state;
    return end;
}

// The log form of a URI text: escaped when it holds bytes outside the
// printable ranges, without a password, cut to MAX_URL.
static void clientSetLogUriFromText(clientHttpRequest *http, const char *uri)
{
    bool plain = true;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(uri); *c && plain; c++)
        plain = (*c >= 32 && *c <= 126) || *c >= 160;
    const char *text = storeUrlForLog(plain ? uri : rfc1738Encode(uri));
    const size_t n = strnlen(text, MAX_URL);
    (void)stringFromBytes(&http->log_uri, text, (int)n);
}

void clientSetLogUri(clientHttpRequest *http, const char *uri)
{
    const size_t n = strnlen(uri, MAX_URL);
    (void)stringFromBytes(&http->log_uri, uri, (int)n);
}

clientHttpRequest *clientRequestForParseError(ConnStateData *conn, const char *uri)
{
    clientHttpRequest *http = clientHttpRequestNew(conn);
    http->req_sz = conn->in.offset;
    (void)stringFromCstr(&http->uri, uri);
    clientSetLogUri(http, uri);
    // The page shows what the client sent; it never parsed, so it is all
    // the request there is.
    http->request_hdrs = xstrdup(conn->in.buf);
    clientConsumeInput(conn, conn->in.offset);
    return http;
}

// "HTTP/" followed by major "." minor and nothing but blanks.
static int clientParseVersion(const char *token, const char *end, http_version_t *ver)
{
    const char *p = token + 5;
    int major = 0, minor = 0, digits = 0;
    for (; p < end && (*p >= '0' && *p <= '9') && digits < 6; p++, digits++)
        major = major * 10 + (*p - '0');
    if (!digits || p >= end || *p != '.')
        return 0;
    p++;
    digits = 0;
    for (; p < end && (*p >= '0' && *p <= '9') && digits < 6; p++, digits++)
        minor = minor * 10 + (*p - '0');
    if (!digits)
        return 0;
    for (; p < end; p++)
        if (!clientIsSpace(*p))
            return 0;
    ver->major = major;
    ver->minor = minor;
    return 1;
}

// The absolute URI of an accelerated request for the path url.
static void clientAccelUri(clientHttpRequest *http, ConnStateData *conn, const char *url, size_t url_len,
                           const char *header_text)
{
    static int pmtu_notice = 0;
    int port = opt_accel_vport ? ntohs(conn->me.sin_port) : Config.httpd_accel_port;
    char uri[MAX_URL * 2];
    const char *host_value = Config.httpd_accel_uses_host_header ? mimeHeaderValue(header_text, "Host") : nullptr;
    if (host_value) {
        // Room for any value the lookup returns: a name cut here would name
        // another site, while whole it is refused by the URL parser.
        char host[1024];
        size_t n = strcspn(host_value, " /;@");
        if (n >= sizeof(host))
            n = sizeof(host) - 1;
        memcpy(host, host_value, n);
        host[n] = '\0';
        if (char *colon = strchr(host, ':')) {
            *colon = '\0';
            if (opt_accel_vport) {
                // Anything but a port is port 0, which the URL parser
                // refuses: read as far as its digits go, or wrapped into
                // an int, it could name another port.
                const int v = urlParsePort(colon + 1);
                port = v > 0 ? v : 0;
            }
        }
        snprintf(uri, sizeof(uri), "%s://%s:%d%.*s", "http", host, port, (int)url_len, url);
    } else if (opt_accel_vhost) {
        snprintf(uri, sizeof(uri), "http://%s:%d%.*s", inet_ntoa(conn->me.sin_addr), port, (int)url_len, url);
        debug(33, 5, "VHOST REWRITE: '%s'\n", accessLogEscape(uri));
    } else if (opt_accel_vport) {
        snprintf(uri, sizeof(uri), "%s://%s:%d%.*s", "http", Config.httpd_accel_host, port, (int)url_len, url);
    } else {
        snprintf(uri, sizeof(uri), "%s%.*s", Config2.accelPrefix, (int)url_len, url);
    }
    (void)stringFromCstr(&http->uri, uri);
    http->flags.accel = 1;
    if (Config.httpd_accel_no_pmtu_disc && !pmtu_notice) {
        debug(33, 1, "Notice: httpd_accel_no_pmtu_disc not supported on your platform\n");
        pmtu_notice = 1;
    }
}

// A head buffer of the pooled sizes when it fits one.
static void clientCopyHead(MemBuf *prefix, const char *head, size_t len)
{
    int cap = 2048;
    while ((size_t)cap < len + 1 && cap < 65536)
        cap <<= 1;
    if ((size_t)cap < len + 1)
        cap = (int)len + 1;
    memBufInitSized(prefix, cap, (int)len + 1 > cap ? (int)len + 1 : cap);
    memBufAppendBytes(prefix, head, (int)len);
}

// The request line and head cut from the input.
struct ClientHead {
    int method = METHOD_NONE;
    MemBuf prefix = {}; // the raw head, NUL-terminated (the parser may rewrite it)
    size_t line_sz = 0; // the request line's length
};

// A placeholder for input that failed to parse, to be answered 400 with
// what the client sent.
static clientHttpRequest *clientBadRequest(ConnStateData *conn, const char *uri, int method, ClientParseError *error)
{
    clientHttpRequest *http = clientRequestForParseError(conn, uri);
    debug(33, 1, "clientReadRequest: FD %d Invalid Request\n", conn->fd);
    error->page = ERR_INVALID_REQ;
    error->status = HTTP_BAD_REQUEST;
    error->log_type = LOG_TCP_DENIED;
    error->method = method;
    error->raw_text = http->request_hdrs;
    http->request_hdrs = nullptr;
    return http;
}

// A request whose URL or head was read whole and refused: answered with the
// client's address on the page, and the request when it parsed (request:
// a link the answer takes).
static void clientRefuseRequest(ClientParseError *error, int page, http_status status, int method, request_t *request)
{
    error->page = page;
    error->status = status;
    error->log_type = LOG_TCP_DENIED;
    error->method = method;
    error->request = request;
    error->with_client_addr = true;
}

// Cuts the request line and head (hdr_len bytes of input) out of conn's
// input into a new request: its uri, log URI and version, and in *cut the
// method, the raw head and the request line's length. NULL while the head
// holds nothing after the request line. A head that does not parse gives a
// placeholder request that error says to answer with 400.
static clientHttpRequest *clientParseHead(ConnStateData *conn, size_t hdr_len, ClientHead *cut, ClientParseError *error)
{
    MemBuf *prefix = &cut->prefix;
    size_t *req_line_sz = &cut->line_sz;
    const char *head = conn->in.buf;
    if (hdr_len >= (size_t)Config.request_header_max_size) {
        debug(33, 5, "parseHttpRequest: Too large request\n");
        return clientBadRequest(conn, "error:request-too-large", cut->method, error);
    }
    if (memchr(head, '\0', hdr_len)) {
        debug(33, 1, "parseHttpRequest: Requestheader contains NULL characters\n");
        return clientBadRequest(conn, "error:invalid-request", cut->method, error);
    }
    const char *line_end = static_cast<const char *>(memchr(head, '\n', hdr_len));
    // The request line: method, URL part, version.
    const char *t = head;
    const size_t mlen = strcspn(t, " \t\r\n");
    if (mlen == 0) {
        debug(33, 1, "parseHttpRequest: Can't get request method\n");
        return clientBadRequest(conn, "error:invalid-request-method", cut->method, error);
    }
    char mname[32];
    int method = METHOD_NONE;
    if (mlen < sizeof(mname)) {
        memcpy(mname, t, mlen);
        mname[mlen] = '\0';
        method = urlMethodLookup(mname);
    }
    if (method == METHOD_NONE) {
        if (mlen < sizeof(mname))
            debug(33, 1, "parseHttpRequest: Unsupported method '%s'\n", mname);
        else
            debug(33, 1, "parseHttpRequest: Unsupported method '%.31s...'\n", t);
        return clientBadRequest(conn, "error:unsupported-request-method", cut->method, error);
    }
    cut->method = method;
    const char *url = t + mlen;
    if (*url == ' ' || *url == '\t')
        url++;
    while (url < line_end && clientIsSpace(*url))
        url++;
    if (url >= line_end) {
        debug(33, 1, "parseHttpRequest: Missing URL\n");
        return clientBadRequest(conn, "error:missing-url", cut->method, error);
    }
    // The version is the last token after a blank that starts "HTTP/", so a
    // URL may hold blanks of its own.
    const char *token = nullptr;
    for (const char *p = line_end - 1; p > url; p--) {
        if (clientIsSpace(p[-1]) && line_end - p >= 5 && strncmp(p, "HTTP/", 5) == 0) {
            token = p;
            break;
        }
    }
    if (!token) {
        debug(33, 3, "parseHttpRequest: Missing HTTP identifier\n");
        return clientBadRequest(conn, "error:missing-http-ident", cut->method, error);
    }
    http_version_t ver;
    if (!clientParseVersion(token, line_end, &ver)) {
        debug(33, 3, "parseHttpRequest: Invalid HTTP identifier.\n");
        return clientBadRequest(conn, "error:invalid-http-ident", cut->method, error);
    }
    const char *url_end = token;
    while (url_end > url && clientIsSpace(url_end[-1]))
        url_end--;
    const size_t url_len = (size_t)(url_end - url);
    *req_line_sz = (size_t)(line_end - head) + 1;
    if (hdr_len - *req_line_sz == 0) {
        debug(33, 3, "parseHttpRequest: header_sz == 0\n");
        return nullptr;
    }

    clientHttpRequest *http = clientHttpRequestNew(conn);
    http->http_ver = ver;
    http->req_sz = hdr_len;
    clientCopyHead(prefix, head, hdr_len);
    if (Config.log_mime_hdrs)
        http->request_hdrs = xstrdup(prefix->buf);
    const char *header_text = prefix->buf + *req_line_sz;
    const bool internal_path = url_len >= 16 && strncmp(url, "/quarn-internal-", 16) == 0;
    if ((!Config2.accelOn || Config.global_internal_static) && internal_path) {
        char path[MAX_URL + 1];
        snprintf(path, sizeof(path), "%.*s", (int)url_len, url);
        (void)stringFromCstr(&http->uri, internalMakeLocalUri(nullptr, path));
        http->flags.accel = 1;
    } else if (Config2.accelOn && *url == '/') {
        clientAccelUri(http, conn, url, url_len, header_text);
    } else {
        // An over-long URL leaves the uri empty: urlParse refuses it.
        (void)stringFromBytes(&http->uri, url, (int)(url_len < STRING_MAX_LEN ? url_len : 0));
    }
    if (strLen(http->uri) > 0) {
        clientSetLogUriFromText(http, strBuf(http->uri));
    } else {
        // The logs still name what was asked for, cut as every log URL is:
        // an empty field would shift every column after it.
        const std::string shown(url, std::min<size_t>(url_len, MAX_URL));
        clientSetLogUriFromText(http, shown.c_str());
    }
    debug(33, 5, "parseHttpRequest: Complete request received\n");
    return http;
}

// Turns a head cut from the input into http's request: the URL, the header
// fields, the internal and accelerator flags, keep-alive and the body to
// read. A refusal fills error, and leaves http->request unset unless only
// the body is too large (its reader is installed all the same, so that the
// body is read and dropped).
static void clientParseRequest(clientHttpRequest *http, ClientHead *cut, ClientParseError *error)
{
    ConnStateData *conn = http->conn;
    const int method = cut->method;
    request_t *request = urlParse(method, strBuf(http->uri) ? strBuf(http->uri) : "");
    if (!request) {
        debug(33, 5, "Invalid URL: %s\n", strBuf(http->log_uri));
        clientRefuseRequest(error, ERR_INVALID_URL, HTTP_BAD_REQUEST, method, nullptr);
        return;
    }
    requestLinkAdd(request);
    // The block after the request line; it ends with the empty line.
    char *block = cut->prefix.buf + cut->line_sz;
    const char *blk_end = cut->prefix.buf + http->req_sz;
    if (!httpHeaderParseBlock(&request->header, block, blk_end)) {
        // The header text escaped and with credentials hidden; the
        // request line is the log URI (no password).
        debug(33, 1, "Failed to parse request headers: %s\n%s\n", strBuf(http->log_uri),
              httpHeaderDebugText(block, blk_end));
        requestLinkDrop(request);
        clientRefuseRequest(error, ERR_INVALID_URL, HTTP_BAD_REQUEST, method, nullptr);
        return;
    }
    if (http->flags.accel)
        request->flags |= REQ_ACCELERATED;
    if (!http->flags.internal && internalIsInternalPath(strBuf(request->urlpath) ? strBuf(request->urlpath) : "")) {
        if (internalIsOwnHostname(request->host)) {
            http->flags.internal = 1;
        } else if (Config.global_internal_static && internalIsStaticPath(strBuf(request->urlpath))) {
            xstrcopy(request->host, internalOwnHostname(), sizeof(request->host) < 256 ? sizeof(request->host) : 256);
            http->flags.internal = 1;
        }
        if (http->flags.internal) {
            request->port = ntohs(Config.http_port->s.sin_port);
            request->protocol = PROTO_HTTP;
            request->login[0] = '\0';
            stringRelease(&request->canonical);
        }
    }
    request->content_length = httpHeaderContains(&request->header, HDR_CONTENT_LENGTH)
                                  ? httpHeaderSizeValue(&request->header, HDR_CONTENT_LENGTH)
                                  : -1;
    if (http->flags.internal)
        request->flags |= REQ_INTERNAL;
    clientSetLogUri(http, urlFormatForLog(request));
    request->client_addr = conn->peer.sin_addr;
    request->my_addr = conn->me.sin_addr;
    request->my_port = ntohs(conn->me.sin_port);
    request->http_ver = http->http_ver;
    if (!urlRequestSupported(request) || httpHeaderContains(&request->header, HDR_TRANSFER_ENCODING)) {
        clientRefuseRequest(error, ERR_UNSUP_REQ, HTTP_NOT_IMPLEMENTED, method, request);
        return;
    }
    if (!clientContentLengthAcceptable(request)) {
        clientRefuseRequest(error, ERR_INVALID_REQ, HTTP_LENGTH_REQUIRED, method, request);
        return;
    }
    http->request = request; // takes over our link
    clientSetKeepaliveFlag(http);
    if (request->content_length > 0) {
        conn->body.size_left = request->content_length;
        request->body_reader = clientReadBody;
        request->body_reader_data = conn;
        cbdataLock(conn);
        if (Config.request_body_max_size > 0 && request->content_length > Config.request_body_max_size)
            clientRefuseRequest(error, ERR_TOO_BIG, HTTP_REQUEST_ENTITY_TOO_LARGE, METHOD_NONE, nullptr);
    }
}

clientHttpRequest *parseHttpRequest(ConnStateData *conn, ClientParseError *error)
{
    *error = ClientParseError();
    const size_t hdr_len = clientHeadersEnd(conn);
    if (hdr_len == 0) {
        if (conn->in.offset < (size_t)Config.request_header_max_size) {
            debug(33, 5, "Incomplete request, waiting for end of headers\n");
            return nullptr;
        }
        debug(33, 1, "Request header is too large (%d bytes)\n", (int)conn->in.offset);
        debug(33, 1, "Config 'request_header_max_size'= %ld bytes.\n", (long)Config.request_header_max_size);
        error->page = ERR_TOO_BIG;
        error->status = HTTP_REQUEST_ENTITY_TOO_LARGE;
        error->head_incomplete = true;
        return clientRequestForParseError(conn, "error:request-too-large");
    }
    ClientHead cut;
    clientHttpRequest *http = clientParseHead(conn, hdr_len, &cut, error);
    if (http && error->page == ERR_NONE) {
        clientConsumeInput(conn, http->req_sz);
        clientParseRequest(http, &cut, error);
    }
    if (cut.prefix.buf)
        memBufRelease(&cut.prefix);
    return http;
}

// ---- Request bodies -------------------------------------------------------

static void clientAbortBodyRead(ConnStateData *conn, request_t *request)
{
    if (!conn->body.callback || conn->body.request != request)
        return;
    CBCB *callback = conn->body.callback;
    void *cbdata = conn->body.cbdata;
    char *buf = conn->body.buf;
    conn->body.callback = nullptr;
    conn->body.cbdata = nullptr;
    conn->body.buf = nullptr;
    conn->body.request = nullptr;
    if (cbdataValid(cbdata))
        callback(buf, -1, cbdata);
    else
        debug(33, 1, "NOTICE: A request body was aborted with cancelled callback: %p, possible memory leak\n",
              (void *)callback);
    cbdataUnlock(cbdata);
    requestLinkDrop(request);
}

void clientReadBody(request_t *request, char *buf, ssize_t size, CBCB *callback, void *cbdata)
{
    ConnStateData *conn = cbdataCast<ConnStateData>(request->body_reader_data);
    if (!callback) {
        if (conn && cbdataValid(conn))
            clientAbortBodyRead(conn, request);
        return;
    }
    if (!conn) {
        debug(33, 5, "clientReadBody: no body to read, request=%p\n", (void *)request);
        callback(buf, 0, cbdata);
        return;
    }
    assert(conn->body.callback == nullptr);
    conn->body.callback = callback;
    conn->body.cbdata = cbdata;
    cbdataLock(cbdata);
    conn->body.buf = buf;
    conn->body.bufsize = (size_t)(size < 0 ? 0 : size);
    conn->body.request = requestLinkAdd(request);
    debug(33, 2, "clientReadBody: start fd=%d body_size=%lu in.offset=%ld cb=%p req=%p\n", conn->fd,
          (unsigned long)conn->body.size_left, (long)conn->in.offset, (void *)callback, (void *)request);
    clientProcessBody(conn);
}

static void clientProcessBody(ConnStateData *conn)
{
    if (conn->in.offset == 0 || !conn->body.callback)
        return;
    CBCB *callback = conn->body.callback;
    void *cbdata = conn->body.cbdata;
    request_t *request = conn->body.request;
    debug(33, 2, "clientProcessBody: start fd=%d body_size=%lu in.offset=%ld cb=%p req=%p\n", conn->fd,
          (unsigned long)conn->body.size_left, (long)conn->in.offset, (void *)callback, (void *)request);
    if (!cbdataValid(cbdata)) {
        comm_close(conn->fd);
        return;
    }
    size_t n = conn->in.offset;
    if ((int64_t)n > conn->body.size_left)
        n = (size_t)conn->body.size_left;
    if (n > conn->body.bufsize)
        n = conn->body.bufsize;
    char *buf = conn->body.buf;
    if (buf)
        memcpy(buf, conn->in.buf, n);
    conn->body.size_left -= (int64_t)n;
    clientConsumeInput(conn, n);
    if (conn->body.size_left == 0) {
        // the body is complete: the request no longer reads from us
        if (request->body_reader_data == conn) {
            request->body_reader = nullptr;
            request->body_reader_data = nullptr;
            cbdataUnlock(conn);
        }
    }
    conn->body.callback = nullptr;
    conn->body.cbdata = nullptr;
    conn->body.buf = nullptr;
    conn->body.request = nullptr;
    request->flags |= REQ_BODY_STARTED;
    const int fd = conn->fd;
    if (cbdataValid(cbdata))
        callback(buf, (ssize_t)n, cbdata);
    cbdataUnlock(cbdata);
    requestLinkDrop(request);
    debug(33, 2, "clientProcessBody: end fd=%d size=%d\n", fd, (int)n);
}

void clientDiscardRequestBody(request_t *request)
{
    ConnStateData *conn = cbdataCast<ConnStateData>(request->body_reader_data);
    cbdataLock(conn);
    requestAbortBody(request);
    if (cbdataValid(conn))
        clientDiscardBodyHandler(nullptr, -1, conn);
    cbdataUnlock(conn);
}

// Reads and drops what is left of a body, then goes on with the connection.
static void clientDiscardBodyHandler(char *buf, ssize_t size, void *data)
{
    ConnStateData *conn = cbdataCast<ConnStateData>(data);
    if (buf && size < 0)
        return;
    if (conn->body.size_left > 0) {
        clientHttpRequest *http = conn->chr;
        if (!http || !http->request || http->request->body_reader_data != conn) {
            comm_close(conn->fd);
            return;
        }
        conn->body.callback = clientDiscardBodyHandler;
        conn->body.cbdata = conn;
        cbdataLock(conn);
        conn->body.buf = nullptr;
        conn->body.bufsize = 8192;
        conn->body.request = requestLinkAdd(http->request);
        clientProcessBody(conn);
        return;
    }
    if (clientHttpRequest *http = conn->chr)
        clientKeepaliveOrClose(http);
    else
        comm_close(conn->fd);
}

void clientSideInit(void)
{
    cbdataInit();
}
