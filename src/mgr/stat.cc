// Statistics: the live counters, the minute and hour snapshot rings, the
// minute tick with its warnings, ratios and medians over the snapshots, and
// the reports built from them. Modules count into statCounter themselves;
// this file only reads, snapshots and prints.
#include "stat.h"

#include "MemBuf.h"
#include "MemObject.h"
#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cbdata.h"
#include "access_log.h"
#include "client_side.h"
#include "client_side_request.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "forward.h"
#include "globals.h"
#include "mem.h"
#include "peer.h"
#include "rfc1123.h"
#include "stmem.h"
#include "store.h"
#include "store_client.h"
#include "store_dir.h"
#include "store_digest.h"
#include "tools.h"
#include "peer_digest.h"
#include "CacheDigest.h"
#include "url.h"
#include "util.h"
#include "version.h"

#include <arpa/inet.h>
#include <array>
#include <cmath>
#include <cstring>
#include <malloc.h>
#include <unistd.h>

// Slot 0 is the newest snapshot and slot n was taken n ticks before it; statAvgTick shifts them by
// one each minute. A slot holds running totals, not the minute's own counts, so an interval is the
// difference of two slots. Slots not yet reached by a tick hold the sets made by statInit.
static StatCounterSet statMinuteRing[N_COUNT_HIST];
// Gets one set for every 60 minute ticks. statAvgDump subtracts a slot of this ring from slot 0 of
// the minute ring, so long intervals end at the latest minute as well.
static StatCounterSet statHourRing[N_COUNT_HOURS];
// Ticks since statInit. The two counts run on past the ring sizes; they tell statUtilization
// whether an interval has passed, not where a snapshot lies.
static int statMinuteTicks = 0;
static int statHourTicks = 0;

// ---- Snapshots ----

static void statRefreshUsage(StatCounterSet *C)
{
    // Page faults and CPU time are read from the kernel's totals for the process, so statCounter
    // shows the values of the last call here. Whoever copies or prints them refreshes first.
    struct rusage rusage;
    rusageGet(&rusage);
    C->page_faults = rusagePageFaults(&rusage);
    C->cpu_time = rusageCpuSeconds(&rusage);
}

// The minute tick. It schedules the next one, brings statCounter up to date, shifts the rings and
// then checks the warning limits against the new snapshot. Usage and timestamp must be set before
// the copy to slot 0, or the snapshot would carry those of an earlier moment and the rates taken
// from it would be off.
void statAvgTick(void *)
{
    eventAdd("statAvgTick", statAvgTick, nullptr, 60.0, 1);
    statRefreshUsage(&statCounter);
    statCounter.timestamp = current_time;

    statCounterSetClear(&statMinuteRing[N_COUNT_HIST - 1]);
    // The oldest set is cleared first because the move writes over it. The move copies plain bytes
    // without the set's own copy function, so slots 0 and 1 are identical until statCounterSetCopy
    // refills slot 0. A member added to StatCounterSet has to bear being moved like this.
    memmove(&statMinuteRing[1], &statMinuteRing[0], (N_COUNT_HIST - 1) * sizeof(StatCounterSet));
    statCounterSetCopy(&statMinuteRing[0], &statCounter);
    statMinuteTicks++;

    if (statMinuteTicks % 60 == 0) {
        statCounterSetClear(&statHourRing[N_COUNT_HOURS - 1]);
        memmove(&statHourRing[1], &statHourRing[0], (N_COUNT_HOURS - 1) * sizeof(StatCounterSet));
        // Takes the oldest minute set, not the newest: the one the next tick will clear. A set
        // thus enters the hour ring as it is about to leave the minute ring, and is already as old
        // as that ring is long.
        statCounterSetCopy(&statHourRing[0], &statMinuteRing[N_COUNT_HIST - 1]);
        statHourTicks++;
    }

    if (Config.high_response_time_warning > 0) {
        // Median over 20 minutes, cut to whole milliseconds. A limit of 0 or less turns the check
        // off, and while the median stays above the limit the warning comes again with each tick.
        const int i = static_cast<int>(get_median_val(20, MEDIAN_HTTP));
        if (i > Config.high_response_time_warning)
            debug(18, 0, "WARNING: Median response time is %d milliseconds\n", i);
    }
    if (Config.high_page_fault_warning) {
        const StatCounterSet *l = &statMinuteRing[0];
        const StatCounterSet *f = &statMinuteRing[1];
        int i = l->page_faults - f->page_faults;
        const double dt = tvDiffSeconds(f->timestamp, l->timestamp);
        // Faults per second between the last two snapshots, in whole numbers: 150 faults in 60
        // seconds become 2, which does not exceed a limit of 2. Asking for at least one second
        // keeps the divisor, cut to an int, from being 0.
        if (i > 0 && dt >= 1.0) {
            i /= static_cast<int>(dt);
            if (i > Config.high_page_fault_warning)
                debug(18, 0, "WARNING: Page faults occuring at %d/sec\n", i);
        }
    }
    if (Config.high_memory_warning) {
        struct mallinfo2 mp = mallinfo2();
        // In glibc arena is the memory malloc got other than by mmap, so large blocks mapped on
        // their own are not seen here. The limit is compared in bytes and the message alone is in
        // megabytes. mallinfo2 counts in size_t, where the older mallinfo has ints that wrap.
        if (static_cast<int64_t>(mp.arena) > Config.high_memory_warning)
            debug(18, 0, "WARNING: Memory usage at %d MB\n", static_cast<int>(mp.arena >> 20));
    }
}

const StatCounterSet *statMinuteSample(int n)
{
    // The pointer leads into the ring itself. The next tick moves other contents under it, so a
    // caller should finish with it before returning to the event loop. An n outside the ring is a
    // programming error, not clipped as in get_median_val.
    assert(n >= 0 && n < N_COUNT_HIST);
    return &statMinuteRing[n];
}

int statRecentClientRequests(void)
{
    // Compares the live counter with slot 5. Slot 0 is up to a minute old and slot 5 was taken
    // five ticks before it, so the count covers between five and six minutes. Until the sixth tick
    // slot 5 is still the set from statInit, and the count runs from start-up.
    return statCounter.client_http.requests - statMinuteRing[5].client_http.requests;
}

// Takes the difference of two snapshots' histograms and returns the median of that, so the result
// changes once a minute and not with each request. It keeps the histogram's unit: info_get divides
// by 1000 for HTTP and DNS, but by 1000000 for ICP queries, to get seconds.
double get_median_val(int interval, int which)
{
    assert(interval > 0);
    // An interval beyond the ring is shortened to the oldest slot, so callers may ask for more
    // than is kept. The ratio functions below assert instead.
    if (interval > N_COUNT_HIST - 1)
        interval = N_COUNT_HIST - 1;
    const StatCounterSet *f = &statMinuteRing[interval];
    const StatCounterSet *l = &statMinuteRing[0];
    switch (which) {
    case MEDIAN_HTTP:
        return statHistDeltaMedianOf(&f->client_http.all_svc_time, &l->client_http.all_svc_time);
    case MEDIAN_HIT:
        return statHistDeltaMedianOf(&f->client_http.hit_svc_time, &l->client_http.hit_svc_time);
    case MEDIAN_MISS:
        return statHistDeltaMedianOf(&f->client_http.miss_svc_time, &l->client_http.miss_svc_time);
    case MEDIAN_NM:
        return statHistDeltaMedianOf(&f->client_http.nm_svc_time, &l->client_http.nm_svc_time);
    case MEDIAN_NH:
        return statHistDeltaMedianOf(&f->client_http.nh_svc_time, &l->client_http.nh_svc_time);
    case MEDIAN_ICP_QUERY:
        return statHistDeltaMedianOf(&f->icp.query_svc_time, &l->icp.query_svc_time);
    case MEDIAN_DNS:
        return statHistDeltaMedianOf(&f->dns.svc_time, &l->dns.svc_time);
    default:
        debug(18, 5, "get_median_val: unknown type.\n");
        return 0.0;
    }
}

