// Test support shared by the descriptor, socket, poll-loop, disk, log-file
// and child-program tests: a fresh descriptor table, cache.log captured in a
// file, and drivers for the real main-loop pair (eventRun + comm_poll), one
// on the real clock and one that skips the waits.
#ifndef QUARN_COMM_TESTKIT_H
#define QUARN_COMM_TESTKIT_H

#include "cache_cf.h"
#include "cbdata.h"
#include "comm.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace commtest {

// cache.log for this test process: a real file, so children can inherit it.
inline std::string &logPath()
{
    static std::string path;
    return path;
}

inline void startLog()
{
    if (logPath().empty()) {
        char tmpl[] = "/tmp/quarn-comm-test-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0)
            close(fd);
        logPath() = tmpl;
        atexit([] { unlink(logPath().c_str()); });
    }
    if (debug_log && debug_log != stderr)
        fclose(debug_log);
    debug_log = fopen(logPath().c_str(), "w+");
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        debugLevels[i] = 1;
    debugLevels[5] = debugLevels[6] = debugLevels[50] = debugLevels[51] = debugLevels[54] = 9;
}

// The whole content of a file; empty when it cannot be read.
inline std::string fileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string logText()
{
    fflush(debug_log);
    return fileText(logPath());
}

inline int countOf(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        n++;
    return n;
}

// A port of 127.0.0.1 that refuses connections for as long as this lives:
// it stays bound (never listening), so no other program can start
// listening on it between the attempts of a connect, and no attempt can
// connect its socket to itself.
struct RefusingPort {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    unsigned short port = 0;
    RefusingPort()
    {
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
        port = ntohs(a.sin_port);
    }
    ~RefusingPort() { close(fd); }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
};

// A listening socket with a read handler, as a running server always has,
// so that comm_poll has something to wait on.
inline void keeperRead(int, void *) {}

inline int openKeeper()
{
    struct in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    int fd = comm_open(SOCK_STREAM, 0, lo, 0, COMM_OPEN_NONBLOCK, 0, "keeper");
    comm_listen(fd);
    commSetSelect(fd, COMM_WANT_READ, keeperRead, nullptr, 0);
    return fd;
}

// One process-wide set-up: the table, the poll loop, cache.log.
inline int setUpProcess()
{
    static int keeper = -1;
    if (keeper >= 0)
        return keeper;
    signal(SIGPIPE, SIG_IGN);
    clockUpdate();
    configApplyDefaults();
    startLog();
    commModuleInit();
    commPollInit();
    keeper = openKeeper();
    return keeper;
}

// Runs the main-loop pair until done() or the time limit (seconds).
inline bool runUntil(const std::function<bool()> &done, double limit = 5.0)
{
    clockUpdate();
    double end = current_dtime + limit;
    while (!done()) {
        if (current_dtime > end)
            return false;
        eventRun();
        int ms = eventMsecToNext();
        if (ms < 0)
            ms = 0;
        if (ms > 50)
            ms = 50;
        comm_poll(ms);
        clockUpdate();
    }
    return true;
}

// Runs the main-loop pair like runUntil, but never sleeps: each pass waits
// for nothing, and when it finds nothing ready the loop's clock jumps to the
// next due event or the next whole second (when descriptor time-outs are
// scanned). The loop's clock moves by those jumps alone, so the times a test
// reads from it are its schedule's, however slow the machine. limit is in
// seconds of the loop's clock (and, against a loop that never idles, of
// real time). For tests whose peers answer at once (loopback) or never.
inline bool runSkipping(const std::function<bool()> &done, double limit = 60.0)
{
    struct Frozen {
        Frozen() { clockFreezeLoop(true); }
        ~Frozen() { clockFreezeLoop(false); }
    } frozen;
    double end = loop_dtime + limit;
    const double real_end = current_dtime + std::max(limit, 30.0);
    while (!done()) {
        if (loop_dtime > end || current_dtime > real_end)
            return false;
        eventRun();
        if (comm_poll(0) == COMM_SUCCESS)
            continue; // something was ready: look again before time moves
        // Peers answer (or note) what the pass sent before time moves on.
        if (done())
            return true;
        double to_event = eventMsecToNext() / 1000.0;
        double to_scan = std::floor(loop_dtime) + 1.0 - loop_dtime;
        // A millisecond past it, as a real loop is always a little late:
        // "due" must not hang on the rounding of the due time.
        clockAdvance(std::max(std::min(to_event, to_scan), 0.0) + 0.001);
    }
    return true;
}

inline struct in_addr loopback()
{
    struct in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    return lo;
}

// Callback data pointing at a test's own record.
template <class T>
generic_cbdata *cbFor(T *p)
{
    generic_cbdata *g = cbdataAlloc(generic_cbdata);
    g->data = p;
    return g;
}

template <class T>
T *from(void *data)
{
    return static_cast<T *>(cbdataCast<generic_cbdata>(data)->data);
}

} // namespace commtest

#endif
