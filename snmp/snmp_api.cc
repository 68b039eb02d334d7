// Decoding one request datagram and encoding one answer for the agent.
#include "snmp_api.h"

#include "util.h"

#include <cstring>

int snmp_build(const snmp_session *session, const snmp_pdu_record *pdu, unsigned char *packet, int *out_length)
{
    int length = *out_length;
    if (!snmp_msg_Encode(packet, &length, session->Version, session->community, session->community_len, pdu))
        return -1;
    snmplib_debug(8, "LIBSNMP: snmp_build():  Packet len %d (requid %d)\n", length, pdu->reqid);
    *out_length = length;
    return 0;
}

unsigned char *snmpLibParse(snmp_session *session, snmp_pdu_record *pdu, const unsigned char *data, int length)
{
    // Decoding writes a zero byte behind the longest community it accepts.
    unsigned char community[SNMP_MAX_COMMUNITY + 1];
    int communityLength = sizeof(community);
    int version;
    if (!snmp_msg_Decode(data, &length, community, &communityLength, &version, pdu))
        return nullptr;
    unsigned char *copy = (unsigned char *)xmalloc(communityLength + 1);
    memcpy(copy, community, communityLength + 1);
    session->Version = version;
    session->community = copy;
    session->community_len = communityLength;
    return copy;
}
