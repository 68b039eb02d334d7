/*
 * Checks callback-data records from allocation through locking and invalidation to the moment
 * their memory and free function go. The fixture registers a small record type whose free function
 * counts its runs and expects a known value, so a test must store 42 in such a record before its
 * last reference drops. Misuse is checked with death tests, which run the failing statement in a
 * child process and leave the parent's records to be freed as usual. The type table, pools and
 * in-use count are shared by the whole process, so counts are compared with a baseline and ids
 * outlive a single test.
 */
#include "cbdata.h"

#include "report_text.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

struct Thing {
    int value;
    char name[20];
};
CBDATA_TYPE(Thing);

int thingFrees = 0;
void thingFree(void *p)
{
    EXPECT_EQ(static_cast<Thing *>(p)->value, 42); // still readable when freed
    thingFrees++;
}

class CbdataTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cbdataInit();
        // The first run gets a new id; later runs pass that id back, so the pool, the free
        // function and the binding to Thing stay as they are.
        CBDATA_INIT_TYPE_FREECB(Thing, thingFree);
        thingFrees = 0;
    }
};

TEST_F(CbdataTest, FreedWhileLockedLastsUntilLastUnlock)
{
    const int before = cbdataInUseCount();
    Thing *t = cbdataAlloc(Thing);
    EXPECT_EQ(t->value, 0);
    t->value = 42;
    cbdataLock(t);
    cbdataLock(t);
    // With two locks held this only clears valid. The count goes 2, 1, 0 over the two unlocks
    // below, and thingFree runs inside the second.
    EXPECT_EQ(cbdataFree(t), nullptr);
    EXPECT_EQ(thingFrees, 0);
    EXPECT_EQ(t->value, 42); // still allocated
    EXPECT_FALSE(cbdataValid(t));
    // The record still counts as in use, because the count drops at the real free and not at
    // cbdataFree.
    EXPECT_EQ(reportText(cbdataDump), std::to_string(before + 1) + " cbdata entries\nsee also memory pools section\n");
    cbdataUnlock(t);
    EXPECT_EQ(thingFrees, 0);
    EXPECT_EQ(cbdataLocked(t), 1);
    cbdataUnlock(t);
    EXPECT_EQ(thingFrees, 1);
    EXPECT_EQ(cbdataInUseCount(), before);
}

TEST_F(CbdataTest, UnlockedFreeReturnsAtOnce)
{
    Thing *t = cbdataAlloc(Thing);
    t->value = 42;
    cbdataFree(t);
    EXPECT_EQ(thingFrees, 1);
}

TEST_F(CbdataTest, NullIsValidAndIgnored)
{
    cbdataLock(nullptr);
    cbdataUnlock(nullptr);
    EXPECT_TRUE(cbdataValid(nullptr));
}

TEST_F(CbdataTest, RegisteringAgainKeepsIdAndPool)
{
    const int id = CBDATA_Thing;
    Thing *t = cbdataAlloc(Thing);
    // The null free function does not replace thingFree: a type takes one only while it has none.
    EXPECT_EQ(cbdataRegisterType(id, "Thing", sizeof(Thing), nullptr), id);
    EXPECT_GE(id, (int)CBDATA_FIRST_CUSTOM_TYPE);
    // Type 0 takes the table's current length, one past the highest id, so this holds only while
    // Thing is the last type registered.
    EXPECT_EQ(cbdataRegisterType(0, "Other", 8, nullptr), id + 1);
    // Both records come from the one pool: the "mem" report has one row.
    Thing *u = cbdataAlloc(Thing);
    const std::string label = "\ncbdata Thing (" + std::to_string(id) + ")";
    const std::string mem = reportText(memUtilizationReport);
    const size_t row = mem.find(label);
    EXPECT_NE(row, std::string::npos);
    EXPECT_EQ(mem.find(label, row + 1), std::string::npos) << mem;
    t->value = u->value = 42;
    cbdataFree(t);
    cbdataFree(u);
}

TEST_F(CbdataTest, FixedTypeGetsItsPoolAtFirstAllocAndFreeFunctionFromItsOwner)
{
    // The one fixed type whose size cbdataInit passes, so its pool is made there.
    auto *g = cbdataAlloc(generic_cbdata);
    g->data = g;
    cbdataFree(g);
    // As the neighbours module does for peers.
    EXPECT_EQ(cbdataRegisterType(CBDATA_ps_state, "ps_state", sizeof(Thing), thingFree), (int)CBDATA_ps_state);
    // cbdataAllocOf<Thing> with this id would fail the binding check, since the fixture has bound
    // Thing to its own id.
    auto *t = static_cast<Thing *>(cbdataAllocType(CBDATA_ps_state));
    t->value = 42;
    cbdataFree(t);
    EXPECT_EQ(thingFrees, 1);
}

