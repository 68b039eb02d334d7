// Test support: a scripted TCP peer on 127.0.0.1 that runs one function per
// accepted connection in a thread of its own, and the byte helpers scripts use.
#ifndef QUARN_HELPERS_SMB_TESTPEER_H
#define QUARN_HELPERS_SMB_TESTPEER_H

#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Reads exactly n bytes; returns fewer when the other side closed or 5 s passed.
inline std::string peerRead(int fd, size_t n)
{
    std::string s;
    while (s.size() < n) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        char buf[4096];
        ssize_t got = read(fd, buf, n - s.size() < sizeof(buf) ? n - s.size() : sizeof(buf));
        if (got <= 0)
            break;
        s.append(buf, (size_t)got);
    }
    return s;
}

inline void peerWrite(int fd, const std::string &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        off += (size_t)n;
    }
}

// A session packet header and body.
inline std::string peerPacket(int type, const std::string &body)
{
    std::string h(4, '\0');
    h[0] = (char)type;
    h[1] = (char)((body.size() >> 16) & 1);
    h[2] = (char)(body.size() >> 8);
    h[3] = (char)body.size();
    return h + body;
}

class TestPeer {
public:
    // script runs for each of the first `connections` connections, with the
    // connection's descriptor; the descriptor is closed after it returns.
    explicit TestPeer(std::function<void(int fd)> script, int connections = 1)
    {
        listenFd_ = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listenFd_, (struct sockaddr *)&sa, sizeof(sa));
        listen(listenFd_, 8);
        socklen_t len = sizeof(sa);
        getsockname(listenFd_, (struct sockaddr *)&sa, &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this, script, connections] {
            for (int i = 0; i < connections; ++i) {
                struct pollfd p = {listenFd_, POLLIN, 0};
                if (poll(&p, 1, 10000) <= 0)
                    return;
                int fd = accept(listenFd_, nullptr, nullptr);
                if (fd < 0)
                    return;
                script(fd);
                close(fd);
            }
        });
    }
    // Waits for the script of a connection in progress; stops waiting for
    // connections that never came.
    ~TestPeer()
    {
        shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        close(listenFd_);
    }
    TestPeer(const TestPeer &) = delete;
    TestPeer &operator=(const TestPeer &) = delete;
    int port() const { return port_; }

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

#endif
