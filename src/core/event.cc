// The timed-event queue: a singly linked list in ascending due time, run
// from the main loop, with the "events" report.
#include "event.h"

#include "Packer.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "clock.h"
#include "debug.h"
#include "globals.h"
#include "mem.h"
#include "tools.h"

#include <cstdlib>

// A queued event owns one cbdata lock on a non-null arg. Each path that takes an event off the
// list must return that lock once, then release the memory with eventFree.
struct event {
    EVH *func;
    void *arg;
    const char *name; // static text, not copied
    double when;
    event *next;
    int weight;
    int id; // run counter value when added: such events wait for the next run
};

static event *tasks = nullptr;
// Raised once for each eventRun that finds work, so an event whose id equals it was added during
// the current run.
static int run_id = 0;
// Holds the name pointer after its event is freed, which works only because names are static text.
static const char *last_event_ran = nullptr;

static void eventFree(event *ev)
{
    memTypeFree(ev, MEM_EVENT);
}

void eventAdd(const char *name, EVH *func, void *arg, double when, int weight)
{
    eventModuleInit();
    auto *ev = static_cast<event *>(memTypeAlloc(MEM_EVENT));
    ev->func = func;
    ev->arg = arg;
    ev->name = name;
    ev->when = loop_dtime + when;
    ev->weight = weight;
    ev->id = run_id;
    if (arg)
        cbdataLock(arg);
    debug(41, 7, "eventAdd: Adding '%s', in %f seconds\n", name, when);
    // After every event due at the same time or earlier: equal times run in
    // the order added.
    event **e = &tasks;
    // The <= puts a newcomer behind its equals: with events due at 5, 7 and 7, a new one due at 7
    // goes last and one due at 6 goes second.
    while (*e && (*e)->when <= ev->when)
        e = &(*e)->next;
    ev->next = *e;
    *e = ev;
}

void eventAddJittered(const char *name, EVH *func, void *arg, double when, int weight)
{
    double delay = when;
    if (delay >= 3.0) {
        // drand48 yields [0, 1), so a 30 s delay becomes 20 plus up to 20, that is [20, 40).
        // Delays under 3 s pass through unchanged.
        const double two_thirds = delay * 2.0 / 3.0;
        delay = two_thirds + drand48() * two_thirds;
    }
    eventAdd(name, func, arg, delay, weight);
}

void eventDelete(EVH *func, void *arg)
{
    // Walks the links rather than the events, so removing the head needs no special case.
    for (event **e = &tasks; *e; e = &(*e)->next) {
        event *ev = *e;
        if (ev->func != func || ev->arg != arg)
            continue;
        *e = ev->next;
        if (ev->arg)
            cbdataUnlock(ev->arg);
        eventFree(ev);
        return;
    }
    warnOrCoreDump("eventDelete: event not found");
}

void eventRun(void)
{
    if (!tasks || tasks->when > loop_dtime)
        return;
    run_id++;
    debug(41, 5, "eventRun: RUN ID %d\n", run_id);
    int weight = 0;
    // The list is sorted, so the first event not yet due ends the run. An event added by a
    // callback also ends it when it reaches the head, even if older due events stand behind it.
    while (tasks && tasks->when <= loop_dtime && tasks->id != run_id && weight == 0) {
        event *ev = tasks;
        // Unlinked before the callback runs, since the callback may change the list through
        // eventAdd or eventDelete.
        tasks = ev->next;
        EVH *func = ev->func;
        void *arg = ev->arg;
        ev->func = nullptr;
        ev->arg = nullptr;
        if (arg) {
            // Validity is read while the lock is still held, because unlocking may release data
            // that was already freed by its owner.
            const int valid = cbdataValid(arg);
            cbdataUnlock(arg);
            if (!valid) {
                eventFree(ev);
                continue;
            }
        }
        // Reached only by events that run, so a dropped one does not use up the run's weight.
        weight += ev->weight;
        last_event_ran = ev->name;
        debug(41, 5, "eventRun: Running '%s', id %d\n", ev->name, ev->id);
        func(arg);
        eventFree(ev);
    }
}

void eventCleanup(void)
{
    debug(41, 0, "eventCleanup\n");
    event **e = &tasks;
    while (*e) {
        event *ev = *e;
        // Events without data have nothing to become invalid and stay queued.
        if (!ev->arg || cbdataValid(ev->arg)) {
            e = &ev->next;
            continue;
        }
        debug(41, 0, "eventCleanup: cleaning '%s'\n", ev->name);
        *e = ev->next;
        cbdataUnlock(ev->arg);
        eventFree(ev);
    }
}

int eventMsecToNext(void)
{
    if (!tasks)
        return 10;
    return clockMsecUntil(tasks->when);
}

int eventIsScheduled(EVH *func, const void *arg)
{
    for (const event *ev = tasks; ev; ev = ev->next)
        if (ev->func == func && ev->arg == arg)
            return 1;
    return 0;
}

void eventFreeAll(void)
{
    while (event *ev = tasks) {
        tasks = ev->next;
        if (ev->arg)
            cbdataUnlock(ev->arg);
        eventFree(ev);
    }
}

void eventModuleInit(void)
{
    static bool initialised = false;
    // A missing pool makes the registration run again, so eventAdd can call this each time and
    // still find a pool to allocate from.
    if (initialised && MemPools[MEM_EVENT])
        return;
    initialised = true;
    memTypeRegister(MEM_EVENT, "event", sizeof(event));
    cachemgrRegister("events", "Event Queue", eventDump, 0, 1);
}

void eventDump(Packer *p)
{
    if (last_event_ran)
        packerAppendf(p, "Last event to run: %s\n\n", last_event_ran);
    packerAppendf(p, "%s\t%s\t%s\t%s\n", "Operation", "Next Execution", "Weight", "Callback Valid?");
    for (const event *ev = tasks; ev; ev = ev->next)
        packerAppendf(p, "%s\t%f seconds\t%d\t%s\n", ev->name, ev->when - loop_dtime, ev->weight,
                      ev->arg ? (cbdataValid(ev->arg) ? "yes" : "no") : "N/A");
}
