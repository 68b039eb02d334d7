/*
 * Drives the event queue through its public functions with a hand-set clock and checks what ran,
 * in what order, and what is left. The fixture empties the queue and the log and sets loop_dtime
 * to 1000 before each test; a test then queues callbacks, moves loop_dtime forward itself and
 * calls eventRun. The callbacks append to the shared vector ran, which the tests compare with the
 * expected sequence. Nothing here sleeps, so due times and millisecond waits can be checked as
 * exact numbers.
 */
#include "event.h"

#include "cbdata.h"
#include "globals.h"
#include "report_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Shared by the callbacks and the tests; SetUp clears it, so a test sees only its own entries.
std::vector<std::string> ran;

struct Tag {
    // Only the pointer is kept, so tests pass string literals.
    const char *name;
};
CBDATA_TYPE(Tag);

void record(void *data)
{
    // Events queued without data are logged as "null", which tells them apart from tagged ones.
    ran.push_back(data ? cbdataCast<Tag>(data)->name : "null");
}

class EventTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        eventModuleInit();
        // Has to come before the first tag() call, which allocates from this type.
        CBDATA_INIT_TYPE(Tag);
        eventFreeAll();
        ran.clear();
        loop_dtime = 1000.0;
    }
    void TearDown() override { eventFreeAll(); }
    Tag *tag(const char *name)
    {
        Tag *t = cbdataAlloc(Tag);
        t->name = name;
        return t;
    }
};

TEST_F(EventTest, EqualDueTimesRunInOrderAdded)
{
    eventAdd("a", record, tag("a"), 1.0, 0);
    eventAdd("b", record, tag("b"), 1.0, 0);
    eventAdd("early", record, tag("early"), 0.5, 0);
    // The clock lands exactly on 1001, when a and b are due, so this also checks that an event due
    // right now runs.
    loop_dtime += 1.0;
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"early", "a", "b"}));
}

TEST_F(EventTest, WeightStopsTheRun)
{
    eventAdd("w0", record, tag("w0"), 0, 0);
    // All three are due at once. w1 brings the weight to 1 and ends the first run, which leaves
    // w0b for the second.
    eventAdd("w1", record, tag("w1"), 0, 1);
    eventAdd("w0b", record, tag("w0b"), 0, 0);
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"w0", "w1"}));
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"w0", "w1", "w0b"}));
}

void readd(void *)
{
    ran.push_back("readd");
    // Zero delay makes the new event due immediately, so only its run id can hold it back.
    eventAdd("again", record, nullptr, 0, 0);
}

TEST_F(EventTest, EventAddedByCallbackWaitsForNextRun)
{
    eventAdd("readd", readd, nullptr, 0, 0);
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"readd"}));
    EXPECT_TRUE(eventIsScheduled(record, nullptr));
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"readd", "null"}));
}

TEST_F(EventTest, InvalidDataIsDroppedWithoutWeight)
{
    Tag *dead = tag("dead");
    eventAdd("dead", record, dead, 0, 1);
    // Both events weigh 1. If dropping dead counted its weight, the run would stop there and live
    // would not be logged.
    eventAdd("live", record, tag("live"), 0, 1);
    cbdataFree(dead); // queued: only invalidated
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"live"}));
}

TEST_F(EventTest, AWallClockStepChangesNoDueTime)
{
    eventAdd("later", record, tag("later"), 10.0, 0);
    curtime += 3600; // the wall clock jumps an hour ahead
    // Both wall-clock variables move while loop_dtime stays at 1000, so the event remains due at
    // 1010, 10000 ms away.
    current_dtime += 3600;
    eventRun();
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(eventMsecToNext(), 10000);
    loop_dtime += 10.0;
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"later"}));
}

TEST_F(EventTest, MsecToNext)
{
    EXPECT_EQ(eventMsecToNext(), 10);
    eventAdd("x", record, nullptr, 2.5, 0);
    EXPECT_EQ(eventMsecToNext(), 2500);
    // A fraction counts whole: a wait of 0 would have the loop poll again
    // and again until the event is due.
    eventAdd("y", record, nullptr, 0.0004, 0);
    EXPECT_EQ(eventMsecToNext(), 1);
    // Both events have the same function and null data, so the first in due order, y, is removed.
    // That leaves x, due at 1002.5, and at 1003 it is 500 ms overdue.
    eventDelete(record, nullptr);
    loop_dtime += 3.0;
    EXPECT_EQ(eventMsecToNext(), -500);
}

