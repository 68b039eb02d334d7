// WCCP version 1: announcing this cache to its router, reading the router's
// view of the caches and, for the lowest cache, assigning the buckets.
#include "wccp.h"

#include "cache_cf.h"
#include "comm.h"
#include "debug.h"
#include "event.h"
#include "fd.h"
#include "stat_counters.h"
#include "tools.h"

#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// Keeps up a UDP exchange with one router through state shared by a timer event and a socket
// handler. wccpHereIam sends the prepared wccp_here_i_am and schedules itself again, while
// wccpHandleUdp fills wccp_i_see_you, checks it and decides from the change number and the cache
// count whether wccpAssignBuckets sends an assignment built from that same buffer. The id of an
// accepted message goes back out in the next announcement. wccpInit prepares the message and
// wccpConnectionOpen sets local_ip; the timer may run without a socket, since the send is then
// skipped.
static wccpHereIAmMessage wccp_here_i_am;
static wccpISeeYouMessage wccp_i_see_you;
static int theInWccpConnection = -1;
static int theOutWccpConnection = -1;
static struct in_addr local_ip;
// Change number last taken in, in host order; 0 means none yet, or that an assignment has just
// been sent.
static uint32_t last_change = 0;
// Kept in network order as received, so wccpHereIam copies it without htonl().
static uint32_t last_id = 0;
// Apart from the reset in wccpInit, set together with number_caches and only when this cache
// assigns: the two describe the last assignment, not the latest message.
static uint32_t last_assign_buckets_change = 0;
static uint32_t number_caches = 0;

static void wccpHandleUdp(int fd, void *data);

static bool wccpEnabled(void)
{
    return Config.wccp_router.s_addr != INADDR_ANY;
}

void wccpInit(void)
{
    debug(80, 5, "wccpInit: Called\n");
    memset(&wccp_here_i_am, 0, sizeof(wccp_here_i_am));
    wccp_here_i_am.type = htonl(WCCP_HERE_I_AM);
    wccp_here_i_am.version = htonl(static_cast<uint32_t>(Config.wccp_version));
    wccp_here_i_am.revision = htonl(0);
    last_change = 0;
    last_id = 0;
    last_assign_buckets_change = 0;
    number_caches = 0;
    if (!wccpEnabled()) {
        // Turned off by a reconfigure: the announcements stop too.
        if (eventIsScheduled(wccpHereIam, nullptr))
            eventDelete(wccpHereIam, nullptr);
        return;
    }
    if (!eventIsScheduled(wccpHereIam, nullptr))
        eventAdd("wccpHereIam", wccpHereIam, nullptr, 5.0, 1);
}

void wccpConnectionOpen(void)
{
    debug(80, 5, "wccpConnectionOpen: Called\n");
    if (!wccpEnabled()) {
        debug(1, 1, "WCCP Disabled.\n");
        return;
    }
    theInWccpConnection = commUdpOpen("Cannot open WCCP Port", Config.wccp_incoming_address, WCCP_PORT, false, -1, 80,
                                      "WCCP socket", "WCCP Socket");
    if (theInWccpConnection < 0)
        return;
    commSetSelect(theInWccpConnection, COMM_WANT_READ, wccpHandleUdp, nullptr, 0);
    debug(1, 1, "Accepting WCCP messages on port %d, FD %d.\n", WCCP_PORT, theInWccpConnection);
    if (Config.wccp_outgoing_address.s_addr != INADDR_NONE) {
        theOutWccpConnection = commUdpOpen("Cannot open Outgoing WCCP Port", Config.wccp_outgoing_address, WCCP_PORT,
                                           false, theInWccpConnection, 80, "WCCP socket", "WCCP Socket");
        if (theOutWccpConnection < 0) {
            wccpStopListening();
            return;
        }
        commSetSelect(theOutWccpConnection, COMM_WANT_READ, wccpHandleUdp, nullptr, 0);
        debug(1, 1, "Outgoing WCCP messages on port %d, FD %d.\n", WCCP_PORT, theOutWccpConnection);
        fd_describe(theOutWccpConnection, "Outgoing WCCP socket");
        fd_describe(theInWccpConnection, "Incoming WCCP socket");
    } else {
        theOutWccpConnection = theInWccpConnection;
    }
    struct sockaddr_in router = {};
    router.sin_family = AF_INET;
    router.sin_port = htons(WCCP_PORT);
    router.sin_addr = Config.wccp_router;
    struct sockaddr_in local = {};
    socklen_t len = sizeof(local);
    // Connecting a UDP socket sends nothing: it fixes the router as the destination, which the
    // plain send() calls rely on, and makes the kernel settle the source address, so getsockname()
    // has to come after it.
    if (connect(theOutWccpConnection, reinterpret_cast<struct sockaddr *>(&router), sizeof(router)) != 0) {
        commOpenFailed("Unable to connect WCCP out socket", Config.wccp_router, WCCP_PORT, errno);
        wccpCloseSockets();
        return;
    }
    if (getsockname(theOutWccpConnection, reinterpret_cast<struct sockaddr *>(&local), &len) != 0) {
        commOpenFailed("Unable to getsockname on WCCP out socket", Config.wccp_router, WCCP_PORT, errno);
        wccpCloseSockets();
        return;
    }
    local_ip = local.sin_addr;
}