// ---- Ratios ----

double statRatioRequestHits(int minutes)
{
    // minutes is used as a slot number as it stands, hence the check. Both ends are snapshots: 120
    // requests with 30 hits between them give 25 percent, whatever the totals since start-up are.
    assert(minutes < N_COUNT_HIST);
    const StatCounterSet *f = &statMinuteRing[minutes];
    const StatCounterSet *l = &statMinuteRing[0];
    return percentDouble(l->client_http.hits - f->client_http.hits, l->client_http.requests - f->client_http.requests);
}

double statRatioMemHits(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    const StatCounterSet *f = &statMinuteRing[minutes];
    const StatCounterSet *l = &statMinuteRing[0];
    // Measured against the hits, not the requests: of 30 hits, 24 from memory make 80 percent
    // here, even if most requests were misses. statRatioDiskHits does the same for hits from disk.
    return percentDouble(l->client_http.mem_hits - f->client_http.mem_hits, l->client_http.hits - f->client_http.hits);
}

double statRatioDiskHits(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    const StatCounterSet *f = &statMinuteRing[minutes];
    const StatCounterSet *l = &statMinuteRing[0];
    return percentDouble(l->client_http.disk_hits - f->client_http.disk_hits,
                         l->client_http.hits - f->client_http.hits);
}

double statRatioByteHits(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    const StatCounterSet *f = &statMinuteRing[minutes];
    const StatCounterSet *l = &statMinuteRing[0];
    // s is what clients got and c what servers sent, both in KB. Cache digests are fetched for
    // this cache's own use, so d is taken out of c. With s = 1000, c = 400 and d = 100, c becomes
    // 300 and the ratio is (1000 - 300) / 1000, or 70 percent.
    const uint64_t s = l->client_http.kbytes_out.kb - f->client_http.kbytes_out.kb;
    uint64_t c = l->server.all.kbytes_in.kb - f->server.all.kbytes_in.kb;
    const uint64_t d = l->cd.kbytes_recv.kb - f->cd.kbytes_recv.kb;
    if (c < d) {
        debug(18, 1, "STRANGE: srv_kbytes=%d, cd_kbytes=%d\n", static_cast<int>(c), static_cast<int>(d));
        c = 0; // digests counted as server bytes cannot exceed them; never wrap below 0
    } else {
        c -= d;
    }
    // The values are unsigned, so the smaller one has to be subtracted from the larger and the
    // sign put on afterwards. When servers sent more than clients got, the ratio is negative: s =
    // 1000 and c = 1200 give -20 percent.
    if (c < s)
        return percentDouble(static_cast<double>(s - c), static_cast<double>(s));
    const double loss = percentDouble(static_cast<double>(c - s), static_cast<double>(s));
    return loss ? -loss : 0.0; // never "-0.0"
}

double statCpuUsage(int minutes)
{
    assert(minutes < N_COUNT_HIST);
    const StatCounterSet *f = &statMinuteRing[minutes];
    const StatCounterSet *l = &statMinuteRing[0];
    // CPU seconds over wall clock seconds between the two snapshots: 3 seconds of CPU time in 300
    // make 1 percent.
    return percentDouble(l->cpu_time - f->cpu_time, tvDiffSeconds(f->timestamp, l->timestamp));
}

const char *statDescribeEntryFlags(const StoreEntry *e)
{
    return storeEntryFlags(e);
}

// ---- Averages ----

