// The access log: the line formats and their escapes, the log-type and
// hierarchy-code names, and the Via and X-Forwarded-For counting tables.
// Deliberately not here: filling the record (the client side and ICP do)
// and the client counters (the client database).
#include "access_log.h"

#include "MemBuf.h"
#include "Packer.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "comm.h"
#include "debug.h"
#include "fqdncache.h"
#include "globals.h"
#include "hash.h"
#include "logfile.h"
#include "rfc1123.h"
#include "store.h"
#include "icp.h"
#include "url.h"
#include "util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <strings.h>

const char *const logTypeNames[LOG_TYPE_MAX + 1] = {
    "NONE",
    "TCP_HIT",
    "TCP_MISS",
    "TCP_REFRESH_HIT",
    "TCP_REF_FAIL_HIT",
    "TCP_REFRESH_MISS",
    "TCP_CLIENT_REFRESH_MISS",
    "TCP_IMS_HIT",
    "TCP_SWAPFAIL_MISS",
    "TCP_NEGATIVE_HIT",
    "TCP_MEM_HIT",
    "TCP_DENIED",
    "TCP_OFFLINE_HIT",
    "UDP_HIT",
    "UDP_MISS",
    "UDP_DENIED",
    "UDP_INVALID",
    "UDP_MISS_NOFETCH",
    "ICP_QUERY",
    "LOG_TYPE_MAX",
};

static LogFileHandle *logfile = nullptr;
static int LogfileStatus = 0; // 1 while lines are written
// Where the escaped fields of a line are built: kept from line to line so
// that writing a line costs no allocation once warm.
static MemBuf LineScratch[4];

// One counted header value.
struct fvdb_entry {
    hash_link hash; // key: the value text (owned)
    int n;
};
static hash_table_t *via_table = nullptr;
static hash_table_t *forw_table = nullptr;

// ---- Escapes ---------------------------------------------------------------

static const char HexDigits[] = "0123456789abcdef";

static void appendHex(MemBuf *mb, unsigned char c)
{
    const char hex[3] = {'%', HexDigits[c >> 4], HexDigits[c & 15]};
    memBufAppendBytes(mb, hex, 3);
}

static void appendHeaderEscaped(MemBuf *mb, const char *text, int len)
{
    for (int i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n')
            memBufAppendBytes(mb, "\\n", 2);
        else if (c == '\r')
            memBufAppendBytes(mb, "\\r", 2);
        else if (c == '\\')
            memBufAppendBytes(mb, "\\\\", 2);
        else if (c < ' ' || c > '~' || c == '%' || c == '[' || c == ']')
            appendHex(mb, c);
        else
            memBufAppendBytes(mb, text + i, 1);
    }
}

const char *accessLogEscape(const char *text)
{
    static MemBuf mb;
    memBufEmpty(&mb);
    if (text)
        appendHeaderEscaped(&mb, text, static_cast<int>(strlen(text)));
    return mb.buf;
}

// User names: every byte outside '!'..'~' (and '%') as %xx, CR and LF as
// \r and \n, so a name can neither split the line nor shift its fields.
static const char *accessLogUserEscape(const char *name, MemBuf *mb)
{
    memBufEmpty(mb);
    for (const unsigned char *s = reinterpret_cast<const unsigned char *>(name); *s; ++s) {
        if (*s == '\n')
            memBufAppendBytes(mb, "\\n", 2);
        else if (*s == '\r')
            memBufAppendBytes(mb, "\\r", 2);
        else if (*s >= '!' && *s <= '~' && *s != '%')
            memBufAppendBytes(mb, reinterpret_cast<const char *>(s), 1);
        else
            appendHex(mb, *s);
    }
    return mb->buf;
}

// A field of outside text (URL, content type, host) with control bytes
// and blanks as %xx, so that it stays one field of one line.
static const char *accessLogField(const char *text, MemBuf *mb)
{
    const char *s = text;
    while (*s && static_cast<unsigned char>(*s) > ' ' && *s != 0x7f)
        ++s;
    if (!*s)
        return text;
    memBufEmpty(mb);
    for (s = text; *s; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c <= ' ' || c == 0x7f)
            appendHex(mb, c);
        else
            memBufAppendBytes(mb, s, 1);
    }
    return mb->buf;
}

