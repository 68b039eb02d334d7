// Basic encoding rules for the few ASN.1 types SNMP messages carry.
// Builders write into the caller's buffer and never past the free count
// they are given; parsers read datagrams from anybody and never read past
// the count left. Neither allocates. Failures set snmp_errno (snmp_error.h):
// -6 when a build does not fit, -7 when input cannot be decoded.
#ifndef QUARN_SNMP_ASN1_H
#define QUARN_SNMP_ASN1_H

#include <cstdint>

typedef uint32_t oid; // one subidentifier of an object identifier

// The most subidentifiers an identifier may have to be decoded.
#define MAX_NAME_LEN 64

#define ASN_INTEGER 0x02
#define ASN_OCTET_STR 0x04
#define ASN_NULL 0x05
#define ASN_OBJECT_ID 0x06
#define ASN_SEQUENCE 0x30

#define SMI_IPADDRESS 0x40
#define SMI_COUNTER32 0x41
#define SMI_GAUGE32 0x42
#define SMI_TIMETICKS 0x43
#define SMI_OPAQUE 0x44
#define SMI_COUNTER64 0x46

// Version-2 exceptions: values of length zero in place of a value.
#define SMI_NOSUCHOBJECT 0x80
#define SMI_NOSUCHINSTANCE 0x81
#define SMI_ENDOFMIBVIEW 0x82

// Every builder takes the output position and, in *datalength, the bytes
// still free there; on success it lowers *datalength by what it wrote and
// returns the position after it. On failure it returns NULL; what it may
// have written before noticing is garbage.
//
// Every parser takes the input position and, in *datalength, the bytes left
// in the enclosing item; on success it lowers *datalength by the whole item
// and returns the position after it, else NULL.

// Type byte and length. exact: the shortest of the 1-, 2- and 3-byte forms;
// otherwise always 0x82 and two bytes, so that the length can be rewritten
// in place once the content is known. Lengths above 65535 do not fit.
unsigned char *asn_build_header(unsigned char *data, int *datalength, unsigned char type, int length, bool exact);
// Reads the type byte and the length; the whole content must lie within
// *datalength. Returns the position of the content and sets *datalength to
// the content's length (unlike the other parsers). The high tag-number form
// is refused.
const unsigned char *asn_parse_header(const unsigned char *data, int *datalength, unsigned char *type);
// A short-form length, or 0x80 + n followed by n (1 to 4) big-endian bytes.
const unsigned char *asn_parse_length(const unsigned char *data, int *datalength, unsigned int *length);

// Two's complement, shortest form (1 to 4 content bytes).
unsigned char *asn_build_int(unsigned char *data, int *datalength, unsigned char type, int value);
// 1 to 4 content bytes, sign-extended from the first.
const unsigned char *asn_parse_int(const unsigned char *data, int *datalength, unsigned char *type, int *value);

// Counter32, Gauge32, TimeTicks: shortest big-endian form, with a leading
// zero byte when the first content byte would have its top bit set.
unsigned char *asn_build_unsigned_int(unsigned char *data, int *datalength, unsigned char type, unsigned int value);
// 1 to 5 content bytes, 5 only behind a leading zero byte.
const unsigned char *asn_parse_unsigned_int(const unsigned char *data, int *datalength, unsigned char *type,
                                            unsigned int *value);

unsigned char *asn_build_string(unsigned char *data, int *datalength, unsigned char type, const unsigned char *string,
                                int strlength);
// In *strlength the size of string; the content must fit it. Out: the
// content's length. Nothing is added behind the bytes.
const unsigned char *asn_parse_string(const unsigned char *data, int *datalength, unsigned char *type,
                                      unsigned char *string, int *strlength);

// The first two subidentifiers travel as 40 x first + second; an
// identifier of fewer than two subidentifiers is sent as a single 0.
unsigned char *asn_build_objid(unsigned char *data, int *datalength, unsigned char type, const oid *objid,
                               int objidlength);
// In *objidlength the capacity of objid; out: the subidentifiers decoded.
// An empty identifier decodes as the single subidentifier 0; values must
// fit 32 bits.
const unsigned char *asn_parse_objid(const unsigned char *data, int *datalength, unsigned char *type, oid *objid,
                                     int *objidlength);

// NULL, and the exceptions, which have the same empty form.
unsigned char *asn_build_null(unsigned char *data, int *datalength, unsigned char type);

#endif