using CbdataDeathTest = CbdataTest;

TEST_F(CbdataDeathTest, ValidityOfUnlockedRecordIsAnAssertion)
{
    Thing *t = cbdataAlloc(Thing);
    EXPECT_DEATH(cbdataValid(t), "assertion failed.*c->locks > 0");
    t->value = 42;
    cbdataFree(t);
}

TEST_F(CbdataDeathTest, PointerThatIsNotCallbackDataIsAnAssertion)
{
    // The header is looked for just before the data pointer. Starting 64 bytes in keeps that read
    // inside the array, where the zeroed y cannot equal the header's address.
    alignas(std::max_align_t) char plain[128] = {};
    EXPECT_DEATH(cbdataLock(plain + 64), "assertion failed.*c->y == c");
    EXPECT_DEATH(cbdataFree(plain + 64), "assertion failed.*c->y == c");
}

TEST_F(CbdataDeathTest, FreeingTwiceIsAnAssertion)
{
    Thing *t = cbdataAlloc(Thing);
    // The lock keeps the header in place after the first free, so the second one reaches the valid
    // check.
    cbdataLock(t);
    cbdataFree(t);
    EXPECT_DEATH(cbdataFree(t), "assertion failed.*c->valid");
    // Set before the unlock, since that is the call that runs thingFree.
    t->value = 42;
    cbdataUnlock(t);
}

int thingTicks = 0;
void thingTick(Thing *t)
{
    thingTicks += t->value;
}

TEST_F(CbdataTest, CastGivesBackTheRecordOfItsOwnType)
{
    Thing *t = cbdataAlloc(Thing);
    t->value = 42;
    void *data = t;
    EXPECT_EQ(cbdataCast<Thing>(data), t);
    EXPECT_EQ(cbdataCast<Thing>(static_cast<void *>(nullptr)), nullptr);
    thingTicks = 0;
    cbCall<Thing, thingTick>(data);
    EXPECT_EQ(thingTicks, 42);
    auto *g = cbdataAlloc(generic_cbdata);
    g->data = t;
    EXPECT_EQ(cbdataCast<generic_cbdata>(static_cast<const void *>(g))->data, t);
    cbdataFree(g);
    cbdataFree(t);
}

TEST_F(CbdataDeathTest, CastToAnotherTypeIsAnAssertion)
{
    auto *g = cbdataAlloc(generic_cbdata);
    void *data = g;
    EXPECT_DEATH(cbdataCast<Thing>(data), "assertion failed.*c->type == type");
    // The extra parentheses keep the macro from splitting its argument at the template's comma.
    EXPECT_DEATH((cbCall<Thing, thingTick>(data)), "assertion failed.*c->type == type");
    alignas(std::max_align_t) char plain[128] = {};
    // The self-address check comes before the type comparison, so a foreign pointer fails there
    // first.
    EXPECT_DEATH(cbdataCast<Thing>(static_cast<void *>(plain + 64)), "assertion failed.*c->y == c");
    cbdataFree(g);
}

TEST_F(CbdataDeathTest, ABoxGivesBackOnlyThePointerTypeItWasMadeWith)
{
    Thing thing;
    // The box only borrows the pointer; freeing it later leaves this local object alone.
    void *box = cbdataBox(&thing);
    EXPECT_EQ(cbdataUnbox<Thing>(box), &thing);
    EXPECT_DEATH(cbdataUnbox<int>(box), "assertion failed.*c->data_type == tag");
    // Allocated without cbdataBox, its data_type is still null from the zeroed record and matches
    // no tag's address.
    void *untyped = cbdataAlloc(generic_cbdata);
    EXPECT_DEATH(cbdataUnbox<Thing>(untyped), "assertion failed.*c->data_type == tag");
    cbdataFree(untyped);
    cbdataFree(box);
}

struct Counted {
    static int live;
    int x;
    explicit Counted(int v) : x(v) { live++; }
    ~Counted() { live--; }
};
int Counted::live = 0;
CBDATA_TYPE(Counted);

TEST_F(CbdataTest, DestructorRunsAtTheRealFree)
{
    CBDATA_INIT_TYPE_CXX(Counted);
    Counted *c = cbdataNew<Counted>(CBDATA_Counted, 7);
    EXPECT_EQ(c->x, 7);
    EXPECT_EQ(Counted::live, 1);
    {
        // ref's lock turns the free into an invalidation; leaving this scope drops the lock, and
        // that unlock runs ~Counted.
        CbDataRef<Counted> ref(c);
        cbdataFree(c);
        EXPECT_EQ(Counted::live, 1);
        EXPECT_FALSE(ref.valid());
    }
    EXPECT_EQ(Counted::live, 0);
}

