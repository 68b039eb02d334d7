// The SNMP agent's leaf handlers for the system, configuration, process and
// traffic groups and for the neighbour table. Each reads live figures at the
// time of the request; none keeps anything.
#include "snmp_agent.h"

#include "cache_cf.h"
#include "debug.h"
#include "fd.h"
#include "globals.h"
#include "mem.h"
#include "neighbors.h"
#include "peer.h"
#include "snmp_core.h"
#include "snmp_pdu.h"
#include "snmp_vars.h"
#include "stat.h"
#include "stmem.h"
#include "store_dir.h"
#include "counters.h"
#include "tools.h"
#include "util.h"
#include "version.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/resource.h>

// Subidentifier i of the request, 0 (no object's number) past its end.
static oid snmpSubid(const snmp_varbind *var, int i)
{
    // None of the switches below has a case 0, so a name that is too short ends in NOSUCHNAME
    // instead of a read past the array.
    return i < var->name_length ? var->name[i] : 0;
}

// The answer repeats the name that was asked for. The caller picks the type, because the same int
// may go out as an integer, a counter, a gauge or time ticks.
static snmp_varbind *snmpAnswerInt(const snmp_varbind *var, int *errstat, int value, unsigned char type)
{
    *errstat = SNMP_ERR_NOERROR;
    return snmp_varbind_make_int(var->name, var->name_length, value, type);
}

static snmp_varbind *snmpAnswerBytes(const snmp_varbind *var, int *errstat, const void *bytes, int len,
                                     unsigned char type)
{
    snmp_varbind *answer = snmp_varbind_make(var->name, var->name_length);
    answer->type = type;
    // At least one byte is allocated, so an empty value, such as the text for an unset cache_mgr,
    // still has a real buffer behind val with val_len 0.
    answer->val = static_cast<unsigned char *>(xmalloc(len > 0 ? len : 1));
    if (len > 0)
        memcpy(answer->val, bytes, len);
    answer->val_len = len;
    *errstat = SNMP_ERR_NOERROR;
    return answer;
}

static snmp_varbind *snmpAnswerText(const snmp_varbind *var, int *errstat, const char *text)
{
    // The length leaves out the closing NUL, which is not part of the value sent.
    return snmpAnswerBytes(var, errstat, text, (int)strlen(text), ASN_OCTET_STR);
}

// Failure is reported in two parts, a null answer and the code in errstat; handlers return this
// directly for any number they do not know.
static snmp_varbind *snmpNoSuchName(int *errstat)
{
    *errstat = SNMP_ERR_NOSUCHNAME;
    return nullptr;
}

// Hundredths of a second since start.
static unsigned int snmpUptimeTicks(void)
{
    // Milliseconds divided by 10: an uptime of 12,340 ms gives 1,234 ticks.
    return (unsigned int)(tvDiffMsec(start_time, current_time) / 10);
}

// ---- E.1 system ------------------------------------------------------------

snmp_varbind *snmp_sysFn(snmp_varbind *var, int *errstat)
{
    debug(49, 5, "snmp_sysFn: Processing request:\n");
    snmpOidDebug(5, var->name, var->name_length);
    // Index LEN_SNMP_MIB_BASE holds the group's own number, so the object's number is one further
    // on.
    switch (snmpSubid(var, LEN_SNMP_MIB_BASE + 1)) {
    case 1:
        // Bytes to kilobytes: 8,388,608 bytes are sent as 8,192.
        return snmpAnswerInt(var, errstat, (int)(store_mem_bytes >> 10), ASN_INTEGER);
    case 2:
        // Sent without scaling, unlike the memory figure above.
        return snmpAnswerInt(var, errstat, (int)store_swap_size, ASN_INTEGER);
    case 3:
        return snmpAnswerInt(var, errstat, (int)snmpUptimeTicks(), SMI_TIMETICKS);
    default:
        return snmpNoSuchName(errstat);
    }
}

// ---- E.2 configuration -----------------------------------------------------

