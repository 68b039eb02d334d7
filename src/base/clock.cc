// The wall clock and the loop's clock; see clock.h.
#include "clock.h"
#include "globals.h"

#include <cmath>
#include <sys/time.h>
#include <time.h>

// Added to the monotonic clock: time that tests skipped with clockAdvance;
// and to the wall clock, what they skipped with clockAdvanceAll.
static double loop_skipped = 0;
static double wall_skipped = 0;
// While frozen, the monotonic reading the loop's clock stays at.
static bool loop_frozen = false;
static double loop_frozen_at = 0;

static double clockMonotonic(void)
{
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return (double)mono.tv_sec + (double)mono.tv_nsec / 1e9;
}

time_t clockUpdate(void)
{
    gettimeofday(&current_time, nullptr);
    if (wall_skipped > 0) {
        const double t = (double)current_time.tv_sec + (double)current_time.tv_usec / 1000000.0 + wall_skipped;
        current_time.tv_sec = (time_t)t;
        current_time.tv_usec = (suseconds_t)((t - (double)current_time.tv_sec) * 1000000.0);
    }
    current_dtime = (double)current_time.tv_sec + (double)current_time.tv_usec / 1000000.0;
    loop_dtime = (loop_frozen ? loop_frozen_at : clockMonotonic()) + loop_skipped;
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

void clockFreezeLoop(bool frozen)
{
    if (frozen == loop_frozen)
        return;
    const double now = clockMonotonic();
    if (frozen)
        loop_frozen_at = now;
    else
        loop_skipped -= now - loop_frozen_at; // the stop leaves no jump
    loop_frozen = frozen;
    clockUpdate();
}

int clockMsecUntil(double when)
{
    // The microsecond off absorbs the rounding error of when itself (a
    // due time of exactly 2.5 s ahead must not read as 2501 ms).
    return (int)std::ceil((when - loop_dtime) * 1000.0 - 0.001);
}
