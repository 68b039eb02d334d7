// fetchclient: sends one HTTP/1.0 request, or a timed series of them (ping
// mode), to a cache's HTTP port and copies the reply to standard output.
// Single-threaded and blocking; the -T alarm bounds every read and write and,
// having no handler, ends the program when it expires.
// Not here: reply parsing, redirects and connection reuse (keep-alive is only
// asked for: every reply is read to its end and the connection closed).

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "base64.h"
#include "rfc1123.h"
#include "util.h"

namespace {

constexpr int CACHE_HTTP_PORT = 3128;
// The request head, and each line of it, is built in a buffer of this size.
constexpr size_t HEAD_BUF_SZ = 1024;
// Unit of every socket and file transfer.
constexpr size_t XFER_SZ = 1024;

// What the command line asked for.
struct ClientSettings {
    const char *method = "GET";
    bool methodGiven = false; // -m or -t: an upload keeps that method
    const char *hostname = "localhost";
    const char *localhost = nullptr; // -l: address to bind to, or none
    int port = CACHE_HTTP_PORT;
    std::string url;
    bool reload = false;                 // -r
    bool noAccept = false;               // -a
    time_t ims = 0;                      // -i: If-Modified-Since, 0 for none
    int maxForwards = -1;                // -t: Max-Forwards, -1 for none
    bool keepAlive = false;              // -k
    int verbose = 0;                     // -v, repeatable
    bool toStdout = true;                // cleared by -s and ping mode
    bool ping = false;                   // -g
    int pingCount = 0;                   // requests in ping mode; 0 until interrupted
    long pingIntervalMs = 1000;          // -I, stored in ms
    std::string extraHeaders;            // -H, backslash-n already made CR LF
    unsigned ioTimeout = 0;              // -T seconds; 0: no alarm
    const char *putFile = nullptr;       // -P
    const char *proxyUser = nullptr;     // -u
    const char *proxyPassword = nullptr; // -w
    const char *wwwUser = nullptr;       // -U
    const char *wwwPassword = nullptr;   // -W
};

// Set by the ping-mode SIGINT handler; every blocking call then returns
// EINTR (no restart), so the run leaves at once even mid-request.
volatile sig_atomic_t interrupted = 0;

// The -T seconds, for the transfer helpers below.
unsigned ioTimeout = 0;

[[noreturn]] void usage(const char *progname)
{
    fprintf(stderr,
            "Usage: %s [-arsv] [-i IMS] [-h remote host] [-l local host] [-p port] [-m method] "
            "[-t count] [-I ping-interval] [-H 'strings'] [-T timeout] url\n"
            "Options:\n"
            "    -P file      PUT request.\n"
            "    -a           Do NOT include Accept: header.\n"
            "    -r           Force cache to reload URL.\n"
            "    -s           Silent.  Do not print data to stdout.\n"
            "    -v           Verbose. Print outgoing message to stderr.\n"
            "    -i IMS       If-Modified-Since time (in Epoch seconds).\n"
            "    -h host      Retrieve URL from cache on hostname.  Default is localhost.\n"
            "    -l host      Specify a local IP address to bind to.  Default is none.\n"
            "    -p port      Port number of cache.  Default is %d.\n"
            "    -m method    Request method, default is GET.\n"
            "    -t count     Trace count cache-hops\n"
            "    -g count     Ping mode, \"count\" iterations (0 to loop until interrupted).\n"
            "    -I interval  Ping interval in seconds (default 1 second).\n"
            "    -H 'string'  Extra headers to send. Use '\\n' for new lines.\n"
            "    -T timeout   Timeout value (seconds) for read/write operations.\n"
            "    -u user      Proxy authentication username\n"
            "    -w password  Proxy authentication password\n"
            "    -U user      WWW authentication username\n"
            "    -W password  WWW authentication password\n",
            progname, CACHE_HTTP_PORT);
    exit(1);
}

// -H text with every backslash-n pair made CR LF, ending in a line break so
// that the head still ends with its empty line (without it the server waits
// for the rest of the head and so do we).
std::string extraHeaderLines(const char *text)
{
    std::string lines;
    for (const char *p = text; *p; ++p) {
        if (p[0] == '\\' && p[1] == 'n') {
            lines += "\r\n";
            ++p;
        } else {
            lines += *p;
        }
    }
    if (!lines.empty() && lines.back() != '\n')
        lines += "\r\n";
    return lines;
}

void parseCommandLine(int argc, char **argv, ClientSettings *s)
{
    if (argc < 2 || argv[argc - 1][0] == '-')
        usage(argv[0]);
    s->url = argv[argc - 1];
    int c;
    while ((c = getopt(argc, argv, "ah:l:P:i:km:p:rsvt:g:p:I:H:T:u:U:w:W:?")) != -1) {
        switch (c) {
        case 'a':
            s->noAccept = true;
            break;
        case 'h':
            s->hostname = optarg;
            break;
        case 'l':
            s->localhost = optarg;
            break;
        case 'P':
            s->putFile = optarg;
            break;
        case 'i':
            s->ims = static_cast<time_t>(strtoll(optarg, nullptr, 10));
            break;
        case 'k':
            s->keepAlive = true;
            break;
        case 'm':
            s->method = optarg;
            s->methodGiven = true;
            break;
        case 'p':
            s->port = atoi(optarg);
            if (s->port <= 0)
                s->port = CACHE_HTTP_PORT;
            else if (s->port > 65535)
                usage(argv[0]);
            break;
        case 'r':
            s->reload = true;
            break;
        case 's':
            s->toStdout = false;
            break;
        case 'v':
            ++s->verbose;
            break;
        case 't':
            s->method = "TRACE";
            s->methodGiven = true;
            s->maxForwards = atoi(optarg);
            break;
        case 'g':
            s->ping = true;
            s->toStdout = false;
            s->pingCount = atoi(optarg);
            if (s->pingCount < 0)
                usage(argv[0]);
            break;
        case 'I': {
            const long secs = atol(optarg);
            if (secs < 1 || secs > LONG_MAX / 1000)
                usage(argv[0]);
            s->pingIntervalMs = secs * 1000;
            break;
        }
        case 'H':
            s->extraHeaders = extraHeaderLines(optarg);
            break;
        case 'T':
            s->ioTimeout = static_cast<unsigned>(std::max(atoi(optarg), 0));
            break;
        case 'u':
            s->proxyUser = optarg;
            break;
        case 'w':
            s->proxyPassword = optarg;
            break;
        case 'U':
            s->wwwUser = optarg;
            break;
        case 'W':
            s->wwwPassword = optarg;
            break;
        default:
            usage(argv[0]);
        }
    }
    if (s->putFile && !s->methodGiven)
        s->method = "PUT";
    if (s->url.compare(0, 4, "mgr:") == 0)
        s->url = std::string("cache_object://") + s->hostname + "/" + s->url.substr(4);
    // Both go into the request line as they are: a line break would end it
    // there and make the rest fields, or a request, of the caller's text.
    if (s->url.find_first_of("\r\n") != std::string::npos || strpbrk(s->method, "\r\n")) {
        fputs("client: ERROR: a line break in the URL or method\n", stderr);
        exit(1);
    }
}

// One line from the terminal with echo off or, when there is no terminal,
// from standard input. False when not even an empty line could be read.
bool readPassword(const char *prompt, std::string *password)
{
    FILE *tty = fopen("/dev/tty", "r+");
    FILE *in = tty ? tty : stdin;
    FILE *out = tty ? tty : stderr;
    fputs(prompt, out);
    fflush(out);
    struct termios saved;
    const bool echoOff = tcgetattr(fileno(in), &saved) == 0;
    if (echoOff) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~ECHO;
        tcsetattr(fileno(in), TCSAFLUSH, &quiet);
    }
    char line[HEAD_BUF_SZ];
    const bool got = fgets(line, sizeof(line), in) != nullptr;
    if (echoOff) {
        tcsetattr(fileno(in), TCSAFLUSH, &saved);
        fputs("\n", out);
    }
    if (tty)
        fclose(tty);
    if (!got)
        return false;
    line[strcspn(line, "\r\n")] = '\0';
    *password = line;
    return true;
}

