/*
 * Checks the histogram code on three shapes: a 300-bin logarithmic one, an 18-bin enumeration one
 * and a 256-bin integer one. A small owner type sets up a shape and frees its bins at scope end.
 * Tables drive the bin rule, the left edges and the delta medians; further tests compare text
 * dumps, the snapshot copy and the assertions on misuse. A median needs an earlier snapshot and a
 * later histogram that still contains its counts.
 */
#include "StatHist.h"

#include "report_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace {

enum Kind { LOG_SVC, ENUM15, INT256 };

// The shapes the statistics counters use.
void setUp(StatHist *H, Kind kind)
{
    switch (kind) {
    case LOG_SVC:
        statHistInitLog(H, 300, 0.0, 10800000.0);
        break;
    case ENUM15:
        statHistInitEnum(H, 15);
        break;
    case INT256:
        statHistInitInt(H, 256);
        break;
    }
}

// Owns the bins for one scope. Copying is deleted because two copies would hold the same bins
// pointer and both destructors would free it.
struct Hist {
    StatHist h = {};
    explicit Hist(Kind kind) { setUp(&h, kind); }
    ~Hist() { statHistFreeBins(&h); }
    Hist(const Hist &) = delete;
    Hist &operator=(const Hist &) = delete;
};

TEST(StatHistTest, ValuesLandInTheirBins)
{
    struct Case {
        Kind kind;
        double value;
        int bin;
        // clang-format off
    } cases[] = {
        {LOG_SVC, -5.0, 0},
        {LOG_SVC, 0.0, 0},
        {LOG_SVC, 1.0, 13},           // floor(ln 2 * 300 / ln 10800001 + 0.5)
        {LOG_SVC, 1000.0, 128},
        {LOG_SVC, 10800000.0, 299},
        {LOG_SVC, 1e12, 299},
        {LOG_SVC, HUGE_VAL, 299},
        {ENUM15, -1.0, 0},
        {ENUM15, -7.0, 0},
        {ENUM15, 0.0, 1},
        {ENUM15, 7.0, 8},
        {ENUM15, 15.0, 16},
        {ENUM15, 16.0, 17},
        {ENUM15, 99.0, 17},           // clamped to last code + 2
        {INT256, -3.0, 0},
        {INT256, 0.0, 0},
        {INT256, 1.0, 1},
        {INT256, 127.0, 127},
        {INT256, 128.0, 129},         // bin 128 is skipped: the scale is 256/255
        {INT256, 200.0, 201},
        {INT256, 253.0, 254},
        {INT256, 254.0, 255},
        {INT256, 255.0, 255},
        {INT256, 5000.0, 255},
        {INT256, 3e9, 255},           // beyond what an int holds
        {INT256, 1e300, 255},
    };
    // clang-format on
    for (const Case &c : cases) {
        Hist H(c.kind);
        EXPECT_EQ(statHistBin(&H.h, c.value), c.bin) << "kind " << c.kind << " value " << c.value;
        statHistTally(&H.h, c.value);
        EXPECT_EQ(H.h.bins[c.bin], 1) << "kind " << c.kind << " value " << c.value;
    }
}

TEST(StatHistTest, IntHistogramNeverFillsItsMiddleBin)
{
    Hist H(INT256);
    // -10 to 0 share bin 0. At scale 256/255, 127 gives floor(127.498 + 0.5) = 127 and 128 gives
    // floor(128.502 + 0.5) = 129, so no integer reaches bin 128.
    for (int v = -10; v < 1000; v++)
        statHistTally(&H.h, v);
    EXPECT_EQ(H.h.bins[128], 0);
    EXPECT_EQ(H.h.bins[127], 1);
    EXPECT_EQ(H.h.bins[129], 1);
    // 254 already rounds up to bin 255 and larger values are clamped there: 254 to 999 make 746
    // counts.
    EXPECT_EQ(H.h.bins[255], 1000 - 254);
}

TEST(StatHistTest, LeftEdgesFollowEachRule)
{
    // Bin 300 is one past the last; its left edge closes the last bin in a report, so it must
    // equal max. Bin 150 is halfway along the log axis, hence the square root.
    struct Case {
        Kind kind;
        int bin;
        double edge;
    } cases[] = {
        {INT256, 0, 0.0},
        {INT256, 128, 128.0 * 255 / 256},
        {INT256, 255, 255.0 * 255 / 256},
        {ENUM15, 0, -1.0},
        {ENUM15, 8, 7.0},
        {LOG_SVC, 0, 0.0},
        {LOG_SVC, 300, 10800000.0},
        {LOG_SVC, 150, std::sqrt(10800001.0) - 1},
    };
    for (const Case &c : cases) {
        Hist H(c.kind);
        EXPECT_NEAR(statHistVal(&H.h, c.bin), c.edge, 1e-6 * (1 + c.edge)) << "kind " << c.kind << " bin " << c.bin;
    }
}

