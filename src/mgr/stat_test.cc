/*
 * Drives the statistics module from outside: a test counts into the live set statCounter, lets
 * simulated minutes pass, and compares the report text or ratio that comes back. The fixture fixes
 * the clock and starts the counters afresh before each test, and its tick() moves the clock before
 * taking a snapshot, so expected rates can be worked out by hand. Averages, ratios and medians
 * depend on snapshots, so those tests need a tick after counting, while the totals reports read
 * the live set at once. Object listings also need the event queue to run when they write into a
 * store entry.
 */
#include "stat.h"

#include "MemBuf.h"
#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "comm.h"
#include "disk.h"
#include "fd.h"
#include "report_text.h"
#include "store_testlib.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

// Some tests compare the date text that belongs to this second, so changing the value means
// changing those strings too.
const time_t START = 1700000000;

// The variable numbers of a report (times, CPU, memory) become "N".
std::string masked(const std::string &text, std::initializer_list<const char *> keys)
{
    // Each key goes into the pattern as regular expression text, so a key with special characters
    // would need escaping. The match after the key stops at the first character that cannot belong
    // to a number: "sample_time = 1700000000.0 (Tue" becomes "sample_time = N (Tue", and the date
    // stays for the caller to handle.
    std::string out = text;
    for (const char *key : keys) {
        std::regex re(std::string("(") + key + ")[0-9.e+-]+");
        out = std::regex_replace(out, re, "$1N");
    }
    return out;
}

// Gives each test a store, a fixed clock and counters that start at zero. No test has to wait for
// real time, because tick() sets the clock and calls the minute tick directly.
class StatTest : public StoreTest {
protected:
    void SetUp() override
    {
        // The order matters. The clock is set before start_time copies it, and statInit comes
        // last, so that the start set carries the START time and nothing counted during the
        // earlier steps remains.
        StoreTest::SetUp();
        memTypesInit();
        configApplyDefaults();
        storeTestSetTime(START);
        start_time = current_time;
        statInit();
    }
    void TearDown() override
    {
        // Config outlives a test, so a threshold left set here would make the ticks of later tests
        // check response times as well.
        Config.high_response_time_warning = 0;
        StoreTest::TearDown();
        // The tests that count socket calls make a descriptor table of their own.
        fdTableFree();
    }
    // One minute passes and the tick runs.
    void tick(int minutes = 1)
    {
        // The clock must move before the tick, because the snapshot is stamped with the current
        // time; one call after SetUp gives a wall time of 60 seconds. Each round starts from the
        // curtime that the round before has set, so tick(5) ends 300 seconds later.
        for (int i = 0; i < minutes; i++) {
            storeTestSetTime(curtime + 60);
            statAvgTick(nullptr);
        }
    }
};

// Returns an empty string when statAvgDump refuses the pair of arguments.
std::string avg(int minutes, int hours)
{
    return reportText([&](Packer *p) { statAvgDump(p, minutes, hours); });
}

// Picks one "key = value" line out of a report, without its newlines. The newline in front of the
// key keeps "http.requests" from matching inside "client_http.requests", but it also means that
// the very first line of a report cannot be found this way. A missing key gives a readable text,
// so the failed comparison names it.
std::string line(const std::string &report, const std::string &key)
{
    const size_t at = report.find("\n" + key + " = ");
    if (at == std::string::npos)
        return "(missing " + key + ")";
    const size_t end = report.find('\n', at + 1);
    return report.substr(at + 1, end - at - 1);
}

TEST_F(StatTest, FiveMinutesRightAfterStartCoverTheTimeSinceStart)
{
    // With only one tick there is no snapshot five minutes old, so the average runs from the start
    // set over 60 seconds: 120 requests / 60 = 2 per second, and 60 KB / 60 = 1 KB per second.
    statCounter.client_http.requests = 120;
    kbCounterAdd(&statCounter.client_http.kbytes_out, 60 * 1024);
    tick();
    const std::string r = avg(5, 0);
    // rfind with position 0 can match only at the beginning, which makes this a prefix test;
    // line() cannot reach the first line.
    EXPECT_EQ(r.rfind("sample_start_time = 1700000000.0 (Tue, 14 Nov 2023 22:13:20 GMT)\n", 0), 0u) << r;
    EXPECT_EQ(line(r, "sample_end_time"), "sample_end_time = 1700000060.0 (Tue, 14 Nov 2023 22:14:20 GMT)");
    EXPECT_EQ(line(r, "client_http.requests"), "client_http.requests = 2.000000/sec");
    EXPECT_EQ(line(r, "client_http.kbytes_out"), "client_http.kbytes_out = 1.000000/sec");
    EXPECT_EQ(line(r, "wall_time"), "wall_time = 60.000000 seconds");
}

