// The process's two clocks: the wall clock (current_time, current_dtime,
// curtime) that dates replies and logs, and the loop's monotonic clock
// (loop_dtime, loop_time) that times out descriptors and events. Both are
// globals of globals.h, refreshed around every poll.
#ifndef QUARN_CLOCK_H
#define QUARN_CLOCK_H

#include <ctime>

// Refreshes the wall clock (current_time, current_dtime, curtime) and the
// loop's clock (loop_dtime, loop_time); returns curtime.
time_t clockUpdate(void);
// Moves the loop's clock forward by seconds, as if that long had passed,
// and refreshes both clocks: tests use it instead of sleeping. The wall
// clock is left alone.
void clockAdvance(double seconds);
// The same for both clocks, as if that long had passed for the whole
// machine: for drivers of the whole server, whose schedules also count in
// wall-clock seconds (the gap between two digest fetches).
void clockAdvanceAll(double seconds);

#endif