void statAvgDump(Packer *p, int minutes, int hours)
{
    // One of the two has to be positive and the other 0. The assert stops a call with neither; a
    // call with both gets past it, ends in the last branch below and prints nothing but a log
    // line.
    assert(minutes > 0 || hours > 0);
    const StatCounterSet *f;
    const StatCounterSet *l = &statMinuteRing[0];
    if (minutes > 0 && hours == 0) {
        // Intervals longer than the ring are cut to its oldest slot. The sample times printed
        // below come from the slots themselves, so the report shows the span it really covers.
        f = &statMinuteRing[minutes < N_COUNT_HIST - 1 ? minutes : N_COUNT_HIST - 1];
    } else if (minutes == 0 && hours > 0) {
        f = &statHourRing[hours < N_COUNT_HOURS - 1 ? hours : N_COUNT_HOURS - 1];
    } else {
        debug(18, 1, "statAvgDump: Invalid args, minutes=%d, hours=%d\n", minutes, hours);
        return;
    }
    const double dt = tvDiffSeconds(f->timestamp, l->timestamp);
    const double ct = l->cpu_time - f->cpu_time;
    // Divides by the real time between the snapshots, not by the nominal minutes: 600 requests in
    // 300 seconds are 2 per second. Two snapshots with the same timestamp give 0 instead of a
    // division by zero.
    auto rate = [dt](double delta) { return dt ? delta / dt : 0.0; };
// Macros because the member path, such as client_http.requests, has to be applied to both l and f,
// which a function cannot take as an argument. The difference is formed in the counter's own type
// and converted afterwards. XKB does the same for counters that keep kilobytes in a kb member.
#define XAVG(X) rate(static_cast<double>(l->X - f->X))
#define XKB(X) rate(static_cast<double>(l->X.kb - f->X.kb))

    packerAppendf(p, "sample_start_time = %d.%d (%s)\n", static_cast<int>(f->timestamp.tv_sec),
                  static_cast<int>(f->timestamp.tv_usec), rfc1123Format(f->timestamp.tv_sec));
    packerAppendf(p, "sample_end_time = %d.%d (%s)\n", static_cast<int>(l->timestamp.tv_sec),
                  static_cast<int>(l->timestamp.tv_usec), rfc1123Format(l->timestamp.tv_sec));

    packerAppendf(p, "client_http.requests = %f/sec\n", XAVG(client_http.requests));
    packerAppendf(p, "client_http.hits = %f/sec\n", XAVG(client_http.hits));
    packerAppendf(p, "client_http.errors = %f/sec\n", XAVG(client_http.errors));
    packerAppendf(p, "client_http.kbytes_in = %f/sec\n", XKB(client_http.kbytes_in));
    packerAppendf(p, "client_http.kbytes_out = %f/sec\n", XKB(client_http.kbytes_out));

    packerAppendf(p, "client_http.all_median_svc_time = %f seconds\n",
                  statHistDeltaMedianOf(&f->client_http.all_svc_time, &l->client_http.all_svc_time) / 1000.0);
    packerAppendf(p, "client_http.miss_median_svc_time = %f seconds\n",
                  statHistDeltaMedianOf(&f->client_http.miss_svc_time, &l->client_http.miss_svc_time) / 1000.0);
    packerAppendf(p, "client_http.nm_median_svc_time = %f seconds\n",
                  statHistDeltaMedianOf(&f->client_http.nm_svc_time, &l->client_http.nm_svc_time) / 1000.0);
    packerAppendf(p, "client_http.nh_median_svc_time = %f seconds\n",
                  statHistDeltaMedianOf(&f->client_http.nh_svc_time, &l->client_http.nh_svc_time) / 1000.0);
    packerAppendf(p, "client_http.hit_median_svc_time = %f seconds\n",
                  statHistDeltaMedianOf(&f->client_http.hit_svc_time, &l->client_http.hit_svc_time) / 1000.0);

    const struct {
        const char *name;
        const ServerCounters *f, *l;
    } servers[] = {
        {"all", &f->server.all, &l->server.all},
        {"http", &f->server.http, &l->server.http},
        {"ftp", &f->server.ftp, &l->server.ftp},
        {"other", &f->server.other, &l->server.other},
    };
    for (const auto &s : servers) {
        packerAppendf(p, "server.%s.requests = %f/sec\n", s.name, rate(s.l->requests - s.f->requests));
        packerAppendf(p, "server.%s.errors = %f/sec\n", s.name, rate(s.l->errors - s.f->errors));
        packerAppendf(p, "server.%s.kbytes_in = %f/sec\n", s.name,
                      rate(static_cast<double>(s.l->kbytes_in.kb - s.f->kbytes_in.kb)));
        packerAppendf(p, "server.%s.kbytes_out = %f/sec\n", s.name,
                      rate(static_cast<double>(s.l->kbytes_out.kb - s.f->kbytes_out.kb)));
    }

    packerAppendf(p, "icp.pkts_sent = %f/sec\n", XAVG(icp.pkts_sent));
    packerAppendf(p, "icp.pkts_recv = %f/sec\n", XAVG(icp.pkts_recv));
    packerAppendf(p, "icp.queries_sent = %f/sec\n", XAVG(icp.queries_sent));
    packerAppendf(p, "icp.replies_sent = %f/sec\n", XAVG(icp.replies_sent));
    packerAppendf(p, "icp.queries_recv = %f/sec\n", XAVG(icp.queries_recv));
    packerAppendf(p, "icp.replies_recv = %f/sec\n", XAVG(icp.replies_recv));
    packerAppendf(p, "icp.replies_queued = %f/sec\n", XAVG(icp.replies_queued));
    packerAppendf(p, "icp.query_timeouts = %f/sec\n", XAVG(icp.query_timeouts));
    packerAppendf(p, "icp.kbytes_sent = %f/sec\n", XKB(icp.kbytes_sent));
    packerAppendf(p, "icp.kbytes_recv = %f/sec\n", XKB(icp.kbytes_recv));
    packerAppendf(p, "icp.q_kbytes_sent = %f/sec\n", XKB(icp.q_kbytes_sent));
    packerAppendf(p, "icp.r_kbytes_sent = %f/sec\n", XKB(icp.r_kbytes_sent));
    packerAppendf(p, "icp.q_kbytes_recv = %f/sec\n", XKB(icp.q_kbytes_recv));
    packerAppendf(p, "icp.r_kbytes_recv = %f/sec\n", XKB(icp.r_kbytes_recv));
    // The ICP histograms are divided by a million and the HTTP and DNS ones by a thousand: they
    // count in microseconds and milliseconds. Mixing up the two would put a median wrong by a
    // factor of 1000.
    packerAppendf(p, "icp.query_median_svc_time = %f seconds\n",
                  statHistDeltaMedianOf(&f->icp.query_svc_time, &l->icp.query_svc_time) / 1000000.0);
    packerAppendf(p, "icp.reply_median_svc_time = %f seconds\n",
                  statHistDeltaMedianOf(&f->icp.reply_svc_time, &l->icp.reply_svc_time) / 1000000.0);
    packerAppendf(p, "dns.median_svc_time = %f seconds\n",
                  statHistDeltaMedianOf(&f->dns.svc_time, &l->dns.svc_time) / 1000.0);

    packerAppendf(p, "unlink.requests = %f/sec\n", XAVG(unlink.requests));
    packerAppendf(p, "page_faults = %f/sec\n", XAVG(page_faults));
    packerAppendf(p, "select_loops = %f/sec\n", XAVG(select_loops));
    packerAppendf(p, "select_fds = %f/sec\n", XAVG(select_fds));
    // Time spent per descriptor served, from the change of both totals. Without a new descriptor
    // in the interval there is nothing to divide by, and 0 is printed.
    packerAppendf(p, "average_select_fd_period = %f/fd\n",
                  l->select_fds > f->select_fds ? (l->select_time - f->select_time) / (l->select_fds - f->select_fds)
                                                : 0.0);
    packerAppendf(p, "median_select_fds = %f\n", statHistDeltaMedianOf(&f->select_fds_hist, &l->select_fds_hist));

    packerAppendf(p, "swap.outs = %f/sec\n", XAVG(swap.outs));
    packerAppendf(p, "swap.ins = %f/sec\n", XAVG(swap.ins));
    packerAppendf(p, "swap.files_cleaned = %f/sec\n", XAVG(swap.files_cleaned));
    packerAppendf(p, "aborted_requests = %f/sec\n", XAVG(aborted_requests));
    packerAppendf(p, "syscalls.polls = %f/sec\n", XAVG(syscalls.polls));
    packerAppendf(p, "syscalls.disk.opens = %f/sec\n", XAVG(syscalls.disk.opens));
    packerAppendf(p, "syscalls.disk.closes = %f/sec\n", XAVG(syscalls.disk.closes));
    packerAppendf(p, "syscalls.disk.reads = %f/sec\n", XAVG(syscalls.disk.reads));
    packerAppendf(p, "syscalls.disk.writes = %f/sec\n", XAVG(syscalls.disk.writes));
    packerAppendf(p, "syscalls.disk.seeks = %f/sec\n", XAVG(syscalls.disk.seeks));
    packerAppendf(p, "syscalls.disk.unlinks = %f/sec\n", XAVG(syscalls.disk.unlinks));
    packerAppendf(p, "syscalls.sock.accepts = %f/sec\n", XAVG(syscalls.sock.accepts));
    packerAppendf(p, "syscalls.sock.sockets = %f/sec\n", XAVG(syscalls.sock.sockets));
    packerAppendf(p, "syscalls.sock.connects = %f/sec\n", XAVG(syscalls.sock.connects));
    packerAppendf(p, "syscalls.sock.binds = %f/sec\n", XAVG(syscalls.sock.binds));
    packerAppendf(p, "syscalls.sock.closes = %f/sec\n", XAVG(syscalls.sock.closes));
    packerAppendf(p, "syscalls.sock.reads = %f/sec\n", XAVG(syscalls.sock.reads));
    packerAppendf(p, "syscalls.sock.writes = %f/sec\n", XAVG(syscalls.sock.writes));
    packerAppendf(p, "syscalls.sock.recvfroms = %f/sec\n", XAVG(syscalls.sock.recvfroms));
    packerAppendf(p, "syscalls.sock.sendtos = %f/sec\n", XAVG(syscalls.sock.sendtos));

    packerAppendf(p, "cpu_time = %f seconds\n", ct);
    packerAppendf(p, "wall_time = %f seconds\n", dt);
    packerAppendf(p, "cpu_usage = %f%%\n", percentDouble(ct, dt));
#undef XAVG
#undef XKB
}

