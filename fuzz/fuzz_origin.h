// The far end of the server's outgoing TCP connections, inside the fuzz
// process: listeners on 127.0.0.1 whose connections a target scripts with
// pieces of its input. It runs between the passes of the server's loop
// (fuzzRunUntil's pump) and sends at most one piece per connection and
// pass, so that a reader that keeps up sees each piece as one read, and one
// larger than its buffer as reads of exactly the buffer's size.
#ifndef QUARN_FUZZ_ORIGIN_H
#define QUARN_FUZZ_ORIGIN_H

#include "fuzz_check.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <cstddef>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

struct FuzzConn {
    int fd = -1;
    int role = 0;                // the listener's, or the one given to connectTo
    std::string in;              // received, not yet taken as lines
    std::string received;        // everything received
    std::deque<std::string> out; // pieces still to send, one per pass
    bool close_when_sent = false;
    bool connecting = false;
    bool peer_closed = false;

    // Made in place from a view: the optimizer warns, wrongly, of a
    // moved-in string's bytes read past its inline buffer.
    void send(std::string_view piece)
    {
        if (!piece.empty())
            out.emplace_back(piece);
    }
    void sendPieces(const std::vector<std::string> &pieces)
    {
        for (const std::string &p : pieces)
            send(p);
    }
};

class FuzzOrigin {
public:
    // A new connection (accepted or connected) of a role.
    std::function<void(FuzzConn &)> onOpen = [](FuzzConn &) {};
    // One whole line (with its "\n") received on a connection.
    std::function<void(FuzzConn &, const std::string &)> onLine = [](FuzzConn &, const std::string &) {};
    // The other end closed a connection (nothing more will be received).
    std::function<void(FuzzConn &)> onPeerClose = [](FuzzConn &) {};

    ~FuzzOrigin()
    {
        reset();
        for (auto &l : listeners)
            ::close(l.first);
    }

