// BER primitives of the SNMP library. The parsers see bytes from anybody who
// can reach the agent's port: every read is checked against the count left
// before it happens, and lengths are compared in 64 bits so that no
// declared length can wrap a sum.
#include "asn1.h"

#include "snmp_error.h"

#include <cstring>

// Low five bits all set: the tag number continues in further bytes, a
// form no SNMP type uses.
static const unsigned char ASN_HIGH_TAG_NUMBER = 0x1f;
static const unsigned char ASN_LONG_LEN = 0x80;

static unsigned char *buildFailed(void)
{
    snmp_errno = SNMPERR_ASN_ENCODE;
    return nullptr;
}

static const unsigned char *parseFailed(void)
{
    snmp_errno = SNMPERR_ASN_DECODE;
    return nullptr;
}

unsigned char *asn_build_header(unsigned char *data, int *datalength, unsigned char type, int length, bool exact)
{
    if (length < 0 || length > 0xffff)
        return buildFailed();
    int need;
    if (exact && length < 0x80)
        need = 2;
    else if (exact && length < 0x100)
        need = 3;
    else
        need = 4;
    if (*datalength < need)
        return buildFailed();
    data[0] = type;
    if (need == 2) {
        data[1] = (unsigned char)length;
    } else if (need == 3) {
        data[1] = ASN_LONG_LEN | 1;
        data[2] = (unsigned char)length;
    } else {
        data[1] = ASN_LONG_LEN | 2;
        data[2] = (unsigned char)(length >> 8);
        data[3] = (unsigned char)length;
    }
    *datalength -= need;
    return data + need;
}

const unsigned char *asn_parse_length(const unsigned char *data, int *datalength, unsigned int *length)
{
    if (*datalength < 1)
        return parseFailed();
    unsigned char first = data[0];
    if (!(first & ASN_LONG_LEN)) {
        *length = first;
        *datalength -= 1;
        return data + 1;
    }
    // Zero bytes is the indefinite form, which SNMP never uses; more than
    // four cannot be a length we could hold.
    int n = first & ~ASN_LONG_LEN;
    if (n == 0 || n > 4 || *datalength < 1 + n)
        return parseFailed();
    unsigned int value = 0;
    for (int i = 1; i <= n; ++i)
        value = (value << 8) | data[i];
    *length = value;
    *datalength -= 1 + n;
    return data + 1 + n;
}

const unsigned char *asn_parse_header(const unsigned char *data, int *datalength, unsigned char *type)
{
    if (*datalength < 1)
        return parseFailed();
    if ((data[0] & ASN_HIGH_TAG_NUMBER) == ASN_HIGH_TAG_NUMBER)
        return parseFailed();
    int left = *datalength - 1;
    unsigned int length;
    const unsigned char *content = asn_parse_length(data + 1, &left, &length);
    if (!content)
        return nullptr;
    if ((uint64_t)length > (uint64_t)left)
        return parseFailed();
    *type = data[0];
    *datalength = (int)length;
    return content;
}

// Parses a header and checks that the content fits between min and max
// bytes; on success *contentLength is the content's length and *datalength
// has been lowered by the whole item.
static const unsigned char *parsePrimitive(const unsigned char *data, int *datalength, unsigned char *type,
                                           int minLength, int maxLength, int *contentLength)
{
    int length = *datalength;
    const unsigned char *content = asn_parse_header(data, &length, type);
    if (!content)
        return nullptr;
    if (length < minLength || length > maxLength)
        return parseFailed();
    *datalength -= (int)(content - data) + length;
    *contentLength = length;
    return content;
}

unsigned char *asn_build_int(unsigned char *data, int *datalength, unsigned char type, int value)
{
    uint32_t v = (uint32_t)value;
    int size = 4;
    // A leading byte may go while it and the next byte's top bit are all
    // zeros or all ones: the value's sign is still carried by what remains.
    while (size > 1) {
        uint32_t top9 = (v >> ((size - 1) * 8 - 1)) & 0x1ff;
        if (top9 != 0 && top9 != 0x1ff)
            break;
        --size;
    }
    unsigned char *p = asn_build_header(data, datalength, type, size, true);
    if (!p)
        return nullptr;
    if (*datalength < size)
        return buildFailed();
    for (int i = size - 1; i >= 0; --i)
        *p++ = (unsigned char)(v >> (i * 8));
    *datalength -= size;
    return p;
}

const unsigned char *asn_parse_int(const unsigned char *data, int *datalength, unsigned char *type, int *value)
{
    int left = *datalength;
    int length;
    const unsigned char *p = parsePrimitive(data, &left, type, 1, 4, &length);
    if (!p)
        return nullptr;
    uint32_t v = (p[0] & 0x80) ? 0xffffffffu : 0;
    for (int i = 0; i < length; ++i)
        v = (v << 8) | p[i];
    *value = (int)v;
    *datalength = left;
    return p + length;
}