// The request head in its fixed buffer. A head that does not fit is refused
// as a whole: a cut one would lose its final empty line.
class RequestHead {
public:
    void add(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[HEAD_BUF_SZ];
        va_list args;
        va_start(args, fmt);
        const int n = vsnprintf(line, sizeof(line), fmt, args);
        va_end(args);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(line) || len_ + n >= sizeof(buf_)) {
            overflow_ = true;
            return;
        }
        memcpy(buf_ + len_, line, n + 1);
        len_ += n;
    }
    bool overflowed() const { return overflow_; }
    const char *text() const { return buf_; }
    size_t size() const { return len_; }

private:
    char buf_[HEAD_BUF_SZ] = "";
    size_t len_ = 0;
    bool overflow_ = false;
};

// Adds "NAME: Basic base64(user:password)", asking for a missing password.
void addBasicCredentials(RequestHead *head, const char *field, const char *user, const char *password,
                         const char *prompt, const char *missing)
{
    std::string asked;
    if (!password) {
        if (!readPassword(prompt, &asked)) {
            fputs(missing, stderr);
            exit(1);
        }
        password = asked.c_str();
    }
    // A pair too long for the head makes the line overflow and the head be refused.
    const std::string pair = std::string(user) + ":" + password;
    head->add("%s: Basic %s\r\n", field, base64Encode(pair.c_str()));
}