// The socket and disk layers count their calls where they make them; the
// averages show them per second.
TEST_F(StatTest, AveragesShowTheSocketAndDiskCallsMade)
{
    commModuleInit();
    commPollInit();
    diskModuleInit();
    struct in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    // Six sockets in a 60-second minute give 6 / 60 = 0.1 per second, for the opens, binds and
    // closes alike.
    for (int i = 0; i < 6; i++) {
        const int fd = comm_open(SOCK_STREAM, 0, lo, 0, COMM_OPEN_NONBLOCK, 0, "counted");
        ASSERT_GE(fd, 0);
        comm_close(fd);
    }
    // This has to be a writable array, since mkstemp puts the real name in place of the X's.
    char path[] = "/tmp/quarn-stat-test-XXXXXX";
    // The file is made and closed with plain library calls, which bypass the disk layer and its
    // counters. Only the three file_open and file_close pairs below count, 3 / 60 = 0.05 per
    // second, and the single safeunlink gives 1 / 60 = 0.016667.
    const int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    close(tmp);
    for (int i = 0; i < 3; i++)
        file_close(file_open(path, O_RDONLY));
    safeunlink(path, 0);
    tick();
    const std::string r = avg(5, 0);
    EXPECT_EQ(line(r, "syscalls.sock.sockets"), "syscalls.sock.sockets = 0.100000/sec");
    EXPECT_EQ(line(r, "syscalls.sock.binds"), "syscalls.sock.binds = 0.100000/sec");
    EXPECT_EQ(line(r, "syscalls.sock.closes"), "syscalls.sock.closes = 0.100000/sec");
    EXPECT_EQ(line(r, "syscalls.disk.opens"), "syscalls.disk.opens = 0.050000/sec");
    EXPECT_EQ(line(r, "syscalls.disk.closes"), "syscalls.disk.closes = 0.050000/sec");
    EXPECT_EQ(line(r, "syscalls.disk.unlinks"), "syscalls.disk.unlinks = 0.016667/sec");
}

TEST_F(StatTest, AveragesUseTheSnapshotOfTheirPeriod)
{
    // One request per minute for 70 minutes.
    for (int i = 0; i < 70; i++) {
        // At this steady pace the rate is the same over any period: 5 requests in 300 seconds, or
        // 60 in 3600, are both 0.016667 per second. Therefore wall_time is what tells which
        // snapshot was used.
        statCounter.client_http.requests++;
        statCounter.server.http.requests += 2;
        tick();
    }
    EXPECT_EQ(line(avg(5, 0), "client_http.requests"), "client_http.requests = 0.016667/sec");
    EXPECT_EQ(line(avg(5, 0), "server.http.requests"), "server.http.requests = 0.033333/sec");
    EXPECT_EQ(line(avg(5, 0), "wall_time"), "wall_time = 300.000000 seconds");
    // Longer than the ring: the oldest minute snapshot, 60 minutes back.
    EXPECT_EQ(avg(90, 0), avg(60, 0));
    // The ring holds 61 snapshots, so the oldest lies 60 steps behind the newest, and 90 is cut
    // down to 60.
    EXPECT_EQ(line(avg(90, 0), "wall_time"), "wall_time = 3600.000000 seconds");
    // Hour snapshot 1 is still the start set; so is the oldest.
    EXPECT_EQ(line(avg(0, 1), "wall_time"), "wall_time = 4200.000000 seconds");
    // The hour ring has 72 places, so index 71 is the last and any larger number is cut down to
    // it.
    EXPECT_EQ(avg(0, 100), avg(0, 71));
}