void statAvg5min(Packer *p)
{
    statAvgDump(p, 5, 0);
}

void statAvg60min(Packer *p)
{
    statAvgDump(p, 60, 0);
}

// ---- Counters and histograms ----

void statCountersDump(Packer *p)
{
    StatCounterSet *f = &statCounter;
    // Writes to the live statCounter and not to a copy, so page_faults and cpu_time below are
    // those of this moment. The timestamp is left alone and still names the last tick.
    statRefreshUsage(f);
    packerAppendf(p, "sample_time = %d.%d (%s)\n", static_cast<int>(f->timestamp.tv_sec),
                  static_cast<int>(f->timestamp.tv_usec), rfc1123Format(f->timestamp.tv_sec));
    // Widening each value to 64 bits lets one loop print counters of different types. The local
    // digest's size is turned from bytes into KB and is 0 while no digest exists.
    const struct {
        const char *key;
        int64_t value;
    } lines[] = {
        {"client_http.requests", f->client_http.requests},
        {"client_http.hits", f->client_http.hits},
        {"client_http.errors", f->client_http.errors},
        {"client_http.kbytes_in", f->client_http.kbytes_in.kb},
        {"client_http.kbytes_out", f->client_http.kbytes_out.kb},
        {"client_http.hit_kbytes_out", f->client_http.hit_kbytes_out.kb},
        {"server.all.requests", f->server.all.requests},
        {"server.all.errors", f->server.all.errors},
        {"server.all.kbytes_in", f->server.all.kbytes_in.kb},
        {"server.all.kbytes_out", f->server.all.kbytes_out.kb},
        {"server.http.requests", f->server.http.requests},
        {"server.http.errors", f->server.http.errors},
        {"server.http.kbytes_in", f->server.http.kbytes_in.kb},
        {"server.http.kbytes_out", f->server.http.kbytes_out.kb},
        {"server.ftp.requests", f->server.ftp.requests},
        {"server.ftp.errors", f->server.ftp.errors},
        {"server.ftp.kbytes_in", f->server.ftp.kbytes_in.kb},
        {"server.ftp.kbytes_out", f->server.ftp.kbytes_out.kb},
        {"server.other.requests", f->server.other.requests},
        {"server.other.errors", f->server.other.errors},
        {"server.other.kbytes_in", f->server.other.kbytes_in.kb},
        {"server.other.kbytes_out", f->server.other.kbytes_out.kb},
        {"icp.pkts_sent", f->icp.pkts_sent},
        {"icp.pkts_recv", f->icp.pkts_recv},
        {"icp.queries_sent", f->icp.queries_sent},
        {"icp.replies_sent", f->icp.replies_sent},
        {"icp.queries_recv", f->icp.queries_recv},
        {"icp.replies_recv", f->icp.replies_recv},
        {"icp.query_timeouts", f->icp.query_timeouts},
        {"icp.replies_queued", f->icp.replies_queued},
        {"icp.kbytes_sent", f->icp.kbytes_sent.kb},
        {"icp.kbytes_recv", f->icp.kbytes_recv.kb},
        {"icp.q_kbytes_sent", f->icp.q_kbytes_sent.kb},
        {"icp.r_kbytes_sent", f->icp.r_kbytes_sent.kb},
        {"icp.q_kbytes_recv", f->icp.q_kbytes_recv.kb},
        {"icp.r_kbytes_recv", f->icp.r_kbytes_recv.kb},
        {"icp.times_used", f->icp.times_used},
        {"cd.times_used", f->cd.times_used},
        {"cd.msgs_sent", f->cd.msgs_sent},
        {"cd.msgs_recv", f->cd.msgs_recv},
        {"cd.memory", f->cd.memory.kb},
        {"cd.local_memory", store_digest ? static_cast<int64_t>(store_digest->mask_size / 1024) : 0},
        {"cd.kbytes_sent", f->cd.kbytes_sent.kb},
        {"cd.kbytes_recv", f->cd.kbytes_recv.kb},
        {"unlink.requests", f->unlink.requests},
        {"page_faults", f->page_faults},
        {"select_loops", f->select_loops},
    };
    // Kilobyte counters outgrow an int after 2 TB: printed whole.
    for (const auto &line : lines)
        packerAppendf(p, "%s = %lld\n", line.key, static_cast<long long>(line.value));
    packerAppendf(p, "cpu_time = %f\n", f->cpu_time);
    // Measured from the last tick's timestamp, so this is the time since then, normally up to
    // about a minute, and not the time since start-up.
    packerAppendf(p, "wall_time = %f\n", tvDiffSeconds(f->timestamp, current_time));
    packerAppendf(p, "swap.outs = %d\n", f->swap.outs);
    packerAppendf(p, "swap.ins = %d\n", f->swap.ins);
    packerAppendf(p, "swap.files_cleaned = %d\n", f->swap.files_cleaned);
    packerAppendf(p, "aborted_requests = %d\n", f->aborted_requests);
}

void statHistogramsDump(Packer *p)
{
    const struct {
        const char *title;
        const StatHist *h;
    } hists[] = {
        {"client_http.all_svc_time", &statCounter.client_http.all_svc_time},
        {"client_http.miss_svc_time", &statCounter.client_http.miss_svc_time},
        {"client_http.nm_svc_time", &statCounter.client_http.nm_svc_time},
        {"client_http.nh_svc_time", &statCounter.client_http.nh_svc_time},
        {"client_http.hit_svc_time", &statCounter.client_http.hit_svc_time},
        {"icp.query_svc_time", &statCounter.icp.query_svc_time},
        {"icp.reply_svc_time", &statCounter.icp.reply_svc_time},
        {"dns.svc_time", &statCounter.dns.svc_time},
        {"select_fds_hist", &statCounter.select_fds_hist},
    };
    for (const auto &h : hists) {
        packerAppendf(p, "%s histogram:\n", h.title);
        statHistReport(h.h, p, nullptr);
    }
}

void statUtilization(Packer *p)
{
    packerAppendf(p, "Cache Utilisation:\n");
    packerAppendf(p, "\n");
    const struct {
        const char *title;
        int minutes;
        int hours;
    } periods[] = {
        {"Last 5 minutes:\n", 5, 0}, {"Last 15 minutes:\n", 15, 0}, {"Last hour:\n", 60, 0},
        {"Last 8 hours:\n", 0, 8},   {"Last day:\n", 0, 24},        {"Last 3 days:\n", 0, 72},
    };
    for (const auto &period : periods) {
        packerAppendf(p, "%s", period.title);
        // Each period has either minutes or hours, and the matching tick count decides. After 6
        // minutes the first period is printed and the other five say that there are no values. At
        // exactly 5 ticks slots 0 to 4 are snapshots and slot 5 is the set from statInit, so the
        // interval starts at start-up.
        const int enough = period.minutes ? statMinuteTicks >= period.minutes : statHourTicks >= period.hours;
        if (enough)
            statAvgDump(p, period.minutes, period.hours);
        else
            packerAppendf(p, "(no values recorded yet)\n");
        packerAppendf(p, "\n");
    }
    packerAppendf(p, "Totals since cache startup:\n");
    statCountersDump(p);
}

