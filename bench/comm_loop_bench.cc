// Request rate of one active keep-alive connection while 0, 1,000 and 10,000
// idle connections stay open on the same server: a pass of the loop should
// cost what is ready, not what is open. The server is the small reply
// server of the tests, run by this process's main-loop pair (eventRun +
// comm_poll); a forked client opens the idle connections, then times
// request/reply exchanges on one more.
//
// Not a test: run it by hand (Release build) and report the figures.
//   comm_loop_bench [seconds per run, default 3] [runs per case, default 3]
#include "cache_cf.h"
#include "comm.h"
#include "debug.h"
#include "event.h"
#include "globals.h"
#include "reply_server_testlib.h"
#include "tools.h"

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

// The client: idle connections, a warm-up, then exchanges for `seconds`.
// Writes the rate (exchanges per second) to `out`; exits non-zero on failure.
[[noreturn]] void client(unsigned short port, int idle, double seconds, int out)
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
    long n = 0;
    double start = now(), end = start + seconds;
    while (now() < end) {
        if (!replyserver::exchange(c))
            _exit(1);
        n++;
    }
    double rate = n / (now() - start);
    if (write(out, &rate, sizeof(rate)) != sizeof(rate))
        _exit(1);
    _exit(0);
}

// One run: the rate seen by the client, or -1.
double run(replyserver::Server *s, int idle, double seconds)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        client(s->port, idle, seconds, pipefd[1]);
    }
    close(pipefd[1]);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        eventRun();
        int ms = eventMsecToNext();
        comm_poll(ms < 0 ? 0 : ms > 100 ? 100 : ms);
    }
    double rate = -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && read(pipefd[0], &rate, sizeof(rate)) != sizeof(rate))
        rate = -1;
    close(pipefd[0]);
    // The client's connections close with it: let the server see them go.
    for (double until = now() + 5; s->open > 0 && now() < until;)
        comm_poll(10);
    return rate;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    int runs = argc > 2 ? atoi(argv[2]) : 3;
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
    double base = 0;
    for (int idle : {0, 1000, 10000}) {
        if (idle + 20 > Quarn_MaxFD) { // each side holds them all
            printf("%6d idle: skipped (descriptor limit %d)\n", idle, Quarn_MaxFD);
            continue;
        }
        std::vector<double> rates;
        for (int r = 0; r < runs; r++)
            rates.push_back(run(&s, idle, seconds));
        std::sort(rates.begin(), rates.end());
        double median = rates[rates.size() / 2];
        if (idle == 0)
            base = median;
        printf("%6d idle: %9.0f requests/s", idle, median);
        if (base > 0 && idle > 0)
            printf("  (%+.1f %% against 0 idle)", (median / base - 1) * 100);
        printf("\n");
        fflush(stdout);
    }
    replyserver::stop(&s);
    return 0;
}
