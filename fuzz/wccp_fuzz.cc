// Fuzz target: WCCP messages from the router, sent over a real socket to the
// server's WCCP port and read by its own handler into its own buffer. The
// first byte says into how many datagrams (1 to 4) the rest is cut, sent
// one after another: a router's view changes from one I_SEE_YOU to the
// next. Each datagram comes from the router, or (when its own first byte
// is odd and bit 7 of the count byte set) from a stranger, which is never
// heard. Whatever the server assigns goes back to the router: one
// ASSIGN_BUCKET for an I_SEE_YOU that lists this cache, the caches of that
// message in order and every bucket given to one of them.
#include "fuzz_server.h"

#include "wccp.h"

static int router = -1, stranger = -1;
static struct sockaddr_in server_addr;

static void fuzzWccpSetup(void)
{
    if (router >= 0)
        return;
    // WCCP's port is fixed: this needs the network of its own.
    fuzzServerSetup({"wccp_router 127.0.0.2", "wccp_incoming_address 127.0.0.1"});
    struct sockaddr_in bound;
    router = fuzzUdpSocket("127.0.0.2", WCCP_PORT, &bound);
    stranger = fuzzUdpSocket("127.0.0.3", WCCP_PORT, &bound);
    server_addr = fuzzLoopback("127.0.0.1", WCCP_PORT);
    wccpConnectionOpen();
}

static uint32_t fuzzWord(const std::string &s, size_t at)
{
    uint32_t v = 0;
    if (at + 4 <= s.size())
        memcpy(&v, s.data() + at, 4);
    return ntohl(v);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzWccpSetup();
    if (size < 2)
        return 0;
    const size_t count = 1 + (data[0] & 3);
    const bool strangers = data[0] & 0x80;
    const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    const size_t part = (rest.size() + count - 1) / count;
    wccpInit();
    fuzzDrainDatagrams(router);
    for (size_t i = 0; i < count && i * part < rest.size(); ++i) {
        const std::string msg = rest.substr(i * part, part);
        const bool from_stranger = strangers && (msg[0] & 1);
        FUZZ_CHECK(sendto(from_stranger ? stranger : router, msg.data(), msg.size(), 0,
                          reinterpret_cast<const sockaddr *>(&server_addr), sizeof(server_addr)) >= 0);
        // The datagram is queued at once on loopback; a pass reads it.
        for (int pass = 0; pass < 2; ++pass)
            comm_poll(0);
        // What the router heard: announcements, and assignments.
        std::string isy(msg.data(), std::min(msg.size(), sizeof(wccpISeeYouMessage)));
        isy.resize(sizeof(wccpISeeYouMessage), '\0');
        for (const std::string &a : fuzzDrainDatagrams(router)) {
            if (fuzzWord(a, 0) == WCCP_HERE_I_AM)
                continue;
            fuzzShow("assignment", std::to_string(a.size()) + " bytes");
            FUZZ_CHECK(!from_stranger && fuzzWord(a, 0) == WCCP_ASSIGN_BUCKET);
            FUZZ_CHECK(fuzzWord(isy, 0) == WCCP_I_SEE_YOU);
            const uint32_t n = fuzzWord(isy, 16);
            FUZZ_CHECK(n >= 1 && n <= WCCP_ACTIVE_CACHES && msg.size() >= 20 + 44 * n);
            FUZZ_CHECK(a.size() == 12 + 4 * n + WCCP_BUCKETS);
            FUZZ_CHECK(fuzzWord(a, 4) == fuzzWord(isy, 12) && fuzzWord(a, 8) == n);
            bool listed = false;
            for (uint32_t c = 0; c < n; ++c) {
                FUZZ_CHECK(memcmp(a.data() + 12 + 4 * c, isy.data() + 20 + 44 * c, 4) == 0);
                listed = listed || memcmp(isy.data() + 20 + 44 * c, &server_addr.sin_addr, 4) == 0;
            }
            FUZZ_CHECK(listed);
            for (size_t b = 0; b < WCCP_BUCKETS; ++b)
                FUZZ_CHECK(static_cast<unsigned char>(a[12 + 4 * n + b]) < n);
        }
    }
    return 0;
}
