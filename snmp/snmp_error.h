// The SNMP library's last-error number with its texts, and the hook through
// which the embedding program receives the library's log messages.
#ifndef QUARN_SNMP_ERROR_H
#define QUARN_SNMP_ERROR_H

#define SNMPERR_GENERR -1
#define SNMPERR_BAD_LOCPORT -2
#define SNMPERR_BAD_ADDRESS -3
#define SNMPERR_BAD_SESSION -4
#define SNMPERR_TOO_LONG -5
#define SNMPERR_ASN_ENCODE -6      // the output buffer is too small
#define SNMPERR_ASN_DECODE -7      // malformed BER
#define SNMPERR_PDU_TRANSLATION -8 // no version-1 form of this PDU
#define SNMPERR_OS_ERR -9
#define SNMPERR_INVALID_TXT_OID -10
#define SNMPERR_UNABLE_TO_FIX -11
#define SNMPERR_UNSUPPORTED_TYPE -12 // Counter64, or a type the encoder does not know
#define SNMPERR_PDU_PARSE -13        // well-formed BER of the wrong structure or type
#define SNMPERR_PACKET_ERR -14
#define SNMPERR_NO_RESPONSE -15
#define SNMPERR_UNKNOWN -16

// Set by every failing operation of the library; never cleared by success.
extern int snmp_errno;

// The text of an error code; "Unknown Error" outside -1..-16. Static.
const char *snmp_api_error(int code);

// Receives each library message, formatted into at most 1024 bytes (the
// texts end in a newline), with its level: 1 for what an operator should
// see up to 9 for byte-level tracing. Without a hook messages go to
// standard error. No message holds a community string.
typedef void SNMPLIB_LOG_HOOK(int level, const char *message);
// NULL restores standard error.
void snmplib_debug_hook(SNMPLIB_LOG_HOOK *hook);
// The highest level wanted, read at each message: a message above *level is
// dropped before it is formatted, so that the library's tracing costs
// nothing on a hot path when it is not written. The int belongs to the
// caller and must outlive the library's use; NULL (the start) passes all.
void snmplib_debug_level(const int *level);
void snmplib_debug(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
