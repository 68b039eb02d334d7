// WCCP version 1 with one router: HERE_I_AM every 10 seconds, I_SEE_YOU
// read back, and, when this cache has the lowest address of the caches the
// router sees, the 256 redirection buckets divided among them.
#ifndef QUARN_WCCP_H
#define QUARN_WCCP_H

#include <cstdint>
#include <netinet/in.h>

constexpr int WCCP_PORT = 2048;
constexpr int WCCP_ACTIVE_CACHES = 32;
constexpr int WCCP_BUCKETS = 256;
constexpr uint32_t WCCP_HERE_I_AM = 7;
constexpr uint32_t WCCP_I_SEE_YOU = 8;
constexpr uint32_t WCCP_ASSIGN_BUCKET = 9;

struct wccpHereIAmMessage {
    uint32_t type;
    uint32_t version;
    uint32_t revision;
    char hash[32];
    uint32_t reserved;
    uint32_t id;
};

struct wccpCacheEntry {
    struct in_addr ip_addr;
    uint32_t revision;
    char hash[32];
    uint32_t reserved;
};

struct wccpISeeYouMessage {
    uint32_t type;
    uint32_t version;
    uint32_t change;
    uint32_t id;
    uint32_t number;
    wccpCacheEntry cacheEntry[WCCP_ACTIVE_CACHES];
};

static_assert(sizeof(wccpHereIAmMessage) == 52 && sizeof(wccpCacheEntry) == 44 && sizeof(wccpISeeYouMessage) == 1428);

// Builds HERE_I_AM, resets the state, and with a router schedules the first
// announcement in 5 seconds.
void wccpInit(void);
// Opens the socket(s) to the router; failures end the process.
void wccpConnectionOpen(void);
void wccpStopListening(void);
void wccpCloseSockets(void);
// The event "wccpHereIam".
void wccpHereIam(void *unused);

// Whether me is the lowest of the n caches (last octet weighs most) and one
// of them.
int wccpLowestIP(const wccpCacheEntry *caches, int n, struct in_addr me);
// Fills an ASSIGN_BUCKET message for the caches of an I_SEE_YOU into buf
// (at least 12 + 4 * 32 + 256 bytes); returns its length. 1 <= number <= 32.
int wccpBuildAssignBucket(const wccpISeeYouMessage *isy, unsigned char *buf);

#endif
