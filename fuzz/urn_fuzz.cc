// Fuzz target: a URN resolver's answer (HTTP header and the list of
// locations) as the URN module reads it from the resolver's entry, which
// is still being filled: the first byte picks the size of the pieces it
// arrives in (bit 7: the menu only, "menu." before the namespace); the rest
// is the answer. The URN request always gets its reply, the redirection
// names one of the answer's lines, and the menu holds none of its text as
// markup.
#include "fuzz_html.h"
#include "fuzz_server.h"

#include "HttpRequest.h"
#include "urn.h"

static void fuzzUrnSetup(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    fuzzServerSetup({});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzUrnSetup();
    if (size < 1)
        return 0;
    const size_t piece = fuzzPieceSize(data[0] & 0x7f);
    const bool menu = data[0] & 0x80;
    const std::string answer(reinterpret_cast<const char *>(data) + 1, size - 1);
    const char *urn = menu ? "urn:menu.example:thing" : "urn:example:thing";
    const char *resolver = "http://example/uri-res/N2L?urn:example:thing";

    // The resolver's answer is in the store, still arriving.
    StoreEntry *re = storeCreateEntry(resolver, resolver, REQ_CACHABLE, METHOD_GET);
    storeSetPublicKey(re);
    request_t *request = urlParse(METHOD_GET, urn);
    FUZZ_CHECK(request != nullptr);
    requestLinkAdd(request);
    StoreEntry *e = storeCreateEntry(urn, urn, 0, METHOD_GET);
    const int before = cbdataInUseCount();
    urnStart(request, e);
    std::vector<std::string> pieces = fuzzPieces(answer, piece);
    size_t next = 0;
    auto feed = [&] {
        if (re->store_status != STORE_PENDING)
            return false;
        if (next < pieces.size())
            storeAppend(re, pieces[next].data(), static_cast<int>(pieces[next].size()));
        else
            storeComplete(re);
        next++;
        return true;
    };
    FUZZ_CHECK(fuzzRunUntil([&] { return e->store_status != STORE_PENDING && cbdataInUseCount() == before; }, feed));
    const std::string stored = fuzzEntryText(e);
    fuzzShow("stored", stored);
    const HttpReply *reply = e->mem_obj->reply;
    if (reply->sline.status == HTTP_MOVED_TEMPORARILY) {
        if (const char *location = httpHeaderStrValue(&reply->header, HDR_LOCATION)) {
            const std::string loc(location);
            FUZZ_CHECK(!menu && loc.find_first_of("\r\n") == std::string::npos);
            FUZZ_CHECK(answer.find(loc + "\n") != std::string::npos || answer.find(loc + "\r") != std::string::npos ||
                       answer.compare(answer.size() - std::min(answer.size(), loc.size()), loc.size(), loc) == 0);
        }
        fuzzCheckOwnMarkup(stored, static_cast<size_t>(reply->hdr_sz));
    }
    storeUnlockObject(e);
    requestLinkDrop(request);
    storeRelease(re);
    storeUnlockObject(re);
    return 0;
}