TEST_F(StatTest, HourSnapshotsMoveEveryHour)
{
    // Hour snapshot 0 is taken at each 60th tick from the minute snapshot
    // 60 minutes old; at tick 180 snapshot 1 holds the state of tick 60.
    for (int i = 0; i < 180; i++) {
        statCounter.client_http.requests++;
        tick();
    }
    // Tick 60 stored the state of tick 0, tick 120 that of tick 60, and tick 180 that of tick 120.
    // Snapshot 1 is thus 120 minutes behind the newest minute snapshot, 7200 seconds with 120
    // requests, and snapshot 2 is the start, 10800 seconds back.
    const std::string r = avg(0, 1);
    EXPECT_EQ(line(r, "wall_time"), "wall_time = 7200.000000 seconds");
    EXPECT_EQ(line(r, "client_http.requests"), "client_http.requests = 0.016667/sec");
    EXPECT_EQ(line(avg(0, 2), "wall_time"), "wall_time = 10800.000000 seconds");
}

TEST_F(StatTest, AveragesRefusePairsTheyCannotServe)
{
    // The capture has to exist before the call, since the refusal shows only in the log and in the
    // empty report.
    LogCapture log(18, 1);
    EXPECT_EQ(avg(5, 5), "");
    EXPECT_NE(log.text().find("statAvgDump: Invalid args, minutes=5, hours=5\n"), std::string::npos);
}

TEST_F(StatTest, UtilizationSaysWhichPeriodsHaveNoValuesYet)
{
    // Five ticks are enough for the first period and for no other. Unlike statAvgDump, which falls
    // back to the time since start, this report prints a placeholder for a period that is not yet
    // covered.
    tick(5);
    const std::string r = reportText(statUtilization);
    EXPECT_EQ(r.rfind("Cache Utilisation:\n\nLast 5 minutes:\nsample_start_time = ", 0), 0u) << r;
    EXPECT_NE(r.find("\nLast 15 minutes:\n(no values recorded yet)\n\nLast hour:\n(no values recorded yet)\n\n"
                     "Last 8 hours:\n(no values recorded yet)\n\nLast day:\n(no values recorded yet)\n\n"
                     "Last 3 days:\n(no values recorded yet)\n\nTotals since cache startup:\nsample_time = "),
              std::string::npos)
        << r;
}

// The whole text before the first minute: every period says so, and the
// totals are the counters report (pinned by CountersReportIsPinned).
TEST_F(StatTest, UtilizationReportRightAfterStartIsPinned)
{
    // No tick follows, so the 4 can only come from the live set; this shows that the totals do not
    // wait for a snapshot.
    statCounter.client_http.requests = 4;
    const std::initializer_list<const char *> varying = {"sample_time = ", "page_faults = ", "select_loops = ",
                                                         "cpu_time = ", "wall_time = "};
    // The expected text ends with a second, separate call of statCountersDump. CPU time and the
    // other process figures can change between the two calls, so both texts are masked with the
    // same keys.
    const std::string r = masked(reportText(statUtilization), varying);
    EXPECT_EQ(r, "Cache Utilisation:\n\n"
                 "Last 5 minutes:\n(no values recorded yet)\n\n"
                 "Last 15 minutes:\n(no values recorded yet)\n\n"
                 "Last hour:\n(no values recorded yet)\n\n"
                 "Last 8 hours:\n(no values recorded yet)\n\n"
                 "Last day:\n(no values recorded yet)\n\n"
                 "Last 3 days:\n(no values recorded yet)\n\n"
                 "Totals since cache startup:\n" +
                     masked(reportText(statCountersDump), varying));
    EXPECT_NE(r.find("\nclient_http.requests = 4\n"), std::string::npos) << r;
}