snmp_varbind *snmp_confFn(snmp_varbind *var, int *errstat)
{
    const oid magic = snmpSubid(var, LEN_SNMP_MIB_BASE + 1);
    debug(49, 5, "snmp_confFn: Processing request with magic %d!\n", (int)magic);
    switch (magic) {
    case 1:
        // snmpAnswerText takes the length with strlen, so an unset string must be replaced before
        // the call; debug_options below gets "None" for the same reason.
        return snmpAnswerText(var, errstat, Config.cache_mgr ? Config.cache_mgr : "");
    case 2:
        return snmpAnswerText(var, errstat, appname);
    case 3:
        return snmpAnswerText(var, errstat, version_string);
    case 4:
        return snmpAnswerText(var, errstat, Config.debug_options ? Config.debug_options : "None");
    case 5:
        // Object 5 is a group of its own, so its members are told apart by the next number in the
        // name.
        switch (snmpSubid(var, LEN_SNMP_MIB_BASE + 2)) {
        case 1:
            // Bytes to megabytes: 268,435,456 becomes 256.
            return snmpAnswerInt(var, errstat, (int)(Config.cache_mem >> 20), ASN_INTEGER);
        case 2:
            // This figure is already in kilobytes, so a shift by 10 is enough to reach megabytes.
            return snmpAnswerInt(var, errstat, (int)(storeDirMaxSwapSizeKB() >> 10), ASN_INTEGER);
        case 3:
            return snmpAnswerInt(var, errstat, Config.cache_swap_high, ASN_INTEGER);
        case 4:
            return snmpAnswerInt(var, errstat, Config.cache_swap_low, ASN_INTEGER);
        default:
            return snmpNoSuchName(errstat);
        }
    default:
        return snmpNoSuchName(errstat);
    }
}

// ---- E.3.1 process ---------------------------------------------------------

snmp_varbind *snmp_prfSysFn(snmp_varbind *var, int *errstat)
{
    // One level deeper than in snmp_sysFn, because the process group sits below the performance
    // group: E.3.1.object.
    const oid magic = snmpSubid(var, LEN_SNMP_MIB_BASE + 2);
    debug(49, 5, "snmp_prfSysFn: Processing request with magic %d!\n", (int)magic);
    struct rusage rusage;
    switch (magic) {
    case 1:
        // Resource usage is fetched only in the cases that need it; rusage is uninitialised in the
        // others, so a new case that reads it must make this call first.
        rusageGet(&rusage);
        return snmpAnswerInt(var, errstat, rusagePageFaults(&rusage), SMI_COUNTER32);
    case 2:
        return snmpAnswerInt(var, errstat, IOStats.Http.reads, SMI_COUNTER32);
    case 3:
        return snmpAnswerInt(var, errstat, (int)(memPoolsAllocatedBytes() >> 10), ASN_INTEGER);
    case 4:
        rusageGet(&rusage);
        return snmpAnswerInt(var, errstat, (int)rusageCpuSeconds(&rusage), ASN_INTEGER);
    case 5: {
        rusageGet(&rusage);
        const double runtime = tvDiffSeconds(start_time, current_time);
        // CPU time as a whole percentage of the time since start: 3 seconds over 60 give 5. In the
        // first instant runtime can be 0, and 1 is used instead to avoid dividing by it.
        return snmpAnswerInt(var, errstat, (int)percentDouble(rusageCpuSeconds(&rusage), runtime > 0 ? runtime : 1),
                             ASN_INTEGER);
    }
    case 6:
        rusageGet(&rusage);
        return snmpAnswerInt(var, errstat, rusageMaxRssKb(&rusage), ASN_INTEGER);
    case 7:
        return snmpAnswerInt(var, errstat, memInUse(MEM_STOREENTRY), SMI_GAUGE32);
    case 8:
        return snmpAnswerInt(var, errstat, 0, SMI_TIMETICKS);
    case 9:
        return snmpAnswerInt(var, errstat, statCounter.unlink.requests, SMI_COUNTER32);
    case 10:
        // Descriptors still free: with a limit of 1,024 and 100 open, 924. The reserved ones are
        // not taken off; the next object reports them.
        return snmpAnswerInt(var, errstat, Quarn_MaxFD - open_fd_count, SMI_GAUGE32);
    case 11:
        return snmpAnswerInt(var, errstat, reserved_fd, SMI_GAUGE32);
    default:
        return snmpNoSuchName(errstat);
    }
}

// ---- E.3.2 traffic and medians ---------------------------------------------

// The median of the ICP answering times over the last `minutes`, in µs.
static double snmpIcpReplyMedian(int minutes)
{
    // Compares the sample from that many minutes ago with the newest one, number 0, so only
    // replies counted between the two shape the median.
    return statHistDeltaMedianOf(&statMinuteSample(minutes)->icp.reply_svc_time,
                                 &statMinuteSample(0)->icp.reply_svc_time);
}

