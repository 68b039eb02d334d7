// Test support for the DNS client and the two caches: name servers on
// loopback addresses private to the test process (a scripted one that
// answers what a test says, and a real dnsmasq), the DNS configuration, and
// a main loop that also serves the scripted servers.
#ifndef QUARN_DNS_TESTKIT_H
#define QUARN_DNS_TESTKIT_H

#include "cache_cf.h"
#include "comm_testkit.h"
#include "dns_internal.h"
#include "event.h"
#include "MemBuf.h"
#include "Packer.h"
#include "cachemgr_registry.h"
#include "report_text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <resolv.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace dnstest {

// Loopback address number n of this process. Test programs run in
// parallel (twice each: pools on and off) and every name server listens on
// port 53, so each process takes addresses of its own.
inline std::string addr(int n)
{
    pid_t p = getpid();
    char buf[32];
    snprintf(buf, sizeof(buf), "127.%d.%d.%d", 100 + n, (p >> 8) & 255, p & 255);
    return buf;
}

inline struct in_addr inaddr(const std::string &text)
{
    struct in_addr a;
    inet_pton(AF_INET, text.c_str(), &a);
    return a;
}

// ---- wire helpers ------------------------------------------------------------

inline void put16(std::string &b, unsigned v)
{
    b.push_back((char)(v >> 8));
    b.push_back((char)(v & 255));
}

inline void put32(std::string &b, unsigned v)
{
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}

inline std::string wireName(const std::string &dotted)
{
    std::string out;
    size_t p = 0;
    while (p < dotted.size()) {
        size_t e = dotted.find('.', p);
        if (e == std::string::npos)
            e = dotted.size();
        if (e > p) {
            out.push_back((char)(e - p));
            out += dotted.substr(p, e - p);
        }
        p = e + 1;
    }
    out.push_back('\0');
    return out;
}

struct Query {
    unsigned id = 0;
    std::string name; // dotted, as asked
    unsigned type = 0;
    std::string question; // the question's wire bytes (name, type, class)
    double at = 0;        // loop_dtime when it arrived
    std::string server;   // the address it was sent to
};

struct Record {
    unsigned type;
    unsigned ttl;
    std::string rdata; // wire data
};

inline Record A(const std::string &ip, unsigned ttl = 300)
{
    struct in_addr a = inaddr(ip);
    return Record{RFC1035_TYPE_A, ttl, std::string((const char *)&a, 4)};
}

inline Record PTR(const std::string &name, unsigned ttl = 300)
{
    return Record{RFC1035_TYPE_PTR, ttl, wireName(name)};
}

inline Record CNAME(const std::string &name, unsigned ttl = 300)
{
    return Record{RFC1035_TYPE_CNAME, ttl, wireName(name)};
}

// A reply to q: its id and question, the rcode and the records, each record
// named by a pointer to the question name.
inline std::string reply(const Query &q, int rcode, const std::vector<Record> &rrs = {})
{
    std::string b;
    put16(b, q.id);
    put16(b, 0x8180 | rcode);
    put16(b, 1);
    put16(b, rrs.size());
    put16(b, 0);
    put16(b, 0);
    b += q.question;
    for (const auto &r : rrs) {
        put16(b, 0xC00C);
        put16(b, r.type);
        put16(b, 1);
        put32(b, r.ttl);
        put16(b, r.rdata.size());
        b += r.rdata;
    }
    return b;
}

// ---- a scripted name server ------------------------------------------------

// Listens on address:53 and answers each query with whatever script returns
// (nothing: silence). Served by runUntil below.
class ScriptedServer {
public:
    std::function<std::vector<std::string>(const Query &)> script;
    std::vector<Query> queries;
    std::string address;

    explicit ScriptedServer(const std::string &a) : address(a)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in s;
        memset(&s, 0, sizeof(s));
        s.sin_family = AF_INET;
        s.sin_port = htons(53);
        s.sin_addr = inaddr(a);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        if (bind(fd, (struct sockaddr *)&s, sizeof(s)) != 0)
            ADD_FAILURE() << "bind " << a << ":53: " << strerror(errno);
        fcntl(fd, F_SETFL, O_NONBLOCK);
        all().push_back(this);
    }
    ~ScriptedServer()
    {
        close(fd);
        auto &v = all();
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == this) {
                v.erase(v.begin() + i);
                break;
            }
        }
    }
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    // Sends a datagram from this server's socket.
    void sendTo(const struct sockaddr_in &to, const std::string &msg)
    {
        sendto(fd, msg.data(), msg.size(), 0, (const struct sockaddr *)&to, sizeof(to));
    }

    void pump()
    {
        char buf[1024];
        for (;;) {
            struct sockaddr_in from;
            socklen_t len = sizeof(from);
            ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr *)&from, &len);
            if (n <= 0)
                return;
            Query q;
            if (!parse(std::string(buf, n), q))
                continue;
            q.server = address;
            lastPeer = from;
            queries.push_back(q);
            if (script) {
                for (const auto &r : script(q))
                    sendTo(from, r);
            }
        }
    }

    struct sockaddr_in lastPeer {};

    static std::vector<ScriptedServer *> &all()
    {
        static std::vector<ScriptedServer *> v;
        return v;
    }