TEST_F(StatTest, RatiosOverTheLastMinutes)
{
    // Memory and disk percentages are shares of the hits, not of the requests: in "half hits" 4 of
    // 5 hits give 80, while 5 of 10 requests give 50. The byte ratio is (client KB - server KB) /
    // client KB, here (100 - 25) / 100 = 75, after the digest KB have been taken off the server
    // side. Zero requests or bytes give 0 instead of a division by zero.
    struct Case {
        const char *name;
        int requests, hits, mem_hits, disk_hits;
        int kb_out, kb_server, kb_digest;
        double request_hits, mem_hits_pct, disk_hits_pct, byte_hits;
    } cases[] = {
        {"nothing", 0, 0, 0, 0, 0, 0, 0, 0.0, 0.0, 0.0, 0.0},
        {"half hits", 10, 5, 4, 1, 100, 25, 0, 50.0, 80.0, 20.0, 75.0},
        // Servers delivered more than clients got: negative.
        {"costly", 4, 0, 0, 0, 100, 150, 0, 0.0, 0.0, 0.0, -50.0},
        // Digest transfers are not server traffic for clients.
        {"digests", 4, 0, 0, 0, 100, 150, 100, 0.0, 0.0, 0.0, 50.0},
        // More digest than server bytes: counted as no server bytes, not wrapped.
        {"strange", 4, 0, 0, 0, 100, 10, 50, 0.0, 0.0, 0.0, 100.0},
    };
    for (const Case &c : cases) {
        // Starting afresh keeps the counts of the previous case out. The tick that follows stores
        // an empty snapshot as the older end of the minute; the ratios compare it with the
        // snapshot taken after the counting.
        statInit();
        tick();
        statCounter.client_http.requests += c.requests;
        statCounter.client_http.hits += c.hits;
        statCounter.client_http.mem_hits += c.mem_hits;
        statCounter.client_http.disk_hits += c.disk_hits;
        kbCounterAdd(&statCounter.client_http.kbytes_out, c.kb_out * 1024);
        kbCounterAdd(&statCounter.server.all.kbytes_in, c.kb_server * 1024);
        kbCounterAdd(&statCounter.cd.kbytes_recv, c.kb_digest * 1024);
        tick();
        EXPECT_DOUBLE_EQ(statRatioRequestHits(1), c.request_hits) << c.name;
        EXPECT_DOUBLE_EQ(statRatioMemHits(1), c.mem_hits_pct) << c.name;
        EXPECT_DOUBLE_EQ(statRatioDiskHits(1), c.disk_hits_pct) << c.name;
        EXPECT_DOUBLE_EQ(statRatioByteHits(1), c.byte_hits) << c.name;
    }
}

TEST_F(StatTest, MediansComeFromTheSnapshotsOfTheirKind)
{
    // Stores a snapshot with empty histograms, so that the samples added next all fall into the
    // last minute.
    tick();
    for (int i = 0; i < 10; i++)
        statHistTally(&statCounter.client_http.miss_svc_time, 300.0);
    statHistTally(&statCounter.dns.svc_time, 40.0);
    statHistTally(&statCounter.dns.svc_time, 40.0);
    tick();
    // Used only for its bin layout, to work out the expected value. All ten samples share one bin,
    // and the median is reported as the value of the bin just before it, which is why the result
    // lies somewhat below 300 and, for DNS, below 40.
    const StatHist *h = &statCounter.client_http.miss_svc_time;
    EXPECT_DOUBLE_EQ(get_median_val(1, MEDIAN_MISS), statHistVal(h, statHistBin(h, 300.0) - 1));
    EXPECT_DOUBLE_EQ(get_median_val(1, MEDIAN_HIT), 0.0);
    EXPECT_GT(get_median_val(5, MEDIAN_DNS), 30.0);
    EXPECT_LT(get_median_val(5, MEDIAN_DNS), 40.0);
    // An unknown kind yields 0, whereas an interval of 0 fails an assertion. EXPECT_DEATH runs
    // that call in a child process, so the test program itself goes on.
    EXPECT_DOUBLE_EQ(get_median_val(1, 99), 0.0);
    EXPECT_DEATH(get_median_val(0, MEDIAN_MISS), "interval > 0");
}

TEST_F(StatTest, TheTickWarnsAboutSlowResponses)
{
    // The samples of 5000 lie well above this limit, so the median still exceeds it after being
    // rounded down to a bin value. That rounding is also why the expected text has a 4 as its
    // first digit, and only that digit is compared.
    Config.high_response_time_warning = 1000;
    for (int i = 0; i < 3; i++)
        statHistTally(&statCounter.client_http.all_svc_time, 5000.0);
    LogCapture log(18, 0);
    tick();
    const std::string text = log.text();
    EXPECT_NE(text.find("| WARNING: Median response time is 4"), std::string::npos) << text;
}