TEST_F(CbdataTest, HolderLocksWhileHeld)
{
    Thing *t = cbdataAlloc(Thing);
    CbDataRef<Thing> a(t);
    EXPECT_EQ(cbdataLocked(t), 1);
    // The move hands the existing lock over without another lock or unlock, so the count stays at
    // 1 and a is left empty.
    CbDataRef<Thing> b(std::move(a));
    EXPECT_EQ(cbdataLocked(t), 1);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b.valid());
    b.reset();
    EXPECT_EQ(cbdataLocked(t), 0);
    t->value = 42;
    cbdataFree(t);
}

// At the final clean-up the memory module frees every pool with nothing in
// use, callback-data pools among them: records allocated afterwards (the
// shutdown path still frees and allocates) come from new pools.
TEST_F(CbdataTest, TypesGetNewPoolsAfterTheMemoryCleanUp)
{
    Thing *t = cbdataAlloc(Thing);
    t->value = 42;
    // The pool must have nothing in use, or the clean-up would keep it and its row would still be
    // in the report.
    cbdataFree(t);
    cbdataFree(cbdataAlloc(generic_cbdata));
    memModuleClean();
    const std::string mem = reportText(memUtilizationReport);
    EXPECT_EQ(mem.find("cbdata Thing ("), std::string::npos) << mem;
    // The type entry keeps its name and size when its pool is disposed of, so allocation can build
    // a new pool under the same id and label.
    t = cbdataAlloc(Thing);
    auto *g = cbdataAlloc(generic_cbdata);
    const std::string after = reportText(memUtilizationReport);
    EXPECT_NE(after.find("\ncbdata Thing (" + std::to_string(CBDATA_Thing) + ")"), std::string::npos) << after;
    EXPECT_NE(after.find("\ncbdata generic_cbdata (7)"), std::string::npos) << after;
    t->value = 42;
    cbdataFree(t);
    cbdataFree(g);
}

// Debug builds name every live record, so that the poll loop can check the
// (unlocked) data of a descriptor handler before it calls the handler.
TEST_F(CbdataTest, SerialsNameLiveRecordsOnly)
{
#ifdef NDEBUG
    GTEST_SKIP() << "debug builds only";
#endif
    int plain = 0;
    // The address is only looked up in the table of live records, so a plain int is fine here.
    EXPECT_EQ(cbdataSerial(&plain), 0u);
    EXPECT_EQ(cbdataSerial(nullptr), 0u);
    EXPECT_TRUE(cbdataSerialValid(&plain, 0)); // not callback data: nothing to check

    // Enough records to grow the table and to move entries when some leave.
    std::vector<generic_cbdata *> things;
    std::vector<unsigned long> serials;
    // Starting from no live records, the table has 4096 slots and is kept at most half full: it
    // doubles at the 2049th record and again at the 4097th.
    for (int i = 0; i < 5000; i++) {
        things.push_back(cbdataAlloc(generic_cbdata));
        serials.push_back(cbdataSerial(things.back()));
        ASSERT_NE(serials.back(), 0u);
    }
    for (size_t i = 0; i < things.size(); i += 2)
        cbdataFree(things[i]);
    // Nothing is allocated between the frees and this check, so a freed address has no entry, its
    // serial reads 0, and the header is not touched.
    for (size_t i = 0; i < things.size(); i++)
        EXPECT_EQ(cbdataSerialValid(things[i], serials[i]), i % 2 == 1) << i;

    // Freed while locked: still there, no longer valid.
    generic_cbdata *locked = things[1];
    cbdataLock(locked);
    cbdataFree(locked);
    // The entry and its serial stay until the real free, so it is the header's cleared valid flag
    // that makes this false.
    EXPECT_FALSE(cbdataSerialValid(locked, serials[1]));
    cbdataUnlock(locked);
    // Another record at a recycled address is another record.
    generic_cbdata *again = cbdataAlloc(generic_cbdata);
    EXPECT_NE(cbdataSerial(again), 0u);
    for (size_t i = 0; i < things.size(); i++) {
        if (things[i] == again) {
            // Serials come from a counter that goes up with each allocation, so the old number
            // does not match the new record at the same address.
            EXPECT_FALSE(cbdataSerialValid(again, serials[i]));
        }
    }
    cbdataFree(again);
    // Starts at 3 because things[1] went at the unlock above.
    for (size_t i = 3; i < things.size(); i += 2)
        cbdataFree(things[i]);
}

} // namespace