    // A listener for connections of `role`; its port.
    unsigned short listen(int role)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        FUZZ_CHECK(fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0);
        FUZZ_CHECK(::listen(fd, 64) == 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0);
        listeners.emplace_back(fd, role);
        return ntohs(a.sin_port);
    }

    // A listener on the abstract local socket `name` (helper_relay.c
    // connects there for each helper process a pool starts).
    void listenLocal(const std::string &name, int role)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        FUZZ_CHECK(fd >= 0 && name.size() + 1 < sizeof(a.sun_path));
        memcpy(a.sun_path + 1, name.data(), name.size());
        const socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
        FUZZ_CHECK(bind(fd, reinterpret_cast<sockaddr *>(&a), len) == 0 && ::listen(fd, 64) == 0);
        listeners.emplace_back(fd, role);
    }

    // Connects to 127.0.0.1:port (a data port the server listens on).
    void connectTo(unsigned short port, int role)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (fd < 0)
            return;
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            return;
        }
        auto c = std::make_unique<FuzzConn>();
        c->fd = fd;
        c->role = role;
        c->connecting = true;
        conns.push_back(std::move(c));
    }

    // One pass: accepts, reads (handing out whole lines), sends one piece
    // per connection, closes the ones whose script is done. Whether it did
    // any of that.
    bool pump()
    {
        bool busy = false;
        // One look at every descriptor first: most passes find nothing, and
        // a failed accept or read per descriptor would cost most of a run.
        std::vector<struct pollfd> ready;
        for (auto &l : listeners)
            ready.push_back({l.first, POLLIN, 0});
        for (auto &c : conns)
            if (c->fd >= 0)
                ready.push_back(
                    {c->fd, static_cast<short>(POLLIN | (c->connecting || !c->out.empty() ? POLLOUT : 0)), 0});
        if (poll(ready.data(), ready.size(), 0) <= 0)
            return inFlight();
        for (size_t i = 0; i < listeners.size(); ++i) {
            if (!ready[i].revents)
                continue;
            auto &l = listeners[i];
            int fd;
            while ((fd = accept4(l.first, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
                auto c = std::make_unique<FuzzConn>();
                c->fd = fd;
                c->role = l.second;
                conns.push_back(std::move(c));
                accepted++;
                onOpen(*conns.back());
                busy = true;
            }
        }
        // Handlers may open connections: index, not iterators.
        for (size_t i = 0; i < conns.size(); ++i) {
            FuzzConn *c = conns[i].get();
            if (c->fd < 0)
                continue;
            if (c->connecting) {
                struct pollfd pfd = {c->fd, POLLOUT, 0};
                if (poll(&pfd, 1, 0) <= 0)
                    continue;
                int err = 0;
                socklen_t len = sizeof(err);
                getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err) {
                    closeConn(c);
                    continue;
                }
                c->connecting = false;
                onOpen(*c);
                busy = true;
            }
            busy |= readSome(c);
            if (c->fd < 0)
                continue;
            if (!c->out.empty()) {
                busy = true;
                std::string &piece = c->out.front();
                ssize_t n = ::send(c->fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                if (n > 0)
                    piece.erase(0, static_cast<size_t>(n));
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    c->out.clear();
                if (piece.empty() && !c->out.empty())
                    c->out.pop_front();
            }
            if (c->out.empty() && c->close_when_sent) {
                closeConn(c);
                busy = true;
            }
        }
        return busy;
    }

    // Its descriptors, to wait on.
    std::vector<int> fds() const
    {
        std::vector<int> out;
        for (const auto &l : listeners)
            out.push_back(l.first);
        for (const auto &c : conns)
            if (c->fd >= 0 && !c->peer_closed)
                out.push_back(c->fd);
        return out;
    }

    // Whether a connection with more to send waits for its bytes sent to
    // reach the server: on a busy machine the kernel may carry them a while
    // (the send buffer full of them meanwhile), and moving the clock for
    // that idleness would fire time-outs that no real server would see. A
    // server that stops reading leaves nothing unacknowledged.
    bool inFlight() const
    {
        for (const auto &c : conns) {
            struct tcp_info info;
            socklen_t len = sizeof(info);
            if (c->fd >= 0 && !c->out.empty() && getsockopt(c->fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                info.tcpi_unacked > 0)
                return true;
        }
        return false;
    }

    // Whether nothing is left to send.
    bool idle() const
    {
        for (const auto &c : conns)
            if (c->fd >= 0 && (!c->out.empty() || c->connecting))
                return false;
        return true;
    }

    // Forgets the connections that are closed, closing first the ones
    // whose other end has (a helper process that ended); the live ones
    // stay: helper processes outlive an input.
    void prune()
    {
        for (auto &c : conns)
            if (c->peer_closed)
                closeConn(c.get());
        conns.erase(std::remove_if(conns.begin(), conns.end(), [](const auto &c) { return c->fd < 0; }), conns.end());
    }

    // The end of an input: every connection goes.
    void reset()
    {
        for (auto &c : conns)
            closeConn(c.get());
        conns.clear();
    }

    // Closes one connection.
    void close(FuzzConn &c) { closeConn(&c); }

    std::vector<std::unique_ptr<FuzzConn>> conns;
    size_t accepted = 0; // connections accepted so far

private:
    bool readSome(FuzzConn *c)
    {
        char buf[16384];
        bool got = false;
        for (;;) {
            ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
            if (n > 0) {
                c->in.append(buf, static_cast<size_t>(n));
                c->received.append(buf, static_cast<size_t>(n));
                got = true;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                if (!c->peer_closed) {
                    c->peer_closed = true;
                    takeLines(c);
                    onPeerClose(*c);
                    got = true;
                }
            }
            break;
        }
        takeLines(c);
        return got;
    }

    void takeLines(FuzzConn *c)
    {
        size_t eol;
        while (c->fd >= 0 && (eol = c->in.find('\n')) != std::string::npos) {
            std::string line = c->in.substr(0, eol + 1);
            c->in.erase(0, eol + 1);
            onLine(*c, line);
        }
    }

    void closeConn(FuzzConn *c)
    {
        if (c->fd >= 0)
            ::close(c->fd);
        c->fd = -1;
        c->out.clear();
    }

    std::vector<std::pair<int, int>> listeners;
};

// An input that scripts a conversation: sections cut at every line that is
// "@@" (the section's text ends before it), each section optionally named
// by what follows the "@@" ("@@data" and so on). Line ends inside sections
// stay as they are; a section holds any bytes, NUL among them.
struct FuzzSection {
    std::string name;
    std::string text;
};

static inline std::vector<FuzzSection> fuzzSections(const std::string &input)
{
    std::vector<FuzzSection> out(1);
    size_t at = 0;
    while (at <= input.size()) {
        size_t mark = input.compare(at, 2, "@@") == 0 ? at : input.find("\n@@", at);
        if (mark == std::string::npos) {
            out.back().text.append(input, at, std::string::npos);
            break;
        }
        if (mark != at)
            mark += 1; // the text keeps its own "\n"
        size_t eol = input.find('\n', mark);
        if (eol == std::string::npos)
            eol = input.size();
        out.back().text.append(input, at, mark - at);
        out.push_back(FuzzSection{input.substr(mark + 2, eol - mark - 2), ""});
        at = eol + 1;
    }
    return out;
}

#endif
