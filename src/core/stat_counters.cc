// The counter record; see stat_counters.h.
#include "stat_counters.h"
#include "globals.h"

#include <array>
#include <cassert>
#include <cstring>

StatCounterSet statCounter;
IoStats IOStats;

// ---- Counter sets ----

// Every histogram of a set, so that copy and clear cannot miss one.
static std::array<StatHist *, 13> statCounterSetHists(StatCounterSet *C)
{
    return {&C->client_http.all_svc_time, &C->client_http.miss_svc_time,
            &C->client_http.nm_svc_time,  &C->client_http.nh_svc_time,
            &C->client_http.hit_svc_time, &C->icp.query_svc_time,
            &C->icp.reply_svc_time,       &C->dns.svc_time,
            &C->cd.new_bits_hist,         &C->comm.icp_incoming,
            &C->comm.dns_incoming,        &C->comm.http_incoming,
            &C->select_fds_hist};
}

static void statCounterSetHistsInit(StatCounterSet *C)
{
    // Service times of client requests in milliseconds, up to three hours.
    statHistInitLog(&C->client_http.all_svc_time, 300, 0.0, 3600000.0 * 3.0);
    statHistInitLog(&C->client_http.miss_svc_time, 300, 0.0, 3600000.0 * 3.0);
    statHistInitLog(&C->client_http.nm_svc_time, 300, 0.0, 3600000.0 * 3.0);
    statHistInitLog(&C->client_http.nh_svc_time, 300, 0.0, 3600000.0 * 3.0);
    statHistInitLog(&C->client_http.hit_svc_time, 300, 0.0, 3600000.0 * 3.0);
    // ICP in microseconds, up to a minute.
    statHistInitLog(&C->icp.query_svc_time, 300, 0.0, 1000000.0 * 60.0);
    statHistInitLog(&C->icp.reply_svc_time, 300, 0.0, 1000000.0 * 60.0);
    // DNS in milliseconds, up to ten minutes.
    statHistInitLog(&C->dns.svc_time, 300, 0.0, 60000.0 * 10.0);
    statHistInitEnum(&C->cd.new_bits_hist, 4);
    statHistInitEnum(&C->comm.icp_incoming, 15);
    statHistInitEnum(&C->comm.dns_incoming, 15);
    statHistInitEnum(&C->comm.http_incoming, 10);
    statHistInitInt(&C->select_fds_hist, 256);
}

void statCounterSetInit(StatCounterSet *C)
{
    assert(C);
    memset(C, 0, sizeof(*C));
    C->timestamp = current_time;
    statCounterSetHistsInit(C);
}

void statCounterSetClear(StatCounterSet *C)
{
    for (StatHist *h : statCounterSetHists(C))
        statHistFreeBins(h);
}

void statCounterSetCopy(StatCounterSet *Dest, const StatCounterSet *Orig)
{
    assert(Dest && Orig);
    // The plain fields; the bin pointers copied with them are replaced next.
    memcpy(Dest, Orig, sizeof(*Dest));
    statCounterSetHistsInit(Dest);
    const auto d = statCounterSetHists(Dest);
    const auto o = statCounterSetHists(const_cast<StatCounterSet *>(Orig));
    for (size_t i = 0; i < d.size(); i++)
        statHistCopy(d[i], o[i]);
}

// The poll loop and the DNS client count before statInit runs (and in
// tests that never run it), so the live set is usable from load on.
static struct StatLiveSetLoader {
    StatLiveSetLoader() { statCounterSetHistsInit(&statCounter); }
} statLiveSetLoader;

void ioStatsCountRead(IoReadStats *s, int len)
{
    if (len <= 0)
        return;
    s->reads++;
    int bin = 0;
    for (int n = len - 1; n; n >>= 1)
        bin++;
    if (bin > 15)
        bin = 15;
    s->read_hist[bin]++;
}