unsigned char *asn_build_unsigned_int(unsigned char *data, int *datalength, unsigned char type, unsigned int value)
{
    int size = 1;
    while (size < 4 && (value >> (size * 8)) != 0)
        ++size;
    bool pad = (value >> (size * 8 - 1)) & 1;
    int length = size + pad;
    unsigned char *p = asn_build_header(data, datalength, type, length, true);
    if (!p)
        return nullptr;
    if (*datalength < length)
        return buildFailed();
    if (pad)
        *p++ = 0;
    for (int i = size - 1; i >= 0; --i)
        *p++ = (unsigned char)(value >> (i * 8));
    *datalength -= length;
    return p;
}

const unsigned char *asn_parse_unsigned_int(const unsigned char *data, int *datalength, unsigned char *type,
                                            unsigned int *value)
{
    int left = *datalength;
    int length;
    const unsigned char *p = parsePrimitive(data, &left, type, 1, 5, &length);
    if (!p)
        return nullptr;
    // A fifth byte is only the zero that keeps a 32-bit value positive.
    if (length == 5 && p[0] != 0)
        return parseFailed();
    uint32_t v = 0;
    for (int i = 0; i < length; ++i)
        v = (v << 8) | p[i];
    *value = v;
    *datalength = left;
    return p + length;
}

unsigned char *asn_build_string(unsigned char *data, int *datalength, unsigned char type, const unsigned char *string,
                                int strlength)
{
    unsigned char *p = asn_build_header(data, datalength, type, strlength, true);
    if (!p)
        return nullptr;
    if (*datalength < strlength)
        return buildFailed();
    if (strlength > 0)
        memcpy(p, string, strlength);
    *datalength -= strlength;
    return p + strlength;
}

const unsigned char *asn_parse_string(const unsigned char *data, int *datalength, unsigned char *type,
                                      unsigned char *string, int *strlength)
{
    int left = *datalength;
    int length;
    const unsigned char *p = parsePrimitive(data, &left, type, 0, *strlength, &length);
    if (!p)
        return nullptr;
    if (length > 0)
        memcpy(string, p, length);
    *strlength = length;
    *datalength = left;
    return p + length;
}

// Bytes of one value in base 128.
static int subidSize(uint64_t v)
{
    int n = 1;
    while (v >>= 7)
        ++n;
    return n;
}

static unsigned char *putSubid(unsigned char *p, uint64_t v)
{
    for (int i = subidSize(v) - 1; i > 0; --i)
        *p++ = (unsigned char)(0x80 | ((v >> (7 * i)) & 0x7f));
    *p++ = (unsigned char)(v & 0x7f);
    return p;
}

unsigned char *asn_build_objid(unsigned char *data, int *datalength, unsigned char type, const oid *objid,
                               int objidlength)
{
    // 64 bits: 40 x first + second overflows 32 bits for identifiers that
    // do not start with 0, 1 or 2; they are still sent as given.
    uint64_t first = objidlength < 2 ? 0 : (uint64_t)objid[0] * 40 + objid[1];
    int64_t length = subidSize(first);
    for (int i = 2; i < objidlength; ++i)
        length += subidSize(objid[i]);
    if (length > *datalength)
        return buildFailed();
    unsigned char *p = asn_build_header(data, datalength, type, (int)length, true);
    if (!p)
        return nullptr;
    if (*datalength < length)
        return buildFailed();
    p = putSubid(p, first);
    for (int i = 2; i < objidlength; ++i)
        p = putSubid(p, objid[i]);
    *datalength -= (int)length;
    return p;
}

const unsigned char *asn_parse_objid(const unsigned char *data, int *datalength, unsigned char *type, oid *objid,
                                     int *objidlength)
{
    int left = *datalength;
    int length;
    const unsigned char *p = parsePrimitive(data, &left, type, 0, 0x7fffffff, &length);
    if (!p)
        return nullptr;
    const unsigned char *end = p + length;
    int capacity = *objidlength;
    if (length == 0) {
        if (capacity < 1)
            return parseFailed();
        objid[0] = 0;
        *objidlength = 1;
        *datalength = left;
        return end;
    }
    int n = 0;
    while (p < end) {
        // The first value carries two subidentifiers: 2 and up to 32 bits
        // more than 80.
        const uint64_t limit = n == 0 ? 0xffffffffu + (uint64_t)80 : 0xffffffffu;
        uint64_t v = 0;
        do {
            // The last byte of a value has its top bit clear; running out
            // of content before it is a truncated value.
            if (p == end)
                return parseFailed();
            v = (v << 7) | (*p & 0x7f);
            if (v > limit)
                return parseFailed();
        } while (*p++ & 0x80);
        if (n == 0) {
            if (capacity < 2)
                return parseFailed();
            objid[0] = v < 80 ? (oid)(v / 40) : 2;
            objid[1] = v < 80 ? (oid)(v % 40) : (oid)(v - 80);
            n = 2;
        } else {
            if (n >= capacity)
                return parseFailed();
            objid[n++] = (oid)v;
        }
    }
    *objidlength = n;
    *datalength = left;
    return end;
}

unsigned char *asn_build_null(unsigned char *data, int *datalength, unsigned char type)
{
    return asn_build_header(data, datalength, type, 0, true);
}
