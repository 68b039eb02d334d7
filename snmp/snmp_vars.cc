// Variable bindings of the SNMP library: the records and the coding of a
// message's binding list. A decoded list comes from anybody: it is built
// aside and handed over only once every binding of it has decoded.
#include "snmp_vars.h"

#include "snmp_error.h"
#include "util.h"
#include "xassert.h"

#include <cstring>

snmp_varbind *snmp_varbind_make(const oid *name, int length)
{
    xassert(length >= 0);
    snmp_varbind *v = (snmp_varbind *)xcalloc(1, sizeof(snmp_varbind));
    v->name = (oid *)xmalloc(length * sizeof(oid));
    if (length > 0)
        memcpy(v->name, name, length * sizeof(oid));
    v->name_length = length;
    v->type = ASN_NULL;
    return v;
}

snmp_varbind *snmp_varbind_make_int(const oid *name, int length, int value, unsigned char type)
{
    snmp_varbind *v = snmp_varbind_make(name, length);
    v->type = type;
    v->val = (unsigned char *)xmalloc(sizeof(int));
    memcpy(v->val, &value, sizeof(int));
    v->val_len = sizeof(int);
    return v;
}

void snmp_varbind_release(snmp_varbind *binding)
{
    if (!binding)
        return;
    xrelease(binding->name);
    xrelease(binding->val);
    xrelease(binding);
}

static void releaseList(snmp_varbind *list)
{
    while (list) {
        snmp_varbind *next = list->next;
        snmp_varbind_release(list);
        list = next;
    }
}

static unsigned int valueUnsigned(const snmp_varbind *v)
{
    xassert(v->val && v->val_len == (int)sizeof(unsigned int));
    unsigned int u;
    memcpy(&u, v->val, sizeof(u));
    return u;
}

static unsigned char *encodeValue(unsigned char *p, int *left, const snmp_varbind *v, int version)
{
    switch (v->type) {
    case ASN_INTEGER:
        return asn_build_int(p, left, v->type, (int)valueUnsigned(v));
    case ASN_OCTET_STR:
    case SMI_IPADDRESS:
    case SMI_OPAQUE:
        return asn_build_string(p, left, v->type, v->val, v->val_len);
    case ASN_NULL:
        return asn_build_null(p, left, v->type);
    case ASN_OBJECT_ID:
        // The subidentifiers are stored in place of the value's bytes.
        return asn_build_objid(p, left, v->type, (const oid *)v->val, v->val_len / (int)sizeof(oid));
    case SMI_COUNTER32:
    case SMI_GAUGE32:
    case SMI_TIMETICKS:
        return asn_build_unsigned_int(p, left, v->type, valueUnsigned(v));
    case SMI_NOSUCHOBJECT:
    case SMI_NOSUCHINSTANCE:
    case SMI_ENDOFMIBVIEW:
        // Version 1 has no exceptions; its managers get the first one's tag.
        return asn_build_null(p, left, version == 1 ? v->type : SMI_NOSUCHOBJECT);
    case SMI_COUNTER64:
        snmplib_debug(2, "Unable to encode type SMI_COUNTER64!\n");
        snmp_errno = SNMPERR_UNSUPPORTED_TYPE;
        return nullptr;
    default:
        snmp_errno = SNMPERR_UNSUPPORTED_TYPE;
        return nullptr;
    }
}

unsigned char *snmp_var_EncodeVarBind(unsigned char *buffer, int *buflen, const snmp_varbind *varlist, int version)
{
    int left = *buflen;
    unsigned char *listHeader = buffer;
    unsigned char *p = asn_build_header(buffer, &left, ASN_SEQUENCE, 0, false);
    if (!p)
        return nullptr;
    for (const snmp_varbind *v = varlist; v; v = v->next) {
        unsigned char *header = p;
        p = asn_build_header(p, &left, ASN_SEQUENCE, 0, false);
        if (p)
            p = asn_build_objid(p, &left, ASN_OBJECT_ID, v->name, v->name_length);
        if (p)
            p = encodeValue(p, &left, v, version);
        if (!p)
            return nullptr;
        int room = 4;
        if (!asn_build_header(header, &room, ASN_SEQUENCE, (int)(p - header - 4), false))
            return nullptr;
    }
    int room = 4;
    if (!asn_build_header(listHeader, &room, ASN_SEQUENCE, (int)(p - listHeader - 4), false))
        return nullptr;
    *buflen = left;
    return p;
}