private:
    int fd = -1;

    static bool parse(const std::string &m, Query &q)
    {
        if (m.size() < 17)
            return false;
        q.id = ((unsigned char)m[0] << 8) | (unsigned char)m[1];
        size_t p = 12;
        while (p < m.size() && m[p] != 0) {
            size_t l = (unsigned char)m[p];
            if (!q.name.empty())
                q.name += '.';
            q.name += m.substr(p + 1, l);
            p += l + 1;
        }
        if (p + 5 > m.size())
            return false;
        q.type = ((unsigned char)m[p + 1] << 8) | (unsigned char)m[p + 2];
        q.question = m.substr(12, p + 5 - 12);
        q.at = loop_dtime;
        return true;
    }
};

// ---- dnsmasq ---------------------------------------------------------------

// A real name server: dnsmasq on address:53 with the given records (its
// options), authoritative for ".test" (unknown names there are NXDOMAIN),
// logging every query so that a test can count what reached it.
class Dnsmasq {
public:
    Dnsmasq(const std::string &a, const std::vector<std::string> &options) : address(a)
    {
        char tmpl[] = "/tmp/quarn-dnsmasq-XXXXXX";
        int lfd = mkstemp(tmpl);
        if (lfd >= 0)
            close(lfd);
        log = tmpl;
        // clang-format off
        std::vector<std::string> args = {"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                         "--bind-interfaces", "--listen-address=" + a, "--port=53",
                                         "--local=/test/", "--log-queries", "--log-facility=" + log,
                                         "--pid-file=", "--user=root", "--group=root", "--cache-size=0"};
        // clang-format on
        for (const auto &o : options)
            args.push_back(o);
        pid = fork();
        if (pid == 0) {
            std::vector<char *> argv;
            for (auto &s : args)
                argv.push_back(s.data());
            argv.push_back(nullptr);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execvp("dnsmasq", argv.data());
            _exit(127);
        }
        // Ready once it answers a query. A loaded machine may take its time
        // to start it; one that exited (its address taken) never will.
        int s = socket(AF_INET, SOCK_DGRAM, 0);
        struct timeval tv = {0, 100000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        struct sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        to.sin_addr = inaddr(a);
        char q[64], r[512];
        size_t n = rfc1035BuildAQuery("ready.test", q, sizeof(q), 1, nullptr);
        for (int i = 0; i < 300; ++i) {
            sendto(s, q, n, 0, (struct sockaddr *)&to, sizeof(to));
            if (recv(s, r, sizeof(r), 0) > 0) {
                ready = true;
                break;
            }
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
        }
        close(s);
    }
    ~Dnsmasq()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        unlink(log.c_str());
    }
    Dnsmasq(const Dnsmasq &) = delete;
    Dnsmasq &operator=(const Dnsmasq &) = delete;

    // Queries for name that reached the server (its "query[...] name" lines).
    int queriesFor(const std::string &name) const
    {
        std::string text = readFile(log);
        return commtest::countOf(text, "] " + name + " from ");
    }

    static std::string readFile(const std::string &path)
    {
        std::string s;
        FILE *f = fopen(path.c_str(), "r");
        if (!f)
            return s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
            s.append(buf, n);
        fclose(f);
        return s;
    }

    std::string address;
    std::string log;
    pid_t pid = -1;
    bool ready = false;
};

// Points this process's system resolver (what gethostbyname asks after
// /etc/hosts) at a name server of the test's own for as long as it lives.
// /etc/resolv.conf names a server off the machine, which a test never asks.
class SystemResolver {
public:
    explicit SystemResolver(const std::string &address)
    {
        res_init();
        saved_options = _res.options;
        saved_retrans = _res.retrans;
        saved_retry = _res.retry;
        _res.nscount = 1;
        memset(&_res.nsaddr_list[0], 0, sizeof(_res.nsaddr_list[0]));
        _res.nsaddr_list[0].sin_family = AF_INET;
        _res.nsaddr_list[0].sin_port = htons(53);
        _res.nsaddr_list[0].sin_addr = inaddr(address);
        // No search list, one try: a name is asked as written, once.
        _res.dnsrch[0] = nullptr;
        _res.defdname[0] = '\0';
        _res.retry = 1;
        _res.retrans = 5;
        // Not replaced by a reload when /etc/resolv.conf changes.
        _res.options |= RES_NORELOAD;
    }
    // Back to /etc/resolv.conf (res_init also closes the sockets it used).
    ~SystemResolver()
    {
        _res.options = saved_options;
        _res.retrans = saved_retrans;
        _res.retry = saved_retry;
        res_init();
    }
    SystemResolver(const SystemResolver &) = delete;
    SystemResolver &operator=(const SystemResolver &) = delete;

private:
    unsigned long saved_options;
    int saved_retrans, saved_retry;
};