void buildRequestHead(const ClientSettings &s, bool haveFile, long long fileSize, RequestHead *head)
{
    head->add("%s %s HTTP/1.0\r\n", s.method, s.url.c_str());
    if (s.reload)
        head->add("Pragma: no-cache\r\n");
    if (haveFile)
        head->add("Content-length: %lld\r\n", fileSize);
    if (!s.noAccept)
        head->add("Accept: */*\r\n");
    if (s.ims)
        head->add("If-Modified-Since: %s\r\n", rfc1123Format(s.ims));
    if (s.maxForwards > -1)
        head->add("Max-Forwards: %d\r\n", s.maxForwards);
    if (s.proxyUser)
        addBasicCredentials(head, "Proxy-Authorization", s.proxyUser, s.proxyPassword,
                            "Proxy password: ", "ERROR: Proxy password missing\n");
    if (s.wwwUser)
        addBasicCredentials(head, "Authorization", s.wwwUser, s.wwwPassword,
                            "WWW password: ", "ERROR: WWW password missing\n");
    if (s.keepAlive)
        head->add(s.port == 80 ? "Connection: keep-alive\r\n" : "Proxy-Connection: keep-alive\r\n");
    head->add("%s", s.extraHeaders.c_str());
    head->add("\r\n");
}

// Replaces text[from, to) by "****".
void hideRange(std::string *text, size_t from, size_t to)
{
    if (from < to)
        text->replace(from, to - from, "****");
}

// The request line with URL passwords (user:password@host, and the
// cache-manager action's @password) hidden.
void hideUrlSecrets(std::string *line)
{
    const size_t urlStart = line->find(' ');
    const size_t urlEnd = line->rfind(" HTTP/");
    if (urlStart == std::string::npos || urlEnd == std::string::npos || urlEnd <= urlStart)
        return;
    const std::string url = line->substr(urlStart + 1, urlEnd - urlStart - 1);
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos)
        return;
    const size_t host = scheme + 3;
    const size_t pathStart = std::min(url.find('/', host), url.size());
    std::string shown = url;
    if (strncasecmp(url.c_str(), "cache_object://", 15) == 0) {
        const size_t at = url.find('@', pathStart);
        if (at != std::string::npos)
            hideRange(&shown, at + 1, url.size());
    }
    const size_t at = url.rfind('@', pathStart);
    if (at != std::string::npos && at >= host) {
        const size_t colon = url.find(':', host);
        if (colon < at)
            hideRange(&shown, colon + 1, at);
    }
    line->replace(urlStart + 1, urlEnd - urlStart - 1, shown);
}