void wccpStopListening(void)
{
    if (theInWccpConnection < 0)
        return;
    // A shared descriptor stays open here because it is still needed for sending; wccpCloseSockets
    // closes it later, and only once. With two sockets the incoming one is closed and the outgoing
    // one just loses its read handler.
    if (theInWccpConnection != theOutWccpConnection)
        commUdpClose(theInWccpConnection, 80, "WCCP socket");
    theInWccpConnection = -1;
    if (theOutWccpConnection >= 0)
        commSetSelect(theOutWccpConnection, COMM_WANT_READ, nullptr, nullptr, 0);
}

void wccpCloseSockets(void)
{
    wccpStopListening();
    if (theOutWccpConnection < 0)
        return;
    commUdpClose(theOutWccpConnection, 80, "WCCP socket");
    theOutWccpConnection = -1;
}

void wccpHereIam(void *)
{
    debug(80, 6, "wccpHereIam: Called\n");
    wccp_here_i_am.id = last_id;
    if (theOutWccpConnection >= 0 && send(theOutWccpConnection, &wccp_here_i_am, sizeof(wccp_here_i_am), 0) < 0)
        debug(80, 2, "wccpHereIam: send: %s\n", strerror(errno));
    // Reached after a failed send or without a socket too, so the announcements resume by
    // themselves once sending works.
    if (!eventIsScheduled(wccpHereIam, nullptr))
        eventAdd("wccpHereIam", wccpHereIam, nullptr, 10.0, 1);
}

// Four stored bytes as one number, the first the least significant.
static uint32_t wccpAddrWeight(struct in_addr a)
{
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&a.s_addr);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

int wccpLowestIP(const wccpCacheEntry *caches, int n, struct in_addr me)
{
    int found = 0;
    for (int i = 0; i < n; i++) {
        if (wccpAddrWeight(caches[i].ip_addr) < wccpAddrWeight(me))
            return 0;
        if (caches[i].ip_addr.s_addr == me.s_addr)
            found = 1;
    }
    return found;
}

int wccpBuildAssignBucket(const wccpISeeYouMessage *isy, unsigned char *buf)
{
    const int n = static_cast<int>(ntohl(isy->number));
    const uint32_t type = htonl(WCCP_ASSIGN_BUCKET);
    memcpy(buf, &type, 4);
    memcpy(buf + 4, &isy->id, 4);
    memcpy(buf + 8, &isy->number, 4);
    unsigned char *buckets = buf + 12 + 4 * n;
    memset(buckets, 0xFF, WCCP_BUCKETS);
    // Whole division, so up to n - 1 buckets are left for the loop at the end: with 3 caches each
    // gets 85, which fills 0 to 254, and bucket 255 goes to index 2. The handler rules out n = 0,
    // which would divide by zero.
    const int per = WCCP_BUCKETS / n;
    int b = 0;
    for (int i = 0; i < n; i++) {
        memcpy(buf + 12 + 4 * i, &isy->cacheEntry[i].ip_addr, 4);
        for (int k = 0; k < per; k++)
            buckets[b++] = static_cast<unsigned char>(i);
    }
    while (b < WCCP_BUCKETS)
        buckets[b++] = static_cast<unsigned char>(n - 1);
    return 12 + 4 * n + WCCP_BUCKETS;
}

