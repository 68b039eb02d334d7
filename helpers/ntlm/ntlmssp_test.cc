/*
 * Checks the message readers and the challenge builder against buffers put together in memory.
 * Literals become messages through bytes(), while authMessage() builds type-3 messages whose user
 * security buffer claims whatever length and offset a case asks for. Most tests run one call over
 * a table of inputs and expected results, so a new edge case is usually one more row. The last
 * test works the other way round: it decodes a finished challenge and checks its layout at fixed
 * offsets.
 */
#include "ntlmssp.h"

#include "base64.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

typedef std::vector<unsigned char> Bytes;

// Embedded NULs survive the copy, but the caller must build s with an explicit length, since a
// bare literal would end at its first NUL.
static Bytes bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// An authenticate message whose user security buffer is given raw, so a
// test can make it lie, followed by payload.
static Bytes authMessage(uint16_t len, uint32_t offset, const std::string &payload, size_t headerLen = 64)
{
    // The zero fill leaves the other security buffers at offset 0, which reads as missing.
    Bytes m(headerLen, 0);
    memcpy(m.data(), ntlmsspSignature, NTLMSSP_SIGNATURE_LEN);
    ntlmsspPut32(m.data(), NTLMSSP_TYPE_AT, NTLMSSP_AUTHENTICATE);
    // A 40-byte header ends before 36 + 8 = 44, so the store is skipped rather than run past the
    // vector.
    if (headerLen >= NTLMSSP_AUTH_USER_AT + NTLMSSP_SECBUF_LEN)
        ntlmsspPutSecBuf(m.data(), NTLMSSP_AUTH_USER_AT, len, offset);
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

TEST(Ntlmssp, DecodeKeepsEveryByteOfTheLeadingRun)
{
    const std::string raw("NTLMSSP\0\3\0\0\0\0\xff", 14);
    std::string blob = base64EncodeBytes((const unsigned char *)raw.data(), raw.size());
    EXPECT_EQ(ntlmsspDecode(("  " + blob).c_str()), bytes(raw));
    // "TlRM" is one whole group and gives the three bytes "NTL"; the '!' ends the run, so "TVNT"
    // adds nothing.
    EXPECT_EQ(ntlmsspDecode("TlRM!TVNT"), bytes("NTL"));
    EXPECT_TRUE(ntlmsspDecode("!!!").empty());
    EXPECT_TRUE(ntlmsspDecode("").empty());
}

TEST(Ntlmssp, SignatureAndType)
{
    // Signature and type are judged apart: a wrong eighth byte still yields type 3, and the
    // 11-byte row has a signature but no type.
    static const struct {
        std::string msg;
        bool signature;
        long type;
    } cases[] = {
        {std::string("NTLMSSP\0\2\0\0\0", 12), true, NTLMSSP_CHALLENGE},
        {std::string("NTLMSSP\0\7\0\0\0", 12), true, 7},
        {std::string("NTLMSSP\0\2\0\0", 11), true, -1}, // type cut off
        {std::string("NTLMSSPX\3\0\0\0", 12), false, 3},
        {"NTLM", false, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ntlmsspHasSignature(bytes(c.msg)), c.signature) << c.msg;
        EXPECT_EQ(ntlmsspType(bytes(c.msg)), c.type) << c.msg;
    }
}

TEST(Ntlmssp, FetchStringReadsOnlyInsideTheMessage)
{
    // Payload "fredWORK" at offset 64: the message is 72 bytes long.
    static const struct {
        uint16_t len;
        // Offset 0xfffffffe plus length 4 would wrap to 2 in 32 bits and seem to lie inside, so
        // that row fails if the bounds check overflows.
        uint32_t offset;
        size_t maxLen;
        const char *expect; // NULL: missing
        // clang-format off
    } cases[] = {
        {4, 64, 300, "fred"},
        {8, 64, 300, "fredWORK"}, // up to the last byte
        {9, 64, 300, nullptr},    // one byte past it
        {0, 72, 300, ""},         // empty, at the very end
        {0, 73, 300, nullptr},
        {4, 0, 300, nullptr},     // offset 0
        {4, 0xfffffffe, 300, nullptr},
        {8, 64, 7, nullptr},      // longer than the caller takes
    };
    // clang-format on
    for (const auto &c : cases) {
        Bytes msg = authMessage(c.len, c.offset, "fredWORK");
        ntlmssp_string s = ntlmsspFetchString(msg, NTLMSSP_AUTH_USER_AT, c.maxLen);
        if (!c.expect) {
            EXPECT_EQ(s.data, nullptr) << c.len << "@" << c.offset;
            continue;
        }
        // Must stop the test here, because the next line builds a string from the pointer.
        ASSERT_NE(s.data, nullptr) << c.len << "@" << c.offset;
        EXPECT_EQ(std::string((const char *)s.data, s.len), c.expect);
    }
    // A security buffer only half inside the message is missing too.
    Bytes cut = authMessage(0, 0, "", 40);
    EXPECT_EQ(ntlmsspFetchString(cut, NTLMSSP_AUTH_USER_AT, 300).data, nullptr);
}

TEST(Ntlmssp, PrintableRefusesLineBreaksAndNul)
{
    static const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"fred", true}, {"", true}, {"fr\ned", false}, {"fred\r", false}, {std::string("fr\0d", 4), false},
    };
    for (const auto &c : cases) {
        ntlmssp_string s;
        s.data = (const unsigned char *)c.text.data();
        s.len = c.text.size();
        EXPECT_EQ(ntlmsspPrintable(s), c.ok);
    }
    // A missing field has null data and is refused, while the empty but present "" in the table
    // passes.
    EXPECT_FALSE(ntlmsspPrintable(ntlmssp_string()));
}

TEST(Ntlmssp, ChallengeMessageLayout)
{
    const unsigned char challenge[8] = {1, 2, 3, 4, 5, 6, 7, 0x88};
    Bytes m = ntlmsspDecode(ntlmsspMakeChallenge("WORKGROUP", challenge));
    // The fixed indexes below rely on this size, so a short message has to end the test first.
    ASSERT_EQ(m.size(), 40u + 9);
    EXPECT_TRUE(ntlmsspHasSignature(m));
    EXPECT_EQ(ntlmsspType(m), NTLMSSP_CHALLENGE);
    ntlmssp_secbuf target;
    ASSERT_TRUE(ntlmsspGetSecBuf(m, NTLMSSP_CHALLENGE_TARGET_AT, &target));
    EXPECT_EQ(target.length, 9);
    EXPECT_EQ(target.maxLength, 9);
    EXPECT_EQ(target.offset, 40u);
    // Put together byte by byte, so the check holds the message to little-endian on a host of
    // either byte order.
    EXPECT_EQ((uint32_t)(m[20] | m[21] << 8 | m[22] << 16 | m[23] << 24), 0x00418282u);
    EXPECT_EQ(memcmp(m.data() + 24, challenge, 8), 0);
    EXPECT_EQ(Bytes(m.begin() + 32, m.begin() + 40), Bytes(8, 0));
    EXPECT_EQ(std::string(m.begin() + 40, m.end()), "WORKGROUP");
}
