// A small reply server on the socket layer, for the tests and the benchmark
// of the loop: every request (bytes up to a blank line) gets one fixed small
// reply through comm_write. In keep-alive mode the connection then waits for
// the next request; otherwise it is closed once the reply is written. Also
// blocking clients for a forked child process to drive it with.
//
// The server runs inside the caller's loop (eventRun + comm_poll); it owns
// its connections and frees each from its close handler.
#ifndef QUARN_REPLY_SERVER_TESTLIB_H
#define QUARN_REPLY_SERVER_TESTLIB_H

#include "cbdata.h"
#include "comm.h"
#include "globals.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace replyserver {

inline const char kRequest[] = "GET / HTTP/1.1\r\nHost: loop\r\n\r\n";
inline const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct Server {
    int listen_fd = -1;
    unsigned short port = 0;
    bool keep_alive = true;
    long replies = 0;     // replies written
    long connections = 0; // connections accepted
    int open = 0;         // connections open now
};

struct ReplyConn {
    Server *server;
    int fd;
    size_t have; // request bytes read so far
    char buf[1024];
};

inline int &replyConnType()
{
    static int type = 0;
    return type;
}

inline void readRequest(int fd, void *data);

inline void replyWritten(int fd, char *, size_t, int status, void *data)
{
    auto *c = cbdataCast<ReplyConn>(data);
    if (status != COMM_SUCCESS)
        return; // closing: its close handler frees it
    c->server->replies++;
    if (!c->server->keep_alive) {
        comm_close(fd);
        return;
    }
    c->have = 0;
    commSetSelect(fd, COMM_WANT_READ, readRequest, c, 0);
}

inline void readRequest(int fd, void *data)
{
    auto *c = cbdataCast<ReplyConn>(data);
    ssize_t n = read(fd, c->buf + c->have, sizeof(c->buf) - 1 - c->have);
    if (n <= 0) {
        if (n < 0 && commErrnoIsTransient(errno))
            commSetSelect(fd, COMM_WANT_READ, readRequest, c, 0);
        else
            comm_close(fd);
        return;
    }
    c->have += n;
    c->buf[c->have] = '\0';
    if (!strstr(c->buf, "\r\n\r\n")) {
        if (c->have == sizeof(c->buf) - 1)
            comm_close(fd);
        else
            commSetSelect(fd, COMM_WANT_READ, readRequest, c, 0);
        return;
    }
    comm_write(fd, const_cast<char *>(kReply), sizeof(kReply) - 1, replyWritten, c, nullptr);
}

inline void connClosed(int, void *data)
{
    auto *c = cbdataCast<ReplyConn>(data);
    c->server->open--;
    cbdataFree(c);
}

// An idle connection is closed after a minute, as a server would.
inline void connTimedOut(int fd, void *)
{
    comm_close(fd);
}

inline void acceptConnections(int fd, void *data)
{
    auto *s = static_cast<Server *>(data);
    int conn;
    while ((conn = comm_accept(fd, nullptr, nullptr)) >= 0) {
        auto *c = cbdataAllocOf<ReplyConn>(replyConnType());
        c->server = s;
        c->fd = conn;
        c->have = 0;
        s->connections++;
        s->open++;
        comm_add_close_handler(conn, connClosed, c);
        commSetTimeout(conn, 60, connTimedOut, c);
        commSetSelect(conn, COMM_WANT_READ, readRequest, c, 0);
    }
    commSetSelect(fd, COMM_WANT_READ, acceptConnections, s, 0);
}

// Opens the listening socket on 127.0.0.1 (a free port) and starts accepting.
inline bool start(Server *s)
{
    replyConnType() = cbdataRegisterType(replyConnType(), "ReplyConn", sizeof(ReplyConn), nullptr);
    struct in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    s->listen_fd = comm_open(SOCK_STREAM, 0, lo, 0, COMM_OPEN_NONBLOCK, 0, "reply server");
    if (s->listen_fd < 0 || comm_listen(s->listen_fd) < 0)
        return false;
    s->port = comm_local_port(s->listen_fd);
    commSetSelect(s->listen_fd, COMM_WANT_READ, acceptConnections, s, 0);
    return true;
}

inline void stop(Server *s)
{
    if (s->listen_fd >= 0)
        comm_close(s->listen_fd);
    s->listen_fd = -1;
}

// ---- Blocking clients (for a forked child) ----------------------------------

// A connected blocking socket, or -1.
inline int connectTo(unsigned short port)
{
    int c = socket(AF_INET, SOCK_STREAM, 0);
    if (c < 0)
        return -1;
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(c, reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) != 0) {
        close(c);
        return -1;
    }
    int on = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return c;
}

// Sends one request on c and reads its whole reply; false on any failure.
inline bool exchange(int c)
{
    if (write(c, kRequest, sizeof(kRequest) - 1) != (ssize_t)(sizeof(kRequest) - 1))
        return false;
    char buf[sizeof(kReply)];
    size_t got = 0;
    while (got < sizeof(kReply) - 1) {
        ssize_t n = read(c, buf + got, sizeof(kReply) - 1 - got);
        if (n <= 0)
            return false;
        got += n;
    }
    return true;
}

// n requests on one connection; the number answered.
inline long keepAliveClient(unsigned short port, long n)
{
    int c = connectTo(port);
    long done = 0;
    while (c >= 0 && done < n && exchange(c))
        done++;
    if (c >= 0)
        close(c);
    return done;
}

// n connections of one request each, every one read to the server's close.
inline long closingClient(unsigned short port, long n)
{
    long done = 0;
    for (long i = 0; i < n; i++) {
        int c = connectTo(port);
        if (c < 0 || !exchange(c)) {
            if (c >= 0)
                close(c);
            break;
        }
        char rest;
        if (read(c, &rest, 1) == 0)
            done++;
        close(c);
    }
    return done;
}

} // namespace replyserver

#endif