// Medians of what an enum histogram counted on top of an earlier snapshot
// holding `before`.
double enumDeltaMedian(std::initializer_list<int> before, std::initializer_list<int> added)
{
    Hist A(ENUM15), B(ENUM15);
    for (int v : before)
        statHistTally(&A.h, v);
    // B starts with A's counts, so the bin-by-bin differences are just what is added below and
    // cannot be negative.
    statHistCopy(&B.h, &A.h);
    for (int v : added)
        statHistTally(&B.h, v);
    return statHistDeltaMedianOf(&A.h, &B.h);
}

TEST(StatHistTest, DeltaMedianTable)
{
    // With {3, 3, 3, 7} half the count is 4 / 2 = 2; code 3's bin 4 raises the running count from
    // 0 to 3, past 2, so bin 3 is taken, whose left edge is 2. With {1, 5} half is 1, which bin 2
    // reaches exactly, giving its own edge, 1.
    struct Case {
        const char *name;
        std::initializer_list<int> before;
        std::initializer_list<int> added;
        double median;
    } cases[] = {
        {"nothing counted in between", {4, 4, 9}, {}, 0.0},
        // Half the count falls inside a bin: the bin before it is taken.
        {"inside a bin", {}, {3, 3, 3, 7}, 2.0},
        // Half the count ends a bin exactly: that bin's own left edge.
        {"at a bin's end", {}, {1, 5}, 1.0},
        {"earlier counts subtracted", {9, 9, 9, 9, 9}, {1, 5}, 1.0},
        // Stopping in bin 0 gives 0, not the histogram's min (-1).
        {"half inside bin 0", {}, {-1, -1, -1, 4}, 0.0},
        // One value: half the count is 0, which the walk meets in bin 0.
        {"one value", {}, {6}, 0.0},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(enumDeltaMedian(c.before, c.added), c.median) << c.name;
}

TEST(StatHistTest, DeltaMedianOfServiceTimes)
{
    Hist A(LOG_SVC), B(LOG_SVC);
    // Half of 10 is 5, which falls inside the nine counts of bin 102, so the answer is bin 101's
    // left edge, about 232; the one slow value does not move it.
    for (int i = 0; i < 9; i++)
        statHistTally(&B.h, 250.0);
    statHistTally(&B.h, 90000.0);
    const double m = statHistDeltaMedianOf(&A.h, &B.h);
    // The left edge of the bin before 250's: a little below it.
    EXPECT_DOUBLE_EQ(m, statHistVal(&A.h, statHistBin(&A.h, 250.0) - 1));
    EXPECT_GT(m, 200.0);
    EXPECT_LT(m, 250.0);
}

std::string dump(const StatHist *H, StatHistBinDumper *bd)
{
    return reportText([&](Packer *p) { statHistReport(H, p, bd); });
}

TEST(StatHistTest, DumpsShowOnlyFilledBins)
{
    Hist E(ENUM15);
    for (int v : {0, 0, 3, 15, 40})
        statHistTally(&E.h, v);
    EXPECT_EQ(dump(&E.h, statHistDumpIntBin), "        0\t        2\n"
                                              "        3\t        1\n"
                                              "       15\t        1\n"
                                              "       16\t        1\n");

    Hist I(INT256);
    statHistTally(&I.h, 200);
    statHistTally(&I.h, 200);
    // Left edge 201 * 255 / 256 = 200.21..., width 255 / 256.
    EXPECT_EQ(dump(&I.h, nullptr), "\t201/200.214844\t2\t2.007843\n");

    Hist L(LOG_SVC);
    EXPECT_EQ(dump(&L.h, nullptr), "");
}

TEST(StatHistTest, CopyTakesTheCountsOfTheSameShape)
{
    Hist A(INT256), B(INT256);
    statHistTally(&A.h, 7);
    // The copy overwrites the bins rather than adding to them, so this count must vanish.
    statHistTally(&B.h, 9);
    statHistCopy(&B.h, &A.h);
    EXPECT_EQ(B.h.bins[7], 1);
    EXPECT_EQ(B.h.bins[9], 0);

    Hist E(ENUM15);
    EXPECT_DEATH(statHistCopy(&E.h, &A.h), "Dest->capacity == Orig->capacity");
}

TEST(StatHistTest, MisuseIsAnAssertion)
{
    StatHist none = {};
    EXPECT_DEATH(statHistTally(&none, 1.0), "H->bins");
    // B lacks the count A holds, so code 2's bin 3 gives 0 - 1 = -1.
    Hist A(ENUM15), B(ENUM15);
    statHistTally(&A.h, 2);
    EXPECT_DEATH(statHistDeltaMedianOf(&A.h, &B.h), "D\\[i\\] >= 0");
}

} // namespace
