// The pinger program: ICMP echoes for the server's network measurement
// database. The server starts it over a datagram socket pair; requests come
// in on descriptor 0 and replies go out on descriptor 1. The packet codec is
// declared here so that it can be tested without a raw socket.
#ifndef QUARN_PINGER_H
#define QUARN_PINGER_H

#include "pinger_records.h"

#include <netinet/in.h>
#include <sys/time.h>

// Both the echo we send and the most we read of any ICMP message.
constexpr int MAX_PKT_SZ = 294;
// Echo header: ICMP header, 20 zero bytes, send time, opcode.
constexpr int PINGER_ECHO_HDR_SZ = 37;
// Most payload bytes an echo carries; the rest of a request's payload is cut.
constexpr int PINGER_ECHO_PAYLOAD_MAX = 256;

// Hop estimate from the TTL of a reply, assuming the sender started from
// the nearest usual initial TTL above it.
int pingerHops(int ttl);

// Builds an echo request into pkt (MAX_PKT_SZ bytes, cleared first) with
// identifier ident, sequence number seq, send time now and the opcode and
// payload of a request (len below 0 counts as 0, above 256 is cut).
// Returns the packet's size.
int pingerBuildEcho(unsigned char *pkt, int ident, int seq, struct timeval now, int opcode, const char *payload,
                    int len);

// Reads one received IP datagram of n bytes (at most MAX_PKT_SZ) from
// address from. When it is a complete echo reply carrying identifier ident,
// fills reply (rtt measured against now) and returns 1; anything else
// (other types, other identifiers, a truncated or malformed message)
// returns 0 and leaves reply alone.
int pingerParseReply(const unsigned char *pkt, int n, int ident, struct timeval now, struct in_addr from,
                     pingerReply *reply);

// How long select() may wait at now (seconds) before the keep-alive that
// follows lastKeepalive is due: at most ten seconds, and always a timeout
// select() accepts.
struct timeval pingerWaitTime(double now, double lastKeepalive);

// The program: opens the raw socket, gives up root for good and serves
// requests until the server goes away. Returns only through exit().
[[noreturn]] void pingerMain(void);

#endif