TEST_F(StatTest, CountersReportIsPinned)
{
    // Sets a few counters in different groups and leaves the rest at 0, so a value printed under
    // the wrong name shows up as two differing lines.
    statCounter.client_http.requests = 7;
    statCounter.client_http.hits = 3;
    kbCounterAdd(&statCounter.client_http.kbytes_out, 5000); // 4 KB and some bytes: the kb part only
    statCounter.server.ftp.errors = 2;
    // The constant is widened before the shift, because shifting a plain int by 40 bits is
    // undefined. 3 * 2^40 bytes are 3 * 2^30 = 3221225472 KB, more than the 2147483647 that a
    // 32-bit int can hold.
    kbCounterAdd(&statCounter.server.all.kbytes_in, int64_t{3} << 40); // 3 TB: beyond an int of KB
    statCounter.icp.replies_queued = 1;
    statCounter.cd.msgs_recv = 4;
    statCounter.unlink.requests = 9;
    statCounter.swap.outs = 6;
    statCounter.aborted_requests = 1;
    const std::string r =
        masked(reportText(statCountersDump),
               {"sample_time = ", "page_faults = ", "select_loops = ", "cpu_time = ", "wall_time = "});
    // masked() leaves the date in brackets, so it is replaced separately. A dot does not match a
    // newline in this regex syntax, which keeps the greedy pattern within the sample_time line.
    EXPECT_EQ(std::regex_replace(r, std::regex("\\(.*GMT\\)"), "(DATE)"), "sample_time = N (DATE)\n"
                                                                          "client_http.requests = 7\n"
                                                                          "client_http.hits = 3\n"
                                                                          "client_http.errors = 0\n"
                                                                          "client_http.kbytes_in = 0\n"
                                                                          "client_http.kbytes_out = 4\n"
                                                                          "client_http.hit_kbytes_out = 0\n"
                                                                          "server.all.requests = 0\n"
                                                                          "server.all.errors = 0\n"
                                                                          "server.all.kbytes_in = 3221225472\n"
                                                                          "server.all.kbytes_out = 0\n"
                                                                          "server.http.requests = 0\n"
                                                                          "server.http.errors = 0\n"
                                                                          "server.http.kbytes_in = 0\n"
                                                                          "server.http.kbytes_out = 0\n"
                                                                          "server.ftp.requests = 0\n"
                                                                          "server.ftp.errors = 2\n"
                                                                          "server.ftp.kbytes_in = 0\n"
                                                                          "server.ftp.kbytes_out = 0\n"
                                                                          "server.other.requests = 0\n"
                                                                          "server.other.errors = 0\n"
                                                                          "server.other.kbytes_in = 0\n"
                                                                          "server.other.kbytes_out = 0\n"
                                                                          "icp.pkts_sent = 0\n"
                                                                          "icp.pkts_recv = 0\n"
                                                                          "icp.queries_sent = 0\n"
                                                                          "icp.replies_sent = 0\n"
                                                                          "icp.queries_recv = 0\n"
                                                                          "icp.replies_recv = 0\n"
                                                                          "icp.query_timeouts = 0\n"
                                                                          "icp.replies_queued = 1\n"
                                                                          "icp.kbytes_sent = 0\n"
                                                                          "icp.kbytes_recv = 0\n"
                                                                          "icp.q_kbytes_sent = 0\n"
                                                                          "icp.r_kbytes_sent = 0\n"
                                                                          "icp.q_kbytes_recv = 0\n"
                                                                          "icp.r_kbytes_recv = 0\n"
                                                                          "icp.times_used = 0\n"
                                                                          "cd.times_used = 0\n"
                                                                          "cd.msgs_sent = 0\n"
                                                                          "cd.msgs_recv = 4\n"
                                                                          "cd.memory = 0\n"
                                                                          "cd.local_memory = 0\n"
                                                                          "cd.kbytes_sent = 0\n"
                                                                          "cd.kbytes_recv = 0\n"
                                                                          "unlink.requests = 9\n"
                                                                          "page_faults = N\n"
                                                                          "select_loops = N\n"
                                                                          "cpu_time = N\n"
                                                                          "wall_time = N\n"
                                                                          "swap.outs = 6\n"
                                                                          "swap.ins = 0\n"
                                                                          "swap.files_cleaned = 0\n"
                                                                          "aborted_requests = 1\n");
}

