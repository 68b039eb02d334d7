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
    if (msg.size() < NTLMSSP_HEADER_LEN)
        return -1;
    return (long)ntlmsspGet32(msg, NTLMSSP_TYPE_AT);
}

bool ntlmsspGetSecBuf(const std::vector<unsigned char> &msg, size_t at, ntlmssp_secbuf *sb)
{
    if (msg.size() < NTLMSSP_SECBUF_LEN || at > msg.size() - NTLMSSP_SECBUF_LEN)
        return false;
    sb->length = ntlmsspGet16(msg, at);
    sb->maxLength = ntlmsspGet16(msg, at + 2);
    sb->offset = ntlmsspGet32(msg, at + 4);
    return true;
}

bool ntlmsspSecBufInside(const std::vector<unsigned char> &msg, const ntlmssp_secbuf &sb)
{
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
