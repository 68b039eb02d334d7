// Request rate of one active keep-alive connection while 0, 1,000 and 10,000
// idle connections stay open on the same server: a pass of the loop should
// cost what is ready, not what is open. The server is the small reply
// server of the tests, run by this process's main-loop pair (eventRun +
// comm_poll); a forked client opens the idle connections, then times
// request/reply exchanges on one more.
//
// Two figures per case: the rate the client saw, and the server's CPU time
// per request over the same window, each as the median and the best of the
// runs. On a machine shared with other work both swing with the load; the
// best run is the least disturbed one.
//
// Not a test: run it by hand (Release build) and report the figures.
//   comm_loop_bench [seconds per run, default 3] [runs per case, default 5]
#include "cache_cf.h"
#include "comm.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "reply_server_testlib.h"
#include "clock.h"
#include "tools.h"
#include "wiring.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double cpuSeconds()
{
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// The client: idle connections, a warm-up, then exchanges for `seconds`.
// Tells the server on `marks` where its timed window begins ('B') and ends
// ('E'), then writes its rate; exits non-zero on failure.
[[noreturn]] void client(unsigned short port, int idle, double seconds, int marks)
{
    std::vector<int> idlers;
    for (int i = 0; i < idle; i++) {
        int c = replyserver::connectTo(port);
        if (c < 0) {
            fprintf(stderr, "idle connection %d failed\n", i);
            _exit(1);
        }
        idlers.push_back(c);
    }
    int c = replyserver::connectTo(port);
    if (c < 0)
        _exit(1);
    // Let the server accept every idle connection before the clock starts.
    for (double until = now() + 1.0; now() < until;)
        if (!replyserver::exchange(c))
            _exit(1);
    if (write(marks, "B", 1) != 1)
        _exit(1);
    long n = 0;
    double start = now(), end = start + seconds;
    while (now() < end) {
        if (!replyserver::exchange(c))
            _exit(1);
        n++;
    }
    double rate = n / (now() - start);
    if (write(marks, "E", 1) != 1 || write(marks, &rate, sizeof(rate)) != sizeof(rate))
        _exit(1);
    _exit(0);
}

// What the server sees of one run, read from the client's marks through
// the loop like any other descriptor (no extra calls per pass).
struct Window {
    int fd = -1;
    bool ended = false; // the client's rate has come, or its pipe closed
    double cpu_begin = 0, cpu_end = 0;
    long replies_begin = 0, replies_end = 0;
    double rate = -1;
    replyserver::Server *server = nullptr;
};

void readMarks(int fd, void *data)
{
    auto *w = static_cast<Window *>(data);
    char mark;
    ssize_t n = read(fd, &mark, 1);
    if (n == 1 && mark == 'B') {
        w->cpu_begin = cpuSeconds();
        w->replies_begin = w->server->replies;
    } else if (n == 1 && mark == 'E') {
        w->cpu_end = cpuSeconds();
        w->replies_end = w->server->replies;
        if (read(fd, &w->rate, sizeof(w->rate)) != sizeof(w->rate))
            w->rate = -1;
        w->ended = true;
        return;
    } else if (n <= 0) {
        w->ended = true;
        return;
    }
    commSetSelect(fd, COMM_WANT_READ, readMarks, w, 0);
}

struct Result {
    double rate;        // exchanges per second the client saw
    double cpu_per_req; // server CPU microseconds per reply
};

Result run(replyserver::Server *s, int idle, double seconds)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {-1, -1};
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        client(s->port, idle, seconds, pipefd[1]);
    }
    close(pipefd[1]);
    Window w;
    w.fd = pipefd[0];
    w.server = s;
    fd_open(w.fd, FD_PIPE, "bench marks");
    commSetSelect(w.fd, COMM_WANT_READ, readMarks, &w, 0);
    while (!w.ended) {
        eventRun();
        int ms = eventMsecToNext();
        comm_poll(ms < 0 ? 0 : ms > 100 ? 100 : ms);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    commSetSelect(w.fd, COMM_WANT_READ, nullptr, nullptr, 0);
    fd_close(w.fd);
    close(w.fd);
    // The client's connections close with it: let the server see them go.
    for (double until = now() + 5; s->open > 0 && now() < until;)
        comm_poll(10);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || w.replies_end <= w.replies_begin)
        return {-1, -1};
    return {w.rate, (w.cpu_end - w.cpu_begin) * 1e6 / (w.replies_end - w.replies_begin)};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void printCase(int idle, const std::vector<double> &rates, const std::vector<double> &cpus, double base_rate,
               double base_cpu)
{
    const double rate = median(rates), best_rate = *std::max_element(rates.begin(), rates.end());
    const double cpu = median(cpus), best_cpu = *std::min_element(cpus.begin(), cpus.end());
    printf("%6d idle: median %7.0f requests/s, %6.2f us server CPU per request; best %7.0f/s, %6.2f us", idle, rate,
           cpu, best_rate, best_cpu);
    if (base_rate > 0)
        printf("  (best against 0 idle: rate %+.1f %%, CPU %+.1f %%)", (best_rate / base_rate - 1) * 100,
               (best_cpu / base_cpu - 1) * 100);
    printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    wiringSetHooks();
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    int runs = argc > 2 ? atoi(argv[2]) : 5;
    signal(SIGPIPE, SIG_IGN);
    debug_log = stderr;
    for (int i = 0; i < MAX_DEBUG_SECTIONS; i++)
        debugLevels[i] = 0;
    clockUpdate();
    configApplyDefaults();
    raiseResourceLimits();
    commModuleInit();
    commPollInit();
    replyserver::Server s;
    if (!replyserver::start(&s)) {
        fprintf(stderr, "cannot listen\n");
        return 1;
    }
    printf("descriptor table: %d entries; %g s per run, median of %d runs\n", Quarn_MaxFD, seconds, runs);
    const int cases[] = {0, 1000, 10000};
    std::vector<double> rates[3], cpus[3];
    // Rounds of every case in turn, so that the load of a shared machine
    // falls on all of them alike.
    for (int r = 0; r < runs; r++) {
        for (int c = 0; c < 3; c++) {
            if (cases[c] + 20 > Quarn_MaxFD) // each side holds them all
                continue;
            Result res = run(&s, cases[c], seconds);
            rates[c].push_back(res.rate);
            cpus[c].push_back(res.cpu_per_req);
        }
    }
    for (int c = 0; c < 3; c++) {
        if (rates[c].empty())
            printf("%6d idle: skipped (descriptor limit %d)\n", cases[c], Quarn_MaxFD);
        else if (c == 0)
            printCase(cases[c], rates[c], cpus[c], 0, 0);
        else
            printCase(cases[c], rates[c], cpus[c], *std::max_element(rates[0].begin(), rates[0].end()),
                      *std::min_element(cpus[0].begin(), cpus[0].end()));
    }
    replyserver::stop(&s);
    return 0;
}
