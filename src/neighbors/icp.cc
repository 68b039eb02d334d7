// ICP: the sockets, the server answering neighbours' queries, the request-
// number ring for our own queries, the queue of replies that could not be
// sent at once, and ICP logging and counting.
// Deliberately not here: whom to query and what a reply means for a request
// (neighbors.cc, peer_select.cc).
#include "icp.h"

#include "HttpRequest.h"
#include "acl.h"
#include "cache_cf.h"
#include "comm.h"
#include "counters.h"
#include "debug.h"
#include "globals.h"
#include "ipcache.h"
#include "neighbors.h"
#include "net_db.h"
#include "refresh.h"
#include "rfc1738.h"
#include "stat_counters.h"
#include "store.h"
#include "tools.h"
#include "url.h"
#include "util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

// clang-format off
const char *const icpOpcodeNames[] = {
    "ICP_INVALID", "ICP_QUERY", "ICP_HIT", "ICP_MISS", "ICP_ERR", "ICP_SEND", "ICP_SENDA",
    "ICP_DATABEG", "ICP_DATA", "ICP_DATAEND", "ICP_SECHO", "ICP_DECHO", "ICP_NOTIFY",
    "ICP_INVALIDATE", "ICP_DELETE", "ICP_UNUSED15", "ICP_UNUSED16", "ICP_UNUSED17", "ICP_UNUSED18",
    "ICP_UNUSED19", "ICP_UNUSED20", "ICP_MISS_NOFETCH", "ICP_DENIED", "ICP_HIT_OBJ", "ICP_END",
};
// clang-format on

struct in_addr theOutICPAddr;
int icpIncomingFd = -1;
int theOutIcpConnection = -1;
IcpClientHooks icpClientHooks = {nullptr, nullptr, nullptr};

// The request-number ring. A slot keeps the number it was filled under, so
// that a reply naming an older query of the same slot is known to be late
// instead of being matched to whichever request took the slot since.
#define N_QUERIED_KEYS 8192
#define N_QUERIED_KEYS_MASK (N_QUERIED_KEYS - 1)
struct icpKeySlot {
    StoreKey key;
    int reqnum;
};
static icpKeySlot queried_keys[N_QUERIED_KEYS];
static int reqnum_counter = 0;

// A message that could not be sent at once.
struct icpUdpData {
    struct sockaddr_in address;
    icpHeader *msg;
    int len;
    struct timeval queue_time;
    logType logcode;
    icpUdpData *next;
};
static icpUdpData *IcpQueueHead = nullptr;
static icpUdpData *IcpQueueTail = nullptr;

static void icpCount(const icpHeader *msg, bool sent, int len, int delay)
{
    if (len < static_cast<int>(sizeof(icpHeader)))
        return;
    if (sent) {
        statCounter.icp.pkts_sent++;
        kbCounterAdd(&statCounter.icp.kbytes_sent, len);
        if (msg->opcode == ICP_QUERY) {
            statCounter.icp.queries_sent++;
            kbCounterAdd(&statCounter.icp.q_kbytes_sent, len);
        } else {
            statCounter.icp.replies_sent++;
            kbCounterAdd(&statCounter.icp.r_kbytes_sent, len);
            statHistTally(&statCounter.icp.reply_svc_time, delay * 1000.0);
        }
        if (msg->opcode == ICP_HIT)
            statCounter.icp.hits_sent++;
    } else {
        statCounter.icp.pkts_recv++;
        kbCounterAdd(&statCounter.icp.kbytes_recv, len);
        if (msg->opcode == ICP_QUERY) {
            statCounter.icp.queries_recv++;
            kbCounterAdd(&statCounter.icp.q_kbytes_recv, len);
        } else {
            statCounter.icp.replies_recv++;
            kbCounterAdd(&statCounter.icp.r_kbytes_recv, len);
        }
        if (msg->opcode == ICP_HIT)
            statCounter.icp.hits_recv++;
    }
}