static snmp_varbind *snmpTrafficCounter(snmp_varbind *var, int *errstat, oid column)
{
    // A reference to the live counters, not a copy, so the figure is the one at the moment of the
    // request.
    const StatCounterSet &c = statCounter;
    switch (column) {
    case 1:
        return snmpAnswerInt(var, errstat, c.client_http.requests, SMI_COUNTER32);
    case 2:
        return snmpAnswerInt(var, errstat, c.client_http.hits, SMI_COUNTER32);
    case 3:
        return snmpAnswerInt(var, errstat, c.client_http.errors, SMI_COUNTER32);
    case 4:
        // Only the kilobyte member of the traffic figure is sent.
        return snmpAnswerInt(var, errstat, (int)c.client_http.kbytes_in.kb, SMI_COUNTER32);
    case 5:
        return snmpAnswerInt(var, errstat, (int)c.client_http.kbytes_out.kb, SMI_COUNTER32);
    case 6:
        return snmpAnswerInt(var, errstat, c.icp.pkts_sent, SMI_COUNTER32);
    case 7:
        return snmpAnswerInt(var, errstat, c.icp.pkts_recv, SMI_COUNTER32);
    case 8:
        return snmpAnswerInt(var, errstat, (int)c.icp.kbytes_sent.kb, SMI_COUNTER32);
    case 9:
        return snmpAnswerInt(var, errstat, (int)c.icp.kbytes_recv.kb, SMI_COUNTER32);
    case 10:
        return snmpAnswerInt(var, errstat, c.server.all.requests, ASN_INTEGER);
    case 11:
        return snmpAnswerInt(var, errstat, c.server.all.errors, ASN_INTEGER);
    case 12:
        return snmpAnswerInt(var, errstat, (int)c.server.all.kbytes_in.kb, SMI_COUNTER32);
    case 13:
        return snmpAnswerInt(var, errstat, (int)c.server.all.kbytes_out.kb, SMI_COUNTER32);
    case 14:
        // The same figure as object 2 of snmp_sysFn, sent here as a gauge.
        return snmpAnswerInt(var, errstat, (int)store_swap_size, SMI_GAUGE32);
    case 15:
        return snmpAnswerInt(var, errstat, c.client_http.clients, SMI_GAUGE32);
    default:
        return snmpNoSuchName(errstat);
    }
}

// Column numbers choose the statistic and minutes the period. The caller must already have limited
// minutes to 1 to 60, since the value is passed on unchecked.
static snmp_varbind *snmpMedian(snmp_varbind *var, int *errstat, oid column, int minutes)
{
    double x;
    switch (column) {
    case 1:
        // The first column is the row's own index, handed back as its value.
        x = minutes;
        break;
    case 2:
        x = get_median_val(minutes, MEDIAN_HTTP);
        break;
    case 3:
        x = get_median_val(minutes, MEDIAN_MISS);
        break;
    case 4:
        x = get_median_val(minutes, MEDIAN_NM);
        break;
    case 5:
        x = get_median_val(minutes, MEDIAN_HIT);
        break;
    case 6:
        x = get_median_val(minutes, MEDIAN_ICP_QUERY);
        break;
    case 7:
        x = snmpIcpReplyMedian(minutes);
        break;
    case 8:
        x = get_median_val(minutes, MEDIAN_DNS);
        break;
    case 9:
        x = statRatioRequestHits(minutes);
        break;
    case 10:
        x = statRatioByteHits(minutes);
        break;
    default:
        return snmpNoSuchName(errstat);
    }
    // The fraction is cut off, not rounded: 9.87 is sent as 9.
    return snmpAnswerInt(var, errstat, (int)x, ASN_INTEGER);
}

snmp_varbind *snmp_prfProtoFn(snmp_varbind *var, int *errstat)
{
    const int base = LEN_SNMP_MIB_BASE;
    const oid magic = snmpSubid(var, base + 2);
    debug(49, 5, "snmp_prfProtoFn: Processing request with magic %d!\n", (int)magic);
    switch (magic) {
    case 1:
        // Counters have one number below the group, E.3.2.1.column, so the column is at base + 3.
        return snmpTrafficCounter(var, errstat, snmpSubid(var, base + 3));
    case 2: {
        // E.3.2.2.1.column.minutes, minutes 1 to 60, nothing behind.
        const oid minutes = snmpSubid(var, base + 5);
        // The minutes are the last number, at base + 5, so a valid name has exactly base + 6
        // numbers. A shorter name reads as 0 minutes and a longer one fails the length test; both
        // are refused, as is 61.
        if (var->name_length != base + 6 || minutes < 1 || minutes > 60)
            return snmpNoSuchName(errstat);
        return snmpMedian(var, errstat, snmpSubid(var, base + 4), (int)minutes);
    }
    default:
        return snmpNoSuchName(errstat);
    }
}

