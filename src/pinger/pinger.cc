// The pinger: one raw ICMP socket, a blocking select() loop over it and the
// server's datagram channel, and the echo packet codec. It sends echoes
// only when asked and answers only for echo replies that carry its own
// identifier; it keeps no table of outstanding echoes (the send time rides
// in the packet) and never resolves names.
#include "pinger.h"

#include "debug.h"
#include "globals.h"
#include "util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <netdb.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
    PINGER_ICMP_ECHOREPLY = 0,
    PINGER_ICMP_ECHO = 8,
};

// Seconds without any traffic to the server before a keep-alive.
static const double PINGER_TIMEOUT = 10.0;

// Offsets inside the ICMP message of an echo we send (and its reply).
enum {
    ECHO_OFF_TYPE = 0,
    ECHO_OFF_CODE = 1,
    ECHO_OFF_CKSUM = 2,
    ECHO_OFF_ID = 4,
    ECHO_OFF_SEQ = 6,
    ICMP_HDR_SZ = 8,
    ECHO_OFF_SEC = 28, // send time, host order
    ECHO_OFF_USEC = 32,
    ECHO_OFF_OPCODE = 36,
    ECHO_OFF_PAYLOAD = 37,
};
static_assert(ECHO_OFF_PAYLOAD == PINGER_ECHO_HDR_SZ);
static_assert(PINGER_ECHO_HDR_SZ + PINGER_ECHO_PAYLOAD_MAX <= MAX_PKT_SZ);

// clang-format off
static const char *icmpPktStr[] = {
    "Echo Reply", "ICMP 1", "ICMP 2", "Destination Unreachable", "Source Quench", "Redirect",
    "ICMP 6", "ICMP 7", "Echo", "ICMP 9", "ICMP 10", "Time Exceeded", "Parameter Problem",
    "Timestamp", "Timestamp Reply", "Info Request", "Info Reply", "Out of Range Type",
};
// clang-format on
static const int icmpPktStrMax = sizeof(icmpPktStr) / sizeof(icmpPktStr[0]) - 1;

static int icmp_sock = -1;
static int icmp_ident = 0;
static int icmp_pkts_sent = 0;
static double last_keepalive = 0; // 0: the first pass sends one at once
static pingerRequest request;
static pingerReply reply;

// RFC 1071 one's complement sum over len bytes.
static uint16_t pingerChecksum(const unsigned char *p, int len)
{
    uint32_t sum = 0;
    for (; len > 1; p += 2, len -= 2)
        sum += (uint32_t)p[0] << 8 | p[1];
    if (len == 1)
        sum += (uint32_t)p[0] << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return htons((uint16_t)~sum);
}

int pingerHops(int ttl)
{
    if (ttl < 33)
        return 33 - ttl;
    if (ttl < 63)
        return 63 - ttl;
    if (ttl < 65)
        return 65 - ttl;
    if (ttl < 129)
        return 129 - ttl;
    if (ttl < 193)
        return 193 - ttl;
    return 256 - ttl;
}

int pingerBuildEcho(unsigned char *pkt, int ident, int seq, struct timeval now, int opcode, const char *payload,
                    int len)
{
    memset(pkt, 0, MAX_PKT_SZ);
    if (len < 0 || !payload)
        len = 0;
    if (len > PINGER_ECHO_PAYLOAD_MAX)
        len = PINGER_ECHO_PAYLOAD_MAX;
    pkt[ECHO_OFF_TYPE] = PINGER_ICMP_ECHO;
    pkt[ECHO_OFF_CODE] = 0;
    uint16_t id = htons((uint16_t)ident);
    uint16_t sq = htons((uint16_t)seq);
    memcpy(pkt + ECHO_OFF_ID, &id, 2);
    memcpy(pkt + ECHO_OFF_SEQ, &sq, 2);
    uint32_t sec = (uint32_t)now.tv_sec;
    uint32_t usec = (uint32_t)now.tv_usec;
    memcpy(pkt + ECHO_OFF_SEC, &sec, 4);
    memcpy(pkt + ECHO_OFF_USEC, &usec, 4);
    pkt[ECHO_OFF_OPCODE] = (unsigned char)opcode;
    memcpy(pkt + ECHO_OFF_PAYLOAD, payload, len);
    int icmp_pktsize = ECHO_OFF_PAYLOAD + len;
    assert(icmp_pktsize <= MAX_PKT_SZ);
    uint16_t cksum = pingerChecksum(pkt, icmp_pktsize);
    memcpy(pkt + ECHO_OFF_CKSUM, &cksum, 2);
    return icmp_pktsize;
}