// ---- the loop and the configuration -----------------------------------------

// done(), after the scripted servers have answered what reached them.
inline std::function<bool()> afterServing(const std::function<bool()> &done)
{
    return [&done] {
        for (auto *s : ScriptedServer::all())
            s->pump();
        return done();
    };
}

// The test loops, also serving the scripted servers before each look at
// done(): on the real clock, and skipping the waits on the loop's clock.
inline bool runUntil(const std::function<bool()> &done, double limit = 5.0)
{
    return commtest::runUntil(afterServing(done), limit);
}

inline void runFor(double seconds)
{
    runUntil([] { return false; }, seconds);
}

inline bool runSkipping(const std::function<bool()> &done, double limit = 60.0)
{
    return commtest::runSkipping(afterServing(done), limit);
}

inline void skipFor(double seconds)
{
    runSkipping([] { return false; }, seconds);
}

// The DNS directives at their defaults, then the given name servers.
inline void configure(const std::vector<std::string> &servers)
{
    wordlistFreeAll(&Config.dns_nameservers);
    for (const auto &s : servers)
        wordlistAppend(&Config.dns_nameservers, s.c_str());
    Config.dns_retransmit_interval = 5;
    Config.dns_timeout = 120;
    Config.ignore_unknown_nameservers = 1;
    Config.udp_incoming_address = addrAny;
    Config.udp_outgoing_address = addrNone;
    Config.positive_dns_ttl = 6 * 3600;
    Config.negative_dns_ttl = 60;
    Config.ipcache_size = 1024;
    Config.ipcache_low = 90;
    Config.ipcache_high = 95;
    Config.fqdncache_size = 1024;
}

// Restarts the client on a new server list, as a reconfiguration does.
inline void restartClient(const std::vector<std::string> &servers)
{
    idnsStop();
    configure(servers);
    idnsInitialize();
}

inline std::string report(const char *action)
{
    cachemgr_action *a = cachemgrFindAction(action);
    if (!a)
        return "";
    return reportText(a->handler);
}

// The report as it read at time when. The caches print ages and times to
// live against curtime, which the loop moves on (possibly past a second
// boundary) between an answer and the report.
inline std::string reportAt(const char *action, time_t when)
{
    time_t saved = curtime;
    curtime = when;
    std::string s = report(action);
    curtime = saved;
    return s;
}

// Queries on the client's retransmission list (the lines of the "idns"
// queue).
inline int pendingQueries()
{
    std::string r = report("idns");
    size_t from = r.find("------ ---- ----- ---------- ---------\n");
    size_t to = r.find("\nNameservers:");
    if (from == std::string::npos || to == std::string::npos)
        return 0;
    from += strlen("------ ---- ----- ---------- ---------\n");
    return (int)std::count(r.begin() + from, r.begin() + to, '\n');
}

// Whether the client's once-a-second check is queued (the "events" list).
inline bool checkEventQueued()
{
    return reportText(eventDump).find("\nidnsCheckQueue\t") != std::string::npos;
}

// Ends every query still pending (a test that left one would otherwise
// have its resends and check events run into the next test's schedule).
// Their requesters' data must already be invalid.
inline void drainQueries()
{
    int interval = Config.dns_retransmit_interval, timeout = Config.dns_timeout;
    Config.dns_retransmit_interval = 0;
    Config.dns_timeout = 0;
    EXPECT_TRUE(runUntil([] { return pendingQueries() == 0; }, 5.0));
    Config.dns_retransmit_interval = interval;
    Config.dns_timeout = timeout;
}

// What every DNS test fixture has: callback data that stays valid until the
// test ends, and the log written since the test began.
class Fixture : public ::testing::Test {
protected:
    void SetUp() override { logStart = commtest::logText().size(); }
    void TearDown() override
    {
        for (auto *g : held)
            cbdataFree(g);
        held.clear();
    }
    template <class T>
    void *cb(T *p)
    {
        generic_cbdata *g = commtest::cbFor(p);
        held.push_back(g);
        return g;
    }
    std::string logSinceStart() { return commtest::logText().substr(logStart); }
    std::vector<generic_cbdata *> held;
    size_t logStart = 0;
};

// What one lookup delivered.
struct Answer {
    int calls = 0;
    int n = 0;
    std::string error;
    std::vector<Record> records;
    std::vector<std::string> names; // PTR data
};

inline void recordAnswer(void *data, rfc1035_record_t *answers, int n, const char *error)
{
    Answer *a = commtest::from<Answer>(data);
    a->calls++;
    a->n = n;
    a->error = error ? error : "";
    for (int i = 0; i < n; ++i) {
        a->records.push_back(
            Record{answers[i].type, answers[i].ttl, std::string(answers[i].rdata, answers[i].rdlength)});
        if (answers[i].type == RFC1035_TYPE_PTR)
            a->names.push_back(answers[i].rdata);
    }
}

} // namespace dnstest

#endif
