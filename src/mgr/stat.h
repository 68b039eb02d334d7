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

#include "stat_counters.h"

#include <sys/time.h>

struct Packer;
struct StoreEntry;

#define N_COUNT_HIST 61  // minute snapshots; [0] is the newest
#define N_COUNT_HOURS 72 // hour snapshots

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

#endif