// Fields whose values are secrets: the log shows their name (and the
// authentication scheme) only; a URL field loses the password of its URL.
enum MaskKind { MASK_VALUE, MASK_AFTER_SCHEME, MASK_URL_PASSWORD };
struct MaskedField {
    const char *name;
    MaskKind kind;
};
static const MaskedField MaskedFields[] = {
    {"Authorization", MASK_AFTER_SCHEME},
    {"Proxy-Authorization", MASK_AFTER_SCHEME},
    {"Cookie", MASK_VALUE},
    {"Set-Cookie", MASK_VALUE},
    {"Referer", MASK_URL_PASSWORD},
    {"Location", MASK_URL_PASSWORD},
    {"Content-Location", MASK_URL_PASSWORD},
};

// The masked field a header line holds, with *value set past its colon.
// Blanks before the colon are allowed: the relaxed parser takes such a
// line as the field.
static const MaskedField *maskedFieldOf(const char *line, int len, const char **value)
{
    for (const MaskedField &f : MaskedFields) {
        int n = static_cast<int>(strlen(f.name));
        if (len <= n || strncasecmp(line, f.name, n) != 0)
            continue;
        while (n < len && (line[n] == ' ' || line[n] == '\t'))
            ++n;
        if (n < len && line[n] == ':') {
            *value = line + n + 1;
            return &f;
        }
    }
    return nullptr;
}

// The URL from url to url_end, escaped, in the log form (no password).
static void appendUrlMasked(MemBuf *mb, const char *url, const char *url_end)
{
    char text[MAX_URL];
    const bool fits = url_end - url < MAX_URL;
    if (fits) {
        memcpy(text, url, url_end - url);
        text[url_end - url] = '\0';
    }
    const char *logged = fits ? storeUrlForLog(text) : "[long URL]";
    appendHeaderEscaped(mb, logged, static_cast<int>(strlen(logged)));
}

// A request line, escaped, its URL in the log form.
static void appendRequestLineMasked(MemBuf *mb, const char *line, int len, int next)
{
    const char *url = static_cast<const char *>(memchr(line, ' ', len));
    const char *url_end = url ? static_cast<const char *>(memrchr(url + 1, ' ', line + len - url - 1)) : nullptr;
    if (!url_end) {
        appendHeaderEscaped(mb, line, next);
        return;
    }
    appendHeaderEscaped(mb, line, static_cast<int>(url + 1 - line));
    appendUrlMasked(mb, url + 1, url_end);
    appendHeaderEscaped(mb, url_end, static_cast<int>(line + next - url_end));
}

// The header block, escaped, with the values of the masked fields replaced
// by "***". A request's block starts with its request line.
static void appendHeadersMasked(MemBuf *mb, const char *text, bool request)
{
    if (!text)
        return;
    bool masking = false; // the lines folded into a masked value are hidden too
    for (const char *line = text; *line;) {
        int len = static_cast<int>(strcspn(line, "\n"));
        const int next = line[len] == '\n' ? len + 1 : len;
        if (len > 0 && line[len - 1] == '\r')
            --len;
        if (request && line == text) {
            appendRequestLineMasked(mb, line, len, next);
            line += next;
            continue;
        }
        if (masking && len > 0 && (*line == ' ' || *line == '\t')) {
            line += next;
            continue;
        }
        const char *v = nullptr;
        const MaskedField *f = maskedFieldOf(line, len, &v);
        masking = f != nullptr && f->kind != MASK_URL_PASSWORD;
        if (!f) {
            appendHeaderEscaped(mb, line, next);
            line += next;
            continue;
        }
        const char *end = line + len;
        while (v < end && (*v == ' ' || *v == '\t'))
            ++v;
        if (f->kind == MASK_AFTER_SCHEME) {
            const char *w = v + strcspn(v, " \t\r\n");
            if (w < end)
                v = w + 1;
        }
        appendHeaderEscaped(mb, line, static_cast<int>(v - line));
        if (f->kind == MASK_URL_PASSWORD)
            appendUrlMasked(mb, v, end);
        else
            memBufAppendBytes(mb, "***", 3);
        appendHeaderEscaped(mb, end, static_cast<int>(line + next - end));
        line += next;
    }
}

// ---- Lines -----------------------------------------------------------------

// The client column: its cached name when log_fqdn is on (a native line
// starts a background lookup on a miss), else the dotted address.
static const char *accessLogClient(struct in_addr addr, int lookup_flags)
{
    if (Config.log_fqdn) {
        if (const char *name = fqdncacheCachedName(addr, lookup_flags))
            return name;
    }
    return xinetNtoa(addr);
}

