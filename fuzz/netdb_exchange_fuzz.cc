// Fuzz target: a parent's network database exchange as this cache fetches
// it, through the forwarder from a parent in this process whose HTTP reply
// is the input after its first byte (which picks the size of the parent's
// writes). The fetch ends; from a 200 reply every whole record of its body
// (as long as its Content-Length says, when it has one) up to the first
// bad tag with a network and an RTT is taken in under the parent's name
// (the last one of a network counting), and nothing after; from any other
// reply nothing is.
#include "fuzz_origin.h"
#include "fuzz_server.h"

#include "HttpMsg.h"
#include "net_db.h"
#include "peer.h"

#include <map>

static FuzzOrigin *origin;
static unsigned short port;

static void fuzzNetdbSetup(void)
{
    if (origin)
        return;
    fuzzPrivateNetwork();
    origin = new FuzzOrigin;
    port = origin->listen(0);
    const std::string peer = "cache_peer 127.0.0.1 parent " + std::to_string(port) + " 0 no-query";
    // The database keeps its state file in the first cache directory.
    const std::string dir = "cache_dir ufs " + fuzzScratchDir() + " 1 4 4";
    // No digest of the store: its rewrite, started once the store is
    // ready, holds callback data of its own, and the count the fetch's end
    // is read from would move with it.
    fuzzServerSetup({"server_persistent_connections off", "digest_generation off", peer.c_str(), dir.c_str()});
    neighborsStart();
    FUZZ_CHECK(fuzzRunUntil([] { return Config.cache_peer->n_addresses > 0; }, 10.0));
}

struct Rtt {
    double rtt;
    double hops;
};

// The records a body announces, by network (/24), read without the
// database's code: whole 15-byte records of three tagged fields, up to
// the first unknown tag.
static std::map<uint32_t, Rtt> fuzzRecords(const std::string &body)
{
    std::map<uint32_t, Rtt> out;
    for (size_t at = 0; at + NETDB_EXCHANGE_RECORD_SZ <= body.size(); at += NETDB_EXCHANGE_RECORD_SZ) {
        uint32_t addr = 0;
        double rtt = 0, hops = 0;
        for (size_t f = at; f < at + NETDB_EXCHANGE_RECORD_SZ; f += 5) {
            uint32_t v;
            memcpy(&v, body.data() + f + 1, 4);
            switch (body[f]) {
            case NETDB_EX_NETWORK:
                addr = v;
                break;
            case NETDB_EX_RTT:
                rtt = ntohl(v) / 1000.0;
                break;
            case NETDB_EX_HOPS:
                hops = ntohl(v) / 1000.0;
                break;
            default:
                return out;
            }
        }
        if (addr != 0 && rtt > 0)
            out[ntohl(addr) & 0xffffff00u] = Rtt{rtt, hops};
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzNetdbSetup();
    if (size < 1)
        return 0;
    const size_t piece = fuzzPieceSize(data[0]);
    const std::string reply(reinterpret_cast<const char *>(data) + 1, size - 1);
    origin->onLine = [&](FuzzConn &c, const std::string &line) {
        if (line == "\r\n" || line == "\n") {
            c.sendPieces(fuzzPieces(reply, piece));
            c.close_when_sent = true;
        }
    };
    netdbFreeMemory();
    netdbStart();
    const int before = cbdataInUseCount();
    netdbExchangeStart(Config.cache_peer);
    FUZZ_CHECK(fuzzRunUntil([&] { return cbdataInUseCount() == before && fwdStatesInUse() == 0; },
                            [] { return origin->pump(); }));

    HttpReply *rep = httpReplyNew();
    const size_t hdr_len = httpMsgHeadersEnd(reply.data(), reply.size());
    if (hdr_len)
        httpReplyParseBuffer(rep, reply.data(), hdr_len);
    const bool ok = hdr_len && rep->sline.status == HTTP_OK;
    // The body ends where the reply's length says, whatever follows it.
    std::string body = ok ? reply.substr(hdr_len) : "";
    if (rep->content_length >= 0 && static_cast<uint64_t>(rep->content_length) < body.size())
        body.resize(static_cast<size_t>(rep->content_length));
    httpReplyFree(rep);
    const std::map<uint32_t, Rtt> records = fuzzRecords(body);
    fuzzShow("records",
             std::to_string(records.size()) + " networks, " + std::to_string(netdbNetworkCount()) + " in the database");
    // The parent's own network is measured by this cache, not reported.
    const int expected = static_cast<int>(records.size()) + (records.count(0x7f000000u) ? 0 : 1);
    // A header longer than one read may or may not be found, as the reads
    // fall; past the low-water mark the database forgets networks.
    if (hdr_len <= 4096 && records.size() < static_cast<size_t>(Config.netdb_low)) {
        FUZZ_CHECK(netdbNetworkCount() <= expected);
        for (const auto &[net, r] : records) {
            struct in_addr a;
            a.s_addr = htonl(net);
            const netdbEntry *n = netdbLookupAddr(a);
            FUZZ_CHECK(n != nullptr);
            bool found = false;
            for (int i = 0; i < n->n_peers; ++i)
                if (strcmp(n->peers[i].peername, "127.0.0.1") == 0)
                    found = n->peers[i].rtt == r.rtt && n->peers[i].hops == r.hops;
            FUZZ_CHECK(found);
        }
    }
    origin->reset();
    return 0;
}