// Decodes one binding from *pos (within end) and moves *pos past it.
static snmp_varbind *decodeBinding(const unsigned char **pos, const unsigned char *end)
{
    int bindingLength = (int)(end - *pos);
    unsigned char type;
    const unsigned char *p = asn_parse_header(*pos, &bindingLength, &type);
    if (!p)
        return nullptr;
    if (type != ASN_SEQUENCE) {
        snmp_errno = SNMPERR_PDU_PARSE;
        return nullptr;
    }
    const unsigned char *bindingEnd = p + bindingLength;
    int left = bindingLength;
    oid name[MAX_NAME_LEN];
    int nameLength = MAX_NAME_LEN;
    p = asn_parse_objid(p, &left, &type, name, &nameLength);
    if (!p)
        return nullptr;
    if (type != ASN_OBJECT_ID) {
        snmp_errno = SNMPERR_PDU_PARSE;
        return nullptr;
    }
    // Learn the value's type and length first; the typed parser then reads
    // the same item again.
    int valueLength = left;
    if (!asn_parse_header(p, &valueLength, &type))
        return nullptr;

    snmp_varbind *v = snmp_varbind_make(name, nameLength);
    v->type = type;
    bool ok = true;
    switch (type) {
    case ASN_INTEGER: {
        int value;
        ok = asn_parse_int(p, &left, &type, &value);
        if (ok) {
            v->val = (unsigned char *)xmalloc(sizeof(value));
            memcpy(v->val, &value, sizeof(value));
            v->val_len = sizeof(value);
        }
        break;
    }
    case ASN_OCTET_STR:
    case SMI_IPADDRESS:
    case SMI_OPAQUE:
        v->val = (unsigned char *)xmalloc(valueLength);
        v->val_len = valueLength;
        ok = asn_parse_string(p, &left, &type, v->val, &v->val_len);
        break;
    case ASN_NULL:
    case SMI_NOSUCHOBJECT:
    case SMI_NOSUCHINSTANCE:
    case SMI_ENDOFMIBVIEW:
        break;
    case ASN_OBJECT_ID: {
        oid value[MAX_NAME_LEN];
        int count = MAX_NAME_LEN;
        ok = asn_parse_objid(p, &left, &type, value, &count);
        if (ok) {
            v->val = (unsigned char *)xmalloc(count * sizeof(oid));
            memcpy(v->val, value, count * sizeof(oid));
            v->val_len = count * sizeof(oid);
        }
        break;
    }
    case SMI_COUNTER32:
    case SMI_GAUGE32:
    case SMI_TIMETICKS: {
        unsigned int value;
        ok = asn_parse_unsigned_int(p, &left, &type, &value);
        if (ok) {
            v->val = (unsigned char *)xmalloc(sizeof(value));
            memcpy(v->val, &value, sizeof(value));
            v->val_len = sizeof(value);
        }
        break;
    }
    case SMI_COUNTER64:
        snmplib_debug(2, "Unable to parse type SMI_COUNTER64!\n");
        snmp_errno = SNMPERR_UNSUPPORTED_TYPE;
        ok = false;
        break;
    default:
        snmplib_debug(2, "bad type returned (%x)\n", type);
        snmp_errno = SNMPERR_PDU_PARSE;
        ok = false;
        break;
    }
    if (!ok) {
        snmp_varbind_release(v);
        return nullptr;
    }
    *pos = bindingEnd;
    return v;
}

const unsigned char *snmp_var_DecodeVarBind(const unsigned char *buffer, int *buflen, snmp_varbind **varlist)
{
    int listLength = *buflen;
    unsigned char type;
    const unsigned char *p = asn_parse_header(buffer, &listLength, &type);
    if (!p)
        return nullptr;
    if (type != ASN_SEQUENCE) {
        snmp_errno = SNMPERR_PDU_PARSE;
        return nullptr;
    }
    const unsigned char *end = p + listLength;
    snmp_varbind *head = nullptr;
    snmp_varbind **tail = &head;
    while (p < end) {
        snmp_varbind *v = decodeBinding(&p, end);
        if (!v) {
            releaseList(head);
            return nullptr;
        }
        *tail = v;
        tail = &v->next;
    }
    while (*varlist)
        varlist = &(*varlist)->next;
    *varlist = head;
    *buflen -= (int)(end - buffer);
    return end;
}