static void icpLogIcp(struct in_addr caddr, logType logcode, int len, const char *url, int delay)
{
    if (logcode == LOG_NONE || logcode == LOG_ICP_QUERY)
        return;
    if (icpClientHooks.count)
        icpClientHooks.count(caddr, logcode, len);
    if (Config.log_icp_queries && icpClientHooks.log)
        icpClientHooks.log(caddr, logcode, len, url, delay);
}

icpHeader *icpCreateMessage(icp_opcode opcode, uint32_t flags, const char *url, int reqnum, int pad)
{
    size_t urllen = strlen(url);
    size_t len = sizeof(icpHeader) + urllen + 1 + (opcode == ICP_QUERY ? sizeof(uint32_t) : 0);
    char *buf = static_cast<char *>(xcalloc(len, 1));
    icpHeader *msg = reinterpret_cast<icpHeader *>(buf);
    msg->opcode = static_cast<uint8_t>(opcode);
    msg->version = ICP_VERSION_CURRENT;
    msg->length = htons(static_cast<uint16_t>(len));
    msg->reqnum = htonl(static_cast<uint32_t>(reqnum));
    msg->flags = htonl(flags);
    msg->pad = htonl(static_cast<uint32_t>(pad));
    msg->shostid = theOutICPAddr.s_addr;
    char *urloffset = buf + sizeof(icpHeader) + (opcode == ICP_QUERY ? sizeof(uint32_t) : 0);
    memcpy(urloffset, url, urllen);
    return msg;
}

// The URL of a message built here (for the log lines).
static const char *icpMessageUrl(const icpHeader *msg)
{
    const char *buf = reinterpret_cast<const char *>(msg);
    return buf + sizeof(icpHeader) + (msg->opcode == ICP_QUERY ? sizeof(uint32_t) : 0);
}

static void icpUdpSendQueue(int fd, void *data);

int icpUdpSend(int fd, const struct sockaddr_in *to, icpHeader *msg, logType logcode, int delay)
{
    int len = ntohs(msg->length);
    debug(12, 5, "icpUdpSend: FD %d sending %s, %d bytes to %s:%d\n", fd, icpOpcodeNames[msg->opcode], len,
          inet_ntoa(to->sin_addr), ntohs(to->sin_port));
    int x = comm_udp_sendto(fd, to, sizeof(*to), msg, len);
    if (x >= 0) {
        icpLogIcp(to->sin_addr, logcode, len, icpMessageUrl(msg), delay);
        icpCount(msg, true, len, delay);
        xrelease(msg);
    } else if (delay == 0) {
        icpUdpData *queue = static_cast<icpUdpData *>(xcalloc(1, sizeof(icpUdpData)));
        queue->address = *to;
        queue->msg = msg;
        queue->len = len;
        queue->queue_time = current_time;
        queue->logcode = logcode;
        if (IcpQueueTail)
            IcpQueueTail->next = queue;
        else
            IcpQueueHead = queue;
        IcpQueueTail = queue;
        commSetSelect(fd, COMM_WANT_WRITE, icpUdpSendQueue, nullptr, 0);
        statCounter.icp.replies_queued++;
    } else {
        statCounter.icp.replies_dropped++;
        xrelease(msg);
    }
    return x;
}

// Resends the queued messages. The delay passed on is never 0, so a message
// that fails again is dropped instead of queued a second time; the ones
// behind it still get their turn at the next writable event.
static void icpUdpSendQueue(int fd, void *)
{
    while (icpUdpData *q = IcpQueueHead) {
        IcpQueueHead = q->next;
        if (IcpQueueHead == nullptr)
            IcpQueueTail = nullptr;
        int delay = static_cast<int>(tvDiffMsec(q->queue_time, current_time)) + 1;
        int x = icpUdpSend(fd, &q->address, q->msg, q->logcode, delay);
        xrelease(q);
        if (x < 0) {
            if (IcpQueueHead)
                commSetSelect(fd, COMM_WANT_WRITE, icpUdpSendQueue, nullptr, 0);
            return;
        }
    }
}