// A header line with its credentials or cookies hidden; the scheme word of
// an authorization stays, since it tells what was sent.
void hideFieldSecrets(std::string *line)
{
    const size_t colon = line->find(':');
    if (colon == std::string::npos)
        return;
    const std::string name = line->substr(0, colon);
    const size_t valueEnd = line->find_last_not_of("\r\n") + 1;
    size_t value = line->find_first_not_of(" \t", colon + 1);
    if (value == std::string::npos || value >= valueEnd)
        return;
    if (strcasecmp(name.c_str(), "Authorization") == 0 || strcasecmp(name.c_str(), "Proxy-Authorization") == 0) {
        const size_t blank = line->find(' ', value);
        if (blank < valueEnd)
            value = blank + 1;
        hideRange(line, value, valueEnd);
    } else if (strcasecmp(name.c_str(), "Cookie") == 0) {
        hideRange(line, value, valueEnd);
    }
}

// The head as it may be shown on standard error: it often ends up in logs.
std::string headForDisplay(std::string_view head)
{
    std::string shown;
    for (size_t pos = 0; pos < head.size();) {
        const size_t eol = head.find('\n', pos);
        const size_t end = eol == std::string_view::npos ? head.size() : eol + 1;
        std::string line(head.substr(pos, end - pos));
        if (pos == 0)
            hideUrlSecrets(&line);
        else
            hideFieldSecrets(&line);
        shown += line;
        pos = end;
    }
    return shown;
}

// First IPv4 address of host, false when it does not resolve.
bool resolveFirstAddress(const char *host, struct sockaddr_in *addr)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found)
        return false;
    memcpy(addr, found->ai_addr, sizeof(*addr));
    freeaddrinfo(found);
    return true;
}

// One read or write bounded by the -T alarm. The alarm is cancelled after
// the call, so that it cannot fire during a ping-mode pause.
template <typename Io>
ssize_t timedIo(Io io)
{
    if (ioTimeout)
        alarm(ioTimeout);
    const ssize_t n = io();
    const int saved = errno;
    if (ioTimeout)
        alarm(0);
    errno = saved;
    return n;
}

ssize_t timedRead(int fd, void *buf, size_t len)
{
    return timedIo([=] { return read(fd, buf, len); });
}

ssize_t timedWrite(int fd, const void *buf, size_t len)
{
    return timedIo([=] { return write(fd, buf, len); });
}

// Writes all of buf (short writes continue); false with errno on failure.
bool writeAll(int fd, const char *buf, size_t len, bool timed)
{
    while (len > 0) {
        const ssize_t n = timed ? timedWrite(fd, buf, len) : write(fd, buf, len);
        if (n < 0 && errno == EINTR && !interrupted)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= n;
    }
    return true;
}

bool wasInterrupted(ssize_t result)
{
    return result < 0 && errno == EINTR && interrupted;
}

// Addresses resolved on first use and kept for the whole run.
struct Endpoints {
    bool remoteTried = false, remoteKnown = false;
    struct sockaddr_in remote = {};
    bool localTried = false, localKnown = false;
    struct sockaddr_in local = {};
};

enum FetchState {
    FETCH_DONE,        // the reply was read to its end
    FETCH_FAILED,      // reading the reply failed: not timed, exit status 1
    FETCH_INTERRUPTED, // SIGINT in ping mode: not timed, the run ends
};

struct FetchResult {
    FetchState state = FETCH_DONE;
    bool uploadFailed = false;
    int64_t bytes = 0;
    struct timespec start = {};
};

void takeTime(struct timespec *t)
{
    clock_gettime(CLOCK_MONOTONIC, t);
}

long elapsedMsec(const struct timespec &from, const struct timespec &to)
{
    return (to.tv_sec - from.tv_sec) * 1000L + (to.tv_nsec - from.tv_nsec) / 1000000L;
}

// Copies the open upload file to the socket from its start. False when a
// read or write failed (or was interrupted).
bool sendFile(int sock, int fd)
{
    if (lseek(fd, 0, SEEK_SET) < 0)
        return false;
    char buf[XFER_SZ];
    for (;;) {
        const ssize_t n = timedRead(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR && !interrupted)
            continue;
        if (n <= 0)
            return n == 0;
        if (!writeAll(sock, buf, n, true))
            return false;
    }
}

