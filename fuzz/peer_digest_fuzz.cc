// Fuzz target: a neighbour's cache digest as this cache fetches it, through
// the forwarder from a neighbour in this process whose HTTP reply (header,
// control block and mask) is the input after its first byte, which picks
// the size of the neighbour's writes. The fetch ends with a reason; a
// digest is taken for "success" only when the reply held its whole mask,
// and a copy kept is the size its control block announced.
#include "fuzz_origin.h"
#include "fuzz_server.h"

#include "CacheDigest.h"
#include "peer.h"
#include "peer_digest.h"

static FuzzOrigin *origin;
static unsigned short port;

static void fuzzDigestSetup(void)
{
    if (origin)
        return;
    fuzzPrivateNetwork();
    origin = new FuzzOrigin;
    port = origin->listen(0);
    const std::string peer = "cache_peer 127.0.0.1 sibling " + std::to_string(port) + " 0 no-query";
    fuzzServerSetup({"server_persistent_connections off", peer.c_str()});
    neighborsStart();
    FUZZ_CHECK(fuzzRunUntil([] { return Config.cache_peer->n_addresses > 0; }, 10.0));
}

// The body of an HTTP reply text: what follows its first empty line (a
// "\n" followed by "\n" or "\r\n").
static std::string fuzzBody(const std::string &reply, bool *found)
{
    for (size_t at = reply.find('\n'); at != std::string::npos; at = reply.find('\n', at + 1)) {
        if (reply.compare(at + 1, 1, "\n") == 0 || reply.compare(at + 1, 2, "\r\n") == 0) {
            *found = true;
            return reply.substr(at + (reply[at + 1] == '\n' ? 2 : 3));
        }
    }
    *found = false;
    return "";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzDigestSetup();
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
    peer *p = Config.cache_peer;
    PeerDigest *pd = peerDigestNew(p);
    p->digest = pd;
    peerDigestMarkNeeded(pd);
    FUZZ_CHECK(
        fuzzRunUntil([&] { return !pd->req_result.empty() && fwdStatesInUse() == 0; }, [] { return origin->pump(); }));
    fuzzShow("result", pd->req_result);
    if (pd->req_result == "success") {
        bool found;
        const std::string body = fuzzBody(reply, &found);
        FUZZ_CHECK(found && body.size() >= sizeof(DigestCBlock) && peerDigestUsable(pd));
        DigestCBlock cb;
        memcpy(&cb, body.data(), sizeof(cb));
        FUZZ_CHECK(pd->cd->mask_size == ntohl(cb.mask_size));
        FUZZ_CHECK(body.size() >= sizeof(DigestCBlock) + pd->cd->mask_size);
    }
    peerDigestPeerGone(pd);
    // The next input is fetched anew, not revalidated against this copy.
    const char *url = internalMakeRemoteUri(p->host, p->http_port, "/quarn-internal-periodic/", "store_digest");
    if (StoreEntry *e = storeFindPublicByUrl(url, METHOD_GET))
        storeRelease(e);
    origin->reset();
    return 0;
}
