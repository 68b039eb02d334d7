// Fuzz target: the answer of a client's ident service, as the ident client
// reads it over a real connection to a service in this process (written in
// pieces of the size the first byte picks), and the access-log line that
// then names the user (bit 7: in the common format). Every lookup is
// answered once; a name is the text after the last ':' of a USERID line of
// the first read, without the blanks in front of it, and never holds the
// end of a line.
#include "fuzz_origin.h"
#include "fuzz_server.h"

#include "access_log.h"
#include "ident.h"

static FuzzOrigin *origin;

static void fuzzIdentSetup(void)
{
    if (origin)
        return;
    fuzzServerSetup({"cache_access_log /dev/null"});
    origin = new FuzzOrigin;
    identServicePort = origin->listen(0);
}

struct Answer {
    int calls = 0;
    bool named = false;
    std::string name;
};

static void fuzzIdentDone(const char *ident, void *data)
{
    Answer *a = cbdataUnbox<Answer>(data);
    a->calls++;
    a->named = ident != nullptr;
    a->name = ident ? ident : "";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzIdentSetup();
    if (size < 1)
        return 0;
    const size_t piece = fuzzPieceSize(data[0] & 0x7f);
    Config.emulate_httpd_log = (data[0] & 0x80) != 0;
    const std::string answer(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string query;
    origin->onLine = [&](FuzzConn &c, const std::string &line) {
        query = line;
        c.sendPieces(fuzzPieces(answer, piece));
        c.close_when_sent = true;
    };
    struct sockaddr_in me = fuzzLoopback("127.0.0.1", 3128);
    struct sockaddr_in peer = fuzzLoopback("127.0.0.1", 40000);
    Answer got;
    generic_cbdata *box = cbdataBox(&got);
    identLookupStart(&me, &peer, fuzzIdentDone, box);
    FUZZ_CHECK(fuzzRunUntil([&] { return got.calls > 0; }, [] { return origin->pump(); }));
    FUZZ_CHECK(got.calls == 1);
    FUZZ_CHECK(query == "40000, 3128\r\n");
    if (got.named) {
        fuzzShow("name", got.name);
        FUZZ_CHECK(!got.name.empty() && got.name.find_first_of("\r\n") == std::string::npos);
        // From the first read only, on the line that names USERID.
        const std::string first(answer.substr(0, std::min<size_t>({piece ? piece : answer.size(), 1023})).c_str());
        const std::string line = first.substr(0, first.find_first_of("\r\n"));
        FUZZ_CHECK(line.find("USERID") != std::string::npos);
        FUZZ_CHECK(line.size() >= got.name.size() &&
                   line.compare(line.size() - got.name.size(), got.name.size(), got.name) == 0);
        FUZZ_CHECK(got.name.find(':') == std::string::npos && got.name[0] != ' ' && got.name[0] != '\t');
        AccessLogRecord al{};
        al.url = "http://example.com/";
        al.http.method = METHOD_GET;
        al.http.code = HTTP_OK;
        al.cache.caddr = peer.sin_addr;
        al.cache.code = LOG_TCP_MISS;
        al.cache.rfc931 = got.name.c_str();
        accessLogWriteEntry(&al);
    }
    cbdataFree(box);
    origin->reset();
    return 0;
}
