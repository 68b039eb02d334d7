// Fuzz target: an external ACL check from the request to the answer. The
// request's X-Pad field sets the length of the line the type sends its
// program (a real helper process, helper_relay.c, played by this target),
// and the program's answer is read from it as the pool reads any. The
// first byte picks the type (URL or shell quoting) and whether the access
// line is "allow ext" or "allow !ext", the second the size of the
// program's writes; the rest is the X-Pad value and, after a "@@" line,
// the answer. The program gets one line, without CR, LF or NUL before its
// end; the check gets one answer, "OK" as first word being a match and
// anything else none, while a broken answer denies whatever the line.
#include "fuzz_helper.h"

#include "HttpRequest.h"
#include "acl.h"
#include "external_acl.h"

static FuzzOrigin *origin;
static FuzzHelperPlayer *player;
static acl_access *lists[4];

static void fuzzExternalSetup(void)
{
    if (origin)
        return;
    const std::string relay = fuzzRelayCommand();
    const std::string url_type = "external_acl_type url ttl=0 negative_ttl=0 children=1 %SRC %DST %PORT %{X-Pad} "
                                 "%{Accept:;q} " +
                                 relay;
    const std::string shell_type = "external_acl_type shell ttl=0 negative_ttl=0 children=1 quote=shell %SRC "
                                   "%{X-Pad} %METHOD " +
                                   relay;
    fuzzServerSetup({url_type.c_str(), shell_type.c_str(), "acl all src 0/0", "acl ext_url external url arg1",
                     "acl ext_shell external shell"});
    origin = new FuzzOrigin;
    origin->listenLocal(fuzzRelaySocket(), 0);
    player = new FuzzHelperPlayer(origin);
    static const char *const lines[4] = {"allow ext_url", "allow !ext_url", "allow ext_shell", "allow !ext_shell"};
    for (int i = 0; i < 4; ++i) {
        for (const char *text : {lines[i], "deny all"}) {
            std::vector<char> buf(text, text + strlen(text) + 1);
            configTokenReset(buf.data());
            aclParseAccessLine(&lists[i]);
        }
    }
    externalAclStartHelpers();
}

struct Answer {
    int calls = 0;
    int answer = -1;
};

static void fuzzAnswered(int answer, const char *, void *data)
{
    Answer *a = cbdataUnbox<Answer>(data);
    a->calls++;
    a->answer = answer;
}

// Whether an answer line says "OK" first; -1 when its first word is
// quoted or escaped (not judged here).
static int fuzzSaysOk(const std::string &line)
{
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos)
        return 0;
    const size_t end = line.find_first_of(" \t\r", start);
    const std::string word = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (word.find_first_of("\"\\") != std::string::npos)
        return -1;
    return word == "OK";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzExternalSetup();
    if (size < 2)
        return 0;
    const int which = data[0] & 3;
    const bool negated = which & 1;
    std::vector<FuzzSection> sections = fuzzSections(std::string(reinterpret_cast<const char *>(data) + 2, size - 2));
    std::string pad = sections[0].text;
    if (!pad.empty() && pad.back() == '\n')
        pad.pop_back();
    const std::string answer = sections.size() > 1 ? sections[1].text : "";
    std::string line;
    const bool has_line = fuzzExpectedLine(answer, &line);

    request_t *r = urlParse(METHOD_GET, "http://example.com:8080/path");
    FUZZ_CHECK(r != nullptr);
    requestLinkAdd(r);
    inet_pton(AF_INET, "10.0.0.1", &r->client_addr);
    const std::string head = "X-Pad: " + pad + "\r\nAccept: text/html;q=0.5\r\n";
    std::vector<char> buf(head.begin(), head.end());
    buf.push_back('\0');
    if (!httpHeaderParseBlock(&r->header, buf.data(), buf.data() + head.size())) {
        requestLinkDrop(r);
        return 0;
    }
    player->start({answer}, fuzzPieceSize(data[1]));
    Answer got;
    generic_cbdata *box = cbdataBox(&got);
    player->beforeRequest();
    aclCheckAsync(aclChecklistNew(lists[which], r, nullptr), fuzzAnswered, box);
    FUZZ_CHECK(player->run([&] { return got.calls > 0; }));
    FUZZ_CHECK(player->settle());
    FUZZ_CHECK(got.calls == 1 && player->lines.size() == 1);
    const std::string &sent = player->lines[0];
    fuzzShow("line", sent);
    FUZZ_CHECK(sent.find_first_of(std::string("\r\n\0", 3)) == sent.size() - 1);
    FUZZ_CHECK(sent.compare(0, 9, "10.0.0.1 ") == 0);
    // A broken answer leaves the element undecided: the check denies,
    // negated or not.
    const int ok = has_line ? fuzzSaysOk(line) : 0;
    if (!has_line)
        FUZZ_CHECK(got.answer == 0);
    else if (ok >= 0)
        FUZZ_CHECK(got.answer == (negated ? !ok : ok));
    cbdataFree(box);
    requestLinkDrop(r);
    return 0;
}
