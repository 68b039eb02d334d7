// The access log: one line per finished client request (and per ICP query
// when ICP logging is on), in the native or the common format, optionally
// followed by the escaped request and reply headers; the log-type tags;
// and the counts of distinct Via and X-Forwarded-For values with their
// cache-manager reports.
//
// Nothing from outside reaches a line unescaped: user names, URLs, content
// types and hosts have their control bytes escaped, so no request can
// forge a line; header dumps mask credentials and cookies.
#ifndef QUARN_ACCESS_LOG_H
#define QUARN_ACCESS_LOG_H

#include "HierarchyNote.h"
#include "HttpStatusLine.h"
#include "log_type.h"

#include <cstdint>
#include <netinet/in.h>

struct Packer;

// The tags of the log, by logType.
extern const char *const logTypeNames[LOG_TYPE_MAX + 1];
// Follows the tag of a request whose reply reached the client cut short
// (the server's side failed or ended early, and the client's connection
// was reset): "TCP_MISS_ABORTED/200".
#define LOG_ABORTED_SUFFIX "_ABORTED"

// One line of the log. The writer of the record owns the texts it points
// at; accessLogWriteEntry only reads them (and sets method_str).
struct AccessLogRecord {
    const char *url; // the log form, or NULL ("-")
    struct {
        int method;               // HttpMethod
        http_status code;         // reply status
        const char *content_type; // or NULL/empty ("-")
        http_version_t version;   // of the request
    } http;
    struct {
        int opcode; // ICP lines only; 0 (ICP_INVALID) for HTTP
    } icp;
    struct {
        struct in_addr caddr;   // the client, already masked by client_netmask
        int64_t size;           // bytes sent
        int64_t body_size;      // of them the body's: the common format counts only these
        int code;               // logType
        int aborted;            // the reply was cut short: the tag gets LOG_ABORTED_SUFFIX
        int msec;               // elapsed
        const char *rfc931;     // ident name or NULL
        const char *authuser;   // authenticated user name or NULL
        const char *method_str; // set while writing
    } cache;
    struct {
        const char *request; // raw request header block, or NULL
        const char *reply;   // raw reply header block, or NULL
    } headers;               // logged only with log_mime_hdrs
    HierarchyNote hier;
};

// Opens cache_access_log (unless "none", in any case: then nothing is
// logged and the Via tables and their reports do not exist); failures are
// fatal. Registers "via_headers" and "forw_headers".
void accessLogStart(void);
void accessLogStop(void);
// Empties the Via tables and rotates the log.
void accessLogCycle(void);
// Appends one line to the log's buffer: it reaches the file when the
// buffer fills, or at the latest at accessLogDrain.
void accessLogWriteEntry(AccessLogRecord *al);
// The line of one ICP query answered with code: len bytes sent to caddr,
// delay ms after it came in.
void accessLogWriteIcpQuery(struct in_addr caddr, logType code, int len, const char *url, int delay);
// Writes out the buffered lines. The poll loop calls it before it sleeps
// (accessLogStart hands it over as idle work), so that a busy server writes
// its lines in blocks of the buffer's size and an idle one has written them
// all before it waits; a client connection calls it as it closes.
void accessLogDrain(void);
// Bytes of lines not yet written.
int accessLogPending(void);

// Counts one request's joined Via / X-Forwarded-For value. The tables
// hold at most ACCESS_LOG_COUNT_MAX distinct values (each cut at
// ACCESS_LOG_COUNT_VALUE_MAX bytes); once full, new values are not counted.
#define ACCESS_LOG_COUNT_MAX 1000
#define ACCESS_LOG_COUNT_VALUE_MAX 1024
void accessLogCountVia(const char *value);
void accessLogCountForwardedFor(const char *value);

// The header escape of the log: printable ASCII except '%', '[', '\' and
// ']' as is; LF, CR and backslash as \n, \r and two backslashes; any other
// byte as %xx. NULL gives "". The result lives in a buffer of this module
// until the next call.
const char *accessLogEscape(const char *text);

// The reports behind "via_headers" and "forw_headers".
void accessLogViaReport(Packer *p);
void accessLogForwardedForReport(Packer *p);

#endif