void statIoReport(Packer *p)
{
    const struct {
        const char *title;
        const IoReadStats *s;
    } blocks[] = {
        {"HTTP I/O\n", &IOStats.Http},
        {"FTP I/O\n", &IOStats.Ftp},
        {"Gopher I/O\n", &IOStats.Gopher},
        {"WAIS I/O\n", &IOStats.Wais},
    };
    const int nblocks = sizeof(blocks) / sizeof(blocks[0]);
    for (int b = 0; b < nblocks; b++) {
        const IoReadStats *s = blocks[b].s;
        packerAppendf(p, "%s", blocks[b].title);
        packerAppendf(p, "number of reads: %d\n", s->reads);
        packerAppendf(p, "Read Histogram:\n");
        // Bucket i ends at 2 to the power i and starts one above the end of the bucket before:
        // 1-1, 2-2, 3-4, 5-8 and so on up to 16385-32768 for i = 15. The first needs its own case,
        // as the shift by i - 1 would be negative.
        for (int i = 0; i < 16; i++)
            packerAppendf(p, "%5d-%5d: %9d %2d%%\n", i ? (1 << (i - 1)) + 1 : 1, 1 << i, s->read_hist[i],
                          percentRounded(s->read_hist[i], s->reads));
        if (b < nblocks - 1)
            packerAppendf(p, "\n");
    }
}

// ---- Descriptors ----

static const char *statFdRemoteAddr(const fd_entry *f)
{
    // Shared by all calls, so the text has to be printed before the next call. The longest form,
    // 255.255.255.255.65535, has 21 characters, which fits the buffer and is also the width of the
    // report's column.
    static char buf[32];
    if (f->type != FD_SOCKET)
        return "";
    // A socket without a peer (a listener) shows the port it serves.
    if (f->ipaddr[0])
        snprintf(buf, sizeof(buf), "%s.%d", f->ipaddr, static_cast<int>(f->remote_port));
    else
        snprintf(buf, sizeof(buf), "*.%d", static_cast<int>(f->local_port));
    return buf;
}

void statFiledescriptors(Packer *p)
{
    packerAppendf(p, "Active file descriptors:\n");
    packerAppendf(p, "%-4s %-6s %-4s %-7s* %-7s* %-21s %s\n", "File", "Type", "Tout", "Nread", "Nwrite",
                  "Remote Address", "Description");
    packerAppendf(p, "---- ------ ---- -------- -------- --------------------- ------------------------------\n");
    for (int i = 0; i < Quarn_MaxFD; i++) {
        const fd_entry *f = &fd_table[i];
        if (!f->flags.open)
            continue;
        // The timeout is printed as whole minutes left, so 150 seconds show as 2, and as 0 when no
        // timeout handler is set. A star after a byte count means that a read or write handler is
        // waiting on the descriptor.
        packerAppendf(p, "%4d %-6.6s %4d %7lld%c %7lld%c %-21s %s\n", i, fdTypeStr[f->type],
                      f->timeout_handler ? static_cast<int>((f->timeout - loop_time) / 60) : 0,
                      static_cast<long long>(f->bytes_read), f->read_handler ? '*' : ' ',
                      static_cast<long long>(f->bytes_written), f->write_handler ? '*' : ' ', statFdRemoteAddr(f),
                      f->desc);
    }
}

// ---- General runtime information ----

static time_t info_last_report = 0;

// Called for each block size by xmallocHistogramReport. The rate covers the time since the last
// info report, or since start-up for the first: 1200 blocks now and 900 then, 60 seconds apart,
// give a delta of 300 and 5.0 per second. Sizes with no blocks are left out, and no time passed
// gives 0.
static void info_get_mallstat(int size, int number, int oldnum, void *data)
{
    Packer *p = static_cast<Packer *>(data);
    if (number > 0) {
        const time_t since = info_last_report ? info_last_report : start_time.tv_sec;
        const double dt = static_cast<double>(curtime - since);
        packerAppendf(p, "%d\t %d\t %d\t %.1f\n", size, number, number - oldnum, dt ? (number - oldnum) / dt : 0.0);
    }
}

