// NTLMSSP message decoding and building blocks (see ntlmssp.h).
#include "ntlmssp.h"

#include "base64.h"
#include "util.h"

#include <cstring>

const unsigned char ntlmsspSignature[NTLMSSP_SIGNATURE_LEN] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};

std::vector<unsigned char> ntlmsspDecode(const char *blob)
{
    size_t len = 0;
    char *bytes = base64DecodeNew(blob, &len);
    std::vector<unsigned char> msg(bytes, bytes + len);
    xrelease(bytes);
    return msg;
}

// Little-endian and without a bounds check: the caller must know that four bytes exist from at.
// Each byte is widened before its shift, so a top byte of 0x80 or more never reaches the sign bit
// of an int.
static uint32_t ntlmsspGet32(const std::vector<unsigned char> &msg, size_t at)
{
    return (uint32_t)msg[at] | (uint32_t)msg[at + 1] << 8 | (uint32_t)msg[at + 2] << 16 | (uint32_t)msg[at + 3] << 24;
}

static uint16_t ntlmsspGet16(const std::vector<unsigned char> &msg, size_t at)
{
    return (uint16_t)(msg[at] | msg[at + 1] << 8);
}

bool ntlmsspHasSignature(const std::vector<unsigned char> &msg)
{
    return msg.size() >= NTLMSSP_SIGNATURE_LEN && memcmp(msg.data(), ntlmsspSignature, NTLMSSP_SIGNATURE_LEN) == 0;
}

long ntlmsspType(const std::vector<unsigned char> &msg)
{
    // This test must come before the unchecked read below. The signature is not looked at here;
    // callers test it first.
    if (msg.size() < NTLMSSP_HEADER_LEN)
        return -1;
    return (long)ntlmsspGet32(msg, NTLMSSP_TYPE_AT);
}

bool ntlmsspGetSecBuf(const std::vector<unsigned char> &msg, size_t at, ntlmssp_secbuf *sb)
{
    // The size is tested first because the subtraction is unsigned and would wrap for a shorter
    // message, letting a bad position through.
    if (msg.size() < NTLMSSP_SECBUF_LEN || at > msg.size() - NTLMSSP_SECBUF_LEN)
        return false;
    sb->length = ntlmsspGet16(msg, at);
    sb->maxLength = ntlmsspGet16(msg, at + 2);
    sb->offset = ntlmsspGet32(msg, at + 4);
    return true;
}

bool ntlmsspSecBufInside(const std::vector<unsigned char> &msg, const ntlmssp_secbuf &sb)
{
    // Compares with the room left instead of adding offset and length, so a huge offset cannot
    // wrap. In a 100-byte message, offset 90 with length 10 passes and length 11 does not.
    return sb.offset <= msg.size() && sb.length <= msg.size() - sb.offset;
}

void ntlmsspPut16(unsigned char *msg, size_t at, uint16_t v)
{
    msg[at] = (unsigned char)(v & 0xff);
    msg[at + 1] = (unsigned char)(v >> 8);
}

void ntlmsspPut32(unsigned char *msg, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        msg[at + i] = (unsigned char)(v >> (8 * i));
}

void ntlmsspPutSecBuf(unsigned char *msg, size_t at, uint16_t length, uint32_t offset)
{
    ntlmsspPut16(msg, at, length);
    ntlmsspPut16(msg, at + 2, length);
    ntlmsspPut32(msg, at + 4, offset);
}

// The result points into msg without a terminating NUL: use it with its len, and only while msg
// lives unchanged. Any failed check returns s as it was constructed.
ntlmssp_string ntlmsspFetchString(const std::vector<unsigned char> &msg, size_t at, size_t maxLen)
{
    ntlmssp_string s;
    ntlmssp_secbuf sb;
    if (!ntlmsspGetSecBuf(msg, at, &sb) || sb.length > maxLen || sb.offset == 0 || !ntlmsspSecBufInside(msg, sb))
        return s;
    s.data = msg.data() + sb.offset;
    s.len = sb.length;
    return s;
}

bool ntlmsspPrintable(const ntlmssp_string &s)
{
    if (!s.data)
        return false;
    // Only NUL, CR and LF are refused; other control bytes and bytes above 0x7f pass, as does a
    // zero-length string whose data is set.
    for (size_t i = 0; i < s.len; ++i)
        if (s.data[i] == '\0' || s.data[i] == '\r' || s.data[i] == '\n')
            return false;
    return true;
}

const char *ntlmsspMakeChallenge(const char *domain, const unsigned char challenge[NTLMSSP_NONCE_LEN])
{
    enum { TARGET_OFFSET = 40 };
    // The cap keeps the cast to uint16_t below lossless. A three-letter domain gives a 43-byte
    // message, with its text at offset 40.
    size_t dlen = strnlen(domain, 1024);
    std::vector<unsigned char> m(TARGET_OFFSET + dlen, 0);
    memcpy(m.data(), ntlmsspSignature, NTLMSSP_SIGNATURE_LEN);
    ntlmsspPut32(m.data(), NTLMSSP_TYPE_AT, NTLMSSP_CHALLENGE);
    ntlmsspPutSecBuf(m.data(), NTLMSSP_CHALLENGE_TARGET_AT, (uint16_t)dlen, TARGET_OFFSET);
    ntlmsspPut32(m.data(), NTLMSSP_CHALLENGE_FLAGS_AT, NTLMSSP_DC_CHALLENGE_FLAGS);
    memcpy(m.data() + NTLMSSP_CHALLENGE_NONCE_AT, challenge, NTLMSSP_NONCE_LEN);
    memcpy(m.data() + TARGET_OFFSET, domain, dlen);
    return base64EncodeBytes(m.data(), m.size());
}
