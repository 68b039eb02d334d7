// Shared by the targets that run the server's own machinery on an input:
// one process-wide set-up (pools, the descriptor table and poll loop, a
// memory-only store, the configuration from its defaults and a target's
// lines, the debug log into /dev/null at a level that formats every
// message), a private network, the loop pair the server runs, and the
// pieces an input is cut into as reads would cut it.
#ifndef QUARN_FUZZ_SERVER_H
#define QUARN_FUZZ_SERVER_H

#include "fuzz_check.h"

#include "access_log.h"
#include "acl.h"
#include "authenticate.h"
#include "cache_cf.h"
#include "cbdata.h"
#include "client_db.h"
#include "clock.h"
#include "comm.h"
#include "debug.h"
#include "errorpage.h"
#include "event.h"
#include "fd.h"
#include "forward.h"
#include "fqdncache.h"
#include "globals.h"
#include "htcp.h"
#include "HttpHeader.h"
#include "HttpReply.h"
#include "icp.h"
#include "ident.h"
#include "ipcache.h"
#include "mem.h"
#include "MemObject.h"
#include "mime.h"
#include "neighbors.h"
#include "net_db.h"
#include "pconn.h"
#include "refresh.h"
#include "stmem.h"
#include "store.h"
#include "store_dir.h"
#include "tools.h"
#include "url.h"
#include "util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUARN_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUARN_FUZZ_ASAN 1
#endif
#ifdef QUARN_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

// The process gets a network of its own with only loopback up: whatever
// an input names (a data port, a host to ping) can reach nothing but this
// process, neither other programs on the machine nor another one. Where
// that is not allowed the target runs on the shared loopback and says so.
// Sockets a target opens before fuzzServerSetup need it first.
static inline void fuzzPrivateNetwork(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        fprintf(stderr, "fuzz: no private network (%s); running on the machine's loopback\n", strerror(errno));
        return;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr = {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags |= IFF_UP, ioctl(s, SIOCSIFFLAGS, &ifr) != 0))
        fprintf(stderr, "fuzz: cannot bring up loopback: %s\n", strerror(errno));
    if (s >= 0)
        close(s);
}

// Defined by the corpus replayer alone. Replays run under CTest beside the
// rest of the suite, where on a busy machine a helper process can take
// longer to start than a fuzzing run may wait before it calls an input a
// hang, and loopback bytes take long enough to arrive that passes find
// nothing to do meanwhile, each moving the clock by up to a second.
extern "C" __attribute__((weak)) const int fuzz_replaying;

static inline bool fuzzReplaying(void)
{
    return &fuzz_replaying != nullptr && fuzz_replaying;
}

// Runs the server's loop pair until done() holds, with `pump` (the
// in-process peers' side, which says whether it did anything) between
// passes. It never sleeps: when neither side has anything to do, time
// jumps to the next event or the next whole second, so that time-outs
// fall due at once. False when done() still does not hold after
// `limit` seconds of that clock (a day when replaying: every late byte
// may have cost a time-out's worth): the code under test waits for
// something no time-out ends.
template <class Done, class Pump>
static inline bool fuzzRunUntil(Done done, Pump pump, double limit = 3600.0)
{
    clockUpdate();
    if (fuzzReplaying())
        limit = std::max(limit, 86400.0);
    const double end = loop_dtime + limit;
    for (long passes = 0; !done(); ++passes) {
        if (loop_dtime > end || passes > 1000000) {
            fprintf(stderr, "fuzzRunUntil: not done after %ld passes and %.3f s of its clock\n", passes,
                    loop_dtime - (end - limit));
            return false;
        }
        const bool busy = pump();
        eventRun();
        if (comm_poll(0) == COMM_SUCCESS || busy)
            continue;
        if (done())
            break;
        // With no event at all the queue says 10 ms: time-outs are only
        // scanned each whole second, so the clock may go there.
        const int to_event_ms = eventMsecToNext();
        const double to_scan = std::floor(loop_dtime) + 1.0 - loop_dtime;
        const double to_event = to_event_ms == 10 ? to_scan : to_event_ms / 1000.0;
        clockAdvanceAll(std::max(std::min(to_event, to_scan), 0.0) + 0.001);
    }
    return true;
}

