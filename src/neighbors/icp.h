// ICP over UDP: the message format, the incoming and outgoing sockets, the
// server side that answers queries from neighbour caches, and the ring of
// request numbers that maps the replies to our own queries back to store
// keys. Queries are built here and sent by the neighbour module.
//
// Ownership: a message made by icpCreateMessage belongs to the caller until
// icpUdpSend takes it (sent, queued or dropped, the caller never frees it).
// Nothing here calls back into the caller: replies reach the neighbour
// module through neighborsUdpAck from the read handler.
#ifndef QUARN_ICP_H
#define QUARN_ICP_H

#include "log_type.h"
#include "store_key_md5.h"

#include <cstdint>
#include <netinet/in.h>

enum icp_opcode {
    ICP_INVALID,
    ICP_QUERY,
    ICP_HIT,
    ICP_MISS,
    ICP_ERR,
    ICP_SEND,
    ICP_SENDA,
    ICP_DATABEG,
    ICP_DATA,
    ICP_DATAEND,
    ICP_SECHO,
    ICP_DECHO,
    ICP_NOTIFY,
    ICP_INVALIDATE,
    ICP_DELETE,
    ICP_UNUSED15,
    ICP_UNUSED16,
    ICP_UNUSED17,
    ICP_UNUSED18,
    ICP_UNUSED19,
    ICP_UNUSED20,
    ICP_MISS_NOFETCH,
    ICP_DENIED,
    ICP_HIT_OBJ,
    ICP_END_OPCODE // 24; peer.h's ICP_END sizes the per-opcode counts
};

#define ICP_FLAG_SRC_RTT 0x40000000u
#define ICP_VERSION_2 2
#define ICP_VERSION_3 3
#define ICP_VERSION_CURRENT ICP_VERSION_2

// The 20-byte header of every message; in network order on the wire, in
// host order where a handler passes it on (neighborsUdpAck).
struct icpHeader {
    uint8_t opcode;
    uint8_t version;
    uint16_t length; // whole message, header included
    uint32_t reqnum;
    uint32_t flags;
    uint32_t pad;     // SRC_RTT replies: (hops << 16) | (rtt & 0xffff)
    uint32_t shostid; // sender address, network order as stored
};
static_assert(sizeof(icpHeader) == 20, "ICP header is 20 bytes on the wire");

extern const char *const icpOpcodeNames[];

// Opens the sockets (nothing for accelerators without proxying, or when
// icp_port is 0); failures are fatal.
void icpOpenSockets(void);
// Closes the incoming socket (unless it is also the outgoing one) and stops
// reading the outgoing one, which stays open for sending.
void icpStopListening(void);
void icpCloseSockets(void);

// A new zeroed message, 21 + strlen(url) bytes (+4 for ICP_QUERY), in
// network order. The caller owns it until icpUdpSend.
icpHeader *icpCreateMessage(icp_opcode opcode, uint32_t flags, const char *url, int reqnum, int pad);
// Sends msg (taking it) to `to`; logs and counts it. A failed send with
// delay 0 is queued once and retried when the socket is writable; with a
// delay it is dropped. Returns the send's result (negative: not sent now).
int icpUdpSend(int fd, const struct sockaddr_in *to, icpHeader *msg, logType logcode, int delay);

// The client side's records of the queries the ICP server answers; each
// may be NULL (nothing is recorded). count: the
// client database's tally for addr. deniedCutoff: whether addr was denied so
// often that it gets no answer at all. log: the access-log line of one
// answered query (only called with log_icp_queries on).
struct IcpClientHooks {
    void (*count)(struct in_addr addr, logType code, int len);
    int (*deniedCutoff)(struct in_addr addr);
    void (*log)(struct in_addr addr, logType code, int len, const char *url, int delay);
};
extern IcpClientHooks icpClientHooks;

// The next request number (1 .. 2^31-1, never 0), with key stored in the
// ring under it.
int icpSetCacheKey(StoreKey key);
// The key a reply for (url, reqnum) refers to. With private keys in use,
// the ring slot's key, or false when the slot was taken by a later query
// since (the reply is then late); otherwise the public GET key of url.
bool icpGetCacheKey(const char *url, int reqnum, StoreKey *key);

// Read handler of both ICP sockets.
void icpHandleUdp(int fd, void *data);
// Handles one datagram of len bytes in buf (NUL-terminated at buf[len])
// from `from`, received on fd; the read handler's body, for tests.
void icpHandleDatagram(int fd, const struct sockaddr_in *from, char *buf, int len);

void comm_set_mcast_ttl(int fd, int ttl);

// The outgoing address written into every message (network order), 0 when
// unknown.
extern struct in_addr theOutICPAddr;
// The sockets queries arrive on and leave from (the same one without
// udp_outgoing_address), -1 when closed; both polled with priority.
extern int icpIncomingFd;
extern int theOutIcpConnection;

#endif
