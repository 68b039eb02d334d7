// Fuzz target: the Gopher gateway fetching from a server in this process
// that answers with the input. The first byte picks the item asked for (a
// menu, a search's result, a CSO answer, or items relayed as they come),
// the second the size of the server's writes; the rest is the answer. The
// fetch always ends, with the reply the gateway made or an error page, and
// no text of the server's becomes markup on a converted page.
#include "fuzz_html.h"
#include "fuzz_origin.h"
#include "fuzz_server.h"

#include "HttpRequest.h"
#include "MemObject.h"
#include "forward.h"
#include "store_client.h"

static FuzzOrigin *origin;
static unsigned short port;

static void fuzzGopherSetup(void)
{
    if (origin)
        return;
    fuzzServerSetup({"server_persistent_connections off"});
    origin = new FuzzOrigin;
    port = origin->listen(0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzGopherSetup();
    if (size < 2)
        return 0;
    // Items whose answers the gateway reads: a menu (also by the path
    // without a type), a search's result, a CSO answer, and relayed ones.
    static const char *const paths[] = {"/1/dir",       "/",
                                        "/7/find?word", "/2/phones?query name",
                                        "/0/file.txt",  "/9/image.gif",
                                        "/h/page.html", "/I/pic"};
    const char *path = paths[data[0] % (sizeof(paths) / sizeof(paths[0]))];
    const size_t piece = fuzzPieceSize(data[1]);
    const std::string answer(reinterpret_cast<const char *>(data) + 2, size - 2);

    // The request is one line (a CSO query two): the answer follows the first.
    origin->onLine = [&](FuzzConn &c, const std::string &) {
        if (c.close_when_sent)
            return;
        c.sendPieces(fuzzPieces(answer, piece));
        c.close_when_sent = true;
    };
    const std::string url = "gopher://127.0.0.1:" + std::to_string(port) + path;
    request_t *request = urlParse(METHOD_GET, url.c_str());
    FUZZ_CHECK(request != nullptr);
    requestLinkAdd(request);
    StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), request->flags, METHOD_GET);
    fwdStart(-1, e, request);
    FUZZ_CHECK(fuzzRunUntil([&] { return e->store_status != STORE_PENDING && fwdStatesInUse() == 0; },
                            [&] { return origin->pump(); }));
    fuzzShow("stored", fuzzEntryText(e));
    const HttpReply *reply = e->mem_obj->reply;
    const bool converted = data[0] % (sizeof(paths) / sizeof(paths[0])) < 4;
    if (converted && reply->sline.status == HTTP_OK) {
        fuzzCheckOwnMarkup(fuzzEntryText(e), static_cast<size_t>(reply->hdr_sz));
    }
    storeUnlockObject(e);
    requestLinkDrop(request);
    origin->reset();
    return 0;
}
