// Fuzz target: a whois answer as the AS-number database fetches it: the
// whois client reads it from a server in this process (written in pieces
// of the size the first byte picks) into its entry, and the database's
// reader takes the routes out of the stored body. Every "a.b.c.d/n" word
// of the answer (n from 0 to 32, in digits) becomes a route of the AS and
// nothing else does; an empty answer is a failed fetch.
#include "fuzz_origin.h"
#include "fuzz_server.h"

#include "asn.h"
#include "cbdata.h"
#include "safe_inet_addr.h"
#include "wordlist.h"

#include <cctype>

static FuzzOrigin *origin;
static unsigned short port;
static const int AsNumber = 64500;

static void fuzzWhoisSetup(void)
{
    if (origin)
        return;
    fuzzServerSetup({"server_persistent_connections off"});
    origin = new FuzzOrigin;
    port = origin->listen(0);
    xrelease(Config.as_whois_server);
    Config.as_whois_server = xstrdup(("127.0.0.1:" + std::to_string(port)).c_str());
}

struct Route {
    uint32_t net; // host order, masked
    int bits;
};

static uint32_t fuzzMask(int bits)
{
    return bits == 0 ? 0 : 0xffffffffu << (32 - bits);
}

// The routes an answer announces, read without the database's code; false
// when a word is too long for this reading to be sure of it.
static bool fuzzRoutes(const std::string &text, std::vector<Route> *routes, std::vector<uint32_t> *addresses)
{
    size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && isspace(static_cast<unsigned char>(text[at])))
            at++;
        size_t end = at;
        while (end < text.size() && !isspace(static_cast<unsigned char>(text[end])))
            end++;
        if (end == at)
            break;
        const std::string word = text.substr(at, end - at);
        at = end;
        // A long word is no route, unless it is one padded with zeros,
        // which the parser may have cut at a read's end.
        if (word.size() > 64) {
            if (word.find('/') != std::string::npos)
                return false;
            continue;
        }
        const size_t slash = word.find('/');
        if (slash == std::string::npos || word.find('\0') != std::string::npos)
            continue;
        struct in_addr a;
        if (!strict_inet_addr(word.substr(0, slash).c_str(), &a))
            continue;
        addresses->push_back(ntohl(a.s_addr));
        std::string len = word.substr(slash + 1);
        if (len.empty() || len.find_first_not_of("0123456789") != std::string::npos)
            continue;
        len.erase(0, std::min(len.find_first_not_of('0'), len.size() - 1));
        if (len.size() > 2 || std::stoi(len) > 32)
            continue;
        const int bits = std::stoi(len);
        routes->push_back(Route{ntohl(a.s_addr) & fuzzMask(bits), bits});
    }
    return true;
}

static int fuzzMatches(uint32_t address)
{
    intlist as = {AsNumber, nullptr};
    struct in_addr a;
    a.s_addr = htonl(address);
    return asnMatchIp(&as, a);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzWhoisSetup();
    if (size < 1)
        return 0;
    const size_t piece = fuzzPieceSize(data[0]);
    const std::string answer(reinterpret_cast<const char *>(data) + 1, size - 1);
    origin->onLine = [&](FuzzConn &c, const std::string &) {
        c.sendPieces(fuzzPieces(answer, piece));
        c.close_when_sent = true;
    };
    asnDbFree();
    asnDbInit();
    const int before = cbdataInUseCount();
    asnCacheStart(AsNumber);
    FUZZ_CHECK(fuzzRunUntil([&] { return cbdataInUseCount() == before; }, [&] { return origin->pump(); }));
    // The query is one line: the path of the URL, then CRLF.
    FUZZ_CHECK(!origin->conns.empty() && origin->conns[0]->received == "!gAS64500\r\n");

    std::vector<Route> routes;
    std::vector<uint32_t> addresses = {0x01020304, 0x0a000001, 0xc0a80101, 0x7f000001, 0xfffffffe, 0x80000001};
    if (fuzzRoutes(answer, &routes, &addresses)) {
        for (const Route &r : routes)
            addresses.push_back(r.net);
        for (uint32_t address : addresses) {
            bool covered = false;
            for (const Route &r : routes)
                covered = covered || (address & fuzzMask(r.bits)) == r.net;
            // Addresses 0.0.0.0 and 255.255.255.255 are never looked up.
            if (address == 0 || address == 0xffffffff)
                continue;
            if (fuzzMatches(address) != covered) {
                struct in_addr a;
                a.s_addr = htonl(address);
                fprintf(stderr, "%s: matched %d, announced %d\n", inet_ntoa(a), !covered, covered);
            }
            FUZZ_CHECK(fuzzMatches(address) == covered);
        }
    }
    // The next input is fetched anew, not answered from this one's copy.
    const std::string url = "whois://" + std::string(Config.as_whois_server) + "/!gAS" + std::to_string(AsNumber);
    if (StoreEntry *e = storeFindPublicByUrl(url.c_str(), METHOD_GET))
        storeRelease(e);
    origin->reset();
    return 0;
}
