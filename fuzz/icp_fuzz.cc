// Fuzz target: ICP datagrams, handled from the server's receive buffer (as
// many bytes as it reads, the NUL it writes after them, the rest of the
// buffer unreadable). The first byte says what the datagram is:
//  - bit 0 clear: a query to this cache from a sender icp_access admits
//    (127.0.0.1) or denies (127.0.0.2, bit 1). Every answer is the answer
//    to that query (its request number, version 2, its own length in its
//    header, a reply opcode) and no larger than the query: an answer
//    never multiplies what anybody can send to a spoofed address.
//  - bit 0 set: the reply of the sibling this cache just asked about a
//    fetch (with the query's request number when bit 1 is set). The fetch
//    goes on and ends whatever the reply said.
#include "fuzz_neighbour.h"

#include "HttpRequest.h"
#include "forward.h"
#include "icp.h"
#include "peer.h"

static int icp_fd = -1;
static int sink_ok = -1, sink_denied = -1;
static struct sockaddr_in sink_ok_addr, sink_denied_addr;
static FuzzOrigin *origin;
static unsigned short origin_port;

static void fuzzIcpSetup(void)
{
    if (origin)
        return;
    fuzzPrivateNetwork();
    origin = new FuzzOrigin;
    origin_port = origin->listen(0);
    sink_ok = fuzzUdpSocket("127.0.0.1", 0, &sink_ok_addr);
    sink_denied = fuzzUdpSocket("127.0.0.2", 0, &sink_denied_addr);
    const std::string peer = "cache_peer 127.0.0.1 sibling " + std::to_string(origin_port) + " " +
                             std::to_string(ntohs(sink_ok_addr.sin_port));
    fuzzServerSetup({"server_persistent_connections off", "cache_access_log /dev/null", "log_icp_queries on",
                     "acl all src 0/0", "acl denied src 127.0.0.2", "icp_access deny denied", "icp_access allow all",
                     peer.c_str()});
    struct in_addr lo;
    inet_pton(AF_INET, "127.0.0.1", &lo);
    icp_fd = comm_open(SOCK_DGRAM, 0, lo, 0, COMM_OPEN_NONBLOCK, 0, "ICP Socket");
    FUZZ_CHECK(icp_fd >= 0);
    icpIncomingFd = theOutIcpConnection = icp_fd;
    neighborsStart();
    FUZZ_CHECK(fuzzRunUntil([] { return Config.cache_peer->n_addresses > 0; }, 10.0));
}

static void fuzzCheckAnswers(const std::vector<std::string> &answers, const char *query, int len)
{
    icpHeader q = {};
    if (len >= static_cast<int>(sizeof(q)))
        memcpy(&q, query, sizeof(q));
    const bool answerable = len >= static_cast<int>(sizeof(q)) &&
                            (q.version == ICP_VERSION_2 || q.version == ICP_VERSION_3) && q.opcode == ICP_QUERY &&
                            ntohs(q.length) == len;
    FUZZ_CHECK(answers.size() <= (answerable ? 1u : 0u));
    for (const std::string &a : answers) {
        if (a.size() > static_cast<size_t>(len))
            fprintf(stderr, "a query of %d bytes got an answer of %zu\n", len, a.size());
        FUZZ_CHECK(a.size() <= static_cast<size_t>(len) && a.size() >= sizeof(icpHeader));
        icpHeader h;
        memcpy(&h, a.data(), sizeof(h));
        FUZZ_CHECK(h.version == ICP_VERSION_2 && ntohs(h.length) == a.size() && h.reqnum == q.reqnum);
        FUZZ_CHECK(h.opcode == ICP_HIT || h.opcode == ICP_MISS || h.opcode == ICP_MISS_NOFETCH || h.opcode == ICP_ERR ||
                   h.opcode == ICP_DENIED);
        // The answer names the URL, ended by its NUL inside the datagram.
        FUZZ_CHECK(a.back() == '\0');
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzIcpSetup();
    if (size < 1)
        return 0;
    // The server's receive buffer: it reads at most one byte less than its
    // size, and ends what it read with a NUL.
    static char buf[16384];
    const int len = static_cast<int>(std::min(size - 1, sizeof(buf) - 1));
    fuzzBufferOpen(buf, sizeof(buf));
    memcpy(buf, data + 1, static_cast<size_t>(len));
    buf[len] = '\0';
    fuzzBufferClose(buf, static_cast<size_t>(len) + 1, sizeof(buf));
    use_private_keys = 1;
    fuzzDrainDatagrams(sink_ok);
    fuzzDrainDatagrams(sink_denied);

    if (!(data[0] & 1)) {
        const bool denied = data[0] & 2;
        icpHandleDatagram(icp_fd, denied ? &sink_denied_addr : &sink_ok_addr, buf, len);
        fuzzCheckAnswers(fuzzDrainDatagrams(denied ? sink_denied : sink_ok), buf, len);
    } else {
        FuzzNeighbourFetch fetch = fuzzNeighbourFetchStart(origin, origin_port, sink_ok);
        fuzzShow("query to the sibling", fetch.query.empty() ? "(none)" : fetch.query.substr(sizeof(icpHeader)));
        if (fetch.query.size() >= sizeof(icpHeader)) {
            if ((data[0] & 2) && len >= 8) {
                fuzzBufferOpen(buf, sizeof(buf));
                memcpy(buf + 4, fetch.query.data() + 4, 4);
                fuzzBufferClose(buf, static_cast<size_t>(len) + 1, sizeof(buf));
            }
            icpHandleDatagram(icp_fd, &sink_ok_addr, buf, len);
        }
        fuzzNeighbourFetchEnd(origin, fetch);
    }
    return 0;
}
