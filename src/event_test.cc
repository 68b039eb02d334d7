/*
 * Exercises the timed event queue: the order events run in, how weight ends a run, dropped data,
 * deletion and the time to the next event. Tests queue callbacks that append to ran, move
 * current_dtime by hand and call eventRun, so no real time passes. Queue, clock and ran are
 * global, which is why SetUp resets all three.
 */
#include "event.h"

#include "MemBuf.h"
#include "Packer.h"
#include "cbdata.h"
#include "globals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> ran;

struct Tag {
    const char *name;
};
// Tags are cbdata so that a test can invalidate one while its event is queued.
CBDATA_TYPE(Tag);

void record(void *data)
{
    ran.push_back(data ? static_cast<Tag *>(data)->name : "null");
}

class EventTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        eventModuleInit();
        CBDATA_INIT_TYPE(Tag);
        eventFreeAll();
        ran.clear();
        current_dtime = 1000.0;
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
    // Brings the clock exactly to the due time of a and b, which already counts as due.
    current_dtime += 1.0;
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"early", "a", "b"}));
}

TEST_F(EventTest, WeightStopsTheRun)
{
    eventAdd("w0", record, tag("w0"), 0, 0);
    // A weighted event still runs itself; the run ends after it and leaves w0b for the next.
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
    // Its weight of 1 would end the run before live if dropped events counted.
    Tag *dead = tag("dead");
    eventAdd("dead", record, dead, 0, 1);
    eventAdd("live", record, tag("live"), 0, 1);
    cbdataFree(dead); // queued: only invalidated
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"live"}));
}

TEST_F(EventTest, MsecToNext)
{
    // An empty queue gives 10.
    EXPECT_EQ(eventMsecToNext(), 10);
    eventAdd("x", record, nullptr, 2.5, 0);
    EXPECT_EQ(eventMsecToNext(), 2500);
    current_dtime += 3.0;
    // Due at 1002.5 and now 1003, so the event is 500 ms late.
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
    // Deleting the event also releases its lock on the data.
    EXPECT_EQ(cbdataLocked(a), 0);
    eventRun();
    EXPECT_EQ(ran, (std::vector<std::string>{"b"}));
}

} // namespace
