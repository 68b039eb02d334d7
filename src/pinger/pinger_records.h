// The two records that travel over the datagram socket pair between the
// server's network measurement database and the pinger program. Both sides
// run on the same host, so numbers are in native byte order; the layout is
// fixed by the offsets asserted below, not by the compiler's whim.
#ifndef QUARN_PINGER_RECORDS_H
#define QUARN_PINGER_RECORDS_H

#include <cstddef>
#include <netinet/in.h>

// Largest payload either record carries (the host name of a netdb echo).
constexpr int PINGER_PAYLOAD_SZ = 8192;

enum {
    PINGER_OP_ECHO = 1,   // a plain echo; its replies are of no use to the netdb
    PINGER_OP_DOMAIN = 3, // an echo for the network database: the only kind the server sends
};

// Server to pinger: sent as the fixed part plus psize payload bytes.
struct pingerRequest {
    struct in_addr to;               // destination, network order as stored
    unsigned char opcode;            // PINGER_OP_*
    int psize;                       // payload bytes that follow
    char payload[PINGER_PAYLOAD_SZ]; // the host name, no NUL
};

// Pinger to server: the fixed part plus psize payload bytes. The server
// reads only the fixed fields.
struct pingerReply {
    struct in_addr from;  // the host that answered
    unsigned char opcode; // the opcode of the request it answers
    int rtt;              // milliseconds
    int hops;             // estimated from the received TTL
    int psize;            // payload bytes that follow
    char payload[PINGER_PAYLOAD_SZ];
};

static_assert(offsetof(pingerRequest, opcode) == 4 && offsetof(pingerRequest, psize) == 8 &&
              offsetof(pingerRequest, payload) == 12);
static_assert(offsetof(pingerReply, opcode) == 4 && offsetof(pingerReply, rtt) == 8 &&
              offsetof(pingerReply, hops) == 12 && offsetof(pingerReply, psize) == 16 &&
              offsetof(pingerReply, payload) == 20 && sizeof(pingerReply) == 8212);

#endif
