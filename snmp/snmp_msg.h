// SNMP messages of versions 1 and 2c: the SEQUENCE of version, community
// and PDU.
#ifndef QUARN_SNMP_MSG_H
#define QUARN_SNMP_MSG_H

#include "snmp_pdu.h"

// Version numbers as messages carry them.
#define SNMP_VERSION_1 0
#define SNMP_VERSION_2c 1

// The longest community a request may carry.
#define SNMP_MAX_COMMUNITY 128

// Writes the whole message for pdu into Buffer, which has *BufLenP bytes
// free. Every SEQUENCE and PDU length takes the two-byte 0x82 form. On
// success sets *BufLenP to the message's length and returns the position
// after it; NULL with -6 when it does not fit, -12 for a binding of a type
// it cannot send.
unsigned char *snmp_msg_Encode(unsigned char *Buffer, int *BufLenP, int Version, const unsigned char *Community,
                               int CommLen, const snmp_pdu_record *PDU);

// Reads a message of *PacketLenP bytes. The community goes into Community,
// whose size is *CommLenP, with a zero byte behind it: it must be shorter
// than that size. Out: *CommLenP its length, *Version the version, the
// PDU's fields and bindings into PDU (appended). A version other than 0 or
// 1 is logged and decoding goes on. Returns the position after the message
// (bytes behind it are ignored) and lowers *PacketLenP by its length; NULL
// with -7 or -13 (-12 for Counter64) when it cannot be decoded.
const unsigned char *snmp_msg_Decode(const unsigned char *Packet, int *PacketLenP, unsigned char *Community,
                                     int *CommLenP, int *Version, snmp_pdu_record *PDU);

#endif
