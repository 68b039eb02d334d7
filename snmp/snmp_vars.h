// Variable bindings: one object identifier with its typed value, and the
// coding of a message's binding list.
#ifndef QUARN_SNMP_VARS_H
#define QUARN_SNMP_VARS_H

#include "asn1.h"

// One binding; bindings form a singly linked list through next. The record
// owns name and val (both from xmalloc).
struct snmp_varbind {
    snmp_varbind *next;
    oid *name;
    int name_length; // subidentifiers in name
    unsigned char type;
    // The value's bytes: a host-order int or unsigned for the integer
    // types, the bytes of OCTET STRING, IpAddress and Opaque, the
    // subidentifiers of an OBJECT IDENTIFIER (val_len / 4 of them); NULL
    // for NULL and the exceptions.
    unsigned char *val;
    int val_len;
};

// A new binding holding a copy of name, of type NULL without a value.
snmp_varbind *snmp_varbind_make(const oid *name, int length);
// A new binding holding a copy of name and a 4-byte value of the given
// type (INTEGER, Counter32, Gauge32, TimeTicks).
snmp_varbind *snmp_varbind_make_int(const oid *name, int length, int value, unsigned char type);
// Frees name, value and the record (not the rest of its list). Accepts NULL.
void snmp_varbind_release(snmp_varbind *binding);

// Writes the binding list of a message, with the buffer conventions of
// asn1.h. Exceptions take their own tag in a version-2c message and 0x80
// in a version-1 one (version numbers as sent: 0 and 1). Fails with -6
// when out of room, -12 on Counter64 and unknown types.
unsigned char *snmp_var_EncodeVarBind(unsigned char *buffer, int *buflen, const snmp_varbind *varlist, int version);
// Reads a binding list and appends its bindings, in order, to *varlist.
// On failure nothing is appended: -7 for malformed BER, -13 for a list or
// binding that is not a SEQUENCE or a value of unknown type, -12 for
// Counter64.
const unsigned char *snmp_var_DecodeVarBind(const unsigned char *buffer, int *buflen, snmp_varbind **varlist);

#endif
