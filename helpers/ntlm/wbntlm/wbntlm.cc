// wbntlm: NTLM helper that makes its challenges itself and has the winbind
// daemon check the client's challenge responses. Prints nothing but its
// answers and its usage text.
#include "helper_line.h"
#include "ntlmssp.h"
#include "wbclient.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

enum { BUFFER_SIZE = 2010 };

static std::string targetDomain;
static unsigned char challenge[NTLMSSP_NONCE_LEN];
// Until a "YR" has been answered the challenge is all zeros, a value a
// client can be made to answer elsewhere and replay here.
static bool challengeIssued = false;

static void usage(const char *argv0)
{
    const char *name = "(unknown)";
    if (argv0) {
        const char *slash = strrchr(argv0, '/');
        name = slash ? slash + 1 : argv0;
    }
    fprintf(stderr,
            "Usage: %s [-d] [-h] [domain]\n"
            " -d      enable debugging\n"
            " -h      this message\n"
            " domain  target domain, if different from the winbind configuration\n",
            name);
}

static void processOptions(int argc, char *argv[])
{
    opterr = 0; // the usage text is all we print
    int opt;
    while ((opt = getopt(argc, argv, "dh")) != -1) {
        switch (opt) {
        case 'd':
            break;
        case 'h':
            usage(argv[0]);
            exit(0);
        default:
            usage(argv[0]);
            exit(1);
        }
    }
    if (argc - optind > 1) {
        usage(argv[0]);
        exit(1);
    }
    if (optind < argc)
        targetDomain = argv[optind];
}

// The challenge comes from the system's random source only: one a client
// could guess would let it replay a response it has seen.
static bool makeChallenge(void)
{
    size_t got = 0;
    while (got < sizeof(challenge)) {
        ssize_t n = getrandom(challenge + got, sizeof(challenge) - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == ENOSYS)
            break;
        if (n <= 0)
            return false;
        got += (size_t)n;
    }
    if (got == sizeof(challenge))
        return true;
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, challenge, sizeof(challenge));
    close(fd);
    return n == (ssize_t)sizeof(challenge);
}

static std::string lowered(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

static std::string refusal(const std::string &domain, const std::string &user, const std::string &reason)
{
    return "NA " + domain + "\\" + user + " auth failure because: " + reason;
}

// A name that may go to the daemon and back into our answer: at most 255
// bytes (never sent cut short) and free of line breaks and NULs.
static bool usableName(const ntlmssp_string &s)
{
    return ntlmsspPrintable(s) && s.len < WINBIND_FIELD_LEN;
}

// A response is either absent or a whole 24-byte one.
static bool usableResponse(const ntlmssp_string &s)
{
    return s.len == 0 || s.len == WINBIND_RESPONSE_LEN;
}

static std::string authenticate(const std::vector<unsigned char> &msg)
{
    ntlmssp_string domain = ntlmsspFetchString(msg, NTLMSSP_AUTH_DOMAIN_AT, 0xffff);
    ntlmssp_string user = ntlmsspFetchString(msg, NTLMSSP_AUTH_USER_AT, 0xffff);
    std::string d;
    if (domain.data && domain.len > 0) {
        if (!usableName(domain))
            return refusal("-", "-", "Broken NTLM packet, unusable domain name");
        d.assign((const char *)domain.data, domain.len);
    }
    if (!user.data || user.len == 0)
        return refusal(d, "-", "No username in request");
    if (!usableName(user))
        return refusal(d, "-", "Broken NTLM packet, unusable user name");
    std::string u((const char *)user.data, user.len);

    ntlmssp_string lm = ntlmsspFetchString(msg, NTLMSSP_AUTH_LM_AT, 0xffff);
    ntlmssp_string nt = ntlmsspFetchString(msg, NTLMSSP_AUTH_NT_AT, 0xffff);
    if (!usableResponse(lm))
        return refusal(d, u, "Broken LM hash response");
    // Without any response the daemon might take the request for an
    // anonymous logon.
    if (!usableResponse(nt) || (lm.len == 0 && nt.len == 0))
        return refusal(d, u, "Broken NT hash response");
    if (!challengeIssued)
        return refusal(d, u, "No challenge was issued");

    winbindRequest req;
    memset(&req, 0, sizeof(req));
    memcpy(req.data.auth_crap.chal, challenge, sizeof(challenge));
    winbindSetText(req.data.auth_crap.user, u.data(), u.size());
    winbindSetText(req.data.auth_crap.domain, d.data(), d.size());
    if (lm.len)
        memcpy(req.data.auth_crap.lm_resp, lm.data, lm.len);
    req.data.auth_crap.lm_resp_len = (uint16_t)lm.len;
    if (nt.len)
        memcpy(req.data.auth_crap.nt_resp, nt.data, nt.len);
    req.data.auth_crap.nt_resp_len = (uint16_t)nt.len;
    winbindResponse resp;
    if (winbindRequestResponse(WINBINDD_PAM_AUTH_CRAP, &req, &resp) == WINBIND_SUCCESS)
        return "AF " + lowered(d) + "\\" + lowered(u);
    return refusal(d, u, "Authentication Failure (" + winbindText(resp.data.auth.error_string) + ")");
}

static std::string answer(const char *line)
{
    if (strncmp(line, "YR", 2) == 0) {
        challengeIssued = makeChallenge();
        if (!challengeIssued)
            return "BH could not make a challenge";
        return std::string("TT ") + ntlmsspMakeChallenge(targetDomain.c_str(), challenge);
    }
    if (strncmp(line, "KK ", 3) != 0)
        return "BH illegal request received";
    std::vector<unsigned char> msg = ntlmsspDecode(line + 3);
    if (msg.empty())
        return refusal("-", "-", "Auth-format error, base64-decoding error");
    if (!ntlmsspHasSignature(msg))
        return refusal("-", "-", "Broken NTLM packet, missing NTLMSSP signature");
    switch (ntlmsspType(msg)) {
    case NTLMSSP_NEGOTIATE:
        return refusal("-", "-", "Received neg-request while expecting auth packet");
    case NTLMSSP_CHALLENGE:
        return refusal("-", "-", "Received challenge. Refusing to abide");
    case NTLMSSP_AUTHENTICATE:
        return authenticate(msg);
    default:
        return "BH Unknown authentication packet type";
    }
}

int main(int argc, char *argv[])
{
    processOptions(argc, argv);
    if (!winbindVersionOk())
        exit(1);
    if (targetDomain.empty()) {
        winbindResponse resp;
        if (winbindRequestResponse(WINBINDD_DOMAIN_NAME, nullptr, &resp) != WINBIND_SUCCESS)
            exit(1);
        targetDomain = winbindText(resp.data.domain_name);
        for (char &c : targetDomain)
            c = (char)toupper((unsigned char)c);
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);

    static char buf[BUFFER_SIZE];
    for (;;) {
        helper_line line;
        helper_line_status st = helperReadLine(stdin, buf, sizeof(buf), &line);
        if (st == HELPER_LINE_EOF)
            return 0;
        std::string a = st == HELPER_LINE_TOO_LONG ? "BH illegal request received" : answer(buf);
        printf("%s\n", a.c_str());
    }
}
