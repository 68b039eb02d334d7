// Fuzz target: the FTP gateway fetching from a server in this process whose
// every control reply and data byte comes from the input. The first byte
// picks the URL (listings in their forms, files, HEAD), the second the size
// of the server's writes. The rest is a script in sections (see
// fuzzSections): the text before the first "@@" line is the greeting; a
// command takes the next section named after it ("@@PASV", "@@LIST") or
// else the next unnamed one, and the control connection closes once none
// is left; "@@data" sections are what a data connection carries. "%P" in a
// reply stands for this server's data port as PASV gives it (h1,...,p2).
// The fetch always ends, and a listing page holds none of the server's text
// as markup.
#include "fuzz_html.h"
#include "fuzz_origin.h"
#include "fuzz_server.h"

#include "HttpRequest.h"
#include "forward.h"

#include <cctype>

enum { ROLE_CONTROL, ROLE_PASSIVE, ROLE_ACTIVE };

static FuzzOrigin *origin;
static unsigned short control_port, data_port;

static void fuzzFtpSetup(void)
{
    if (origin)
        return;
    fuzzServerSetup({"server_persistent_connections off"});
    origin = new FuzzOrigin;
    control_port = origin->listen(ROLE_CONTROL);
    data_port = origin->listen(ROLE_PASSIVE);
}

struct FtpScript {
    std::string greeting;
    std::vector<FuzzSection> replies; // in order
    std::vector<bool> taken;          // of each reply: given already
    std::string data;
    size_t piece = 0;

    // The reply to a command: the first untaken section of its name, else
    // the first untaken unnamed one; false when none is left.
    bool next(const std::string &command, std::string *reply)
    {
        for (int pass = 0; pass < 2; ++pass) {
            for (size_t i = 0; i < replies.size(); ++i) {
                if (taken[i] || replies[i].name != (pass == 0 ? command : ""))
                    continue;
                taken[i] = true;
                *reply = replies[i].text;
                return true;
            }
        }
        return false;
    }
};

static std::string fuzzFtpPortText(unsigned short port)
{
    return "127,0,0,1," + std::to_string(port >> 8) + "," + std::to_string(port & 255);
}

static std::string fuzzFtpExpand(std::string reply)
{
    for (size_t at; (at = reply.find("%P")) != std::string::npos;)
        reply.replace(at, 2, fuzzFtpPortText(data_port));
    return reply;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzFtpSetup();
    if (size < 2)
        return 0;
    static const struct {
        int method;
        const char *path;
        bool listing;
    } urls[] = {
        {METHOD_GET, "/", true},
        {METHOD_GET, "/pub/", true},
        {METHOD_GET, "/pub/sub", false}, // a file, or a directory found on the way
        {METHOD_GET, "/pub/file.txt", false},
        {METHOD_GET, "/dir/;type=d", true},
        {METHOD_GET, "/file.bin;type=i", false},
        {METHOD_GET, "/%2fetc/", true},
        {METHOD_HEAD, "/pub/file.txt", false},
    };
    const auto &u = urls[data[0] % (sizeof(urls) / sizeof(urls[0]))];
    FtpScript script;
    script.piece = fuzzPieceSize(data[1]);
    std::vector<FuzzSection> sections = fuzzSections(std::string(reinterpret_cast<const char *>(data) + 2, size - 2));
    script.greeting = sections[0].text;
    for (size_t i = 1; i < sections.size(); ++i) {
        if (sections[i].name == "data")
            script.data += sections[i].text;
        else
            script.replies.push_back(sections[i]);
    }
    script.taken.assign(script.replies.size(), false);

    origin->onOpen = [&](FuzzConn &c) {
        if (c.role == ROLE_CONTROL) {
            c.sendPieces(fuzzPieces(fuzzFtpExpand(script.greeting), script.piece));
            return;
        }
        c.sendPieces(fuzzPieces(script.data, script.piece));
        c.close_when_sent = true;
    };
    origin->onLine = [&](FuzzConn &c, const std::string &line) {
        if (c.role != ROLE_CONTROL)
            return;
        std::string command;
        for (char ch : line) {
            if (!isalpha(static_cast<unsigned char>(ch)))
                break;
            command += static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        }
        if (command == "PORT") {
            int h[4], p[2];
            if (sscanf(line.c_str() + 5, "%d,%d,%d,%d,%d,%d", &h[0], &h[1], &h[2], &h[3], &p[0], &p[1]) == 6)
                origin->connectTo(static_cast<unsigned short>(p[0] * 256 + p[1]), ROLE_ACTIVE);
        }
        std::string reply;
        if (!script.next(command, &reply)) {
            c.close_when_sent = true;
            return;
        }
        c.sendPieces(fuzzPieces(fuzzFtpExpand(reply), script.piece));
    };

    const std::string url = "ftp://127.0.0.1:" + std::to_string(control_port) + u.path;
    request_t *request = urlParse(u.method, url.c_str());
    FUZZ_CHECK(request != nullptr);
    requestLinkAdd(request);
    StoreEntry *e = storeCreateEntry(url.c_str(), url.c_str(), request->flags, u.method);
    fwdStart(-1, e, request);
    FUZZ_CHECK(fuzzRunUntil([&] { return e->store_status != STORE_PENDING && fwdStatesInUse() == 0; },
                            [&] { return origin->pump(); }));
    fuzzShow("stored", fuzzEntryText(e));
    const HttpReply *reply = e->mem_obj->reply;
    if (u.listing && reply->sline.status == HTTP_OK && u.method == METHOD_GET) {
        fuzzCheckOwnMarkup(fuzzEntryText(e), static_cast<size_t>(reply->hdr_sz));
    }
    storeUnlockObject(e);
    requestLinkDrop(request);
    origin->reset();
    return 0;
}
