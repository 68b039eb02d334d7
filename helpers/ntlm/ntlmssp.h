// NTLMSSP messages as the NTLM helper programs see them: base64 blobs of the
// helper protocol decoded into bytes, the fixed header (signature and message
// type), and the security buffers (length, maximum length, offset) through
// which a message points at its strings. Every number in a message is
// little-endian. Readers check bounds against the decoded length and never
// look past it; what a valid string is (lengths, character set) is each
// helper's own rule.
#ifndef QUARN_HELPERS_NTLMSSP_H
#define QUARN_HELPERS_NTLMSSP_H

#include <cstddef>
#include <cstdint>
#include <vector>

enum ntlmssp_type { NTLMSSP_NEGOTIATE = 1, NTLMSSP_CHALLENGE = 2, NTLMSSP_AUTHENTICATE = 3 };

enum {
    NTLMSSP_SIGNATURE_LEN = 8, // "NTLMSSP" and its NUL
    NTLMSSP_TYPE_AT = 8,       // 32-bit message type
    NTLMSSP_HEADER_LEN = 12,
    NTLMSSP_SECBUF_LEN = 8, // 16-bit length, 16-bit maximum length, 32-bit offset
    // Security buffers of a type-3 message.
    NTLMSSP_AUTH_LM_AT = 12,
    NTLMSSP_AUTH_NT_AT = 20,
    NTLMSSP_AUTH_DOMAIN_AT = 28,
    NTLMSSP_AUTH_USER_AT = 36,
    NTLMSSP_AUTH_HOST_AT = 44,
    // Target-name security buffer of a type-2 message.
    NTLMSSP_CHALLENGE_TARGET_AT = 12,
    NTLMSSP_CHALLENGE_FLAGS_AT = 20,
    NTLMSSP_CHALLENGE_NONCE_AT = 24,
    NTLMSSP_NONCE_LEN = 8
};

extern const unsigned char ntlmsspSignature[NTLMSSP_SIGNATURE_LEN];

struct ntlmssp_secbuf {
    uint16_t length;
    uint16_t maxLength;
    uint32_t offset;
};

// The bytes of a base64 blob (leading blanks skipped, decoding stops at the
// first character outside the alphabet).
std::vector<unsigned char> ntlmsspDecode(const char *blob);

// True when msg starts with the signature.
bool ntlmsspHasSignature(const std::vector<unsigned char> &msg);
// The message type, or -1 when the message is too short to hold one.
long ntlmsspType(const std::vector<unsigned char> &msg);

// Reads the security buffer at byte `at`; false when it lies (partly) past
// the end of the message. The buffer's own offset and length are not checked.
bool ntlmsspGetSecBuf(const std::vector<unsigned char> &msg, size_t at, ntlmssp_secbuf *sb);
// True when the bytes a security buffer points at lie within the message.
bool ntlmsspSecBufInside(const std::vector<unsigned char> &msg, const ntlmssp_secbuf &sb);

// A string field of a type-3 message as the domain helpers take it. data is
// NULL when the field is missing: its security buffer lies outside the
// message, its length is above maxLen, its offset is 0, or its bytes pass
// the end of the message. A present field may be empty. data points into msg.
struct ntlmssp_string {
    const unsigned char *data = nullptr;
    size_t len = 0;
};
ntlmssp_string ntlmsspFetchString(const std::vector<unsigned char> &msg, size_t at, size_t maxLen);

// True when the field may be echoed into a helper answer or a log line:
// present and free of CR, LF and NUL.
bool ntlmsspPrintable(const ntlmssp_string &s);

// The flags of the challenge messages the domain helpers hand out (OEM
// text, NTLM, always sign, target type domain among them).
constexpr uint32_t NTLMSSP_DC_CHALLENGE_FLAGS = 0x00418282;

// The domain helpers' challenge message: header, target name security
// buffer pointing at offset 40, the flags above, the 8-byte challenge, 8
// zero bytes, then the target name (domain's bytes as they are, cut at
// 1024). Base64 without line breaks, in a static buffer valid until the
// next call.
const char *ntlmsspMakeChallenge(const char *domain, const unsigned char challenge[NTLMSSP_NONCE_LEN]);

// Little-endian stores for building messages; msg must hold the bytes.
void ntlmsspPut16(unsigned char *msg, size_t at, uint16_t v);
void ntlmsspPut32(unsigned char *msg, size_t at, uint32_t v);
void ntlmsspPutSecBuf(unsigned char *msg, size_t at, uint16_t length, uint32_t offset);

#endif