static void icpDropQueue(void)
{
    while (icpUdpData *q = IcpQueueHead) {
        IcpQueueHead = q->next;
        xrelease(q->msg);
        xrelease(q);
    }
    IcpQueueTail = nullptr;
}

int icpSetCacheKey(StoreKey key)
{
    if (++reqnum_counter <= 0)
        reqnum_counter = 1;
    icpKeySlot &slot = queried_keys[reqnum_counter & N_QUERIED_KEYS_MASK];
    slot.key = key;
    slot.reqnum = reqnum_counter;
    return reqnum_counter;
}

bool icpGetCacheKey(const char *url, int reqnum, StoreKey *key)
{
    if (use_private_keys && reqnum) {
        const icpKeySlot &slot = queried_keys[reqnum & N_QUERIED_KEYS_MASK];
        if (slot.reqnum != reqnum)
            return false;
        *key = slot.key;
        return true;
    }
    *key = storeKeyPublicForUrl(url, METHOD_GET);
    return true;
}

// Sends one reply to a query, from the socket the query came in on.
static void icpReply(int fd, const struct sockaddr_in *from, icp_opcode opcode, const char *url, int reqnum,
                     uint32_t flags, int pad, logType logcode)
{
    icpHeader *reply = icpCreateMessage(opcode, flags, url, reqnum, pad);
    icpUdpSend(fd, from, reply, logcode, 0);
}

// Whether icp_access lets the sender have an answer; request may be NULL
// when the URL is unusable, and then only the address decides. A denied
// sender over the cut-off gets nothing at all, not even the denial.
static bool icpAccessAllowed(int fd, const struct sockaddr_in *from, request_t *request, const char *prefix,
                             const char *url, int reqnum)
{
    aclCheck_t *checklist = aclChecklistNew(Config.icp_access, request, nullptr);
    checklist->client_addr = from->sin_addr;
    checklist->local_addr = addrNone;
    const char *matched_name = nullptr;
    int allow = aclCheckFast(Config.icp_access, checklist, &matched_name);
    aclChecklistFree(checklist);
    if (allow)
        return true;
    debug(12, 2, "%s: Access Denied for %s by %s.\n", prefix, inet_ntoa(from->sin_addr),
          matched_name ? matched_name : "");
    if (icpClientHooks.deniedCutoff && icpClientHooks.deniedCutoff(from->sin_addr)) {
        if (icpClientHooks.count)
            icpClientHooks.count(from->sin_addr, LOG_UDP_DENIED, 0);
    } else
        icpReply(fd, from, ICP_DENIED, url, reqnum, 0, 0, LOG_UDP_DENIED);
    return false;
}

