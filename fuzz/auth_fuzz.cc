// Fuzz target: Proxy-Authorization headers (Basic, Digest, NTLM and
// whatever else a client sends) through the authentication step of an
// access check, on one client connection, with the schemes' helpers real
// processes (helper_relay.c) played by this target; then the challenge of
// the 407 and the access-log line that names the user, as the client side
// writes them. The first byte picks the log format (bit 0: the common
// one), the second the size of the helpers' writes. The rest is cut into
// sections (see fuzzSections): unnamed ones are the header values of
// successive requests ("%N" stands for a nonce the digest scheme just
// handed out), "@@helper" ones the helpers' answers in turn ("ERR" when
// none is left). Every lookup is answered once, and every helper line is
// one line, without CR, LF or NUL before its end.
#include "fuzz_helper.h"

#include "HttpRequest.h"
#include "access_log.h"
#include "authenticate.h"

static FuzzOrigin *origin;
static FuzzHelperPlayer *player;

static void fuzzAuthSetup(void)
{
    if (origin)
        return;
    const std::string relay = fuzzRelayCommand();
    const std::string basic = "auth_param basic program " + relay;
    const std::string digest = "auth_param digest program " + relay;
    const std::string ntlm = "auth_param ntlm program " + relay;
    fuzzServerSetup({basic.c_str(), "auth_param basic children 1", "auth_param basic realm fuzz", digest.c_str(),
                     "auth_param digest children 1", "auth_param digest realm fuzz", ntlm.c_str(),
                     "auth_param ntlm children 1", "cache_access_log /dev/null"});
    origin = new FuzzOrigin;
    origin->listenLocal(fuzzRelaySocket(), 0);
    player = new FuzzHelperPlayer(origin);
    authenticateInitSchemes();
}

struct Lookup {
    int calls = 0;
};

static void fuzzLookupDone(void *data, char *)
{
    cbdataUnbox<Lookup>(data)->calls++;
}

// A nonce of the digest scheme, from a challenge as a 407 carries it.
static std::string fuzzDigestNonce(request_t *request)
{
    HttpReply *rep = httpReplyNew();
    rep->sline.status = HTTP_PROXY_AUTHENTICATION_REQUIRED;
    authenticateFixHeader(rep, nullptr, request, 0, 1);
    std::string nonce;
    String all = httpHeaderJoinedValue(&rep->header, HDR_PROXY_AUTHENTICATE);
    if (const char *v = strBuf(all) ? strstr(strBuf(all), "nonce=\"") : nullptr)
        nonce.assign(v + 7, strcspn(v + 7, "\""));
    stringRelease(&all);
    httpReplyFree(rep);
    return nonce;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzAuthSetup();
    if (size < 2)
        return 0;
    Config.emulate_httpd_log = data[0] & 1;
    const size_t piece = fuzzPieceSize(data[1]);
    std::vector<std::string> headers, answers;
    for (const FuzzSection &s : fuzzSections(std::string(reinterpret_cast<const char *>(data) + 2, size - 2))) {
        std::string text = s.text;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        if (s.name == "helper")
            answers.push_back(s.text);
        else if (headers.size() < 3)
            headers.push_back(text);
    }
    authenticateUserCacheRestart();
    player->start(answers, piece);

    ConnAclState *conn = new ConnAclState{};
    conn->fd = -1;
    struct in_addr client;
    inet_pton(AF_INET, "10.0.0.1", &client);
    conn->peer.sin_addr = client;
    std::string nonce;
    for (std::string value : headers) {
        request_t *request = urlParse(METHOD_GET, "http://example.com/");
        FUZZ_CHECK(request != nullptr);
        requestLinkAdd(request);
        request->client_addr = client;
        if (nonce.empty())
            nonce = fuzzDigestNonce(request);
        for (size_t at; (at = value.find("%N")) != std::string::npos;)
            value.replace(at, 2, nonce);
        const std::string head = "Proxy-Authorization: " + value + "\r\n";
        std::vector<char> buf(head.begin(), head.end());
        buf.push_back('\0');
        httpHeaderParseBlock(&request->header, buf.data(), buf.data() + head.size());
        auth_user_request_t *aur = nullptr;
        int answer = -1;
        for (int round = 0; round < 4 && answer == -1; ++round) {
            player->beforeRequest();
            answer = authenticateAuthenticate(&aur, HDR_PROXY_AUTHORIZATION, request, conn, client);
            if (answer != -1)
                break;
            Lookup lookup;
            generic_cbdata *box = cbdataBox(&lookup);
            authenticateStart(aur, fuzzLookupDone, box);
            FUZZ_CHECK(player->run([&] { return lookup.calls > 0; }));
            FUZZ_CHECK(player->settle());
            FUZZ_CHECK(lookup.calls == 1);
            cbdataFree(box);
        }
        // The reply: a challenge unless authenticated, then the log line.
        HttpReply *rep = httpReplyNew();
        rep->sline.status = answer == 1 ? HTTP_OK : HTTP_PROXY_AUTHENTICATION_REQUIRED;
        authenticateFixHeader(rep, aur ? aur : request->auth_user_request, request, 0, answer != 1);
        httpReplyFree(rep);
        AccessLogRecord al{};
        al.url = "http://example.com/";
        al.http.method = METHOD_GET;
        al.http.code = answer == 1 ? HTTP_OK : HTTP_PROXY_AUTHENTICATION_REQUIRED;
        al.cache.caddr = client;
        al.cache.code = LOG_TCP_DENIED;
        al.cache.authuser = authenticateRequestUserName(request->auth_user_request ? request->auth_user_request : aur);
        if (al.cache.authuser)
            fuzzShow("user", al.cache.authuser);
        accessLogWriteEntry(&al);
        if (aur)
            authenticateAuthUserRequestUnlock(aur);
        requestLinkDrop(request);
    }
    authenticateConnectionClosed(conn);
    if (conn->auth_user_request)
        authenticateAuthUserRequestUnlock(conn->auth_user_request);
    delete conn;
    for (const std::string &line : player->lines) {
        fuzzShow("helper line", line);
        FUZZ_CHECK(line.find_first_of(std::string("\r\n\0", 3)) == line.size() - 1);
    }
    return 0;
}