TEST_F(EventTest, DeleteMatchesFunctionAndData)
{
    Tag *a = tag("a");
    Tag *b = tag("b");
    eventAdd("a", record, a, 0, 0);
    eventAdd("b", record, b, 0, 0);
    eventDelete(record, a);
    EXPECT_FALSE(eventIsScheduled(record, a));
    EXPECT_TRUE(eventIsScheduled(record, b));
    // The lock taken by eventAdd must have been given back by eventDelete.
    EXPECT_EQ(cbdataLocked(a), 0);
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"b"}));
}

void tagTick(Tag *t)
{
    ran.push_back(std::string("typed ") + t->name);
}

// The typed adapter is one function per handler, so the (function, data)
// pair that deletes an event is the one that added it.
TEST_F(EventTest, TypedHandlerDeletesByTheSamePair)
{
    Tag *a = tag("a");
    Tag *b = tag("b");
    eventAdd("a", cbCall<Tag, tagTick>, a, 0, 0);
    eventAdd("b", cbCall<Tag, tagTick>, b, 0, 0);
    eventDelete(cbCall<Tag, tagTick>, a);
    EXPECT_FALSE(eventIsScheduled(cbCall<Tag, tagTick>, a));
    // The same data under a different function does not count as a match.
    EXPECT_FALSE(eventIsScheduled(record, b));
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"typed b"}));
}

TEST_F(EventTest, JitterSpreadsOnlyDelaysOfThreeSecondsOrMore)
{
    eventAddJittered("short", record, nullptr, 2.9, 0);
    EXPECT_EQ(eventMsecToNext(), 2900);
    eventFreeAll();
    // Start values lie outside any possible delay, so the first sample replaces both.
    double lo = 1e9, hi = -1e9;
    for (int i = 0; i < 200; ++i) {
        eventAddJittered("long", record, nullptr, 30.0, 0);
        const double d = eventMsecToNext() / 1000.0;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
        eventFreeAll();
    }
    // Two thirds of 30 is 20 and four thirds is 40, the bounds of the jittered delay.
    EXPECT_GE(lo, 20.0);
    EXPECT_LT(hi, 40.0);
    EXPECT_LT(hi - lo, 20.0);
    EXPECT_GT(hi - lo, 5.0); // actually spread
}

TEST_F(EventTest, DeletingAnUnknownEventWarnsOrDumpsCore)
{
    opt_catch_signals = 1;
    eventDelete(record, nullptr); // only the warning
    opt_catch_signals = 0;
    // The death test runs its statement in a child process, so this one survives and can restore
    // the option.
    EXPECT_DEATH(eventDelete(record, nullptr), "eventDelete: event not found");
    opt_catch_signals = 1;
}

TEST_F(EventTest, CleanupDropsEventsOfFreedData)
{
    Tag *dead = tag("dead");
    Tag *live = tag("live");
    eventAdd("dead", record, dead, 5, 0);
    eventAdd("live", record, live, 5, 0);
    cbdataFree(dead);
    eventCleanup();
    // Only addresses are compared, so asking about dead does not touch its memory.
    EXPECT_FALSE(eventIsScheduled(record, dead));
    EXPECT_TRUE(eventIsScheduled(record, live));
}

TEST_F(EventTest, ReportListsQueueWithValidity)
{
    Tag *dead = tag("dead");
    eventAdd("ran", record, nullptr, 0, 0);
    // Running an event first fixes the "Last event to run" line, which would otherwise depend on
    // the tests that ran before.
    eventRun();
    eventAdd("overdue", record, tag("x"), -1.5, 2);
    eventAdd("noData", record, nullptr, 2, 0);
    eventAdd("freed", record, dead, 3, 0);
    // Freed while queued, so the event stays in the report and only its validity column changes to
    // "no".
    cbdataFree(dead);
    EXPECT_EQ(reportText(eventDump), "Last event to run: ran\n\n"
                                     "Operation\tNext Execution\tWeight\tCallback Valid?\n"
                                     "overdue\t-1.500000 seconds\t2\tyes\n"
                                     "noData\t2.000000 seconds\t0\tN/A\n"
                                     "freed\t3.000000 seconds\t0\tno\n");
}

} // namespace
