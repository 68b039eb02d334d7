// PDU records of the SNMP library and their place in a message.
#include "snmp_pdu.h"

#include "snmp_error.h"
#include "util.h"

snmp_pdu_record *snmp_pdu_create(int command)
{
    snmp_pdu_record *pdu = (snmp_pdu_record *)xcalloc(1, sizeof(snmp_pdu_record));
    pdu->command = command;
    pdu->errstat = -1;
    pdu->errindex = -1;
    return pdu;
}

void snmp_pdu_free(snmp_pdu_record *pdu)
{
    if (!pdu)
        return;
    while (snmp_varbind *v = pdu->variables) {
        pdu->variables = v->next;
        snmp_varbind_release(v);
    }
    xrelease(pdu->enterprise);
    xrelease(pdu);
}

int snmpPduToV1(snmp_pdu_record *pdu)
{
    switch (pdu->command) {
    case SNMP_PDU_GET:
    case SNMP_PDU_GETNEXT:
        return 0;
    case SNMP_PDU_GETBULK:
        pdu->command = SNMP_PDU_GETNEXT;
        pdu->non_repeaters = 0;
        pdu->max_repetitions = 0;
        return 0;
    default:
        snmplib_debug(2, "Unable to translate PDU %d to SNMPv1!\n", pdu->command);
        snmp_errno = SNMPERR_PDU_TRANSLATION;
        return -1;
    }
}

unsigned char *snmp_pdu_encode(unsigned char *buffer, int *buflen, const snmp_pdu_record *pdu, int version)
{
    int left = *buflen;
    bool bulk = pdu->command == SNMP_PDU_GETBULK;
    unsigned char *p = asn_build_header(buffer, &left, (unsigned char)pdu->command, 0, false);
    if (p)
        p = asn_build_int(p, &left, ASN_INTEGER, pdu->reqid);
    if (p)
        p = asn_build_int(p, &left, ASN_INTEGER, bulk ? pdu->non_repeaters : pdu->errstat);
    if (p)
        p = asn_build_int(p, &left, ASN_INTEGER, bulk ? pdu->max_repetitions : pdu->errindex);
    if (p)
        p = snmp_var_EncodeVarBind(p, &left, pdu->variables, version);
    if (!p)
        return nullptr;
    int room = 4;
    if (!asn_build_header(buffer, &room, (unsigned char)pdu->command, (int)(p - buffer - 4), false))
        return nullptr;
    *buflen = left;
    return p;
}

// One INTEGER field of the PDU header.
static const unsigned char *decodeField(const unsigned char *p, int *left, int *value)
{
    unsigned char type;
    p = asn_parse_int(p, left, &type, value);
    if (p && type != ASN_INTEGER) {
        snmp_errno = SNMPERR_PDU_PARSE;
        return nullptr;
    }
    return p;
}

const unsigned char *snmp_pdu_decode(const unsigned char *buffer, int *buflen, snmp_pdu_record *pdu)
{
    int left = *buflen;
    unsigned char tag;
    const unsigned char *p = asn_parse_header(buffer, &left, &tag);
    if (!p)
        return nullptr;
    // PDU tags are context-specific and constructed.
    if ((tag & 0xe0) != 0xa0) {
        snmp_errno = SNMPERR_PDU_PARSE;
        return nullptr;
    }
    const unsigned char *end = p + left;
    int reqid, first, second;
    p = decodeField(p, &left, &reqid);
    if (p)
        p = decodeField(p, &left, &first);
    if (p)
        p = decodeField(p, &left, &second);
    if (p)
        p = snmp_var_DecodeVarBind(p, &left, &pdu->variables);
    if (!p)
        return nullptr;
    pdu->command = tag;
    pdu->reqid = reqid;
    if (tag == SNMP_PDU_GETBULK) {
        pdu->non_repeaters = first;
        pdu->max_repetitions = second;
    } else {
        pdu->errstat = first;
        pdu->errindex = second;
    }
    *buflen -= (int)(end - buffer);
    return end;
}
