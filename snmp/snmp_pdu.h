// SNMP PDU records: create, free, the coding of the PDU inside a message,
// and the translation of version-2 requests into the version-1 requests
// the agent serves.
#ifndef QUARN_SNMP_PDU_H
#define QUARN_SNMP_PDU_H

#include "snmp_vars.h"

#include <netinet/in.h>

#define SNMP_PDU_GET 0xA0
#define SNMP_PDU_GETNEXT 0xA1
#define SNMP_PDU_RESPONSE 0xA2
#define SNMP_PDU_SET 0xA3
#define SNMP_PDU_TRAP 0xA4
#define SNMP_PDU_GETBULK 0xA5

// Error status values of a response.
#define SNMP_ERR_NOERROR 0
#define SNMP_ERR_TOOBIG 1
#define SNMP_ERR_NOSUCHNAME 2

// One PDU. Owns its binding list and the enterprise identifier.
struct snmp_pdu_record {
    int command;                // the PDU tag, SNMP_PDU_*
    struct sockaddr_in address; // of the peer; the library does not use it
    int reqid;
    int errstat;         // -1 in a new PDU
    int errindex;        // -1 in a new PDU
    int non_repeaters;   // GETBULK only
    int max_repetitions; // GETBULK only
    snmp_varbind *variables;
    // Trap fields, kept for the record; messages carry none of them.
    oid *enterprise;
    int enterprise_length;
    struct sockaddr_in agent_addr;
    int trap_type;
    int specific_type;
    unsigned int time;
};

// A zeroed PDU of the given tag with error status and index -1.
snmp_pdu_record *snmp_pdu_create(int command);
// Frees every binding, the enterprise identifier and the record. Accepts NULL.
void snmp_pdu_free(snmp_pdu_record *pdu);

// GET and GETNEXT are left as they are; GETBULK becomes GETNEXT with its
// repetition fields cleared. 0 then; anything else logs, sets -8 and gives -1.
int snmpPduToV1(snmp_pdu_record *pdu);

// The PDU as a message carries it: the tag with a length rewritten in place,
// request id, error status and index (non-repeaters and max-repetitions for
// GETBULK), the binding list. Buffer conventions of asn1.h; version as sent
// (0 or 1) chooses how exceptions are written.
unsigned char *snmp_pdu_encode(unsigned char *buffer, int *buflen, const snmp_pdu_record *pdu, int version);
// Reads what snmp_pdu_encode writes into pdu, appending the bindings. A
// tag that is no PDU's, or a field of the wrong type, fails with -13;
// malformed BER with -7.
const unsigned char *snmp_pdu_decode(const unsigned char *buffer, int *buflen, snmp_pdu_record *pdu);

#endif
