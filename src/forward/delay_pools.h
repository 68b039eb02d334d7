// Delay pools: token buckets that limit how fast replies are read from
// servers for some clients. A client request maps to a DelayId (pool and
// bucket); readers ask delayBytesWanted before a read and charge what they
// read with delayChargeBytes. Buckets refill once a second.
//
// Ownership: the module owns the buckets; the configuration reader builds
// them through delayConfigHooks. Whoever keeps a
// DelayId beyond the current call (store clients, tunnels) tracks its
// address with delayIdTrack and untracks it before the memory goes: a
// reconfigure sets every tracked id to 0, so its holder goes on undelayed.
#ifndef QUARN_DELAY_POOLS_H
#define QUARN_DELAY_POOLS_H

#include <cstdint>

struct CfDelayHooks;
struct MemObject;
struct Packer;
struct request_t;
struct store_client;

// (pool + 1) << 16 | bucket position; 0 is not delayed.
typedef unsigned int DelayId;

// What the configuration reader calls to make and free the buckets of the
// configured pools; registered with it by src/wiring.
extern const CfDelayHooks delayConfigHooks;
// At the first start: the refill clock, the no-delay descriptors, the
// "delay" report.
void delayPoolsSetup(void);

// The id for a request's reply (first delay_access list that allows it),
// 0 when none.
DelayId delayClient(request_t *request);
void delayAssignStoreClient(store_client *sc, DelayId id);
void delayIdTrack(DelayId *id);
void delayIdUntrack(DelayId *id);

// Bytes that may be read now for id, between minimum and maximum.
int delayBytesWanted(DelayId id, int minimum, int maximum);
// Takes bytes read from id's buckets (which may go negative).
void delayChargeBytes(DelayId id, int bytes);
// Over the readers of an entry that wait for data: the most any of them
// may read now (max when no reader is delayed).
int delayObjectBytesWanted(const MemObject *mem, int max);
// The id of the waiting reader that may read most; *read_sz is cut to what
// it may read, never below 1.
DelayId delayObjectPickId(const MemObject *mem, int *read_sz);

// Descriptors of connections to no-delay neighbours.
void delayFdExempt(int fd);
void delayFdUnexempt(int fd);
int delayFdIsExempt(int fd);

// The "delay" report.
void delayPoolStats(Packer *p);
// One refill step of whole seconds (the periodic event calls it); tests.
void delayPoolsRefill(int seconds);

#endif
