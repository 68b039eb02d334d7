// SNMP message coding. The community is a password: the log shows its
// length, never its bytes.
#include "snmp_msg.h"

#include "snmp_error.h"

unsigned char *snmp_msg_Encode(unsigned char *Buffer, int *BufLenP, int Version, const unsigned char *Community,
                               int CommLen, const snmp_pdu_record *PDU)
{
    snmplib_debug(4, "Buffer=%p BufLenP=%p, buflen=%d\n", (void *)Buffer, (void *)BufLenP, *BufLenP);
    // Works on a copy: *BufLenP is written only at the end, so a failed encoding leaves the
    // caller's size as it was.
    int left = *BufLenP;
    // The length 0 is a placeholder, since the content's size is not known yet. The header takes
    // four bytes whatever length it holds, so it can be rewritten later without moving the
    // content.
    unsigned char *p = asn_build_header(Buffer, &left, ASN_SEQUENCE, 0, false);
    if (!p) {
        snmplib_debug(4, "snmp_msg_Encode:Error encoding SNMP Message Header (Header)!\n");
        return nullptr;
    }
    p = asn_build_int(p, &left, ASN_INTEGER, Version);
    if (!p) {
        snmplib_debug(4, "snmp_msg_Encode:Error encoding SNMP Message Header (Version)!\n");
        return nullptr;
    }
    snmplib_debug(8, "snmp_msg_Encode: Encoding community (length %d)\n", CommLen);
    p = asn_build_string(p, &left, ASN_OCTET_STR, Community, CommLen);
    if (!p) {
        snmplib_debug(4, "snmp_msg_Encode:Error encoding SNMP Message Header (Community)!\n");
        return nullptr;
    }
    snmplib_debug(8, "snmp_msg_Encode:Encoding PDU Header at 0x%p (fake len %d) (%d bytes so far)\n", (void *)p, 0,
                  (int)(p - Buffer));
    p = snmp_pdu_encode(p, &left, PDU, Version);
    if (!p)
        return nullptr;
    // Room for exactly the four header bytes being overwritten. A message of 50 bytes in all gets
    // the length 46, written 30 82 00 2E.
    int room = 4;
    if (!asn_build_header(Buffer, &room, ASN_SEQUENCE, (int)(p - Buffer - 4), false))
        return nullptr;
    *BufLenP = (int)(p - Buffer);
    return p;
}

const unsigned char *snmp_msg_Decode(const unsigned char *Packet, int *PacketLenP, unsigned char *Community,
                                     int *CommLenP, int *Version, snmp_pdu_record *PDU)
{
    int left = *PacketLenP;
    unsigned char type;
    const unsigned char *p = asn_parse_header(Packet, &left, &type);
    // The item parsed well, so no parser has set an error; the wrong tag needs its code set here.
    if (p && type != ASN_SEQUENCE) {
        snmp_errno = SNMPERR_PDU_PARSE;
        p = nullptr;
    }
    if (!p) {
        snmplib_debug(4, "snmp_msg_Decode:Error decoding SNMP Messsage Header (Header)!\n");
        return nullptr;
    }
    // After the header, left is the length of the SEQUENCE's content, so this is the message's end
    // even when the datagram goes on behind it.
    const unsigned char *end = p + left;

    int version;
    p = asn_parse_int(p, &left, &type, &version);
    if (p && type != ASN_INTEGER) {
        snmp_errno = SNMPERR_PDU_PARSE;
        p = nullptr;
    }
    if (!p) {
        snmplib_debug(4, "snmp_msg_Decode:Error decoding SNMP Messsage Header (Version)!\n");
        return nullptr;
    }
    if (version != SNMP_VERSION_1 && version != SNMP_VERSION_2c) {
        snmplib_debug(4, "snmp_msg_Decode:Unable to parse Version %u\n", (unsigned int)version);
        snmplib_debug(4, "snmp_msg_Decode:Continuing anyway\n");
    }

    // One byte of the buffer is kept for the terminating zero.
    int commLen = *CommLenP - 1;
    // A buffer of size 0 gives -1 here and skips the parser. The 129 bytes snmpLibParse offers
    // leave 128 for the community.
    p = commLen >= 0 ? asn_parse_string(p, &left, &type, Community, &commLen) : nullptr;
    if (p && type != ASN_OCTET_STR) {
        snmp_errno = SNMPERR_PDU_PARSE;
        p = nullptr;
    }
    if (!p) {
        // No parser ran in this case, so none has set the code.
        if (commLen < 0)
            snmp_errno = SNMPERR_ASN_DECODE;
        snmplib_debug(4, "snmp_msg_Decode:Error decoding SNMP Messsage Header (Community)!\n");
        return nullptr;
    }
    Community[commLen] = '\0';

    // The output lengths and the version are stored only after the PDU has decoded, so a refusal
    // here leaves them untouched.
    if (!snmp_pdu_decode(p, &left, PDU))
        return nullptr;
    *CommLenP = commLen;
    *Version = version;
    *PacketLenP -= (int)(end - Packet);
    return end;
}