// Answers one query. version3 queries never carry origin RTTs and never
// test reachability.
static void icpHandleQuery(int fd, const struct sockaddr_in *from, const icpHeader &header, char *buf, int len,
                           bool version3)
{
    const char *prefix = version3 ? "icpHandleIcpV3" : "icpHandleIcpV2";
    // A query too short to hold its URL would read it from whatever the
    // receive buffer held before.
    if (len < static_cast<int>(sizeof(icpHeader) + sizeof(uint32_t) + 1)) {
        debug(12, 3, "%s: ICP message is too small\n", prefix);
        return;
    }
    char *url = buf + sizeof(icpHeader) + sizeof(uint32_t);
    int reqnum = static_cast<int>(header.reqnum);
    if (strpbrk(url, " \t\n\r")) {
        // Escaping may triple the text. An answer is never larger than its
        // question, or anyone who forges a sender's address could have us
        // multiply his traffic toward it: when the escaped URL does not
        // fit, the URL goes back as it came, which always fits.
        std::string escaped = rfc1738Encode(url);
        const char *answered =
            sizeof(icpHeader) + escaped.size() + 1 <= static_cast<size_t>(len) ? escaped.c_str() : url;
        if (icpAccessAllowed(fd, from, nullptr, prefix, answered, reqnum))
            icpReply(fd, from, ICP_ERR, answered, reqnum, 0, 0, LOG_UDP_INVALID);
        return;
    }
    request_t *icp_request = urlParse(METHOD_GET, url);
    if (icp_request == nullptr) {
        if (icpAccessAllowed(fd, from, nullptr, prefix, url, reqnum))
            icpReply(fd, from, ICP_ERR, url, reqnum, 0, 0, LOG_UDP_INVALID);
        return;
    }
    requestLinkAdd(icp_request);
    if (!icpAccessAllowed(fd, from, icp_request, prefix, url, reqnum)) {
        requestLinkDrop(icp_request);
        return;
    }
    uint32_t flags = 0;
    int pad = 0;
    int rtt = 0;
    if (!version3 && (header.flags & ICP_FLAG_SRC_RTT)) {
        rtt = netdbRttOfHost(icp_request->host);
        int hops = netdbHopsOfHost(icp_request->host);
        pad = static_cast<int>((static_cast<uint32_t>(hops) << 16) | (static_cast<uint32_t>(rtt) & 0xffff));
        if (rtt)
            flags |= ICP_FLAG_SRC_RTT;
    }
    StoreEntry *entry = storeFindPublicByUrl(url, METHOD_GET);
    debug(12, 5, "%s: OPCODE %s\n", prefix, icpOpcodeNames[header.opcode]);
    if (entry && storeEntryValidToSend(entry) && (Config.icp_hit_stale || !refreshIcpStale(entry, icp_request))) {
        icpReply(fd, from, ICP_HIT, url, reqnum, flags, pad, LOG_UDP_HIT);
        requestLinkDrop(icp_request);
        return;
    }
    bool unreachable = false;
    if (!version3 && Config.test_reachability && rtt == 0) {
        rtt = netdbRttOfHost(icp_request->host);
        if (rtt == 0)
            netdbPingHost(icp_request->host);
        unreachable = rtt == 0;
    }
    if ((store_dirs_rebuilding && opt_reload_hit_only) || hit_only_mode_until > curtime || unreachable)
        icpReply(fd, from, ICP_MISS_NOFETCH, url, reqnum, flags, pad, LOG_UDP_MISS_NOFETCH);
    else
        icpReply(fd, from, ICP_MISS, url, reqnum, flags, pad, LOG_UDP_MISS);
    requestLinkDrop(icp_request);
}

// Datagrams come from anyone, as fast as the network carries them.
static DebugLimit icpBadDatagramLog = {"bad ICP datagrams", 0, 0, 0};

static void icpHandleReply(const struct sockaddr_in *from, icpHeader &header, char *buf, bool version3)
{
    const char *prefix = version3 ? "icpHandleIcpV3" : "icpHandleIcpV2";
    const char *url = buf + sizeof(icpHeader);
    // Only a configured neighbour speaks for the neighbours: anyone else
    // could otherwise switch private keys off for the whole cache.
    if (use_private_keys && header.reqnum == 0 && whichPeer(from)) {
        debug(12, 0, "%s: Neighbor %s returned reqnum = 0\n", prefix, inet_ntoa(from->sin_addr));
        debug(12, 0, "%s: Disabling use of private keys\n", prefix);
        use_private_keys = 0;
    }
    debug(12, 3, "%s: %s from %s for '%s'\n", prefix, icpOpcodeNames[header.opcode], inet_ntoa(from->sin_addr), url);
    StoreKey key;
    bool known = icpGetCacheKey(url, static_cast<int>(header.reqnum), &key);
    neighborsUdpAck(known ? &key : nullptr, &header, from);
}

