// Statistics: the process-wide traffic and resource counters, their minute
// and hour snapshots with the ratios and medians taken from them, the three
// warnings checked every minute, and the statistics reports of the cache
// manager.
//
// Every module counts into the one live set, statCounter, directly by
// field; nothing here is called on the request path. The live set's
// histograms are set up when the program loads, so modules may count before
// statInit (and in tests that never run it); statInit starts the counters
// afresh.
#ifndef QUARN_STAT_H
#define QUARN_STAT_H

#include "StatHist.h"
#include "counters.h"

#include <sys/time.h>

struct Packer;
struct StoreEntry;

// Digest guesses: did a neighbour's digest predict the neighbour's answer.
struct CacheDigestGuessStats {
    int true_hits;
    int false_hits;
    int true_misses;
    int false_misses;
    int close_hits;   // the digest said hit and the object was there, but we got a miss
};

// One protocol's server-side traffic.
struct ServerCounters {
    int requests;
    int errors;
    KbCounter kbytes_in;
    KbCounter kbytes_out;
};

// The counters. Plain fields, copied whole into the snapshots; every
// StatHist's bins belong to the set that holds it.
struct StatCounterSet {
    struct {
        int clients;
        int requests;          // finished client requests
        int hits;
        int mem_hits;          // TCP_MEM_HIT
        int disk_hits;         // TCP_HIT
        int errors;            // requests that carry an error kind
        KbCounter kbytes_in;
        KbCounter kbytes_out;
        KbCounter hit_kbytes_out;
        StatHist miss_svc_time;  // ms: TCP_MISS, TCP_CLIENT_REFRESH_MISS
        StatHist nm_svc_time;    // TCP_IMS_HIT
        StatHist nh_svc_time;    // TCP_REFRESH_HIT
        StatHist hit_svc_time;   // TCP_HIT, TCP_MEM_HIT, TCP_OFFLINE_HIT
        StatHist all_svc_time;   // every request
    } client_http;
    struct {
        ServerCounters all;
        ServerCounters http;
        ServerCounters ftp;
        ServerCounters other;
    } server;
    struct {
        int pkts_sent;
        int queries_sent;
        int replies_sent;
        int pkts_recv;
        int queries_recv;
        int replies_recv;
        int hits_sent;
        int hits_recv;
        int replies_queued;
        int replies_dropped;
        KbCounter kbytes_sent;
        KbCounter q_kbytes_sent;
        KbCounter r_kbytes_sent;
        KbCounter kbytes_recv;
        KbCounter q_kbytes_recv;
        KbCounter r_kbytes_recv;
        StatHist query_svc_time;  // µs: query round trips
        StatHist reply_svc_time;  // µs: answering queries
        int query_timeouts;
        int times_used;
    } icp;
    struct {
        int requests;             // paths handed to the unlinker
    } unlink;
    struct {
        StatHist svc_time;        // ms
    } dns;
    struct {
        int times_used;
        KbCounter kbytes_sent;
        KbCounter kbytes_recv;
        KbCounter memory;
        int msgs_sent;
        int msgs_recv;
        CacheDigestGuessStats guess;
        StatHist new_bits_hist;   // enum 0..4: bits newly set per key added
    } cd;
    struct {
        int times_used;
    } netdb;
    int page_faults;
    int select_loops;             // poll passes
    int select_fds;               // descriptors served ready
    double select_time;           // seconds spent in poll passes
    double cpu_time;
    struct timeval timestamp;     // of the last tick
    struct {
        StatHist icp_incoming;    // enum 0..15: events per priority poll
        StatHist dns_incoming;    // enum 0..15
        StatHist http_incoming;   // enum 0..10
    } comm;
    StatHist select_fds_hist;     // int, 256 bins: ready descriptors per pass
    struct {
        struct {
            int opens;
            int closes;
            int reads;
            int writes;
            int seeks;
            int unlinks;
        } disk;
        struct {
            int accepts;
            int sockets;
            int connects;
            int binds;
            int closes;
            int reads;
            int writes;
            int recvfroms;
            int sendtos;
        } sock;
        int polls;
    } syscalls;
    int aborted_requests;
    struct {
        int files_cleaned;
        int outs;
        int ins;
    } swap;
};

