// The least a server on this machine can spend answering a request for a
// fixed object over a keep-alive connection: it reads the request, looks at
// nothing in it, and sends a head and the object held in memory, by writev
// (a copy into the kernel) or by sendfile from a memfd (the kernel keeps
// references to the pages). No parsing, no store, no log: what it costs is
// the kernel's part of an answer, which every proxy pays on top of its own.
// In its relay form it is the least a miss can cost: each client connection
// gets a keep-alive connection of its own to the origin and the bytes are
// passed both ways as they come, read once and written once, never looked
// at.
// proxy_bench.sh runs it (run "floor") beside the proxies so that their
// figures can be read against what the machine allows at all.
//
//   send_floor PORT FILE writev|sendfile
//   send_floor PORT relay ORIGIN_PORT
//
// Listens on 127.0.0.1:PORT; FILE is the object. Runs until killed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// What one call sends at most, as the proxy does from its memory pages.
constexpr size_t kChunk = 112 * 1024;

struct Conn {
    std::string in;  // request bytes not yet answered
    size_t sent = 0; // of the current answer, head included; 0: idle
    bool sending = false;
    int peer = -1;       // relay: the other side
    std::string pending; // relay: bytes for this side its socket did not take
};

std::vector<Conn> conns(65536);
char relay_buf[128 * 1024];

// Passes what fd has to its peer until fd has no more or the peer is full.
bool relayRead(int fd)
{
    const int peer = conns[fd].peer;
    while (conns[peer].pending.empty()) {
        const ssize_t n = read(fd, relay_buf, sizeof(relay_buf));
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN;
        ssize_t w = write(peer, relay_buf, (size_t)n);
        if (w < 0 && errno != EAGAIN)
            return false;
        w = std::max<ssize_t>(w, 0);
        if (w < n)
            conns[peer].pending.assign(relay_buf + w, (size_t)(n - w));
        if ((size_t)n < sizeof(relay_buf))
            break;
    }
    return true;
}

// fd can take more: hands it what waited, then reads its peer again.
bool relayWrite(int fd)
{
    Conn &c = conns[fd];
    if (c.pending.empty())
        return true;
    const ssize_t w = write(fd, c.pending.data(), c.pending.size());
    if (w < 0)
        return errno == EAGAIN;
    c.pending.erase(0, (size_t)w);
    return !c.pending.empty() || relayRead(c.peer);
}

std::string body;
std::string head;
int body_fd = -1;
bool use_sendfile = false;

// Sends what the socket takes of the current answer. False when the
// connection is to be closed.
bool sendSome(int fd, Conn &c)
{
    const size_t total = head.size() + body.size();
    while (c.sent < total) {
        ssize_t n;
        if (c.sent < head.size() || !use_sendfile) {
            iovec iov[2];
            int cnt = 0;
            size_t want = kChunk;
            if (c.sent < head.size()) {
                iov[cnt++] = {head.data() + c.sent, head.size() - c.sent};
                want -= std::min(want, head.size() - c.sent);
            }
            const size_t boff = c.sent > head.size() ? c.sent - head.size() : 0;
            if (!use_sendfile || cnt == 0)
                iov[cnt++] = {body.data() + boff, std::min(want, body.size() - boff)};
            n = writev(fd, iov, cnt);
        } else {
            off_t off = (off_t)(c.sent - head.size());
            n = sendfile(fd, body_fd, &off, std::min(kChunk, body.size() - (size_t)off));
        }
        if (n < 0)
            return errno == EAGAIN;
        c.sent += (size_t)n;
    }
    c.sending = false;
    c.sent = 0;
    return true;
}

// Answers each whole request head that came, in turn.
bool serve(int fd, Conn &c)
{
    while (!c.sending) {
        const size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos)
            break;
        c.in.erase(0, end + 4);
        c.sending = true;
        c.sent = 0;
        if (!sendSome(fd, c))
            return false;
    }
    return true;
}

