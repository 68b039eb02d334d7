// The counter record: the process-wide traffic and resource counters that
// every module counts into, directly by field; nothing here is called on
// the request path. The live set's histograms are set up when the program
// loads, so modules may count before the statistics start (and in tests
// that never start them). The snapshots, ratios and reports over these
// counters are the statistics module's (stat.h).
#ifndef QUARN_STAT_COUNTERS_H
#define QUARN_STAT_COUNTERS_H

#include "StatHist.h"
#include "counters.h"

#include <sys/time.h>

// Digest guesses: did a neighbour's digest predict the neighbour's answer.
struct CacheDigestGuessStats {
    int true_hits;
    int false_hits;
    int true_misses;
    int false_misses;
    int close_hits; // the digest said hit and the object was there, but we got a miss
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
        int requests; // finished client requests
        int hits;
        int mem_hits;  // TCP_MEM_HIT
        int disk_hits; // TCP_HIT
        int errors;    // requests that carry an error kind
        KbCounter kbytes_in;
        KbCounter kbytes_out;
        KbCounter hit_kbytes_out;
        StatHist miss_svc_time; // ms: TCP_MISS, TCP_CLIENT_REFRESH_MISS
        StatHist nm_svc_time;   // TCP_IMS_HIT
        StatHist nh_svc_time;   // TCP_REFRESH_HIT
        StatHist hit_svc_time;  // TCP_HIT, TCP_MEM_HIT, TCP_OFFLINE_HIT
        StatHist all_svc_time;  // every request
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
        StatHist query_svc_time; // µs: query round trips
        StatHist reply_svc_time; // µs: answering queries
        int query_timeouts;
        int times_used;
    } icp;
    struct {
        int requests; // paths handed to the unlinker
    } unlink;
    struct {
        StatHist svc_time; // ms
    } dns;
    struct {
        int times_used;
        KbCounter kbytes_sent;
        KbCounter kbytes_recv;
        KbCounter memory;
        int msgs_sent;
        int msgs_recv;
        CacheDigestGuessStats guess;
        StatHist new_bits_hist; // enum 0..4: bits newly set per key added
    } cd;
    struct {
        int times_used;
    } netdb;
    int page_faults;
    int select_loops;   // poll passes
    int select_fds;     // descriptors served ready
    double select_time; // seconds spent in poll passes
    double cpu_time;
    struct timeval timestamp; // of the last tick
    struct {
        StatHist icp_incoming;  // enum 0..15: events per priority poll
        StatHist dns_incoming;  // enum 0..15
        StatHist http_incoming; // enum 0..10
    } comm;
    StatHist select_fds_hist; // int, 256 bins: ready descriptors per pass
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

// All zero, timestamp now, histograms set up.
void statCounterSetInit(StatCounterSet *C);
// Frees the set's histogram bins.
void statCounterSetClear(StatCounterSet *C);
// Dest (cleared or never set up) becomes a copy of Orig with histograms of
// its own.
void statCounterSetCopy(StatCounterSet *Dest, const StatCounterSet *Orig);

#endif