// For targets whose peers are other processes (helper programs, through
// helper_relay.c): an idle pass waits (a millisecond at most) for any
// descriptor with a read handler or any of `peer_fds` to become readable,
// instead of moving time. False when done() does not hold within
// `seconds` of real time.
static inline double fuzzWaitSeconds(void)
{
    return fuzzReplaying() ? 300.0 : 10.0;
}

template <class Done, class Pump, class PeerFds>
static inline bool fuzzRunWaiting(Done done, Pump pump, PeerFds peer_fds, double seconds = fuzzWaitSeconds())
{
    // Real seconds: the clocks of the server may be moved meanwhile.
    auto now = [] {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    };
    const double end = now() + seconds;
    while (!done()) {
        if (now() > end)
            return false;
        const bool busy = pump();
        eventRun();
        if (comm_poll(0) == COMM_SUCCESS || busy)
            continue;
        std::vector<struct pollfd> fds;
        for (int fd = 0; fd <= biggest_fd; ++fd)
            if (fd_table[fd].flags.open && fd_table[fd].read_handler)
                fds.push_back({fd, POLLIN, 0});
        for (int fd : peer_fds())
            fds.push_back({fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 1);
        clockUpdate();
    }
    return true;
}

template <class Done>
static inline bool fuzzRunUntil(Done done, double limit = 3600.0)
{
    return fuzzRunUntil(
        done, [] { return false; }, limit);
}

// A scratch directory for the process (a cache directory some modules
// need), removed at exit.
static inline std::string fuzzScratchDir(void)
{
    static std::string dir;
    if (dir.empty()) {
        char tmpl[] = "/tmp/quarn-fuzz-XXXXXX";
        FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
        dir = tmpl;
        chmod(dir.c_str(), 0777);
        atexit([] { (void)!system(("rm -rf " + dir).c_str()); });
    }
    return dir;
}

// Once per process: the server's modules a fetch goes through, the
// default configuration plus `lines`, and a debug log that formats every
// message of every section up to `level` into /dev/null.
static inline void fuzzServerSetup(std::initializer_list<const char *> lines, int level = 9)
{
#ifdef QUARN_FUZZ_ASAN
    // What the set-up makes lives as long as the process; the tables that
    // hold some of it go with the static destructors, before the leak
    // check at exit would find it still held.
    __lsan_disable();
#endif
    fuzzPrivateNetwork();
    signal(SIGPIPE, SIG_IGN);
    // Helper programs that end are reaped, as the server reaps them.
    signalInstall(SIGCHLD, reapChildren, SA_NODEFER | SA_RESTART);
    // The start-up order of the server's main(); its hooks were set before
    // the first input (fuzz_wiring.cc).
    memTypesInit();
    cbdataInit();
    eventModuleInit();
    clockUpdate();
    configApplyDefaults();
    debug_log = getenv("FUZZ_DEBUG") ? stderr : fopen("/dev/null", "w");
    debugBufferedLogs = 1; // a write per message would be most of a run
    for (int i = 0; i < MAX_DEBUG_SECTIONS; ++i)
        debugLevels[i] = level;
    // Nothing an input names is looked up off this process.
    configApplyDefaultLine("dns_nameservers 127.0.0.1");
    configApplyDefaultLine("error_directory " QUARN_SOURCE_DIR "/etc/errors");
    configApplyDefaultLine("cache_store_log none");
    configApplyDefaultLine("cache_access_log none");
    configApplyDefaultLine("visible_hostname fuzz.test");
    for (const char *line : lines)
        configApplyDefaultLine(line);
    // No unset defaults: they would add a cache directory on disk.
    opt_dns_tests = 0;
    // As the server: the kernel hands out no descriptor beyond the table.
    raiseResourceLimits();
    commModuleInit();
    commPollInit();
    httpHeaderInitialize();
    httpReplyInitialize();
    urlInitialize();
    ipcache_init();
    fqdncacheInitialize();
    errorLoadPages();
    storeSettingsDefaults();
    if (Config.cacheSwap.n_configured > 0)
        FUZZ_CHECK(storeDirCreateAll() == 0);
    storeStartup();
    if (Config.cacheSwap.n_configured == 0)
        store_dirs_rebuilding = 0; // nothing on disk to rebuild from
    else
        FUZZ_CHECK(fuzzRunUntil([] { return store_dirs_rebuilding == 0; }, 60.0));
    mimeInit(QUARN_SOURCE_DIR "/etc/mime.conf");
    pconnSetup();
    refreshSetup();
    clientdbSetup();
    authenticateInitSchemes();
    accessLogStart();
    identLookupTableInit();
#ifdef QUARN_FUZZ_ASAN
    __lsan_enable();
#endif
}

// Cuts an input into pieces the way reads cut a stream: every piece is
// `size` bytes but the last. size 0 keeps the input whole.
static inline std::vector<std::string> fuzzPieces(const std::string &data, size_t size)
{
    std::vector<std::string> out;
    if (size == 0) {
        out.push_back(data);
        return out;
    }
    for (size_t at = 0; at < data.size(); at += size)
        out.push_back(data.substr(at, size));
    return out;
}

// A piece size from one input byte: small ones (a byte at a time, a few
// bytes) and the sizes around the readers' buffers alike.
static inline size_t fuzzPieceSize(uint8_t b)
{
    static const size_t sizes[] = {0, 1, 2, 3, 7, 64, 511, 512, 1023, 1024, 4095, 4096, 4097, 8191, 8192, 8193};
    return b < 16 ? sizes[b] : b;
}

// Marks the bytes of buf after `used` (of `size`) as unreadable under
// AddressSanitizer: a fixed receive buffer keeps the bytes of the last
// longer datagram there, and reading them is a fault even when it lies
// inside the buffer. fuzzBufferOpen makes it all usable again.
static inline void fuzzBufferClose(void *buf, size_t used, size_t size)
{
#ifdef QUARN_FUZZ_ASAN
    if (used < size)
        __asan_poison_memory_region(static_cast<char *>(buf) + used, size - used);
#else
    (void)buf;
    (void)used;
    (void)size;
#endif
}

static inline void fuzzBufferOpen(void *buf, size_t size)
{
#ifdef QUARN_FUZZ_ASAN
    __asan_unpoison_memory_region(buf, size);
#else
    (void)buf;
    (void)size;
#endif
}

// What an entry holds in memory, reply header and body.
static inline std::string fuzzEntryText(const StoreEntry *e)
{
    const int64_t n = e->mem_obj ? e->mem_obj->inmem_hi : 0;
    std::string s(static_cast<size_t>(n), '\0');
    if (n > 0)
        memCopy(&e->mem_obj->data, 0, s.data(), static_cast<size_t>(n));
    return s;
}

// With FUZZ_SHOW set in the environment, a target prints what it made of
// an input (replaying one case shows what it does).
static inline void fuzzShow(const char *what, const std::string &text)
{
    static const bool show = getenv("FUZZ_SHOW") != nullptr;
    if (show) {
        fprintf(stderr, "---- %s (%zu bytes)\n", what, text.size());
        fwrite(text.data(), 1, text.size(), stderr);
        fprintf(stderr, "\n----\n");
    }
}

static inline struct sockaddr_in fuzzLoopback(const char *addr, unsigned short port)
{
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

// A UDP socket of the target's own (a neighbour, a router) bound to
// addr:port (port 0: any), non-blocking; *bound gets its address.
static inline int fuzzUdpSocket(const char *addr, unsigned short port, struct sockaddr_in *bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    *bound = fuzzLoopback(addr, port);
    socklen_t len = sizeof(*bound);
    FUZZ_CHECK(fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(bound), sizeof(*bound)) == 0);
    FUZZ_CHECK(getsockname(fd, reinterpret_cast<sockaddr *>(bound), &len) == 0);
    return fd;
}

// The datagrams waiting on such a socket.
static inline std::vector<std::string> fuzzDrainDatagrams(int fd)
{
    std::vector<std::string> out;
    char buf[65536];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) >= 0)
        out.emplace_back(buf, static_cast<size_t>(n));
    return out;
}

#endif