static void wccpAssignBuckets(void)
{
    debug(80, 6, "wccpAssignBuckets: Called\n");
    unsigned char buf[12 + 4 * WCCP_ACTIVE_CACHES + WCCP_BUCKETS];
    const int len = wccpBuildAssignBucket(&wccp_i_see_you, buf);
    if (send(theOutWccpConnection, buf, len, 0) < 0)
        debug(80, 2, "wccpAssignBuckets: send: %s\n", strerror(errno));
    // With 0 here the handler compares the next message with last_assign_buckets_change and
    // number_caches instead of dropping a repeated change number as already seen.
    last_change = 0;
}

// The router's address is easily forged: what comes from it must not flood the log.
static DebugLimit wccpBadMessageLog = {"bad WCCP messages", 0, 0, 0};

static void wccpHandleUdp(int sock, void *)
{
    debug(80, 6, "wccpHandleUdp: Called.\n");
    commSetSelect(sock, COMM_WANT_READ, wccpHandleUdp, nullptr, 0);
    // A short datagram would otherwise leave fields of the previous message in place behind its
    // end.
    memset(&wccp_i_see_you, 0, sizeof(wccp_i_see_you));
    struct sockaddr_in from = {};
    socklen_t from_len = sizeof(from);
    statCounter.syscalls.sock.recvfroms++;
    ssize_t len = recvfrom(sock, &wccp_i_see_you, sizeof(wccp_i_see_you), 0, reinterpret_cast<struct sockaddr *>(&from),
                           &from_len);
    if (len < 0)
        return;
    debug(80, 3, "wccpHandleUdp: %d bytes WCCP pkt from %s: type=%u, version=%u, change=%u, id=%u, number=%u\n",
          static_cast<int>(len), inet_ntoa(from.sin_addr), ntohl(wccp_i_see_you.type), ntohl(wccp_i_see_you.version),
          ntohl(wccp_i_see_you.change), ntohl(wccp_i_see_you.id), ntohl(wccp_i_see_you.number));
    if (from.sin_addr.s_addr != Config.wccp_router.s_addr)
        return;
    if (ntohl(wccp_i_see_you.version) != static_cast<uint32_t>(Config.wccp_version))
        return;
    if (ntohl(wccp_i_see_you.type) != WCCP_I_SEE_YOU)
        return;
    const uint32_t number = ntohl(wccp_i_see_you.number);
    // Bounds the reads of cacheEntry and the buffer in wccpAssignBuckets, both sized for 32
    // caches, so it has to precede any use of number as a count.
    if (number > WCCP_ACTIVE_CACHES) {
        debugLimited(&wccpBadMessageLog, 80, 1, "Ignoring WCCP_I_SEE_YOU from %s with number of caches set to %d\n",
                     inet_ntoa(from.sin_addr), static_cast<int>(number));
        return;
    }
    // The cache list must be there in full: the rest of the buffer is zero
    // and would read as caches at 0.0.0.0.
    if (len < static_cast<ssize_t>(20 + 44 * number))
        return;
    last_id = wccp_i_see_you.id;
    const uint32_t change = ntohl(wccp_i_see_you.change);
    // Say 2 caches were assigned at change 5, which left last_change at 0. Change 6 with still 2
    // caches is only recorded. Change 5 again falls through, as does a count of 3, and the buckets
    // are assigned anew if this cache is still the lowest.
    if (last_change == 0 && number == number_caches) {
        if (change != last_assign_buckets_change) {
            last_change = change;
            return;
        }
    }
    if (change == last_change)
        return;
    last_change = change;
    if (number != 0 && wccpLowestIP(wccp_i_see_you.cacheEntry, static_cast<int>(number), local_ip)) {
        last_assign_buckets_change = change;
        number_caches = number;
        wccpAssignBuckets();
    }
}