void info_get(Packer *p)
{
    // Replaced by one second when the clock has not moved since start-up, because the averages
    // below divide by it. 600 requests in 300 seconds, for example, are 600 / 5 = 120 per minute.
    double runtime = tvDiffSeconds(start_time, current_time);
    if (runtime == 0.0)
        runtime = 1.0;
    struct rusage rusage;
    rusageGet(&rusage);
    const double cputime = rusageCpuSeconds(&rusage);

    packerAppendf(p, "Quarn Object Cache: Version %s\n", version_string);
    packerAppendf(p, "Start Time:\t%s\n", rfc1123Format(start_time.tv_sec));
    packerAppendf(p, "Current Time:\t%s\n", rfc1123Format(current_time.tv_sec));

    packerAppendf(p, "Connection information for %s:\n", appname);
    packerAppendf(p, "\tNumber of clients accessing cache:\t%u\n", statCounter.client_http.clients);
    packerAppendf(p, "\tNumber of HTTP requests received:\t%u\n", statCounter.client_http.requests);
    packerAppendf(p, "\tNumber of ICP messages received:\t%u\n", statCounter.icp.pkts_recv);
    packerAppendf(p, "\tNumber of ICP messages sent:\t%u\n", statCounter.icp.pkts_sent);
    packerAppendf(p, "\tNumber of queued ICP replies:\t%u\n", statCounter.icp.replies_queued);
    packerAppendf(p, "\tRequest failure ratio:\t%5.2f\n", request_failure_ratio);
    packerAppendf(p, "\tAverage HTTP requests per minute since start:\t%.1f\n",
                  statCounter.client_http.requests / (runtime / 60.0));
    packerAppendf(p, "\tAverage ICP messages per minute since start:\t%.1f\n",
                  (statCounter.icp.pkts_sent + statCounter.icp.pkts_recv) / (runtime / 60.0));
    packerAppendf(p, "\tSelect loop called: %d times, %0.3f ms avg\n", statCounter.select_loops,
                  statCounter.select_loops ? 1000.0 * runtime / statCounter.select_loops : 0.0);

    packerAppendf(p, "Cache information for %s:\n", appname);
    packerAppendf(p, "\tRequest Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n", statRatioRequestHits(5),
                  statRatioRequestHits(60));
    packerAppendf(p, "\tByte Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n", statRatioByteHits(5),
                  statRatioByteHits(60));
    packerAppendf(p, "\tRequest Memory Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n", statRatioMemHits(5),
                  statRatioMemHits(60));
    packerAppendf(p, "\tRequest Disk Hit Ratios:\t5min: %3.1f%%, 60min: %3.1f%%\n", statRatioDiskHits(5),
                  statRatioDiskHits(60));
    packerAppendf(p, "\tStorage Swap size:\t%d KB\n", static_cast<int>(store_swap_size));
    packerAppendf(p, "\tStorage Mem size:\t%d KB\n", static_cast<int>(store_mem_bytes >> 10));
    packerAppendf(p, "\tMean Object Size:\t%0.2f KB\n",
                  n_disk_objects ? static_cast<double>(store_swap_size) / n_disk_objects : 0.0);
    packerAppendf(p, "\tRequests given to unlinker:\t%d\n", statCounter.unlink.requests);

    packerAppendf(p, "Median Service Times (seconds)  5 min    60 min:\n");
    // label is a whole format string with two places, for 5 and for 60 minutes, and unit turns
    // that histogram's median into seconds. An HTTP median of 250 prints as 0.25000, and so does
    // an ICP one of 250000.
    const struct {
        const char *label;
        int which;
        double unit;
    } medians[] = {
        {"\tHTTP Requests (All):  %8.5f %8.5f\n", MEDIAN_HTTP, 1000.0},
        {"\tCache Misses:         %8.5f %8.5f\n", MEDIAN_MISS, 1000.0},
        {"\tCache Hits:           %8.5f %8.5f\n", MEDIAN_HIT, 1000.0},
        {"\tNear Hits:            %8.5f %8.5f\n", MEDIAN_NH, 1000.0},
        {"\tNot-Modified Replies: %8.5f %8.5f\n", MEDIAN_NM, 1000.0},
        {"\tDNS Lookups:          %8.5f %8.5f\n", MEDIAN_DNS, 1000.0},
        {"\tICP Queries:          %8.5f %8.5f\n", MEDIAN_ICP_QUERY, 1000000.0},
    };
    for (const auto &m : medians) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        packerAppendf(p, m.label, get_median_val(5, m.which) / m.unit, get_median_val(60, m.which) / m.unit);
#pragma GCC diagnostic pop
    }

    packerAppendf(p, "Resource usage for %s:\n", appname);
    packerAppendf(p, "\tUP Time:\t%.3f seconds\n", runtime);
    packerAppendf(p, "\tCPU Time:\t%.3f seconds\n", cputime);
    packerAppendf(p, "\tCPU Usage:\t%.2f%%\n", percentDouble(cputime, runtime));
    packerAppendf(p, "\tCPU Usage, 5 minute avg:\t%.2f%%\n", statCpuUsage(5));
    packerAppendf(p, "\tCPU Usage, 60 minute avg:\t%.2f%%\n", statCpuUsage(60));
    // How far the program break has moved since startBreakAddress was recorded. Memory that malloc
    // maps on its own lies elsewhere and is not part of it.
    packerAppendf(p, "\tProcess Data Segment Size via sbrk(): %d KB\n",
                  static_cast<int>((static_cast<char *>(sbrk(0)) - static_cast<char *>(startBreakAddress)) >> 10));
    packerAppendf(p, "\tMaximum Resident Size: %d KB\n", rusageMaxRssKb(&rusage));
    packerAppendf(p, "\tPage faults with physical i/o: %d\n", rusagePageFaults(&rusage));

    mallinfoReport(p);

    packerAppendf(p, "Memory accounted for:\n");
    packerAppendf(p, "\tTotal accounted:       %6d KB\n", static_cast<int>(memPoolsAllocatedBytes() >> 10));
    packerAppendf(p, "\tmemPoolAlloc calls: %u\n", memPoolAllocCalls());
    packerAppendf(p, "\tmemPoolFree calls: %u\n", memPoolFreeCalls());

    packerAppendf(p, "File descriptor usage for %s:\n", appname);
    packerAppendf(p, "\tMaximum number of file descriptors:   %4d\n", Quarn_MaxFD);
    packerAppendf(p, "\tLargest file desc currently in use:   %4d\n", biggest_fd);
    packerAppendf(p, "\tNumber of file desc currently in use: %4d\n", open_fd_count);
    // Files are opened at once, never queued.
    packerAppendf(p, "\tFiles queued for open:                %4d\n", 0);
    packerAppendf(p, "\tAvailable number of file descriptors: %4d\n", fdUnusedCount());
    packerAppendf(p, "\tReserved number of file descriptors:  %4d\n", reserved_fd);
    packerAppendf(p, "\tStore Disk files open:                %4d\n", store_open_disk_fd);

    packerAppendf(p, "Internal Data Structures:\n");
    packerAppendf(p, "\t%6d StoreEntries\n", memInUse(MEM_STOREENTRY));
    packerAppendf(p, "\t%6d StoreEntries with MemObjects\n", memInUse(MEM_MEMOBJECT));
    packerAppendf(p, "\t%6d Hot Object Cache Items\n", hot_object_count);
    packerAppendf(p, "\t%6d on-disk objects\n", n_disk_objects);

    packerAppendf(p, "\nMemory allocation statistics\n");
    packerAppendf(p, "Allocation Size\t Alloc Count\t Alloc Delta\t Allocs/sec \n");
    xmallocHistogramReport(info_get_mallstat, p);
    // Set after the histogram, since info_get_mallstat reads it to find the start of its interval.
    // Set any earlier, the time passed would be 0 and each rate would print as 0.0.
    info_last_report = curtime;
}

// ---- Peer selection and digests ----

void statPeerSelect(Packer *p)
{
    const int tot_used = statCounter.cd.times_used + statCounter.icp.times_used;
    cacheDigestGuessReport(&statCounter.cd.guess, p, "all peers");
    packerAppendf(p, "\nPer-peer statistics:\n");
    for (const peer *e = Config.cache_peer; e; e = e->next) {
        if (e->digest) {
            peerDigestStatsPage(e->digest, p);
        } else {
            packerAppendf(p, "\nNo peer digest from %s\n", e->host);
        }
        packerAppendf(p, "\n");
    }
    // With no selection counted there is no share to give, and -1 is printed in its place. Three
    // uses of digests and one of ICP give 75 and 25 percent.
    auto pct = [tot_used](int n) { return tot_used ? percentRounded(n, tot_used) : -1; };
    packerAppendf(p, "\nAlgorithm usage:\n");
    packerAppendf(p, "Cache Digest: %7d (%3d%%)\n", statCounter.cd.times_used, pct(statCounter.cd.times_used));
    packerAppendf(p, "Icp:          %7d (%3d%%)\n", statCounter.icp.times_used, pct(statCounter.icp.times_used));
    packerAppendf(p, "Total:        %7d (%3d%%)\n", tot_used, pct(tot_used));
}

void statDigestBlob(Packer *p)
{
    packerAppendf(p, "\nCounters:\n");
    statCountersDump(p);
    packerAppendf(p, "\n5 Min Averages:\n");
    statAvgDump(p, 5, 0);
    packerAppendf(p, "\nHistograms:\n");
    statHistogramsDump(p);
    packerAppendf(p, "\nPeer Digests:\n");
    statPeerSelect(p);
    packerAppendf(p, "\nLocal Digest:\n");
    storeDigestStatsPage(p);
}

// ---- Object listings ----

typedef int STOBJFLT(const StoreEntry *e);