static void accessLogNative(AccessLogRecord *al, MemBuf *user_mb, MemBuf *url_mb, MemBuf *type_mb, MemBuf *host_mb)
{
    const char *user = nullptr;
    if (al->cache.authuser && *al->cache.authuser)
        user = accessLogUserEscape(al->cache.authuser, user_mb);
    else if (al->cache.rfc931 && *al->cache.rfc931)
        user = accessLogUserEscape(al->cache.rfc931, user_mb);
    // "%9ld.%03d %6d %s %s/%03d %lld %s %s %s %s%s/%s %s", made for every
    // request: built by appends (interpreting the format was most of the
    // line's cost), cut as logfileFormat cuts.
    char text[LOGFILE_FORMAT_SZ];
    TextBuilder line(text, sizeof(text));
    line.addNumber(current_time.tv_sec, 9, false);
    line.add('.');
    line.addNumber(current_time.tv_usec / 1000, 3, true);
    line.add(' ');
    line.addNumber(al->cache.msec, 6, false);
    line.add(' ');
    line.add(accessLogClient(al->cache.caddr, FQDN_LOOKUP_IF_MISS));
    line.add(' ');
    line.add(logTypeNames[al->cache.code]);
    if (al->cache.aborted)
        line.add(LOG_ABORTED_SUFFIX);
    line.add('/');
    line.addNumber(al->http.code, 3, true);
    line.add(' ');
    line.addNumber(al->cache.size, 0, false);
    line.add(' ');
    line.add(al->cache.method_str);
    line.add(' ');
    line.add(accessLogField(al->url, url_mb));
    line.add(' ');
    line.add(user ? user : "-");
    line.add(' ');
    if (al->hier.ping.timedout)
        line.add("TIMEOUT_");
    line.add(hierarchyCodeNames[al->hier.code]);
    line.add('/');
    line.add(accessLogField(al->hier.host, host_mb));
    line.add(' ');
    line.add(accessLogField(al->http.content_type, type_mb));
    logfileAppend(logfile, text, line.len);
}

static void accessLogCommon(AccessLogRecord *al, MemBuf *user_mb, MemBuf *ident_mb, MemBuf *url_mb)
{
    const char *ident = al->cache.rfc931 && *al->cache.rfc931 ? accessLogUserEscape(al->cache.rfc931, ident_mb) : "-";
    const char *user =
        al->cache.authuser && *al->cache.authuser ? accessLogUserEscape(al->cache.authuser, user_mb) : "-";
    logfileFormat(logfile, "%s %s %s [%s] \"%s %s HTTP/%d.%d\" %d %lld %s%s:%s", accessLogClient(al->cache.caddr, 0),
                  ident, user, httpdLogTimeFormat(current_time.tv_sec), al->cache.method_str,
                  accessLogField(al->url, url_mb), al->http.version.major, al->http.version.minor, al->http.code,
                  static_cast<long long>(al->cache.body_size), logTypeNames[al->cache.code],
                  al->cache.aborted ? LOG_ABORTED_SUFFIX : "", hierarchyCodeNames[al->hier.code]);
}

void accessLogWriteEntry(AccessLogRecord *al)
{
    if (!LogfileStatus)
        return;
    if (!al->url)
        al->url = "-";
    if (!al->http.content_type || !*al->http.content_type)
        al->http.content_type = "-";
    if (al->icp.opcode)
        al->cache.method_str = icpOpcodeNames[al->icp.opcode];
    else
        al->cache.method_str = MethodNames[al->http.method];
    if (!al->hier.host[0])
        xstrcopy(al->hier.host, "-", sizeof(al->hier.host));
    if (al->cache.code < 0 || al->cache.code >= LOG_TYPE_MAX)
        al->cache.code = LOG_NONE;
    if (al->hier.code < 0 || al->hier.code >= HIER_MAX)
        al->hier.code = HIER_MAX;

    for (MemBuf &mb : LineScratch)
        memBufEmpty(&mb);
    MemBuf *a = &LineScratch[0], *b = &LineScratch[1], *c = &LineScratch[2], *d = &LineScratch[3];
    if (Config.emulate_httpd_log)
        accessLogCommon(al, a, b, c);
    else
        accessLogNative(al, a, b, c, d);
    if (Config.log_mime_hdrs) {
        memBufEmpty(a);
        memBufAppendBytes(a, " [", 2);
        appendHeadersMasked(a, al->headers.request, true);
        memBufAppendBytes(a, "] [", 3);
        appendHeadersMasked(a, al->headers.reply, false);
        memBufAppendBytes(a, "]\n", 2);
        logfileAppend(logfile, a->buf, a->size);
    } else {
        logfileAppend(logfile, "\n", 1);
    }
}