TEST_F(StatTest, IoReportBinsReadsByPowersOfTwo)
{
    // Bin b takes lengths above 2^(b-1) up to and including 2^b: 4096 is 2^12 and goes to bin 12,
    // while 4097 goes to bin 13. Bin 15 is the last and also takes everything longer. Lengths of
    // zero or below change neither the bins nor the number of reads.
    struct Case {
        int len;
        int bin; // -1: not counted
    } cases[] = {{0, -1}, {-5, -1},   {1, 0},     {2, 1},      {3, 2},       {4, 2},
                 {5, 3},  {4096, 12}, {4097, 13}, {32768, 15}, {1000000, 15}};
    for (const Case &c : cases) {
        // A fresh zeroed set for each length, so that the loop over the bins can demand exactly
        // one count, or none.
        IoReadStats s = {};
        ioStatsCountRead(&s, c.len);
        EXPECT_EQ(s.reads, c.bin < 0 ? 0 : 1) << c.len;
        for (int b = 0; b < 16; b++)
            EXPECT_EQ(s.read_hist[b], b == c.bin ? 1 : 0) << c.len << " bin " << b;
    }
    // 100 falls into the 65-128 row and 8192 into the 4097-8192 row, 3 and 1 of 4 reads, hence 75%
    // and 25%. IOStats is shared by the whole process, so the total of 4 requires that no FTP read
    // was counted earlier.
    for (int len : {100, 100, 100, 8192})
        ioStatsCountRead(&IOStats.Ftp, len);
    const std::string r = reportText(statIoReport);
    // A block without reads prints 0% in its rows, so the percentage has to cope with a total of
    // zero.
    EXPECT_EQ(r.rfind("HTTP I/O\nnumber of reads: 0\nRead Histogram:\n    1-    1:         0  0%\n", 0), 0u) << r;
    EXPECT_NE(r.find("\nFTP I/O\nnumber of reads: 4\nRead Histogram:\n"), std::string::npos) << r;
    EXPECT_NE(r.find("   65-  128:         3 75%\n"), std::string::npos) << r;
    EXPECT_NE(r.find(" 4097- 8192:         1 25%\n"), std::string::npos) << r;
    EXPECT_NE(r.find("16385-32768:         0  0%\n\nGopher I/O\n"), std::string::npos) << r;
    // No blank line after the last block.
    const std::string last = "\n16385-32768:         0  0%\n";
    EXPECT_EQ(r.substr(r.size() - last.size()), last);
}

TEST_F(StatTest, HistogramsReportTitlesEachHistogram)
{
    // Samples go into just two histograms, because an empty one prints its title and no rows. A
    // row shows bin number and bin value, the count, and the count divided by the bin width: the
    // value 2.988281 of bin 3 means a width of about 0.996, and 1 / 0.996 gives the 1.003922.
    statHistTally(&statCounter.select_fds_hist, 3);
    statHistTally(&statCounter.dns.svc_time, 0);
    const std::string r = reportText(statHistogramsDump);
    EXPECT_EQ(r, "client_http.all_svc_time histogram:\n"
                 "client_http.miss_svc_time histogram:\n"
                 "client_http.nm_svc_time histogram:\n"
                 "client_http.nh_svc_time histogram:\n"
                 "client_http.hit_svc_time histogram:\n"
                 "icp.query_svc_time histogram:\n"
                 "icp.reply_svc_time histogram:\n"
                 "dns.svc_time histogram:\n"
                 "\t  0/0.000000\t1\t22.052141\n"
                 "select_fds_hist histogram:\n"
                 "\t  3/2.988281\t1\t1.003922\n");
}

