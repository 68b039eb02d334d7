// The SNMP library's messages reach the debug log through the hook that
// snmpInit sets: section 49, at the library's levels, one line each, and
// never with the community.
#include "snmp_core.h"

#include "log_capture_testlib.h"
#include "snmp_api.h"
#include "util.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// Encodes a GET answer with a community and then decodes a cut copy of it,
// so that both directions and a failure log.
void exchange(const char *community)
{
    static const oid name[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
    snmp_pdu_record *pdu = snmp_pdu_create(SNMP_PDU_RESPONSE);
    pdu->variables = snmp_varbind_make_int(name, 9, 5, SMI_TIMETICKS);
    snmp_session session = {SNMP_VERSION_2c, (unsigned char *)community, (int)strlen(community)};
    unsigned char buf[512];
    int length = sizeof(buf);
    ASSERT_EQ(snmp_build(&session, pdu, buf, &length), 0);
    snmp_pdu_free(pdu);

    snmp_pdu_record *request = snmp_pdu_create(0);
    EXPECT_EQ(snmpLibParse(&session, request, buf, 3), nullptr);
    snmp_pdu_free(request);
}

} // namespace

TEST(SnmpCore, LibraryMessagesGoToSection49AtTheirLevel)
{
    LogCapture log(49, 4);
    snmpInit();
    exchange("s3cret-word");
    std::string text = log.text();
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\| snmp_msg_Decode:Error )"
                                                   R"(decoding SNMP Messsage Header \(Header\)!\n)",
                                                   std::regex::multiline)))
        << text;
    EXPECT_NE(text.find("| Buffer="), std::string::npos) << text;
    // Level 8 stays out at level 4; no line is left empty.
    EXPECT_EQ(text.find("Encoding community"), std::string::npos) << text;
    EXPECT_EQ(text.find("\n\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("snmpInit: Called."), std::string::npos) << text;
}

TEST(SnmpCore, TheCommunityNeverReachesTheLog)
{
    LogCapture log(49, 9);
    snmpInit();
    exchange("s3cret-word");
    std::string text = log.text();
    EXPECT_NE(text.find("| snmpInit: Called.\n"), std::string::npos) << text;
    EXPECT_NE(text.find("| snmp_msg_Encode: Encoding community (length 11)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("| LIBSNMP: snmp_build():  Packet len "), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}