// One listing in progress (callback data): the entry it fills, locked
// while the listing runs, and the next bucket of the store table.
struct StatObjectsState {
    // Locked by statObjectsStart and unlocked by whichever of the two exits in statObjects ends
    // the listing. The state is freed at the same point.
    StoreEntry *sentry;
    unsigned int bucket;
    // Entries for which it returns nonzero are listed; a null filter lets them all through.
    STOBJFLT *filter;
};
// Goes with CBDATA_INIT_TYPE in statInit, which runs before the listing reports are registered and
// so before one can allocate a state.
CBDATA_TYPE(StatObjectsState);

static void statStoreEntry(Packer *p, StoreEntry *e)
{
    MemObject *mem = e->mem_obj;
    packerAppendf(p, "KEY %s\n", storeKeyToHex(storeEntryKey(e)));
    // An entry without a memory object has no method or URL at hand, so the key alone identifies
    // it.
    if (mem)
        packerAppendf(p, "\t%s %s\n", MethodNames[mem->method], storeMemObjectLogUrl(mem));
    packerAppendf(p, "\t%-13s %-13s %-12s %-12s\n", storeStatusStr[e->store_status], memStatusStr[e->mem_status],
                  swapStatusStr[e->swap_status], pingStatusStr[e->ping_status]);
    packerAppendf(p, "\t%s\n", statDescribeEntryFlags(e));
    packerAppendf(p, "\tLV:%-9d LU:%-9d LM:%-9d EX:%-9d\n", static_cast<int>(e->timestamp),
                  static_cast<int>(e->lastref), static_cast<int>(e->lastmod), static_cast<int>(e->expires));
    packerAppendf(p, "\t%d locks, %d clients, %d refs\n", static_cast<int>(e->lock_count), storePendingNClients(e),
                  static_cast<int>(e->refcount));
    packerAppendf(p, "\tSwap Dir %d, File %#08X\n", static_cast<int>(e->swap_dirn),
                  static_cast<unsigned int>(e->swap_filen));
    if (mem) {
        packerAppendf(p, "\tinmem_lo: %lld\n", static_cast<long long>(mem->inmem_lo));
        packerAppendf(p, "\tinmem_hi: %lld\n", static_cast<long long>(mem->inmem_hi));
        packerAppendf(p, "\tswapout: %lld bytes queued\n", static_cast<long long>(mem->swapout.queue_offset));
        if (mem->swapout.sio)
            packerAppendf(p, "\tswapout: %lld bytes written\n",
                          static_cast<long long>(storeSwapOutObjectBytesOnDisk(mem)));
        int i = 0;
        // The number counts places in the client list: i grows in the loop header, so a client
        // skipped for having no callback pending still uses up its number.
        for (dlink_node *node = mem->clients.head; node; node = node->next, i++) {
            const store_client *sc = static_cast<const store_client *>(node->data);
            if (sc->callback_data == nullptr)
                continue;
            packerAppendf(p, "\tClient #%d, %p\n", i, sc->callback_data);
            packerAppendf(p, "\t\tcopy_offset: %lld\n", static_cast<long long>(sc->copy_offset));
            packerAppendf(p, "\t\tseen_offset: %lld\n", static_cast<long long>(sc->seen_offset));
            packerAppendf(p, "\t\tcopy_size: %d\n", static_cast<int>(sc->copy_size));
            packerAppendf(p, "\t\tflags:");
            if (sc->flags.disk_io_pending)
                packerAppendf(p, " disk_io_pending");
            if (sc->flags.store_copying)
                packerAppendf(p, " store_copying");
            if (sc->flags.copy_event_pending)
                packerAppendf(p, " copy_event_pending");
            packerAppendf(p, "\n");
        }
    }
    packerAppendf(p, "\n");
}

// Dumps the entries of one bucket that pass filter.
static void statObjectsBucket(Packer *p, unsigned int bucket, STOBJFLT *filter)
{
    for (hash_link *link = hash_bucket_head(store_table, bucket); link; link = link->next) {
        // The table links entries through their hash member, and this cast holds as long as that
        // is the first member of StoreEntry.
        StoreEntry *e = reinterpret_cast<StoreEntry *>(link);
        if (filter && !filter(e))
            continue;
        statStoreEntry(p, e);
    }
}

// One step of a listing, run as an event. It writes a single bucket and schedules itself for the
// next, so a large store does not hold up the event loop. The store may change between steps: an
// entry added to a bucket already passed is missing, and one removed ahead of the walk is not
// shown. The listing is no snapshot.
static void statObjects(StatObjectsState *state)
{
    StoreEntry *e = state->sentry;
    if (store_table == nullptr || state->bucket >= store_table->size) {
        // The entry is completed before the lock goes, as without this lock it may not outlast the
        // unlock. The table is tested for null as well, so a listing still running when the table
        // goes away ends here.
        storeComplete(e);
        storeUnlockObject(e);
        cbdataFree(state);
        return;
    }
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        // The reader went away: nobody will read the rest.
        storeUnlockObject(e);
        cbdataFree(state);
        return;
    }
    // The reader has not kept up, so the same bucket is tried again in 0.1 seconds. bucket is not
    // moved on and nothing gets lost, while the entry is kept from filling memory with text nobody
    // has read yet. No server connection is involved, hence -1 for the descriptor.
    if (fwdDeferServerRead(-1, e)) {
        eventAdd("statObjects", cbCall<StatObjectsState, statObjects>, state, 0.1, 1);
        return;
    }
    debug(18, 3, "statObjects: Bucket #%d\n", state->bucket);
    MemBuf mb = {};
    memBufInitDefault(&mb);
    Packer p;
    packerToMemBufInit(&p, &mb);
    statObjectsBucket(&p, state->bucket, state->filter);
    packerRelease(&p);
    // A bucket's text is gathered first and appended in one piece. An empty bucket, or one where
    // nothing passes the filter, appends nothing, but the walk still moves on to the next.
    if (mb.size)
        storeAppend(e, mb.buf, mb.size);
    memBufRelease(&mb);
    state->bucket++;
    eventAdd("statObjects", cbCall<StatObjectsState, statObjects>, state, 0.0, 1);
}

static void statObjectsStart(Packer *p, STOBJFLT *filter)
{
    StoreEntry *sentry = packerStoreEntry(p);
    if (sentry == nullptr) {
        // Not an entry's writer: the whole listing at once.
        for (unsigned int b = 0; store_table && b < store_table->size; b++)
            statObjectsBucket(p, b, filter);
        return;
    }
    // bucket is not set here: the walk from bucket 0 rests on cbdataAlloc handing out zeroed
    // memory. The caller's packer is not kept either, as it may be gone when the first event runs;
    // statObjects makes a new one for each bucket.
    StatObjectsState *state = cbdataAlloc(StatObjectsState);
    state->sentry = sentry;
    state->filter = filter;
    // The listing goes on after this function has returned, so the entry needs a lock of its own
    // to stay valid even if its reader leaves in the meantime.
    storeLockObject(sentry);
    eventAdd("statObjects", cbCall<StatObjectsState, statObjects>, state, 0.0, 1);
}

