// Timed events: the server's only timers. A queue of named callbacks sorted
// by due time (double seconds on the loop's clock, loop_dtime, which a step
// of the wall clock does not move), run by the main loop
// before each poll. Event data must be callback data (or NULL): it is locked
// while queued, and an event whose data was freed is dropped uncalled.
// Callbacks run only from eventRun, one at a time, after their event has
// left the queue: a callback may add or delete events and free its own data;
// events it adds wait for the next eventRun.
#ifndef QUARN_EVENT_H
#define QUARN_EVENT_H

struct Packer;

typedef void EVH(void *data);

// Queues func(data) to run `when` seconds from loop_dtime. The name is
// not copied (a static text). Events of weight 0 run together; one call of
// eventRun stops after the first event of non-zero weight.
void eventAdd(const char *name, EVH *func, void *data, double when, int weight);
// The same with delays of 3 s or more spread uniformly over [2/3, 4/3) of it.
void eventAddJittered(const char *name, EVH *func, void *data, double when, int weight);
// Removes the first queued event with exactly this (func, data) pair and
// unlocks its data. No such event: a warning (a core dump under -C).
void eventDelete(EVH *func, void *data);
// Runs the due events; callbacks run here, and events they add wait for the
// next call.
void eventRun(void);
// Drops every event whose data is no longer valid (after a reconfigure).
void eventCleanup(void);
// Milliseconds until the first event is due, rounded up (negative when
// overdue); 10 when the queue is empty.
int eventMsecToNext(void);
int eventIsScheduled(EVH *func, const void *data);
// Drops every event, unlocking its data.
void eventFreeAll(void);
// Creates the "event" pool and registers the "events" action.
void eventModuleInit(void);
// The "events" report.
void eventDump(Packer *p);

#endif
