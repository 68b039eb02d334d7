// HTCP over UDP: TST queries to neighbours marked "htcp", answers to TST
// queries, and TST replies handed to the neighbour layer. Only TST is
// served: NOP, MON and SET are ignored, CLR is refused. A sender that is no
// configured "htcp" peer (by address and HTCP port) may only ask, and gets
// an answer when icp_access allows it; anything else it sends is dropped.
#ifndef QUARN_HTCP_H
#define QUARN_HTCP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/types.h>

#include "HttpHeader.h"
#include "store_key_md5.h"

struct MemBuf;
struct peer;
struct request_t;
struct StoreEntry;

enum htcp_opcode { HTCP_NOP, HTCP_TST, HTCP_MON, HTCP_SET, HTCP_CLR, HTCP_END };
extern const char *const htcpOpcodeStr[];

#define HTCP_BUF_SZ 8192

// What a packet is built from. Absent texts go out as empty COUNTSTRs.
struct htcpBuildArgs {
    int op;
    int rr; // 1: a response
    int f1;
    int response;
    uint32_t msg_id;
    const char *method, *uri, *version, *req_hdrs;    // a request's specifier
    const char *resp_hdrs, *entity_hdrs, *cache_hdrs; // a response's detail
};

// The two headers decoded to host values.
struct htcpHeader {
    uint16_t length;
    unsigned char major, minor;
};
struct htcpDataHeader {
    uint16_t length;
    unsigned int opcode : 4;
    unsigned int response : 4;
    unsigned int F1 : 1;
    unsigned int RR : 1;
    uint32_t msg_id;
};

struct htcpSpecifier {
    std::string method, uri, version, req_hdrs;
};
struct htcpDetail {
    std::string resp_hdrs, entity_hdrs, cache_hdrs;
};

// What a TST reply tells the neighbour layer. hdr belongs to the record.
struct htcpTstResult {
    int hit;        // RESPONSE was 0
    HttpHeader hdr; // the detail's headers
    uint32_t msg_id;
    double version;
    struct {
        double rtt; // seconds; 0: the reply gave no Cache-to-Origin
        int samples;
        int hops;
    } cto; // the origin's distance from the peer
};

// Packing. htcpBuildPacket writes at most HTCP_BUF_SZ bytes into buf and
// returns the packet's length, or 0 when it does not fit.
size_t htcpBuildPacket(char *buf, const htcpBuildArgs *args);
// -1 when room is below 2 + the text's length; else the bytes written.
ssize_t htcpBuildCountstr(char *buf, size_t room, const char *s);

// Unpacking outside bytes; every length is checked against what is there.
// htcpUnpackCountstr: 2 + the text's length, or -1; out (when not NULL)
// receives the text up to a NUL inside it.
int htcpUnpackCountstr(const char *buf, int sz, std::string *out);
std::unique_ptr<htcpSpecifier> htcpUnpackSpecifier(const char *buf, int sz);
std::unique_ptr<htcpDetail> htcpUnpackDetail(const char *buf, int sz);

// A whole datagram from `from`; answers go out on the outgoing socket.
void htcpHandle(const char *buf, int sz, const struct sockaddr_in *from);

// Sends one TST query for entry to p (an "htcp" peer). Returns 1 when the
// query left, 0 when it did not (no socket, too big): the caller counts a
// reply as expected only for a query that left.
int htcpQuery(StoreEntry *entry, request_t *request, peer *p);

// Sockets: opened at start-up and reconfiguration, closed as ICP's.
void htcpStart(void);
void htcpStopListening(void);
void htcpCloseSockets(void);
extern int htcpInSocket;
extern int htcpOutSocket;

// What HTCP needs from higher layers and the neighbour module; each may be
// NULL. requestHeaders: appends the header text a server would be sent for
// request to mb. replyHandler: a TST reply from peer p, for the query whose
// store key is key (neighborsHtcpReply); result is valid for the call only.
struct HtcpHooks {
    void (*requestHeaders)(request_t *request, StoreEntry *entry, MemBuf *mb);
    void (*replyHandler)(peer *p, const cache_key *key, htcpTstResult *result, const struct sockaddr_in *from);
};
extern HtcpHooks htcpHooks;

// The configured "htcp" peer that sent from `from`, or NULL.
peer *htcpSenderPeer(const struct sockaddr_in *from);

#endif