// One request: connect, send the head and the file, copy the reply.
// Failures other than reading the reply or sending the file end the program.
FetchResult fetchOnce(const ClientSettings &s, const RequestHead &head, int putFd, Endpoints *ep)
{
    FetchResult result;
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        perror("client: socket");
        exit(1);
    }
    if (s.localhost) {
        if (!ep->localTried) {
            ep->localTried = true;
            ep->localKnown = resolveFirstAddress(s.localhost, &ep->local);
        }
        if (!ep->localKnown) {
            fprintf(stderr, "client: bind: %s: Host unknown.\n", s.localhost);
            exit(1);
        }
        ep->local.sin_port = 0;
        // The port is left to connect, which may reuse one that an earlier
        // request's connection holds in TIME_WAIT towards another peer: a
        // loop of requests does not run out of ports.
        const int on = 1;
        setsockopt(sock, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof(on));
        if (bind(sock, reinterpret_cast<struct sockaddr *>(&ep->local), sizeof(ep->local)) < 0) {
            perror("client: bind");
            exit(1);
        }
    }
    if (!ep->remoteTried) {
        ep->remoteTried = true;
        ep->remoteKnown = resolveFirstAddress(s.hostname, &ep->remote);
        ep->remote.sin_port = htons(static_cast<uint16_t>(s.port));
    }
    if (!ep->remoteKnown) {
        fprintf(stderr, "client: ERROR: Cannot connect to %s:%d: Host unknown.\n", s.hostname, s.port);
        exit(1);
    }
    takeTime(&result.start);
    if (connect(sock, reinterpret_cast<struct sockaddr *>(&ep->remote), sizeof(ep->remote)) < 0) {
        if (wasInterrupted(-1)) {
            close(sock);
            result.state = FETCH_INTERRUPTED;
            return result;
        }
        char msg[HEAD_BUF_SZ];
        snprintf(msg, sizeof(msg), "client: ERROR: Cannot connect to %s:%d", s.hostname, s.port);
        perror(msg);
        exit(1);
    }

    const ssize_t sent = timedWrite(sock, head.text(), head.size());
    if (wasInterrupted(sent)) {
        close(sock);
        result.state = FETCH_INTERRUPTED;
        return result;
    }
    if (sent < 0) {
        perror("client: ERROR: write");
        exit(1);
    }
    if (static_cast<size_t>(sent) != head.size()) {
        fprintf(stderr, "client: ERROR: Cannot send request?: %s\n", headForDisplay(head.text()).c_str());
        exit(1);
    }

    // After a failed upload the reply is still read: the server may say why.
    if (putFd >= 0 && !sendFile(sock, putFd)) {
        if (interrupted) {
            close(sock);
            result.state = FETCH_INTERRUPTED;
            return result;
        }
        fputs("client: ERROR: Cannot send file.\n", stderr);
        result.uploadFailed = true;
    }

    char buf[XFER_SZ];
    for (;;) {
        const ssize_t n = timedRead(sock, buf, sizeof(buf));
        if (n == 0)
            break;
        if (n < 0) {
            if (wasInterrupted(n)) {
                result.state = FETCH_INTERRUPTED;
            } else if (errno == EINTR) {
                continue;
            } else {
                perror("client: ERROR: read");
                result.state = FETCH_FAILED;
            }
            break;
        }
        result.bytes += n;
        if (s.toStdout && !writeAll(STDOUT_FILENO, buf, n, false)) {
            perror("client: ERROR: write to standard output");
            exit(1);
        }
    }
    close(sock);
    return result;
}

// Round-trip times of ping mode, in ms.
struct PingStats {
    int count = 0;
    long min = 0, max = 0, sum = 0;

    void add(long ms)
    {
        min = count == 0 || ms < min ? ms : min;
        max = count == 0 || ms > max ? ms : max;
        sum += ms;
        ++count;
    }
};

