// Feeds arbitrary datagrams to the SNMP message decoder, as anybody who can
// reach the agent's port could. Every input decodes or fails with a decoding
// code. A decoded message is encoded again as the agent would answer it:
// encoding what that encoding decodes to must give the same bytes, and an
// encode into any smaller block fails without writing past it.
#include "fuzz_check.h"
#include "snmp_api.h"
#include "util.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

static void quiet(int level, const char *message)
{
    FUZZ_CHECK(level >= 0 && strlen(message) < 1024);
}

// Decodes data; NULL when it does not decode (the PDU is freed then).
static snmp_pdu_record *decode(const unsigned char *data, int size, snmp_session *session)
{
    snmp_pdu_record *pdu = snmp_pdu_create(0);
    snmp_errno = 0;
    unsigned char *community = snmpLibParse(session, pdu, data, size);
    if (community) {
        FUZZ_CHECK(session->community == community && session->community_len <= SNMP_MAX_COMMUNITY);
        FUZZ_CHECK(community[session->community_len] == '\0');
        return pdu;
    }
    FUZZ_CHECK(snmp_errno == SNMPERR_ASN_DECODE || snmp_errno == SNMPERR_PDU_PARSE ||
               snmp_errno == SNMPERR_UNSUPPORTED_TYPE);
    FUZZ_CHECK(pdu->variables == nullptr);
    snmp_pdu_free(pdu);
    return nullptr;
}

// Encodes into a heap block of exactly size bytes; the length, or -1.
static int encode(const snmp_session *session, const snmp_pdu_record *pdu, int size,
                  std::unique_ptr<unsigned char[]> *out)
{
    out->reset(new unsigned char[size]);
    int length = size;
    if (snmp_build(session, pdu, out->get(), &length) != 0) {
        FUZZ_CHECK(snmp_errno == SNMPERR_ASN_ENCODE);
        return -1;
    }
    FUZZ_CHECK(length > 0 && length <= size);
    return length;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    snmplib_debug_hook(quiet);
    snmp_session session;
    snmp_pdu_record *pdu = decode(data, size > INT_MAX ? INT_MAX : (int)size, &session);
    if (!pdu)
        return 0;
    unsigned char *community = session.community;

    // Re-encoding may grow the message (short lengths become three bytes)
    // but never past this; only the two-byte lengths can overflow.
    int ample = size > 0x40000 ? 0x100000 : 4 * (int)size + 64;
    std::unique_ptr<unsigned char[]> first;
    int length = encode(&session, pdu, ample, &first);
    FUZZ_CHECK(length > 0 || ample > 0xffff);
    if (length > 0) {
        snmp_session again;
        snmp_pdu_record *back = decode(first.get(), length, &again);
        FUZZ_CHECK(back != nullptr);
        FUZZ_CHECK(again.Version == session.Version && again.community_len == session.community_len);
        FUZZ_CHECK(memcmp(again.community, community, session.community_len) == 0);
        std::unique_ptr<unsigned char[]> second;
        FUZZ_CHECK(encode(&again, back, length, &second) == length);
        FUZZ_CHECK(memcmp(first.get(), second.get(), length) == 0);
        for (int smaller : {0, length / 2, length - 1})
            FUZZ_CHECK(encode(&session, pdu, smaller, &second) == -1);
        snmp_pdu_free(back);
        xrelease(again.community);
    }

    // The agent's next step; translated or refused, the record stays whole.
    if (snmpPduToV1(pdu) != 0)
        FUZZ_CHECK(snmp_errno == SNMPERR_PDU_TRANSLATION);
    snmp_pdu_free(pdu);
    xrelease(community);
    return 0;
}