TEST_F(StatTest, PeerSelectTableWithAndWithoutGuesses)
{
    // With nothing counted there is no total to divide by, and the percentages come out as -1
    // rather than 0.
    EXPECT_EQ(reportText(statPeerSelect), "no guess stats for all peers available\n"
                                          "\nPer-peer statistics:\n"
                                          "\nAlgorithm usage:\n"
                                          "Cache Digest:       0 ( -1%)\n"
                                          "Icp:                0 ( -1%)\n"
                                          "Total:              0 ( -1%)\n");
    // The first two numbers are the hits, 6 true and 2 false; the ones fill the two kinds of
    // misses and close_hits. The table's percentages are of the 10 guesses, so 6 gives 60.00, but
    // close_hits is not part of that sum and its 50% is taken from 2. The usage lines divide by 1
    // + 3 = 4 selections.
    statCounter.cd.guess = {6, 2, 1, 1, 1};
    statCounter.cd.times_used = 1;
    statCounter.icp.times_used = 3;
    EXPECT_EQ(reportText(statPeerSelect),
              "Digest guesses stats for all peers:\n"
              "guess\t hit\t\t miss\t\t total\t\t\n"
              " \t #\t %\t #\t %\t #\t %\t\n"
              "true\t 6\t 60.00\t 1\t 10.00\t 7\t 70.00\n"
              "false\t 2\t 20.00\t 1\t 10.00\t 3\t 30.00\n"
              "all\t 8\t 80.00\t 2\t 20.00\t 10\t 100.00\n"
              "\tclose_hits: 1 ( 50%) /* cd said hit, doc was in the peer cache, but we got a miss */\n"
              "\nPer-peer statistics:\n"
              "\nAlgorithm usage:\n"
              "Cache Digest:       1 ( 25%)\n"
              "Icp:                3 ( 75%)\n"
              "Total:              4 (100%)\n");
}

TEST_F(StatTest, InfoReportShowsEverySectionInOrder)
{
    statCounter.client_http.requests = 30;
    // Moves the clock without a tick. The request count and the average per minute use the live
    // set and the current time, 30 requests in one minute, while the hit ratios and medians have
    // no new snapshot and stay at zero.
    storeTestSetTime(START + 60);
    const std::string r = reportText(info_get);
    size_t at = 0;
    for (const char *part :
         {"Quarn Object Cache: Version ", "\nStart Time:\tTue, 14 Nov 2023 22:13:20 GMT\n",
          "Current Time:\tTue, 14 Nov 2023 22:14:20 GMT\n", "Connection information for quarn:\n",
          "\tNumber of HTTP requests received:\t30\n", "\tRequest failure ratio:\t 0.00\n",
          "\tAverage HTTP requests per minute since start:\t30.0\n", "Cache information for quarn:\n",
          "\tRequest Hit Ratios:\t5min: 0.0%, 60min: 0.0%\n", "Median Service Times (seconds)  5 min    60 min:\n",
          "\tHTTP Requests (All):   0.00000  0.00000\n", "Resource usage for quarn:\n", "\tUP Time:\t60.000 seconds\n",
          "Memory usage for quarn via mallinfo():\n", "Memory accounted for:\n", "File descriptor usage for quarn:\n",
          "\tFiles queued for open:                   0\n", "Internal Data Structures:\n",
          "\nMemory allocation statistics\n"
          "Allocation Size\t Alloc Count\t Alloc Delta\t Allocs/sec \n"}) {
        // Each search begins where the previous part ended, so a section that is present but out
        // of order fails just like a missing one.
        const size_t found = r.find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n" << r;
        at = found + strlen(part);
    }
}

// ---- Object listings ----

void writeInto(StoreEntry *e, OBJH *handler)
{
    Packer p;
    packerToStoreEntryInit(&p, e);
    handler(&p);
    packerRelease(&p);
}

