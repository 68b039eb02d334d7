// Test support for fetches through the forwarder: a scripted origin server
// on loopback (one thread per connection, each running the script of its
// connection number), and a fetch driver that calls fwdStart for a URL and
// reads the entry back with a store client on the real event loop.
#ifndef QUARN_FETCH_TESTLIB_H
#define QUARN_FETCH_TESTLIB_H

#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "comm_testkit.h"
#include "dns_internal.h"
#include "forward.h"
#include "http.h"
#include "ipcache.h"
#include "pconn.h"
#include "rfc1123.h"
#include "store.h"
#include "store_client.h"
#include "url.h"
#include "util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <fcntl.h>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fetchtest {

// ---- The scripted origin -----------------------------------------------------------

// Reads one request (head and the body its Content-Length announces);
// empty when the client closed first.
inline std::string readRequest(int fd)
{
    std::string data;
    char buf[65536];
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return "";
        data.append(buf, n);
    }
    size_t want = 0;
    const char *cl = strcasestr(data.c_str(), "\r\nContent-Length:");
    if (cl && (size_t)(cl - data.c_str()) < end)
        want = strtoul(cl + 17, nullptr, 10);
    while (data.size() < end + 4 + want) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        data.append(buf, n);
    }
    return data;
}

inline void writeAll(int fd, const std::string &s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = write(fd, s.data() + off, s.size() - off);
        if (n <= 0)
            return;
        off += n;
    }
}

