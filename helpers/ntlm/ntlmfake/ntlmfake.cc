// ntlmfake: NTLM helper that checks nothing. It hands out challenges and
// accepts every well-formed type-3 message, answering with the domain and
// user it names. For tests, and as a stand-in where no domain exists.
#include "helper_line.h"
#include "ntlmssp.h"

#include "base64.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

static const char DEFAULT_DOMAIN[] = "LIFELESSWKS";
static const size_t NTLM_LINE_SIZE = 256;
// Room for "domain\user" and its NUL.
static const size_t NTLM_CREDENTIALS_SIZE = 256;
// Strings longer than this, or further into the message, are taken as garbage.
static const unsigned NTLM_MAX_STRING = 31;
static const unsigned NTLM_MAX_OFFSET = 255;

enum {
    NTLM_CHALLENGE_BUF = 304,
    NTLM_CHALLENGE_TARGET = 48, // where the domain's text goes
    NTLM_CHALLENGE_FLAGS = 0x18206,
    NTLM_CHALLENGE_CONTEXT_AT = 44,
    NTLM_CHALLENGE_CONTEXT = 0x3a
};

// The generator is never seeded: the challenges need no secrecy here.
static void ntlmMakeNonce(unsigned char nonce[NTLMSSP_NONCE_LEN])
{
    static uint32_t state;
    uint32_t r = (uint32_t)rand();
    state = (r ^ state) + r;
    for (int i = 0; i < NTLMSSP_NONCE_LEN; ++i) {
        nonce[i] = (unsigned char)(state & 0xff);
        state = (uint32_t)((int32_t)state >> 2) ^ state;
    }
}

// The base64 type-2 message naming the default domain, with a new challenge.
static const char *ntlmMakeChallenge(void)
{
    unsigned char msg[NTLM_CHALLENGE_BUF] = {};
    const size_t domainLen = strlen(DEFAULT_DOMAIN);
    memcpy(msg, ntlmsspSignature, NTLMSSP_SIGNATURE_LEN);
    ntlmsspPut32(msg, NTLMSSP_TYPE_AT, NTLMSSP_CHALLENGE);
    ntlmsspPutSecBuf(msg, NTLMSSP_CHALLENGE_TARGET_AT, (uint16_t)domainLen, NTLM_CHALLENGE_TARGET);
    ntlmsspPut32(msg, NTLMSSP_CHALLENGE_FLAGS_AT, NTLM_CHALLENGE_FLAGS);
    ntlmMakeNonce(msg + NTLMSSP_CHALLENGE_NONCE_AT);
    ntlmsspPut16(msg, NTLM_CHALLENGE_CONTEXT_AT, NTLM_CHALLENGE_CONTEXT);
    memcpy(msg + NTLM_CHALLENGE_TARGET, DEFAULT_DOMAIN, domainLen);
    return base64EncodeBytes(msg, NTLM_CHALLENGE_TARGET + domainLen);
}

// True for a message of type 3 with the signature.
static bool ntlmCheckHeader(const std::vector<unsigned char> &msg)
{
    if (!ntlmsspHasSignature(msg)) {
        fprintf(stderr, "ntlmCheckHeader: bad header signature\n");
        return false;
    }
    return ntlmsspType(msg) == NTLMSSP_AUTHENTICATE;
}

// The 8-bit string of the security buffer at `at`; false when it is missing,
// implausibly placed, outside the message or not printable.
static bool ntlmGetString(const std::vector<unsigned char> &msg, size_t at, std::string *out)
{
    ntlmssp_secbuf sb;
    if (!ntlmsspGetSecBuf(msg, at, &sb))
        return false;
    if (sb.length < 1 || sb.length > NTLM_MAX_STRING || sb.offset < 1 || sb.offset > NTLM_MAX_OFFSET) {
        fprintf(stderr, "ntlmGetString: insane: l:%d o:%d\n", sb.length, (int)sb.offset);
        return false;
    }
    if (!ntlmsspSecBufInside(msg, sb))
        return false;
    out->clear();
    for (size_t i = 0; i < sb.length; ++i) {
        unsigned char c = msg[sb.offset + i];
        if (c == 0 || !(isalnum(c) || ispunct(c) || c == ' ')) {
            fprintf(stderr, "ntlmGetString: bad ascii: %04x\n", c);
            return false;
        }
        *out += (char)c;
    }
    return true;
}

// Fills creds with "domain\user" (the default domain when the message names
// none it can read). False when the user cannot be read or the whole does
// not fit; creds then holds what was gathered.
static bool ntlmDecodeAuth(const std::vector<unsigned char> &msg, std::string *creds)
{
    std::string domain, user;
    if (!ntlmGetString(msg, NTLMSSP_AUTH_DOMAIN_AT, &domain))
        domain = DEFAULT_DOMAIN;
    *creds = domain + "\\";
    if (!ntlmGetString(msg, NTLMSSP_AUTH_USER_AT, &user))
        return false;
    if (creds->size() + user.size() >= NTLM_CREDENTIALS_SIZE)
        return false;
    *creds += user;
    return true;
}

static std::string lowerCase(std::string s)
{
    for (char &c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    char buf[NTLM_LINE_SIZE];
    helper_line line;
    // Of a longer line only what fits counts.
    while (helperReadLine(stdin, buf, sizeof(buf), &line) != HELPER_LINE_EOF) {
        if (strncasecmp(buf, "YR", 2) == 0) {
            printf("TT %s\n", ntlmMakeChallenge());
        } else if (strncasecmp(buf, "KK ", 3) == 0) {
            std::vector<unsigned char> msg = ntlmsspDecode(buf + 3);
            std::string creds;
            if (!ntlmCheckHeader(msg))
                printf("BH wrong packet type! user=\n");
            else if (ntlmDecodeAuth(msg, &creds))
                printf("AF %s\n", lowerCase(creds).c_str());
            else
                printf("NA invalid credentials, user=%s\n", lowerCase(creds).c_str());
        } else {
            printf("BH Helper detected protocol error\n");
        }
    }
    return 0;
}