bool readSome(int fd, Conn &c)
{
    char buf[16384];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN;
        c.in.append(buf, (size_t)n);
        if ((size_t)n < sizeof(buf))
            break;
    }
    return serve(fd, c);
}

// Reads the object into memory and into a memfd, and makes its head.
bool loadObject(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        body.append(buf, n);
    fclose(f);
    head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: keep-alive\r\n\r\n";
    body_fd = memfd_create("send_floor", MFD_CLOEXEC);
    if (body_fd < 0 || write(body_fd, body.data(), body.size()) != (ssize_t)body.size()) {
        perror("memfd");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const bool relay = argc == 4 && !strcmp(argv[2], "relay");
    if (argc != 4 || (!relay && strcmp(argv[3], "writev") && strcmp(argv[3], "sendfile"))) {
        fprintf(stderr, "usage: send_floor PORT FILE writev|sendfile\n       send_floor PORT relay ORIGIN_PORT\n");
        return 2;
    }
    use_sendfile = !strcmp(argv[3], "sendfile");
    // A client that goes away mid-answer ends its connection, not the server.
    signal(SIGPIPE, SIG_IGN);
    sockaddr_in origin{};
    origin.sin_family = AF_INET;
    origin.sin_port = htons((uint16_t)atoi(argv[3]));
    origin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!relay && !loadObject(argv[2]))
        return 1;

    const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)atoi(argv[1]));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(lfd, (sockaddr *)&sa, sizeof(sa)) < 0 || listen(lfd, 1024) < 0) {
        perror("listen");
        return 1;
    }
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    epoll_event evs[256];
    for (;;) {
        const int k = epoll_wait(ep, evs, 256, -1);
        for (int i = 0; i < k; i++) {
            const int fd = evs[i].data.fd;
            if (fd == lfd) {
                int c;
                while ((c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    if ((size_t)c >= conns.size()) {
                        close(c);
                        continue;
                    }
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                    conns[c] = Conn{};
                    int o = -1;
                    if (relay) {
                        // Made before the first request, as a proxy's idle
                        // connection to the origin would be.
                        o = socket(AF_INET, SOCK_STREAM, 0);
                        if (o < 0 || (size_t)o >= conns.size() || connect(o, (sockaddr *)&origin, sizeof(origin)) < 0) {
                            perror("origin");
                            close(c);
                            if (o >= 0)
                                close(o);
                            continue;
                        }
                        fcntl(o, F_SETFL, O_NONBLOCK);
                        setsockopt(o, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
                        conns[o] = Conn{};
                        conns[o].peer = c;
                        conns[c].peer = o;
                    }
                    // Edge-triggered both ways: registered once, never changed.
                    for (const int s : {c, o}) {
                        if (s < 0)
                            continue;
                        epoll_event cev{};
                        cev.events = EPOLLIN | EPOLLOUT | EPOLLET;
                        cev.data.fd = s;
                        epoll_ctl(ep, EPOLL_CTL_ADD, s, &cev);
                    }
                }
                continue;
            }
            Conn &c = conns[fd];
            if (relay && c.peer < 0)
                continue; // closed with its peer earlier in this batch
            if (relay) {
                const int peer = c.peer;
                bool ok = true;
                if (evs[i].events & EPOLLOUT)
                    ok = relayWrite(fd);
                if (ok && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                    ok = relayRead(fd);
                if (!ok) {
                    close(fd);
                    close(peer);
                    conns[fd] = Conn{};
                    conns[peer] = Conn{};
                }
                continue;
            }
            bool ok = true;
            if ((evs[i].events & EPOLLOUT) && c.sending)
                ok = sendSome(fd, c) && serve(fd, c);
            if (ok && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
                ok = readSome(fd, c);
            if (!ok) {
                close(fd);
                conns[fd] = Conn{};
            }
        }
    }
}
