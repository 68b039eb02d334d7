// The SNMP library's entry points for an agent: decode one request datagram,
// encode one answer. Including this header brings the whole library: PDU and
// binding records, BER primitives, the last error and the log hook.
#ifndef QUARN_SNMP_API_H
#define QUARN_SNMP_API_H

#include "asn1.h"
#include "snmp_error.h"
#include "snmp_msg.h"
#include "snmp_pdu.h"
#include "snmp_vars.h"

// The version and community a message travels with. The record owns
// nothing: community points at the caller's bytes.
struct snmp_session {
    int Version; // SNMP_VERSION_1 or SNMP_VERSION_2c
    unsigned char *community;
    int community_len;
};

// Encodes pdu with the session's version and community into packet, whose
// size is *out_length; on success sets *out_length to the message's length
// and returns 0, else -1 with snmp_errno set.
int snmp_build(const snmp_session *session, const snmp_pdu_record *pdu, unsigned char *packet, int *out_length);

// Decodes a request datagram of length bytes into pdu (bindings appended)
// and session->Version. Returns its community as a new zero-terminated
// string (up to SNMP_MAX_COMMUNITY bytes, which may include zero bytes),
// which the caller frees with xrelease; session->community points at it and
// session->community_len holds its length. NULL when the datagram cannot be
// decoded; pdu and session are then left as they were.
unsigned char *snmpLibParse(snmp_session *session, snmp_pdu_record *pdu, const unsigned char *data, int length);

#endif