void icpHandleDatagram(int fd, const struct sockaddr_in *from, char *buf, int len)
{
    if (len < static_cast<int>(sizeof(icpHeader))) {
        debug(12, 4, "icpHandleUdp: Ignoring too-small UDP packet\n");
        return;
    }
    icpHeader header;
    memcpy(&header, buf, sizeof(header));
    icpCount(&header, false, len, 0);
    if (header.version != ICP_VERSION_2 && header.version != ICP_VERSION_3) {
        debugLimited(&icpBadDatagramLog, 12, 1, "WARNING: Unused ICP version %d received from %s:%d\n", header.version,
                     inet_ntoa(from->sin_addr), ntohs(from->sin_port));
        return;
    }
    bool version3 = header.version == ICP_VERSION_3;
    const char *prefix = version3 ? "icpHandleIcpV3" : "icpHandleIcpV2";
    header.length = ntohs(header.length);
    header.reqnum = ntohl(header.reqnum);
    header.flags = ntohl(header.flags);
    header.pad = ntohl(header.pad);
    if (header.length != len) {
        debug(12, 3, "%s: ICP message is too small\n", prefix);
        return;
    }
    switch (header.opcode) {
    case ICP_QUERY:
        icpHandleQuery(fd, from, header, buf, len, version3);
        break;
    case ICP_HIT:
    case ICP_MISS:
    case ICP_DECHO:
    case ICP_MISS_NOFETCH:
    case ICP_DENIED:
        icpHandleReply(from, header, buf, version3);
        break;
    case ICP_INVALID:
    case ICP_ERR:
        break;
    default:
        debugLimited(&icpBadDatagramLog, 12, 0, "%s: UNKNOWN OPCODE: %d from %s\n", prefix, header.opcode,
                     inet_ntoa(from->sin_addr));
        break;
    }
}

void icpHandleUdp(int fd, void *)
{
    // One extra byte for the NUL that ends a URL running to the end.
    static char buf[16384];
    commSetSelect(fd, COMM_WANT_READ, icpHandleUdp, nullptr, 0);
    // A bounded batch, so that a flood of queries cannot starve the rest.
    for (int max = 15; max > 0; --max) {
        struct sockaddr_in from;
        socklen_t from_len = sizeof(from);
        memset(&from, 0, sizeof(from));
        statCounter.syscalls.sock.recvfroms++;
        ssize_t len = recvfrom(fd, buf, sizeof(buf) - 1, 0, reinterpret_cast<struct sockaddr *>(&from), &from_len);
        if (len == 0)
            break;
        if (len < 0) {
            if (!commErrnoIsTransient(errno))
                debug(50, 1, "icpHandleUdp: FD %d recvfrom: %s\n", fd, xerrnoText());
            break;
        }
        ++incoming_events_handled;
        buf[len] = '\0';
        debug(12, 4, "icpHandleUdp: FD %d: received %d bytes from %s.\n", fd, static_cast<int>(len),
              inet_ntoa(from.sin_addr));
        icpHandleDatagram(fd, &from, buf, static_cast<int>(len));
    }
}

static void comm_join_mcast_groups(const ipcache_addrs *ia, void *)
{
    if (ia == nullptr) {
        debug(7, 0, "comm_join_mcast_groups: Unknown host\n");
        return;
    }
    if (icpIncomingFd < 0)
        return;
    for (int i = 0; i < ia->count; i++) {
        debug(7, 10, "Listening for ICP requests on %s\n", inet_ntoa(ia->in_addrs[i]));
        struct ip_mreq mr;
        mr.imr_multiaddr = ia->in_addrs[i];
        mr.imr_interface.s_addr = INADDR_ANY;
        // A socket kept across a reconfigure is already in its groups.
        if (setsockopt(icpIncomingFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) < 0 && errno != EADDRINUSE)
            debug(7, 1, "comm_join_mcast_groups: FD %d, [%s]\n", icpIncomingFd, inet_ntoa(ia->in_addrs[i]));
        unsigned char c = 0;
        if (setsockopt(icpIncomingFd, IPPROTO_IP, IP_MULTICAST_LOOP, &c, 1) < 0)
            debug(7, 0, "Can't disable multicast loopback: %s\n", xerrnoText());
    }
}

