// Last error and log hook of the SNMP library.
#include "snmp_error.h"

#include <cstdarg>
#include <cstdio>

int snmp_errno = 0;

static SNMPLIB_LOG_HOOK *snmplibLogHook = nullptr;
// Kept as a pointer, not a copied number, so a change to the caller's int counts from the next
// message on.
static const int *snmplibLogLevel = nullptr;

static const char *const snmpErrorTexts[] = {
    "Unknown Error", // 0 is not an error code; it reads as unknown
    "Generic Error",
    "Invalid local port",
    "Unknown host",
    "Unknown session",
    "Too Long",
    "Encoding ASN.1 Information",
    "Decoding ASN.1 Information",
    "PDU Translation error",
    "OS Error",
    "Invalid Textual OID",
    "Unable to fix PDU",
    "Unsupported SNMP Type",
    "Unable to parse PDU",
    "Packet Error",
    "No Response From Host",
    "Unknown Error",
};

const char *snmp_api_error(int code)
{
    // Codes run downward, so the first test turns away 0 and positive numbers and the second
    // whatever lies below -16.
    if (code > SNMPERR_GENERR || code < SNMPERR_UNKNOWN)
        return "Unknown Error";
    // -5 reads entry 5, "Too Long"; the table must therefore keep the order of the codes.
    return snmpErrorTexts[-code];
}

void snmplib_debug_hook(SNMPLIB_LOG_HOOK *hook)
{
    snmplibLogHook = hook;
}

void snmplib_debug_level(const int *level)
{
    snmplibLogLevel = level;
}

void snmplib_debug(int level, const char *format, ...)
{
    if (snmplibLogLevel && level > *snmplibLogLevel)
        return;
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    // A longer text is cut to 1023 characters and a zero byte, losing its final newline.
    vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    if (snmplibLogHook)
        snmplibLogHook(level, buf);
    else
        fputs(buf, stderr);
}