// Milliseconds from the echoed send time to now. The send time is whatever
// the packet says (anyone can forge a reply), so the sum is done wide and
// the seconds wrap as the 32-bit words in the packet do.
static int pingerRttMsec(uint32_t sec, uint32_t usec, struct timeval now)
{
    int64_t dsec = (int32_t)((uint32_t)now.tv_sec - sec);
    int64_t msec = dsec * 1000 + ((int64_t)now.tv_usec - (int64_t)usec) / 1000;
    if (msec > INT32_MAX)
        return INT32_MAX;
    if (msec < INT32_MIN)
        return INT32_MIN;
    return (int)msec;
}

int pingerParseReply(const unsigned char *pkt, int n, int ident, struct timeval now, struct in_addr from,
                     pingerReply *out)
{
    if (n < 20)
        return 0;
    int iphdrlen = (pkt[0] & 0x0f) << 2;
    if (iphdrlen < 20 || n < iphdrlen + ICMP_HDR_SZ)
        return 0;
    const unsigned char *icmp = pkt + iphdrlen;
    uint16_t id;
    memcpy(&id, icmp + ECHO_OFF_ID, 2);
    if (icmp[ECHO_OFF_TYPE] != PINGER_ICMP_ECHOREPLY || ntohs(id) != (uint16_t)ident)
        return 0;
    // Ours but cut short: no opcode or send time to report.
    if (n < iphdrlen + ECHO_OFF_PAYLOAD)
        return 0;
    uint32_t sec, usec;
    memcpy(&sec, icmp + ECHO_OFF_SEC, 4);
    memcpy(&usec, icmp + ECHO_OFF_USEC, 4);
    out->from = from;
    out->opcode = icmp[ECHO_OFF_OPCODE];
    out->hops = pingerHops(pkt[8]); // the IP header's TTL
    out->rtt = pingerRttMsec(sec, usec, now);
    out->psize = n - iphdrlen - ECHO_OFF_PAYLOAD;
    memcpy(out->payload, icmp + ECHO_OFF_PAYLOAD, out->psize);
    return 1;
}

static void pingerClock(void)
{
    gettimeofday(&current_time, nullptr);
    current_dtime = (double)current_time.tv_sec + (double)current_time.tv_usec / 1000000.0;
    curtime = current_time.tv_sec;
}

static void pingerLog(int icmp_type, struct in_addr addr, int rtt, int hops)
{
    int t = icmp_type < 0 || icmp_type > icmpPktStrMax ? icmpPktStrMax : icmp_type;
    debug(42, 2, "pingerLog: %9d.%06d %-16s %d %-15.15s %dms %d hops\n", (int)current_time.tv_sec,
          (int)current_time.tv_usec, inet_ntoa(addr), icmp_type, icmpPktStr[t], rtt, hops);
}

static void pingerOpen(void)
{
    struct protoent *proto = getprotobyname("icmp");
    if (!proto) {
        debug(42, 0, "pingerOpen: unknown protocol: icmp\n");
        exit(1);
    }
    icmp_sock = socket(PF_INET, SOCK_RAW, proto->p_proto);
    if (icmp_sock < 0) {
        debug(50, 0, "pingerOpen: icmp_sock: %s\n", xerrnoText());
        exit(1);
    }
    icmp_ident = getpid() & 0xffff;
    debug(42, 0, "pinger: ICMP socket opened\n");
}

// Root was needed for the raw socket only. Gives it up for good, and makes
// sure it is gone: a pinger that could take root back is not run.
static void pingerDropPrivileges(void)
{
    if (setgid(getgid()) < 0) {
        debug(50, 0, "pinger: setgid: %s\n", xerrnoText());
        exit(1);
    }
    if (setuid(getuid()) < 0) {
        debug(50, 0, "pinger: setuid: %s\n", xerrnoText());
        exit(1);
    }
    if (getuid() != 0 && (geteuid() != getuid() || setuid(0) == 0)) {
        debug(50, 0, "pinger: root privileges could not be given up\n");
        exit(1);
    }
}

static void pingerEcho(struct in_addr to, int opcode, const char *payload, int len)
{
    static unsigned char pkt[MAX_PKT_SZ];
    int icmp_pktsize = pingerBuildEcho(pkt, icmp_ident, icmp_pkts_sent++, current_time, opcode, payload, len);
    struct sockaddr_in S;
    memset(&S, 0, sizeof(S));
    S.sin_family = AF_INET;
    S.sin_addr = to;
    S.sin_port = 0;
    // A lost echo is a lost measurement, nothing more.
    (void)sendto(icmp_sock, pkt, icmp_pktsize, 0, (struct sockaddr *)&S, sizeof(S));
    pingerLog(PINGER_ICMP_ECHO, to, 0, 0);
}

static void pingerSendReply(const pingerReply *r)
{
    size_t len = offsetof(pingerReply, payload) + r->psize;
    if (send(1, r, len, 0) < 0) {
        debug(50, 0, "pinger: send: %s\n", xerrnoText());
        exit(1);
    }
}