void accessLogWriteIcpQuery(struct in_addr caddr, logType code, int len, const char *url, int delay)
{
    AccessLogRecord al{};
    al.icp.opcode = ICP_QUERY;
    al.url = url;
    al.cache.caddr = caddr;
    al.cache.size = len;
    al.cache.code = code;
    al.cache.msec = delay;
    accessLogWriteEntry(&al);
}

void accessLogDrain(void)
{
    if (logfile)
        logfileDrain(logfile);
}

int accessLogPending(void)
{
    return logfile ? logfile->offset : 0;
}

// ---- Via and X-Forwarded-For -------------------------------------------------

static int fvdbCompare(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

static void fvdbInit(void)
{
    via_table = hash_new_table(fvdbCompare, 977, hash_text33);
    forw_table = hash_new_table(fvdbCompare, 977, hash_text33);
}

static void fvdbFreeEntry(void *data)
{
    fvdb_entry *fv = static_cast<fvdb_entry *>(data);
    xrelease(fv->hash.key);
    xrelease(fv);
}

static void fvdbClear(hash_table_t **table)
{
    if (!*table)
        return;
    hash_release_items(*table, fvdbFreeEntry);
    hashFreeMemory(*table);
    *table = nullptr;
}

static void fvdbCount(hash_table_t *table, const char *value)
{
    if (!table || !value)
        return;
    char key[ACCESS_LOG_COUNT_VALUE_MAX + 1];
    xstrcopy(key, value, sizeof(key));
    fvdb_entry *fv = reinterpret_cast<fvdb_entry *>(hash_lookup(table, key));
    if (!fv) {
        // A stranger could otherwise grow the table with every request.
        if (table->count >= ACCESS_LOG_COUNT_MAX)
            return;
        fv = static_cast<fvdb_entry *>(xcalloc(1, sizeof(fvdb_entry)));
        fv->hash.key = xstrdup(key);
        hash_add_link(table, &fv->hash);
    }
    fv->n++;
}

void accessLogCountVia(const char *value)
{
    fvdbCount(via_table, value);
}

void accessLogCountForwardedFor(const char *value)
{
    fvdbCount(forw_table, value);
}

static void fvdbDump(hash_table_t *table, Packer *p)
{
    if (!table)
        return;
    hash_first(table);
    while (hash_link *h = hash_next_link(table)) {
        const fvdb_entry *fv = reinterpret_cast<const fvdb_entry *>(h);
        packerAppendf(p, "%9d %s\n", fv->n, static_cast<const char *>(fv->hash.key));
    }
}

void accessLogViaReport(Packer *p)
{
    fvdbDump(via_table, p);
}

void accessLogForwardedForReport(Packer *p)
{
    fvdbDump(forw_table, p);
}

// ---- Module ----------------------------------------------------------------

void accessLogStart(void)
{
    if (!Config.cache_access_log || strcasecmp(Config.cache_access_log, "none") == 0)
        return;
    logfile = logfileOpen(Config.cache_access_log, 8192, 1);
    // Only a missing or unwritable directory ends the program; after any
    // other failure to open (a directory named as the log) there is no log.
    LogfileStatus = logfile != nullptr;
    commSetIdleWork(accessLogPending, accessLogDrain);
    fvdbInit();
    cachemgrRegister("via_headers", "Via Request Headers", accessLogViaReport, 0, 1);
    cachemgrRegister("forw_headers", "X-Forwarded-For Request Headers", accessLogForwardedForReport, 0, 1);
}

void accessLogStop(void)
{
    for (MemBuf &mb : LineScratch)
        if (!memBufIsNull(&mb))
            memBufRelease(&mb);
    if (logfile)
        logfileDispose(logfile);
    logfile = nullptr;
    LogfileStatus = 0;
    fvdbClear(&via_table);
    fvdbClear(&forw_table);
}

void accessLogCycle(void)
{
    if (!logfile)
        return;
    fvdbClear(&via_table);
    fvdbClear(&forw_table);
    fvdbInit();
    logfileRotate(logfile);
}