void printTiming(int requestNumber, long ms, int64_t bytes)
{
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    const double rate = ms ? static_cast<double>(bytes) / ms * 1000 / 1024 : -1.0;
    fprintf(stderr, "%d-%02d-%02d %02d:%02d:%02d [%d]: %ld.%03ld secs, %f KB/s (%lldKB)\n", local.tm_year + 1900,
            local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, requestNumber, ms / 1000,
            ms % 1000, rate, static_cast<long long>((bytes + 1023) / 1024));
}

void catchPipe(int)
{
    static const char msg[] = "SIGPIPE received.\n";
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof(msg) - 1);
    (void)ignored;
}

void catchInterrupt(int)
{
    static const char msg[] = "Interrupted.\n";
    interrupted = 1;
    ssize_t ignored = write(STDERR_FILENO, msg, sizeof(msg) - 1);
    (void)ignored;
}

// Sleeps ms unless interrupted first.
void sleepMsec(long ms)
{
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    select(0, nullptr, nullptr, nullptr, &tv);
}

} // namespace

int main(int argc, char **argv)
{
    ClientSettings s;
    parseCommandLine(argc, argv, &s);
    ioTimeout = s.ioTimeout;

    int putFd = -1;
    long long fileSize = 0;
    if (s.putFile) {
        // A server that refuses the upload and closes must not kill us before
        // its answer is read.
        struct sigaction sa = {};
        sa.sa_handler = catchPipe;
        sa.sa_flags = SA_RESTART;
        sigemptyset(&sa.sa_mask);
        if (sigaction(SIGPIPE, &sa, nullptr) < 0) {
            fputs("Cannot set PIPE signal.\n", stderr);
            exit(-1);
        }
        putFd = open(s.putFile, O_RDONLY);
        if (putFd < 0) {
            fprintf(stderr, "%s: can't open file (%s)\n", argv[0], xerrnoText());
            exit(-1);
        }
        struct stat st;
        if (fstat(putFd, &st) == 0)
            fileSize = st.st_size;
    }

    RequestHead head;
    buildRequestHead(s, putFd >= 0, fileSize, &head);
    if (head.overflowed()) {
        fprintf(stderr, "client: ERROR: the request head does not fit in %zu bytes\n", HEAD_BUF_SZ - 1);
        exit(1);
    }
    if (s.verbose)
        fprintf(stderr, "headers: '%s'\n", headForDisplay(head.text()).c_str());

    if (s.ping) {
        struct sigaction old;
        if (sigaction(SIGINT, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction sa = {};
            sa.sa_handler = catchInterrupt;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGINT, &sa, nullptr);
        }
    }

    Endpoints endpoints;
    PingStats stats;
    bool failed = false;
    const int loops = s.ping ? s.pingCount : 1;
    for (int i = 0; (loops == 0 || i < loops) && !interrupted; ++i) {
        const FetchResult r = fetchOnce(s, head, putFd, &endpoints);
        failed |= r.uploadFailed || r.state == FETCH_FAILED;
        // A request that the interrupt overtook is not timed.
        if (r.state == FETCH_INTERRUPTED || interrupted)
            break;
        struct timespec end;
        takeTime(&end);
        const long ms = elapsedMsec(r.start, end);
        if (r.state == FETCH_DONE && (s.ping || s.verbose)) {
            printTiming(i + 1, ms, r.bytes);
            stats.add(ms);
        }
        // A failed request is not timed but still keeps the interval: a
        // server that fails at once is not to be hammered.
        const bool more = loops == 0 || i + 1 < loops;
        if (s.ping && more && ms < s.pingIntervalMs)
            sleepMsec(s.pingIntervalMs - ms);
    }

    if (s.ping && stats.count > 0) {
        const long avg = stats.sum / stats.count;
        fprintf(stderr, "%d requests, round-trip (secs) min/avg/max = %ld.%03ld/%ld.%03ld/%ld.%03ld\n", stats.count,
                stats.min / 1000, stats.min % 1000, avg / 1000, avg % 1000, stats.max / 1000, stats.max % 1000);
    }
    if (putFd >= 0)
        close(putFd);
    return failed ? 1 : 0;
}