TEST_F(StatTest, ListingsRunOneBucketPerEventAndCompleteTheEntry)
{
    StoreEntry *done = storeTestCompleteEntry("http://origin.example/done", 10);
    StoreEntry *pending = storeTestEntry("http://origin.example/pending");
    StoreEntry *listing = storeCreateEntry("cache_object://cache.example/pending_objects", nullptr, 0, METHOD_GET);
    // This call only schedules the work: the entry is still empty and pending until events run.
    writeInto(listing, statPendingObj);
    EXPECT_EQ(listing->store_status, STORE_PENDING);
    EXPECT_EQ(storeTestEntryText(listing), "");
    // One bucket per event: a big table never holds up the loop.
    eventRun();
    EXPECT_EQ(listing->store_status, STORE_PENDING);
    // The round limit, one more than the number of buckets, makes a listing that never completes
    // fail the check below instead of looping forever.
    for (unsigned int i = 0; i <= store_table->size && listing->store_status == STORE_PENDING; i++)
        eventRun();
    EXPECT_EQ(listing->store_status, STORE_OK);
    const std::string text = storeTestEntryText(listing);
    EXPECT_NE(text.find("\tGET http://origin.example/pending\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("http://origin.example/done"), std::string::npos) << text;
    // The listing's own entry is pending too, and lists itself.
    EXPECT_NE(text.find("\tGET cache_object://cache.example/pending_objects\n"), std::string::npos) << text;
    // Gives back the locks this test holds, now that the listing has completed and its text has
    // been read.
    storeUnlockObject(listing);
    storeUnlockObject(pending);
    storeUnlockObject(done);
}

TEST_F(StatTest, OneEntryDumpIsPinned)
{
    StoreEntry *e = storeTestEntry("http://origin.example/x");
    storeTestAppend(e, 100);
    // Four different times show which field goes under which label: LV is timestamp, LU is
    // lastref, LM is lastmod and EX is expires.
    e->timestamp = 11;
    e->lastmod = 22;
    e->expires = 33;
    e->lastref = 44;
    const std::string key = storeKeyToHex(storeEntryKey(e));
    // This Packer does not belong to a store entry, so the whole listing is written at once and no
    // event has to run. The exact comparison also requires that the table holds no other entry.
    const std::string text = reportText(stat_vmobjects_get);
    EXPECT_EQ(text, "KEY " + key +
                        "\n"
                        "\tGET http://origin.example/x\n"
                        "\tSTORE_PENDING NOT_IN_MEMORY SWAPOUT_NONE PING_NONE   \n"
                        "\tCACHABLE,VALIDATED\n"
                        "\tLV:11        LU:44        LM:22        EX:33       \n"
                        "\t1 locks, 0 clients, 0 refs\n"
                        "\tSwap Dir -1, File 0XFFFFFFFF\n"
                        "\tinmem_lo: 0\n"
                        "\tinmem_hi: 100\n"
                        "\tswapout: 0 bytes queued\n"
                        "\n");
    storeUnlockObject(e);
}

TEST_F(StatTest, ListingStopsWhenItsReaderLeaves)
{
    for (int i = 0; i < 3; i++)
        storeTestEntry(("http://origin.example/" + std::to_string(i)).c_str());
    StoreEntry *listing = storeCreateEntry("cache_object://cache.example/objects", nullptr, 0, METHOD_GET);
    writeInto(listing, stat_objects_get);
    // One step runs first, so the abort hits a listing that is already under way and not merely
    // scheduled.
    eventRun();
    storeAbort(listing);
    // Enough rounds for a listing that had wrongly carried on to visit every bucket and leave text
    // behind.
    for (unsigned int i = 0; i <= store_table->size; i++)
        eventRun();
    EXPECT_EQ(listing->store_status, STORE_OK); // storeAbort's doing; the listing added nothing
    EXPECT_EQ(storeTestEntryText(listing), "");
    // The one remaining lock is the test's own, given back on the next line; a higher count would
    // mean the stopped listing had kept its lock and the entry could never be freed.
    EXPECT_EQ(listing->lock_count, 1u);
    storeUnlockObject(listing);
}

TEST_F(StatTest, DescriptorReportListsOpenDescriptors)
{
    commModuleInit();
    commPollInit();
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // The descriptor comes from a plain open(), so it has to be entered in the table by hand.
    // bytes_read is then set directly to give the Nread column a known value without any real
    // reading.
    fd_open(fd, FD_FILE, "a test file");
    fd_table[fd].bytes_read = 1234;
    const std::string r = reportText(statFiledescriptors);
    EXPECT_EQ(r.rfind("Active file descriptors:\n"
                      "File Type   Tout Nread  * Nwrite * Remote Address        Description\n"
                      "---- ------ ---- -------- -------- --------------------- ------------------------------\n",
                      0),
              0u)
        << r;
    // The row is built at run time because the descriptor number is not known in advance. The
    // leading newline ties the match to the start of a row, and the blank stretch is the remote
    // address, which a file does not have.
    char want[128];
    snprintf(want, sizeof(want), "\n%4d File      0    1234        0                        a test file\n", fd);
    EXPECT_NE(r.find(want), std::string::npos) << r;
    // Undoes both steps in reverse, first the table entry and then the descriptor itself.
    fd_close(fd);
    close(fd);
}

} // namespace