static void pingerRecv(void)
{
    static unsigned char pkt[MAX_PKT_SZ];
    struct sockaddr_in from;
    socklen_t fromlen = sizeof(from);
    memset(&from, 0, sizeof(from));
    int n = recvfrom(icmp_sock, pkt, MAX_PKT_SZ, 0, (struct sockaddr *)&from, &fromlen);
    pingerClock();
    if (n < 0)
        return;
    debug(42, 9, "pingerRecv: %d bytes from %s\n", n, inet_ntoa(from.sin_addr));
    if (!pingerParseReply(pkt, n, icmp_ident, current_time, from.sin_addr, &reply))
        return;
    pingerSendReply(&reply);
    pingerLog(PINGER_ICMP_ECHOREPLY, from.sin_addr, reply.rtt, reply.hops);
}

// One request from the server. Below 0: the channel is gone or broken.
static int pingerReadRequest(void)
{
    memset(&request, 0, sizeof(request));
    int n = recv(0, &request, sizeof(request), 0);
    if (n < 0)
        return n;
    if (n == 0) {
        fprintf(stderr, "EOF encountered\n");
        errno = 0;
        return -1;
    }
    int guess = n - (int)offsetof(pingerRequest, payload);
    if (guess != request.psize) {
        fprintf(stderr, "size mismatch, guess=%d psize=%d\n", guess, request.psize);
        return 0;
    }
    pingerEcho(request.to, request.opcode, request.payload, request.psize);
    return n;
}

struct timeval pingerWaitTime(double now, double lastKeepalive)
{
    double left = PINGER_TIMEOUT - (now - lastKeepalive);
    if (left < 0)
        left = 0;
    if (left > PINGER_TIMEOUT)
        left = PINGER_TIMEOUT;
    struct timeval tv;
    tv.tv_sec = (time_t)left;
    // One microsecond more, so that the keep-alive is surely due when the
    // wait ends; it may carry into the seconds, and select() refuses a
    // timeout of a million microseconds or more.
    tv.tv_usec = (suseconds_t)((left - (double)tv.tv_sec) * 1000000.0) + 1;
    if (tv.tv_usec >= 1000000) {
        tv.tv_sec += 1;
        tv.tv_usec -= 1000000;
    }
    return tv;
}

// Set when the server that started us has ended.
static volatile sig_atomic_t server_gone = 0;

static void pingerServerGone(int)
{
    server_gone = 1;
}

// A datagram channel shows no end of file, and the keep-alive only tells
// while nothing else has taken the server's port: the kernel tells us when
// the server ends, however it ends (SIGKILL too), by the parent-death
// signal. It is set after root is given up, since a change of user clears
// it, and it stays blocked but inside pselect(), so that it cannot slip in
// between the check and the wait. Returns the mask pselect() waits with.
static sigset_t pingerWatchServer(void)
{
    sigset_t block, waiting;
    sigemptyset(&block);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &waiting);
    sigdelset(&waiting, SIGHUP);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = pingerServerGone;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    // A server that ended before this is found by the first keep-alive.
    if (prctl(PR_SET_PDEATHSIG, SIGHUP) != 0)
        debug(50, 1, "pinger: prctl(PR_SET_PDEATHSIG): %s\n", xerrnoText());
    return waiting;
}

void pingerMain(void)
{
    const char *options = "ALL,1";
    pingerOpen();
    pingerDropPrivileges();
    const sigset_t waiting = pingerWatchServer();
    if (const char *env = getenv("QUARN_DEBUG"))
        options = xstrdup(env);
    pingerClock();
    debugConfigure(nullptr, options);
    for (;;) {
        if (server_gone) {
            debug(42, 0, "Pinger exiting.\n");
            exit(1);
        }
        fd_set R;
        FD_ZERO(&R);
        FD_SET(0, &R);
        FD_SET(icmp_sock, &R);
        struct timeval tv = pingerWaitTime(current_dtime, last_keepalive);
        const struct timespec ts = {tv.tv_sec, tv.tv_usec * 1000};
        int x = pselect(icmp_sock + 1, &R, nullptr, nullptr, &ts, &waiting);
        pingerClock();
        if (x < 0 && errno == EINTR)
            continue;
        if (x < 0)
            exit(1);
        if (FD_ISSET(0, &R) && pingerReadRequest() < 0) {
            debug(42, 0, "Pinger exiting.\n");
            exit(1);
        }
        if (FD_ISSET(icmp_sock, &R))
            pingerRecv();
        // The server learns that we live, and we learn that it does: a
        // send to a closed pair fails, which a datagram read never shows.
        if (current_dtime - last_keepalive > PINGER_TIMEOUT) {
            if (send(1, "", 0, 0) < 0)
                exit(1);
            last_keepalive = current_dtime;
        }
    }
}
