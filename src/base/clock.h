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
// Stops (true) or restarts (false) the loop's clock following the
// monotonic one: while stopped it moves only by clockAdvance, so a test
// that skips every wait measures its schedule without the delays of a
// busy machine in it. Restarting goes on from where it stood.
void clockFreezeLoop(bool frozen);
// Milliseconds from the loop's clock to when (a loop_dtime), rounded up:
// a wait of that long never ends short of when, so a loop that waits it
// does not wake a fraction early and poll again and again until it is
// due. Negative when past.
int clockMsecUntil(double when);

#endif