void comm_set_mcast_ttl(int fd, int ttl)
{
    unsigned char b = static_cast<unsigned char>(ttl);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &b, sizeof(b)) < 0)
        debug(50, 1, "comm_set_mcast_ttl: FD %d, TTL: %d: %s\n", fd, ttl, xerrnoText());
}

void icpOpenSockets(void)
{
    if (Config.httpd_accel_host && !Config.httpd_accel_with_proxy)
        return;
    uint16_t port = Config.icp_port;
    if (port == 0)
        return;
    // Caches in a multicast group listen on the group's port together.
    const bool group = Config.mcast_groups != nullptr;
    icpIncomingFd = commUdpOpen("Cannot open ICP Port", Config.udp_incoming_address, port, group, -1, 12,
                                "ICP connection", "ICP Socket");
    if (icpIncomingFd < 0)
        return;
    commSetSelect(icpIncomingFd, COMM_WANT_READ, icpHandleUdp, nullptr, 0);
    commAddIncoming(icpIncomingFd, COMM_INCOMING_ICP, true);
    for (wordlist *s = Config.mcast_groups; s; s = s->next)
        ipcache_nbgethostbyname(s->key, comm_join_mcast_groups, nullptr);
    debug(12, 1, "Accepting ICP messages at %s, port %d, FD %d.\n", inet_ntoa(fd_table[icpIncomingFd].local_addr),
          static_cast<int>(fd_table[icpIncomingFd].local_port), icpIncomingFd);
    if (Config.udp_outgoing_address.s_addr != addrNone.s_addr) {
        theOutIcpConnection = commUdpOpen("Cannot open Outgoing ICP Port", Config.udp_outgoing_address, port, false,
                                          icpIncomingFd, 12, "ICP connection", "ICP Port");
        if (theOutIcpConnection < 0) {
            // Not half of it: answers would leave from the wrong address.
            icpStopListening();
            return;
        }
        commSetSelect(theOutIcpConnection, COMM_WANT_READ, icpHandleUdp, nullptr, 0);
        commAddIncoming(theOutIcpConnection, COMM_INCOMING_ICP, true);
        debug(12, 1, "Outgoing ICP messages on port %d, FD %d.\n",
              static_cast<int>(fd_table[theOutIcpConnection].local_port), theOutIcpConnection);
        fd_describe(theOutIcpConnection, "Outgoing ICP socket");
        fd_describe(icpIncomingFd, "Incoming ICP socket");
    } else {
        theOutIcpConnection = icpIncomingFd;
    }
    theOutICPAddr.s_addr = 0;
    struct sockaddr_in xaddr;
    socklen_t len = sizeof(xaddr);
    memset(&xaddr, 0, sizeof(xaddr));
    if (getsockname(theOutIcpConnection, reinterpret_cast<struct sockaddr *>(&xaddr), &len) < 0)
        debug(50, 1, "theOutIcpConnection FD %d: getsockname: %s\n", theOutIcpConnection, xerrnoText());
    else
        theOutICPAddr = xaddr.sin_addr;
}

void icpStopListening(void)
{
    if (icpIncomingFd < 0 && theOutIcpConnection < 0)
        return;
    if (icpIncomingFd >= 0 && icpIncomingFd != theOutIcpConnection)
        commUdpClose(icpIncomingFd, 12, "ICP connection");
    icpIncomingFd = -1;
    if (theOutIcpConnection >= 0)
        commSetSelect(theOutIcpConnection, COMM_WANT_READ, nullptr, nullptr, 0);
}

void icpCloseSockets(void)
{
    icpStopListening();
    if (theOutIcpConnection >= 0) {
        commUdpClose(theOutIcpConnection, 12, "ICP connection");
        theOutIcpConnection = -1;
    }
    // Queued messages were bound to the closed socket.
    icpDropQueue();
}