// ---- E.5.1 neighbours ------------------------------------------------------

// A peer's row address: its ICP address once the neighbour module resolved
// the peer's host, none (0) before.
static uint32_t snmpPeerAddress(const peer *p)
{
    return ntohl(p->in_addr.sin_addr.s_addr);
}

// The first peer in configuration order with this row address: two peers
// on one host show as one row.
static peer *snmpPeerByAddress(uint32_t a)
{
    // 0 marks a peer without an address. Without this test the search would match the first
    // unresolved peer.
    if (a == 0)
        return nullptr;
    for (peer *p = Config.cache_peer; p; p = p->next)
        if (snmpPeerAddress(p) == a)
            return p;
    return nullptr;
}

int snmpPeerRowFrom(uint32_t from, struct in_addr *addr)
{
    uint32_t best = 0;
    // Peers are in configuration order, not sorted by address, so the whole list is scanned. best
    // is 0 until a first match; unresolved peers are skipped, which keeps 0 free for that use.
    for (const peer *p = Config.cache_peer; p; p = p->next) {
        const uint32_t a = snmpPeerAddress(p);
        if (a != 0 && a >= from && (best == 0 || a < best))
            best = a;
    }
    if (best == 0)
        return 0;
    // Back to network order, as struct in_addr holds it.
    addr->s_addr = htonl(best);
    return 1;
}

snmp_varbind *snmp_meshPtblFn(snmp_varbind *var, int *errstat)
{
    const int at = LEN_SNMP_MIB_BASE + 3; // E.5.1.1.column
    struct in_addr row;
    // p stays null both when the name holds no row address and when no peer has that address, so
    // the two get the same answer.
    peer *p = snmpRowAddress(var, at, &row) ? snmpPeerByAddress(ntohl(row.s_addr)) : nullptr;
    if (!p)
        return snmpNoSuchName(errstat);
    const oid column = var->name[at];
    debug(49, 5, "snmp_meshPtblFn: peer %d requested!\n", (int)column);
    switch (column) {
    case 1:
        return snmpAnswerText(var, errstat, p->host);
    case 2:
        // The four address bytes go out as stored, in network order; only the row lookup uses the
        // host-order number.
        return snmpAnswerBytes(var, errstat, &p->in_addr.sin_addr, sizeof(p->in_addr.sin_addr), SMI_IPADDRESS);
    case 3:
        return snmpAnswerInt(var, errstat, p->http_port, ASN_INTEGER);
    case 4:
        return snmpAnswerInt(var, errstat, p->icp.port, ASN_INTEGER);
    case 5:
        // The enum's numeric value goes out as it is, so renumbering the peer types would change
        // what is reported.
        return snmpAnswerInt(var, errstat, (int)p->type, ASN_INTEGER);
    case 6:
        // Turned into exactly 1 or 0, whatever non-zero value peerIsUp may return.
        return snmpAnswerInt(var, errstat, peerIsUp(p) ? 1 : 0, ASN_INTEGER);
    case 7:
        return snmpAnswerInt(var, errstat, p->stats.pings_sent, SMI_COUNTER32);
    case 8:
        return snmpAnswerInt(var, errstat, p->stats.pings_acked, SMI_COUNTER32);
    case 9:
        return snmpAnswerInt(var, errstat, p->stats.fetches, SMI_COUNTER32);
    case 10:
        return snmpAnswerInt(var, errstat, p->stats.rtt, ASN_INTEGER);
    case 11:
        return snmpAnswerInt(var, errstat, p->stats.ignored_replies, SMI_COUNTER32);
    case 12:
        return snmpAnswerInt(var, errstat, p->stats.n_keepalives_sent, SMI_COUNTER32);
    case 13:
        return snmpAnswerInt(var, errstat, p->stats.n_keepalives_recv, SMI_COUNTER32);
    default:
        return snmpNoSuchName(errstat);
    }
}
