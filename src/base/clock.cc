// The wall clock and the loop's clock; see clock.h.
#include "clock.h"
#include "globals.h"

#include <sys/time.h>
#include <time.h>

// Added to the monotonic clock: time that tests skipped with clockAdvance;
// and to the wall clock, what they skipped with clockAdvanceAll.
static double loop_skipped = 0;
static double wall_skipped = 0;

time_t clockUpdate(void)
{
    gettimeofday(&current_time, nullptr);
    if (wall_skipped > 0) {
        const double t = (double)current_time.tv_sec + (double)current_time.tv_usec / 1000000.0 + wall_skipped;
        current_time.tv_sec = (time_t)t;
        current_time.tv_usec = (suseconds_t)((t - (double)current_time.tv_sec) * 1000000.0);
    }
    current_dtime = (double)current_time.tv_sec + (double)current_time.tv_usec / 1000000.0;
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    loop_dtime = (double)mono.tv_sec + (double)mono.tv_nsec / 1e9 + loop_skipped;
    loop_time = (time_t)loop_dtime;
    return curtime = current_time.tv_sec;
}

void clockAdvance(double seconds)
{
    if (seconds > 0)
        loop_skipped += seconds;
    clockUpdate();
}

void clockAdvanceAll(double seconds)
{
    if (seconds > 0)
        wall_skipped += seconds;
    clockAdvance(seconds);
}