// A blocking listening socket on 127.0.0.1 and a free port.
inline int listenOnLoopback(int backlog, unsigned short *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    listen(fd, backlog);
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

class Origin;
// What one connection does: (socket, origin). It may serve several
// requests; the socket is closed when it returns.
using ConnScript = std::function<void(int fd, Origin &o)>;

class Origin {
public:
    explicit Origin(std::vector<ConnScript> s) : scripts(std::move(s))
    {
        listen_fd = listenOnLoopback(64, &port);
        acceptor = std::thread([this] { acceptLoop(); });
    }
    ~Origin() { stop(); }

    void stop()
    {
        if (stopping.exchange(true))
            return;
        shutdown(listen_fd, SHUT_RDWR);
        close(listen_fd);
        acceptor.join();
        {
            // Connections the proxy keeps idle would hold their threads.
            std::lock_guard<std::mutex> g(lock);
            for (int c : open_conns)
                shutdown(c, SHUT_RDWR);
        }
        for (auto &t : handlers)
            t.join();
    }

    // Records a request as this origin received it.
    std::string take(int fd)
    {
        std::string r = readRequest(fd);
        if (!r.empty()) {
            struct sockaddr_in from = {};
            socklen_t len = sizeof(from);
            getpeername(fd, reinterpret_cast<sockaddr *>(&from), &len);
            std::lock_guard<std::mutex> g(lock);
            requests.push_back(r);
            clients.push_back(inet_ntoa(from.sin_addr));
        }
        return r;
    }
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> g(lock);
        return requests;
    }
    // The address each recorded request came from.
    std::vector<std::string> sources()
    {
        std::lock_guard<std::mutex> g(lock);
        return clients;
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    unsigned short port = 0;
    std::atomic<int> connections{0};
    std::atomic<bool> stopping{false};

private:
    void acceptLoop()
    {
        for (;;) {
            int c = accept(listen_fd, nullptr, nullptr);
            if (c < 0)
                return;
            int n = connections++;
            {
                std::lock_guard<std::mutex> g(lock);
                open_conns.push_back(c);
            }
            ConnScript s = scripts[std::min<size_t>(n, scripts.size() - 1)];
            handlers.emplace_back([this, c, s] {
                s(c, *this);
                std::lock_guard<std::mutex> g(lock);
                open_conns.erase(std::find(open_conns.begin(), open_conns.end(), c));
                close(c);
            });
        }
    }
    std::vector<ConnScript> scripts;
    int listen_fd = -1;
    std::thread acceptor;
    std::vector<std::thread> handlers;
    std::mutex lock;
    std::vector<std::string> requests;
    std::vector<std::string> clients;
    std::vector<int> open_conns;
};

// Connection scripts.
inline ConnScript answer(const std::string &reply)
{
    return [reply](int fd, Origin &o) {
        if (!o.take(fd).empty())
            writeAll(fd, reply);
    };
}
// Answers every request on the connection with reply until the client closes.
inline ConnScript keepAnswering(const std::string &reply)
{
    return [reply](int fd, Origin &o) {
        while (!o.take(fd).empty())
            writeAll(fd, reply);
    };
}
// Takes the request and closes without a byte of reply.
inline ConnScript acceptAndClose()
{
    return [](int fd, Origin &o) { o.take(fd); };
}
// Reads the request and holds the connection until the origin stops.
inline ConnScript stall()
{
    return [](int fd, Origin &o) {
        o.take(fd);
        while (!o.stopping)
            usleep(10000);
    };
}

// A reply with Date and Last-Modified (so it is worth storing) and a body.
inline std::string okReply(const std::string &body, const std::string &extra = "", bool keepalive = false)
{
    return "HTTP/1.0 200 OK\r\nDate: " + std::string(rfc1123Format(curtime)) +
           "\r\nLast-Modified: " + std::string(rfc1123Format(curtime - 3600)) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           (keepalive ? "Connection: keep-alive\r\n" : "") + extra + "\r\n" + body;
}

// ---- The fetch driver ------------------------------------------------------------

struct Fetch {
    StoreEntry *entry = nullptr;
    request_t *request = nullptr;
    store_client *sc = nullptr;
    generic_cbdata *cb = nullptr;
    std::string object; // reply header and body as stored
    int64_t offset = 0;
    bool done = false;
    bool failed = false;
    char buf[4096];

    int status() const { return entry->mem_obj->reply->sline.status; }
    std::string body() const { return object.substr(entry->mem_obj->reply->hdr_sz); }
    std::string errorName() const
    {
        const char *v = httpHeaderStrValue(&entry->mem_obj->reply->header, HDR_X_QUARN_ERROR);
        std::string s = v ? v : "";
        return s.substr(0, s.find(' '));
    }
};

inline void fetchRead(void *data, char *buf, ssize_t size);

inline void fetchNext(Fetch *f)
{
    storeClientCopy(f->sc, f->entry, f->offset, f->offset, sizeof(f->buf), f->buf, fetchRead, f->cb);
}

inline void fetchRead(void *data, char *buf, ssize_t size)
{
    Fetch *f = commtest::from<Fetch>(data);
    if (size <= 0) {
        f->done = true;
        f->failed = size < 0;
        return;
    }
    f->object.append(buf, size);
    f->offset += size;
    fetchNext(f);
}

// Starts fetching url as a client miss would; headers are extra request
// lines ("Name: value\r\n" each).
inline void fetchStart(Fetch *f, const std::string &url, int method = METHOD_GET, const std::string &headers = "")
{
    request_t *r = urlParse(method, url.c_str());
    ASSERT_NE(r, nullptr);
    f->request = requestLinkAdd(r);
    std::string block = "Host: x\r\n" + headers + "\r\n";
    char *text = xstrdup(block.c_str());
    char *cursor = text;
    (void)requestParseHeaderBlock(r, &cursor);
    xrelease(text);
    httpSetVersion(&r->http_ver, 1, 1);
    r->client_addr = commtest::loopback();
    r->flags |= REQ_CACHABLE | REQ_HIERARCHICAL;
    f->entry = storeCreateEntry(url.c_str(), url.c_str(), r->flags, method);
    f->cb = commtest::cbFor(f);
    f->sc = storeClientAttach(f->entry, f->cb);
    fwdStart(-1, f->entry, r);
    fetchNext(f);
}

inline void fetchEnd(Fetch *f)
{
    if (f->sc)
        storeUnregister(f->sc, f->entry, f->cb);
    f->sc = nullptr;
    if (f->entry)
        storeUnlockObject(f->entry);
    f->entry = nullptr;
    if (f->request)
        requestLinkDrop(f->request);
    f->request = nullptr;
    if (f->cb)
        cbdataFree(f->cb);
    f->cb = nullptr;
}

// fetchStart, then the loop until the object ended.
inline bool fetch(Fetch *f, const std::string &url, int method = METHOD_GET, const std::string &headers = "",
                  double limit = 10)
{
    fetchStart(f, url, method, headers);
    return commtest::runUntil([&] { return f->done; }, limit);
}

// Descriptors the process has open (its own, not the table's view).
inline int openDescriptors()
{
    int n = 0;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) >= 0)
            n++;
    return n;
}

} // namespace fetchtest

#endif