// The live set.
extern StatCounterSet statCounter;
// The server counters of a URL protocol: http, ftp or other.
ServerCounters *statServerCounters(int protocol);

#define N_COUNT_HIST 61    // minute snapshots; [0] is the newest
#define N_COUNT_HOURS 72   // hour snapshots

// Server-side read sizes per protocol, for the "io" report. Bin b of
// read_hist counts reads of 2^(b-1)+1 .. 2^b bytes (bin 0: one byte).
struct IoReadStats {
    int reads;
    int read_hist[16];
};
struct IoStats {
    IoReadStats Http;
    IoReadStats Ftp;
    IoReadStats Gopher;
    IoReadStats Wais;
};
extern IoStats IOStats;
// Counts one read of len bytes; reads of nothing are not counted.
void ioStatsCountRead(IoReadStats *s, int len);

// Kinds of get_median_val.
enum {
    MEDIAN_HTTP = 0,
    MEDIAN_ICP_QUERY = 1,
    MEDIAN_DNS = 2,
    MEDIAN_HIT = 3,
    MEDIAN_MISS = 4,
    MEDIAN_NM = 5,
    MEDIAN_NH = 6
};

// Zeroes the counters, sets up every set's histograms, starts the minute
// tick "statAvgTick" and registers the statistics reports. Once, at the
// first start.
void statInit(void);
// All zero, timestamp now, histograms set up.
void statCounterSetInit(StatCounterSet *C);
// Frees the set's histogram bins.
void statCounterSetClear(StatCounterSet *C);
// Dest (cleared or never set up) becomes a copy of Orig with histograms of
// its own.
void statCounterSetCopy(StatCounterSet *Dest, const StatCounterSet *Orig);

// Median of a service-time histogram over the last interval minutes (at
// most 60), in the histogram's own unit.
double get_median_val(int interval, int which);
// Percentages over the last minutes (below N_COUNT_HIST).
double statRatioRequestHits(int minutes);
double statRatioMemHits(int minutes);
double statRatioDiskHits(int minutes);
// Negative when servers delivered more than clients received.
double statRatioByteHits(int minutes);
double statCpuUsage(int minutes);
// Live client requests minus those of five minutes ago.
int statRecentClientRequests(void);
// Minute snapshot n (0 newest).
const StatCounterSet *statMinuteSample(int n);
// The names of the entry's flag bits, joined by ",", in a static buffer.
const char *statDescribeEntryFlags(const StoreEntry *e);
// The average report between the newest minute snapshot and the one
// `minutes` (or the hour snapshot `hours`) older; exactly one is above 0.
void statAvgDump(Packer *p, int minutes, int hours);
// The minute tick; also scheduled by statInit.
void statAvgTick(void *notused);

// Reports (registered by statInit). The object listings write into a
// StoreEntry from events of their own; given a Packer that is not an
// entry's they write the whole listing at once.
void info_get(Packer *p);
void statCountersDump(Packer *p);
void statFiledescriptors(Packer *p);
void statIoReport(Packer *p);
void statHistogramsDump(Packer *p);
void statUtilization(Packer *p);
void statPeerSelect(Packer *p);
void statDigestBlob(Packer *p);
void stat_objects_get(Packer *p);
void stat_vmobjects_get(Packer *p);
void statOpenfdObj(Packer *p);
void statPendingObj(Packer *p);
void statClientsObj(Packer *p);
void statAvg5min(Packer *p);
void statAvg60min(Packer *p);
void statClientRequests(Packer *p);

// The digest-guess table of one record.
void cacheDigestGuessStatsReport(const CacheDigestGuessStats *stats, Packer *p, const char *label);

#endif