static int statObjectsVmFilter(const StoreEntry *e)
{
    return e->mem_obj ? 1 : 0;
}

static int statObjectsOpenfdFilter(const StoreEntry *e)
{
    return e->mem_obj && e->mem_obj->swapout.sio;
}

static int statObjectsPendingFilter(const StoreEntry *e)
{
    return e->store_status == STORE_PENDING;
}

static int statObjectsClientsFilter(const StoreEntry *e)
{
    return e->mem_obj && e->mem_obj->clients.head;
}

void stat_objects_get(Packer *p)
{
    statObjectsStart(p, nullptr);
}

void stat_vmobjects_get(Packer *p)
{
    statObjectsStart(p, statObjectsVmFilter);
}

void statOpenfdObj(Packer *p)
{
    statObjectsStart(p, statObjectsOpenfdFilter);
}

void statPendingObj(Packer *p)
{
    statObjectsStart(p, statObjectsPendingFilter);
}

void statClientsObj(Packer *p)
{
    statObjectsStart(p, statObjectsClientsFilter);
}

// ---- Active requests ----

static const char *statEntryKeyText(const StoreEntry *e)
{
    return e && e->hash.key ? storeKeyToHex(storeEntryKey(e)) : "N/A";
}

void statClientRequests(Packer *p)
{
    for (dlink_node *node = clientActiveRequestList.head; node; node = node->next) {
        const clientHttpRequest *http = static_cast<const clientHttpRequest *>(node->data);
        assert(http);
        const ConnStateData *conn = http->conn;
        packerAppendf(p, "Connection: %p\n", static_cast<const void *>(conn));
        if (conn) {
            const int fd = conn->fd;
            packerAppendf(p, "\tFD %d, read %lld, wrote %lld\n", fd, static_cast<long long>(fd_table[fd].bytes_read),
                          static_cast<long long>(fd_table[fd].bytes_written));
            packerAppendf(p, "\tFD desc: %s\n", fd_table[fd].desc);
            packerAppendf(p, "\tin: buf %p, offset %ld, size %ld\n", static_cast<void *>(conn->in.buf),
                          static_cast<long>(conn->in.offset), static_cast<long>(conn->in.size));
            // inet_ntoa returns one static buffer, so the two addresses have to be printed by
            // separate calls; in a single call both would show the same address.
            packerAppendf(p, "\tpeer: %s:%d\n", inet_ntoa(conn->peer.sin_addr), ntohs(conn->peer.sin_port));
            packerAppendf(p, "\tme: %s:%d\n", inet_ntoa(conn->me.sin_addr), ntohs(conn->me.sin_port));
            packerAppendf(p, "\tnrequests: %d\n", conn->nrequests);
            packerAppendf(p, "\tdefer: n %d, until %ld\n", conn->defer.n, static_cast<long>(conn->defer.until));
        }
        // The log form: a cache-manager password in the URL is not shown.
        packerAppendf(p, "uri %s\n", strBuf(http->log_uri) ? strBuf(http->log_uri) : "");
        packerAppendf(p, "log_type %s\n", logTypeNames[http->log_type]);
        packerAppendf(p, "out.offset %ld, out.size %lu\n", static_cast<long>(http->out.offset),
                      static_cast<unsigned long>(http->out.size));
        packerAppendf(p, "req_sz %ld\n", static_cast<long>(http->req_sz));
        packerAppendf(p, "entry %p/%s\n", static_cast<void *>(http->entry), statEntryKeyText(http->entry));
        packerAppendf(p, "old_entry %p/%s\n", static_cast<void *>(http->old_entry), statEntryKeyText(http->old_entry));
        packerAppendf(p, "start %ld.%06d (%f seconds ago)\n", static_cast<long>(http->start.tv_sec),
                      static_cast<int>(http->start.tv_usec), tvDiffSeconds(http->start, current_time));
        // The pool number is the upper 16 bits of delay_id: 0x20005 is pool 2. A request without a
        // store client shows 0.
        packerAppendf(p, "delay_pool %d\n", http->sc ? http->sc->delay_id >> 16 : 0);
        packerAppendf(p, "\n");
    }
}

// ---- Start-up ----

void statInit(void)
{
    debug(18, 5, "statInit: Initializing...\n");
    CBDATA_INIT_TYPE(StatObjectsState);
    // Both rings get valid sets in every slot before the first tick, because the reports and
    // statAvgTick's warnings read slots that no tick has filled yet.
    for (int i = 0; i < N_COUNT_HIST; i++) {
        statCounterSetClear(&statMinuteRing[i]);
        statCounterSetInit(&statMinuteRing[i]);
    }
    for (int i = 0; i < N_COUNT_HOURS; i++) {
        statCounterSetClear(&statHourRing[i]);
        statCounterSetInit(&statHourRing[i]);
    }
    statCounterSetClear(&statCounter);
    statCounterSetInit(&statCounter);
    // Reset together with the rings, since the counts state how much of them is real history. Left
    // at old values they would let statUtilization print averages over intervals that have not
    // passed.
    statMinuteTicks = statHourTicks = 0;
    memset(&IOStats, 0, sizeof(IOStats));
    eventAdd("statAvgTick", statAvgTick, nullptr, 60.0, 1);
    cachemgrRegister("info", "General Runtime Information", info_get, 0, 1);
    cachemgrRegister("filedescriptors", "Process Filedescriptor Allocation", statFiledescriptors, 0, 1);
    // The last argument is 0 for the five object listings and 1 for the other reports. A listing
    // goes on through events after its function has returned and completes the entry itself, while
    // the others have written everything when they return. A new report that schedules events
    // belongs with the listings.
    cachemgrRegister("objects", "All Cache Objects", stat_objects_get, 0, 0);
    cachemgrRegister("vm_objects", "In-Memory and In-Transit Objects", stat_vmobjects_get, 0, 0);
    cachemgrRegister("openfd_objects", "Objects with Swapout files open", statOpenfdObj, 0, 0);
    cachemgrRegister("pending_objects", "Objects being retreived from the network", statPendingObj, 0, 0);
    cachemgrRegister("client_objects", "Objects being sent to clients", statClientsObj, 0, 0);
    cachemgrRegister("io", "Server-side network read() size histograms", statIoReport, 0, 1);
    cachemgrRegister("counters", "Traffic and Resource Counters", statCountersDump, 0, 1);
    cachemgrRegister("peer_select", "Peer Selection Algorithms", statPeerSelect, 0, 1);
    cachemgrRegister("digest_stats", "Cache Digest and ICP blob", statDigestBlob, 0, 1);
    cachemgrRegister("5min", "5 Minute Average of Counters", statAvg5min, 0, 1);
    cachemgrRegister("60min", "60 Minute Average of Counters", statAvg60min, 0, 1);
    cachemgrRegister("utilization", "Cache Utilization", statUtilization, 0, 1);
    cachemgrRegister("histograms", "Full Histogram Counts", statHistogramsDump, 0, 1);
    // Empties the list without visiting its nodes, so this has to run before the first client
    // request is linked in.
    clientActiveRequestList.head = clientActiveRequestList.tail = nullptr;
    cachemgrRegister("active_requests", "Client-side Active Requests", statClientRequests, 0, 1);
}
