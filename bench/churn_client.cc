// Load generator of bench/churn_bench.sh: clients that each make a new
// connection per request and, like many load generators and child caches,
// bind their socket to an address of their own (127.0.0.1, port 0) before
// connecting. Such a bind must find a local port that no socket holds,
// TIME_WAIT ones included, so whichever side of a connection closes first
// decides whose port search grows: when the server closes last, every
// TIME_WAIT is the clients', and each bind searches more of them.
//
//   churn_client HOST:PORT PREFIX TAG HITS SECONDS SLICE CONNS THREADS BIND
//
// PREFIX is put before /u/... in the request line (http://origin for a
// forward proxy, empty for a reverse proxy); TAG makes this run's new URLs
// differ from every other run's; HITS is 0 (every URL new: 200 KB for one
// request in ten, 13 KB otherwise), 1 (every other request one of 100 hot
// 13 KB objects) or 2 (hot objects only). BIND 0 connects without a bind.
// CONNS connections are kept busy by THREADS threads. Prints the requests
// completed in each SLICE seconds, then the totals; judges nothing.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

sockaddr_in target{};
std::string prefix, tag, host_field;
int hits = 0;
bool bind_first = true;
std::atomic<bool> stop{false};
std::atomic<long> done{0}, errors{0}, bind_errors{0};

struct Conn {
    int fd = -1;
    int state = 0; // 0 connecting, 1 reading
    std::string request;
    size_t head_len = 0; // bytes of the reply head, once seen
    long long want = -1; // head + Content-Length, or -1 until known
    long long got = 0;
    std::string head; // the reply's first bytes, until its head is whole
};

// The next request of a thread, as churn.lua made them for wrk.
std::string nextRequest(int thread, long n)
{
    std::string path;
    if (hits == 2 || (hits == 1 && n % 2 == 0)) {
        path = "/u/hot" + std::to_string((n / 2) % 100) + "/13k";
    } else {
        const char *size = n % 10 == 0 ? "200k" : "13k";
        path = "/u/" + tag + "-" + std::to_string(thread) + "-" + std::to_string(n) + "/" + size;
    }
    return "GET " + prefix + path + " HTTP/1.1\r\nHost: " + host_field + "\r\nConnection: close\r\n\r\n";
}

bool startConn(int ep, Conn &c, int thread, long n)
{
    c = Conn{};
    c.request = nextRequest(thread, n);
    c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c.fd < 0)
        return false;
    if (bind_first) {
        sockaddr_in me{};
        me.sin_family = AF_INET;
        me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(c.fd, reinterpret_cast<sockaddr *>(&me), sizeof(me)) < 0) {
            bind_errors++;
            close(c.fd);
            c.fd = -1;
            return false;
        }
    }
    const int one = 1;
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(c.fd, reinterpret_cast<sockaddr *>(&target), sizeof(target)) < 0 && errno != EINPROGRESS) {
        close(c.fd);
        c.fd = -1;
        return false;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.ptr = &c;
    epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    return true;
}

// Reads what is there; true when the reply is whole or the connection over.
bool readReply(Conn &c, char *buf, size_t bufsz, bool *ok)
{
    for (;;) {
        const ssize_t n = read(c.fd, buf, bufsz);
        if (n < 0)
            return errno != EAGAIN && errno != EINTR ? (*ok = false, true) : false;
        if (n == 0) {
            *ok = c.want >= 0 ? c.got >= c.want : c.head_len > 0;
            return true;
        }
        c.got += n;
        if (c.head_len == 0) {
            c.head.append(buf, std::min<size_t>((size_t)n, 16384));
            const size_t end = c.head.find("\r\n\r\n");
            if (end != std::string::npos) {
                c.head_len = end + 4;
                if (c.head.compare(0, 12, "HTTP/1.1 200") != 0 && c.head.compare(0, 12, "HTTP/1.0 200") != 0) {
                    *ok = false;
                    return true;
                }
                const char *cl = strcasestr(c.head.c_str(), "\r\nContent-Length:");
                if (cl)
                    c.want = (long long)c.head_len + atoll(cl + 17);
            }
        }
        if (c.want >= 0 && c.got >= c.want) {
            *ok = true;
            return true;
        }
    }
}

void worker(int thread, int nconns)
{
    const int ep = epoll_create1(0);
    std::vector<Conn> conns((size_t)nconns);
    std::vector<char> buf(256 * 1024);
    long n = 0;
    for (Conn &c : conns)
        while (!startConn(ep, c, thread, n++) && !stop)
            errors++;
    epoll_event evs[64];
    while (!stop) {
        const int k = epoll_wait(ep, evs, 64, 100);
        for (int i = 0; i < k; i++) {
            Conn &c = *static_cast<Conn *>(evs[i].data.ptr);
            bool finished = false, ok = false;
            if (c.state == 0) {
                int err = 0;
                socklen_t len = sizeof(err);
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err || write(c.fd, c.request.data(), c.request.size()) != (ssize_t)c.request.size()) {
                    finished = true;
                } else {
                    c.state = 1;
                    epoll_event ev{};
                    ev.events = EPOLLIN;
                    ev.data.ptr = &c;
                    epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
                }
            } else {
                finished = readReply(c, buf.data(), buf.size(), &ok);
            }
            if (!finished)
                continue;
            // The client has the whole reply: it closes, as a client that
            // asked for "Connection: close" does.
            close(c.fd);
            if (ok)
                done++;
            else
                errors++;
            while (!stop && !startConn(ep, c, thread, n++))
                errors++;
        }
    }
    for (Conn &c : conns)
        if (c.fd >= 0)
            close(c.fd);
    close(ep);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 10) {
        fprintf(stderr, "usage: %s HOST:PORT PREFIX TAG HITS SECONDS SLICE CONNS THREADS BIND\n", argv[0]);
        return 2;
    }
    const std::string hostport = argv[1];
    const size_t colon = hostport.rfind(':');
    target.sin_family = AF_INET;
    target.sin_port = htons((uint16_t)atoi(hostport.c_str() + colon + 1));
    inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &target.sin_addr);
    prefix = argv[2];
    tag = argv[3];
    hits = atoi(argv[4]);
    const int seconds = atoi(argv[5]), slice = atoi(argv[6]), conns = atoi(argv[7]), threads = atoi(argv[8]);
    bind_first = atoi(argv[9]) != 0;
    // The Host field names the origin for a forward proxy, the proxy itself otherwise.
    host_field = prefix.rfind("http://", 0) == 0 ? prefix.substr(7) : hostport;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back(worker, t, conns / threads + (t < conns % threads ? 1 : 0));
    const auto start = std::chrono::steady_clock::now();
    long before = 0;
    for (int s = 1; s * slice <= seconds; s++) {
        std::this_thread::sleep_until(start + std::chrono::seconds(s * slice));
        const long now = done.load();
        printf("slice %d %ld\n", s, now - before);
        fflush(stdout);
        before = now;
    }
    stop = true;
    for (std::thread &t : workers)
        t.join();
    printf("total %ld errors %ld bind_errors %ld\n", before, errors.load(), bind_errors.load());
    return 0;
}
