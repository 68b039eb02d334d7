// Fuzz target: HTCP datagrams, handled from the server's receive buffer (as
// many bytes as it reads, the rest of the buffer unreadable). The first
// byte says what the datagram is:
//  - bit 0 clear: a packet from the configured HTCP neighbour, or from a
//    child icp_access lets in (bit 2), or from a stranger it keeps out
//    (bit 1, which gets no answer at all). A TST request is answered with
//    at most one well-formed TST response carrying its MSG-ID, no larger
//    than the request.
//  - bit 0 set: the neighbour's reply to the TST query this cache just
//    sent for a fetch (with the query's MSG-ID when bit 1 is set). The fetch
//    goes on and ends whatever the reply said.
#include "fuzz_neighbour.h"

#include "HttpRequest.h"
#include "forward.h"
#include "htcp.h"
#include "icp.h"
#include "peer.h"

static int htcp_fd = -1;
static int sink_peer = -1, sink_stranger = -1, sink_child = -1;
static struct sockaddr_in peer_addr, stranger_addr, child_addr;
static FuzzOrigin *origin;
static unsigned short origin_port;

static void fuzzHtcpSetup(void)
{
    if (origin)
        return;
    fuzzPrivateNetwork();
    origin = new FuzzOrigin;
    origin_port = origin->listen(0);
    sink_peer = fuzzUdpSocket("127.0.0.1", 0, &peer_addr);
    sink_stranger = fuzzUdpSocket("127.0.0.2", 0, &stranger_addr);
    sink_child = fuzzUdpSocket("127.0.0.3", 0, &child_addr);
    const std::string peer = "cache_peer 127.0.0.1 sibling " + std::to_string(origin_port) + " " +
                             std::to_string(ntohs(peer_addr.sin_port)) + " htcp";
    fuzzServerSetup({"server_persistent_connections off", peer.c_str(), "acl all src 0.0.0.0/0.0.0.0",
                     "acl child src 127.0.0.3", "icp_access allow child", "icp_access deny all"});
    struct in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    htcp_fd = comm_open(SOCK_DGRAM, IPPROTO_UDP, lo, 0, COMM_OPEN_NONBLOCK, 0, "HTCP Socket");
    FUZZ_CHECK(htcp_fd >= 0);
    htcpInSocket = htcpOutSocket = htcp_fd;
    // ICP queries are what makes selection ask the neighbours; HTCP ones go
    // out beside them.
    icpIncomingFd = theOutIcpConnection = comm_open(SOCK_DGRAM, 0, lo, 0, COMM_OPEN_NONBLOCK, 0, "ICP Socket");
    neighborsStart();
    FUZZ_CHECK(fuzzRunUntil([] { return Config.cache_peer->n_addresses > 0; }, 10.0));
    // A fresh object a TST can find.
    StoreEntry *hit = storeCreateEntry("http://127.0.0.1/hit", "http://127.0.0.1/hit", REQ_CACHABLE, METHOD_GET);
    const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\nExpires: Thu, 01 Jan 2099 00:00:00 GMT\r\n\r\nhit";
    httpReplyParseBuffer(hit->mem_obj->reply, reply, sizeof(reply) - 4);
    storeSetTimesFromReply(hit);
    storeSetPublicKey(hit);
    storeAppend(hit, reply, sizeof(reply) - 1);
    storeComplete(hit);
}

static uint16_t fuzzGet16(const std::string &s, size_t at)
{
    return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

// A TST response to the request in buf: lengths that add up, RR set, F1
// clear, its MSG-ID, and a DETAIL that unpacks when it says "found".
static void fuzzCheckAnswer(const std::string &a, const char *request, int request_len)
{
    FUZZ_CHECK(a.size() >= 4 + 8 + 2 && fuzzGet16(a, 0) == a.size());
    FUZZ_CHECK(a.size() <= static_cast<size_t>(request_len));
    const size_t data_len = fuzzGet16(a, 4);
    FUZZ_CHECK(data_len >= 8 && 4 + data_len + 2 == a.size() && fuzzGet16(a, 4 + data_len) == 2);
    FUZZ_CHECK((a[6] & 0x0f) == HTCP_TST && (a[7] & 0x80) && !(a[7] & 0x40));
    FUZZ_CHECK(memcmp(a.data() + 8, request + 8, 4) == 0);
    if (((static_cast<unsigned char>(a[6]) >> 4) == 0))
        FUZZ_CHECK(htcpUnpackDetail(a.data() + 12, static_cast<int>(data_len) - 8) != nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzHtcpSetup();
    if (size < 1)
        return 0;
    static char buf[HTCP_BUF_SZ];
    const int len = static_cast<int>(std::min(size - 1, sizeof(buf)));
    fuzzBufferOpen(buf, sizeof(buf));
    memcpy(buf, data + 1, static_cast<size_t>(len));
    fuzzBufferClose(buf, static_cast<size_t>(len), sizeof(buf));
    fuzzDrainDatagrams(sink_peer);
    fuzzDrainDatagrams(sink_stranger);
    fuzzDrainDatagrams(sink_child);

    if (!(data[0] & 1)) {
        const bool stranger = data[0] & 2;
        const bool child = !stranger && (data[0] & 4);
        const struct sockaddr_in *from = stranger ? &stranger_addr : child ? &child_addr : &peer_addr;
        htcpHandle(buf, len, from);
        const std::vector<std::string> answers = fuzzDrainDatagrams(stranger ? sink_stranger
                                                                    : child  ? sink_child
                                                                             : sink_peer);
        FUZZ_CHECK(answers.size() <= (stranger ? 0u : 1u));
        for (const std::string &a : answers)
            fuzzCheckAnswer(a, buf, len);
        return 0;
    }
    FuzzNeighbourFetch fetch = fuzzNeighbourFetchStart(origin, origin_port, sink_peer);
    fuzzShow("query to the neighbour", fetch.query.empty() ? "(none)" : fetch.query);
    if (fetch.query.size() >= 12) {
        if ((data[0] & 2) && len >= 12) {
            fuzzBufferOpen(buf, sizeof(buf));
            memcpy(buf + 8, fetch.query.data() + 8, 4);
            fuzzBufferClose(buf, static_cast<size_t>(len), sizeof(buf));
        }
        htcpHandle(buf, len, &peer_addr);
    }
    fuzzNeighbourFetchEnd(origin, fetch);
    return 0;
}
