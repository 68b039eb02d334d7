// The wall clock and the loop's clock; see clock.h.
#include "clock.h"
#include "globals.h"

#include <cmath>
#include <sys/time.h>
#include <time.h>

// Added to the monotonic clock: time that tests skipped with clockAdvance.
static double loop_skipped = 0;

time_t clockUpdate(void)
{
    gettimeofday(&current_time, nullptr);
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

int clockMsecUntil(double when)
{
    // The microsecond off absorbs the rounding error of when itself (a
    // due time of exactly 2.5 s ahead must not read as 2501 ms).
    return (int)std::ceil((when - loop_dtime) * 1000.0 - 0.001);
}
