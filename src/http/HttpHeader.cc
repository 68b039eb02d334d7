// The header container: the table of known fields, parsing with the
// relaxed-parser rules, packing, entry management, typed access and the
// "http_headers" statistics page.
#include "HttpHeader.h"

#include "ETag.h"
#include "HttpHdrCc.h"
#include "HttpHdrContRange.h"
#include "HttpHdrRange.h"
#include "HttpHeaderTools.h"
#include "MemBuf.h"
#include "Packer.h"
#include "base64.h"
#include "cachemgr_registry.h"
#include "debug.h"
#include "mem.h"
#include "rfc1123.h"
#include "util.h"

#include <array>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <string>
#include <strings.h>

MEM_TYPE_RECORD(HttpHeaderEntry, MEM_HTTP_HDR_ENTRY);

// Zero is strict. Any other value is relaxed; a positive one logs the tolerated oddities at debug
// level 2, a negative one at level 1.
int httpHeaderRelaxedParser = 1;

// Referer (42) stands before Request-Range (41): Headers is indexed by id,
// so the order here does not matter.
const HttpFieldDef HeaderFieldDefs[HDR_ENUM_END] = {
    {"Accept", HDR_ACCEPT, ftStr},
    {"Accept-Charset", HDR_ACCEPT_CHARSET, ftStr},
    {"Accept-Encoding", HDR_ACCEPT_ENCODING, ftStr},
    {"Accept-Language", HDR_ACCEPT_LANGUAGE, ftStr},
    {"Accept-Ranges", HDR_ACCEPT_RANGES, ftStr},
    {"Age", HDR_AGE, ftInt},
    {"Allow", HDR_ALLOW, ftStr},
    {"Authorization", HDR_AUTHORIZATION, ftStr},
    {"Cache-Control", HDR_CACHE_CONTROL, ftCc},
    {"Connection", HDR_CONNECTION, ftStr},
    {"Content-Base", HDR_CONTENT_BASE, ftStr},
    {"Content-Disposition", HDR_CONTENT_DISPOSITION, ftStr},
    {"Content-Encoding", HDR_CONTENT_ENCODING, ftStr},
    {"Content-Language", HDR_CONTENT_LANGUAGE, ftStr},
    {"Content-Length", HDR_CONTENT_LENGTH, ftSize},
    {"Content-Location", HDR_CONTENT_LOCATION, ftStr},
    {"Content-MD5", HDR_CONTENT_MD5, ftStr},
    {"Content-Range", HDR_CONTENT_RANGE, ftContRange},
    {"Content-Type", HDR_CONTENT_TYPE, ftStr},
    {"Cookie", HDR_COOKIE, ftStr},
    {"Date", HDR_DATE, ftDate_1123},
    {"ETag", HDR_ETAG, ftETag},
    {"Expires", HDR_EXPIRES, ftDate_1123},
    {"From", HDR_FROM, ftStr},
    {"Host", HDR_HOST, ftStr},
    {"If-Match", HDR_IF_MATCH, ftStr},
    {"If-Modified-Since", HDR_IF_MODIFIED_SINCE, ftDate_1123},
    {"If-None-Match", HDR_IF_NONE_MATCH, ftStr},
    {"If-Range", HDR_IF_RANGE, ftDate_1123_or_ETag},
    {"Last-Modified", HDR_LAST_MODIFIED, ftDate_1123},
    {"Link", HDR_LINK, ftStr},
    {"Location", HDR_LOCATION, ftStr},
    {"Max-Forwards", HDR_MAX_FORWARDS, ftInt},
    {"Mime-Version", HDR_MIME_VERSION, ftStr},
    {"Pragma", HDR_PRAGMA, ftStr},
    {"Proxy-Authenticate", HDR_PROXY_AUTHENTICATE, ftStr},
    {"Proxy-Authentication-Info", HDR_PROXY_AUTHENTICATION_INFO, ftStr},
    {"Proxy-Authorization", HDR_PROXY_AUTHORIZATION, ftStr},
    {"Proxy-Connection", HDR_PROXY_CONNECTION, ftStr},
    {"Public", HDR_PUBLIC, ftStr},
    {"Range", HDR_RANGE, ftRange},
    {"Referer", HDR_REFERER, ftStr},
    {"Request-Range", HDR_REQUEST_RANGE, ftRange},
    {"Retry-After", HDR_RETRY_AFTER, ftStr},
    {"Server", HDR_SERVER, ftStr},
    {"Set-Cookie", HDR_SET_COOKIE, ftStr},
    {"Title", HDR_TITLE, ftStr},
    {"Transfer-Encoding", HDR_TRANSFER_ENCODING, ftStr},
    {"Upgrade", HDR_UPGRADE, ftStr},
    {"User-Agent", HDR_USER_AGENT, ftStr},
    {"Vary", HDR_VARY, ftStr},
    {"Via", HDR_VIA, ftStr},
    {"Warning", HDR_WARNING, ftStr},
    {"WWW-Authenticate", HDR_WWW_AUTHENTICATE, ftStr},
    {"Authentication-Info", HDR_AUTHENTICATION_INFO, ftStr},
    {"X-Cache", HDR_X_CACHE, ftStr},
    {"X-Cache-Lookup", HDR_X_CACHE_LOOKUP, ftStr},
    {"X-Forwarded-For", HDR_X_FORWARDED_FOR, ftStr},
    {"X-Request-URI", HDR_X_REQUEST_URI, ftStr},
    {"X-Quarn-Error", HDR_X_QUARN_ERROR, ftStr},
    {"Negotiate", HDR_NEGOTIATE, ftStr},
    {"Other:", HDR_OTHER, ftStr},
};

// Null until the tables are built and again after httpHeaderFinish. httpHeaderBuildTables takes a
// non-null pointer as the sign that the masks are filled too.
HttpFieldInfo *Headers = nullptr;
// This mask and the two below stay empty until the tables are built, so a test against them before
// that answers no for any id.
HttpFieldMask ListHeadersMask = 0;
HttpFieldMask RequestFieldsMask = 0;
HttpFieldMask ReplyFieldsMask = 0;

// clang-format off
static const int ListHeadersArr[] = {
    HDR_ACCEPT, HDR_ACCEPT_CHARSET, HDR_ACCEPT_ENCODING, HDR_ACCEPT_LANGUAGE, HDR_ACCEPT_RANGES,
    HDR_ALLOW, HDR_CACHE_CONTROL, HDR_CONNECTION, HDR_CONTENT_ENCODING, HDR_CONTENT_LANGUAGE,
    HDR_IF_MATCH, HDR_IF_NONE_MATCH, HDR_LINK, HDR_PRAGMA, HDR_PROXY_AUTHENTICATION_INFO,
    HDR_PROXY_CONNECTION, HDR_TRANSFER_ENCODING, HDR_UPGRADE, HDR_VARY, HDR_VIA,
    HDR_WWW_AUTHENTICATE, HDR_AUTHENTICATION_INFO, HDR_X_FORWARDED_FOR};

static const int GeneralHeadersArr[] = {
    HDR_CACHE_CONTROL, HDR_CONNECTION, HDR_DATE, HDR_PRAGMA, HDR_TRANSFER_ENCODING, HDR_UPGRADE, HDR_VIA};

// HDR_OTHER is listed here, so unknown fields belong to both the request and the reply mask.
static const int EntityHeadersArr[] = {
    HDR_ALLOW, HDR_CONTENT_BASE, HDR_CONTENT_DISPOSITION, HDR_CONTENT_ENCODING, HDR_CONTENT_LANGUAGE,
    HDR_CONTENT_LENGTH, HDR_CONTENT_LOCATION, HDR_CONTENT_MD5, HDR_CONTENT_RANGE, HDR_CONTENT_TYPE,
    HDR_ETAG, HDR_EXPIRES, HDR_LAST_MODIFIED, HDR_LINK, HDR_OTHER};

static const int ReplyHeadersArr[] = {
    HDR_ACCEPT, HDR_ACCEPT_CHARSET, HDR_ACCEPT_ENCODING, HDR_ACCEPT_LANGUAGE, HDR_ACCEPT_RANGES,
    HDR_AGE, HDR_LOCATION, HDR_MAX_FORWARDS, HDR_MIME_VERSION, HDR_PROXY_CONNECTION, HDR_PUBLIC,
    HDR_RETRY_AFTER, HDR_SERVER, HDR_SET_COOKIE, HDR_VARY, HDR_WARNING, HDR_X_CACHE,
    HDR_X_CACHE_LOOKUP, HDR_X_REQUEST_URI, HDR_X_QUARN_ERROR};

static const int RequestHeadersArr[] = {
    HDR_AUTHORIZATION, HDR_FROM, HDR_HOST, HDR_IF_MATCH, HDR_IF_MODIFIED_SINCE, HDR_IF_NONE_MATCH,
    HDR_IF_RANGE, HDR_MAX_FORWARDS, HDR_PROXY_AUTHORIZATION, HDR_PROXY_CONNECTION, HDR_RANGE,
    HDR_REFERER, HDR_REQUEST_RANGE, HDR_USER_AGENT, HDR_X_FORWARDED_FOR};
// clang-format on

#define countof(a) ((int)(sizeof(a) / sizeof((a)[0])))

// Fields-per-header histogram bins.
#define HDR_FIELDS_BINS 32

// Counters for one kind of header owner. Parsing and cleaning update them, and the statistics page
// divides them by one another.
struct HttpHeaderStat {
    const char *label;
    // Fields the page lists for this owner even when their count is zero. It does not restrict
    // what a header may hold.
    HttpFieldMask owner_mask;
    // Headers with 31 or more slots share the last bin: 40 slots are counted in bin 31. Headers
    // without slots are not counted here.
    int hdrUCountDistr[HDR_FIELDS_BINS]; // fields per header
    int fieldTypeDistr[HDR_ENUM_END];    // field ids
    int ccTypeDistr[CC_ENUM_END];        // Cache-Control directives
    int parsedCount;
    int ccParsedCount;
    int destroyedCount;
    // Cleaned headers that had at least one slot; the divisor for the field type distribution.
    int busyDestroyedCount;
    int invalidFieldCount; // fields dropped for a bad name or value
};

// Indexed by owner: "all" stands at hoNone.
static HttpHeaderStat HttpHeaderStats[hoEnd] = {
    {"all", 0, {}, {}, {}, 0, 0, 0, 0, 0},
    {"HTCP reply", 0, {}, {}, {}, 0, 0, 0, 0, 0},
    {"request", 0, {}, {}, {}, 0, 0, 0, 0, 0},
    {"reply", 0, {}, {}, {}, 0, 0, 0, 0, 0},
};

// Counts lines handed to httpHeaderEntryFromLine, including those it rejects.
static int HeaderEntryParsedCount = 0;
// Stays set across httpHeaderFinish, so a second initialisation does not register the page again.
static int httpHeaderStatsRegistered = 0;

// Builds the field info and the masks; safe to call again.
static void httpHeaderBuildTables(void)
{
    if (Headers)
        return;
    Headers = httpHeaderBuildFieldsInfo(HeaderFieldDefs, HDR_ENUM_END);
    // The masks outlive httpHeaderFinish, so a rebuild starts them from zero.
    ListHeadersMask = RequestFieldsMask = ReplyFieldsMask = 0;
    httpHeaderCalcMask(&ListHeadersMask, ListHeadersArr, countof(ListHeadersArr));
    // Successive calls add to the same mask: the reply mask is the union of the reply, general and
    // entity lists, and the request mask is built the same way from its own list.
    httpHeaderCalcMask(&ReplyFieldsMask, ReplyHeadersArr, countof(ReplyHeadersArr));
    httpHeaderCalcMask(&ReplyFieldsMask, GeneralHeadersArr, countof(GeneralHeadersArr));
    httpHeaderCalcMask(&ReplyFieldsMask, EntityHeadersArr, countof(EntityHeadersArr));
    httpHeaderCalcMask(&RequestFieldsMask, RequestHeadersArr, countof(RequestHeadersArr));
    httpHeaderCalcMask(&RequestFieldsMask, GeneralHeadersArr, countof(GeneralHeadersArr));
    httpHeaderCalcMask(&RequestFieldsMask, EntityHeadersArr, countof(EntityHeadersArr));
    HttpHeaderStats[hoHtcpReply].owner_mask = ReplyFieldsMask;
    HttpHeaderStats[hoRequest].owner_mask = RequestFieldsMask;
    HttpHeaderStats[hoReply].owner_mask = ReplyFieldsMask;
}

// Builds the tables before the Cache-Control part and the statistics page are set up. Headers may
// be set up without this call, since httpHeaderSetup builds the tables itself, but the page is
// registered only here.
void httpHeaderInitialize(void)
{
    debug(55, 3, "Initializing Http Headers...\n");
    httpHeaderBuildTables();
    static_assert(countof(HttpHeaderStats) == 4, "four owner statistics records");
    httpHdrCcInitialize();
    if (!httpHeaderStatsRegistered) {
        cachemgrRegister("http_headers", "HTTP Header Statistics", httpHeaderStatsReport, 0, 1);
        httpHeaderStatsRegistered = 1;
    }
    debug(55, 3, "Http Headers initialized.\n");
}

// Clears the pointer so that a later httpHeaderBuildTables builds afresh. Entries freed after this
// point skip their alive counter, see httpHeaderEntryFree.
void httpHeaderFinish(void)
{
    httpHeaderDestroyFieldsInfo(Headers, HDR_ENUM_END);
    Headers = nullptr;
    httpHdrCcFinish();
}

static inline int relaxedLevel(void)
{
    // (r) messages: level 2 when "on", level 1 otherwise
    return httpHeaderRelaxedParser > 0 ? 2 : 1;
}

// The one list behind the id test, the name test and the hiding in httpHeaderDebugText. A new
// credential field needs both its id and its spelling here.
static const struct {
    const char *name;
    HttpHeaderId id;
} SecretFields[] = {
    {"Authorization", HDR_AUTHORIZATION},
    {"Proxy-Authorization", HDR_PROXY_AUTHORIZATION},
    {"Cookie", HDR_COOKIE},
    {"Set-Cookie", HDR_SET_COOKIE},
    // Connection-bound schemes carry handshake messages in their challenges.
    {"WWW-Authenticate", HDR_WWW_AUTHENTICATE},
    {"Proxy-Authenticate", HDR_PROXY_AUTHENTICATE},
};

int httpHeaderIdIsSecret(HttpHeaderId id)
{
    for (const auto &f : SecretFields)
        if (f.id == id)
            return 1;
    return 0;
}

int httpHeaderNameIsSecret(const char *name)
{
    for (const auto &f : SecretFields)
        if (strcasecmp(name, f.name) == 0)
            return 1;
    return 0;
}

// The length of a field name at p whose value is a secret when p starts
// such a line, else 0.
static size_t httpHeaderSecretNameAt(const char *p, const char *end)
{
    for (const auto &f : SecretFields) {
        const char *name = f.name;
        size_t l = strlen(name);
        // The strict length test makes sure that p[l] can be read. Looking at the byte after the
        // name keeps "Cookie2:" from matching "Cookie".
        if ((size_t)(end - p) > l && strncasecmp(p, name, l) == 0 && (p[l] == ':' || (p[l] == ' ' || p[l] == '\t')))
            return l;
    }
    return 0;
}

// The result lives in one static buffer that the next call overwrites, so a log statement can use
// it only once. Output stops after about 511 input bytes, and a null start gives an empty text.
// For example the bytes a, LF, b come out as a\x0ab.
const char *httpHeaderDebugText(const char *start, const char *end)
{
    // Outside text in a log line: line breaks, other control bytes and
    // 8-bit bytes are escaped so that a peer cannot forge cache.log lines
    // nor put raw bytes into it, and the values of credential and cookie
    // lines are hidden.
    static char buf[512 * 4 + 16];
    static const char hex[] = "0123456789abcdef";
    static const char hidden[] = ": [hidden]";
    size_t o = 0;
    int n = 0;
    if (!start)
        return "";
    for (const char *p = start; p < end && n < 511; ++p, ++n) {
        if (p == start || p[-1] == '\n') {
            if (size_t l = httpHeaderSecretNameAt(p, end)) {
                memcpy(buf + o, p, l);
                memcpy(buf + o + l, hidden, sizeof(hidden) - 1);
                o += l + sizeof(hidden) - 1;
                // The name counts towards the input limit, the hidden value does not, so fields
                // after a long cookie still show up in the log.
                n += (int)l;
                // skip the value, with the lines folded into it; the last
                // line break itself is escaped as usual
                const char *q = (const char *)memchr(p, '\n', end - p);
                while (q && q + 1 < end && (q[1] == ' ' || q[1] == '\t'))
                    q = (const char *)memchr(q + 1, '\n', end - q - 1);
                if (!q)
                    q = end;
                else if (q[-1] == '\r')
                    --q;
                // The loop's own increment moves p to q, the line break or the end, which then
                // goes through the normal escaping.
                p = q - 1;
                continue;
            }
        }
        unsigned char c = (unsigned char)*p;
        if (c < 32 || c >= 127) {
            buf[o++] = '\\';
            buf[o++] = 'x';
            buf[o++] = hex[c >> 4];
            buf[o++] = hex[c & 15];
        } else {
            buf[o++] = (char)c;
        }
    }
    buf[o] = '\0';
    return buf;
}

// The entry slots come from the string pools (16 or 64 slots exactly fill
// the 128- and 512-byte pools) and from the heap only beyond 64 fields: a
// header is made for every message, and its vector must cost no heap
// allocation. Sizes are always exact pool sizes or heap blocks, so the
// capacity alone gives back the size to free.
static void httpHeaderEntriesReserve(HttpHeader *hdr)
{
    Array *a = &hdr->entries;
    if (a->count < a->capacity)
        return;
    // Capacities run 16, 64, 128, 256 and so on. With 8-byte pointers the first two are 128 and
    // 512 bytes.
    const int capacity = a->capacity ? a->capacity * (a->capacity < 64 ? 4 : 2) : 16;
    size_t gross = 0;
    void **items = static_cast<void **>(memStringAlloc((size_t)capacity * sizeof(void *), &gross));
    // The block is later freed by a size computed from the capacity alone, so the allocator must
    // not have rounded the request up.
    assert(gross == (size_t)capacity * sizeof(void *));
    if (a->count)
        memcpy(items, a->items, (size_t)a->count * sizeof(void *));
    // Spare slots are null, which the loops over the entries read as "no entry".
    memset(items + a->count, 0, (size_t)(capacity - a->count) * sizeof(void *));
    // Must come after the copy above, and uses the old capacity, which is still in place here.
    if (a->items)
        memStringFree((size_t)a->capacity * sizeof(void *), a->items);
    a->items = items;
    a->capacity = capacity;
}

// Frees the slot array only; the entries must have been freed or moved before. The array ends
// empty and can grow again.
static void httpHeaderEntriesRelease(HttpHeader *hdr)
{
    Array *a = &hdr->entries;
    if (a->items)
        memStringFree((size_t)a->capacity * sizeof(void *), a->items);
    arrayInit(a);
}

// Overwrites the fields without releasing anything, so a header already in use must go through
// httpHeaderClean first or its entries are lost. The owner picks the statistics record and, in
// parsing, how a bad field is treated.
void httpHeaderSetup(HttpHeader *hdr, HttpHeaderOwner owner)
{
    assert(hdr);
    assert(owner > hoNone && owner < hoEnd);
    httpHeaderBuildTables();
    arrayInit(&hdr->entries);
    hdr->mask = 0;
    hdr->owner = owner;
    hdr->len = 0;
}

// Frees the entries and the slot array and books the header in its owner's statistics. The owner
// field is kept, but httpHeaderSetup is the way to put the header to use again.
void httpHeaderClean(HttpHeader *hdr)
{
    assert(hdr);
    assert(hdr->owner > hoNone && hdr->owner < hoEnd);
    HttpHeaderStat *st = &HttpHeaderStats[hdr->owner];
    if (hdr->entries.count) {
        // The count is of slots, including those emptied by removals. Clamping to the last bin
        // keeps the index inside the array.
        int bin = hdr->entries.count < HDR_FIELDS_BINS ? hdr->entries.count : HDR_FIELDS_BINS - 1;
        st->hdrUCountDistr[bin]++;
    }
    st->destroyedCount++;
    if (hdr->entries.count)
        st->busyDestroyedCount++;
    for (int i = 0; i < hdr->entries.count; ++i) {
        auto *e = static_cast<HttpHeaderEntry *>(hdr->entries.items[i]);
        if (!e)
            continue;
        if (e->id < 0 || e->id >= HDR_ENUM_END) {
            debug(55, 0, "httpHeaderClean BUG: entry[%d] is invalid (%d). Ignored.\n", i, (int)e->id);
            continue;
        }
        st->fieldTypeDistr[e->id]++;
        httpHeaderEntryFree(e);
        hdr->entries.items[i] = nullptr;
    }
    httpHeaderEntriesRelease(hdr);
    hdr->mask = 0;
    hdr->len = 0;
}

// Empties the header and keeps its owner. The constant 0 lets the parser write "return
// httpHeaderReinit(hdr)" for a refused block, so the caller is left with no half-parsed fields.
int httpHeaderReinit(HttpHeader *hdr)
{
    HttpHeaderOwner owner = hdr->owner;
    httpHeaderClean(hdr);
    httpHeaderSetup(hdr, owner);
    return 0;
}

// Every field of every message is looked up by name: an open-addressed
// table over the static definitions answers with one hash of the name and,
// nearly always, one comparison, where a scan compared it with every known
// name of the same length. The hash folds letters to one case; the
// comparison decides.
#define HDR_NAME_SLOTS 256
static unsigned char HdrNameSlots[HDR_NAME_SLOTS]; // id + 1, 0 when empty
static unsigned char HdrNameLengths[HDR_ENUM_END];
static const char *HdrNames[HDR_ENUM_END];

// Setting bit 0x20 makes both cases of a letter hash alike; it also merges some other characters,
// which is harmless because names are compared afterwards. "Age" starts from its length 3 and goes
// 190, 5993, 185884, which gives slot 28 of 256.
static unsigned httpHeaderNameHash(const char *name, int length)
{
    unsigned h = (unsigned)length;
    for (int i = 0; i < length; ++i)
        h = h * 31 + ((unsigned char)name[i] | 0x20);
    return h;
}

// Runs once, on the first lookup, and needs only the static definitions, so names can be looked up
// before httpHeaderInitialize.
static void httpHeaderBuildNameIndex(void)
{
    static bool built = false;
    if (built)
        return;
    built = true;
    // Under half full, the table has free slots left, which is what ends both the insertion loop
    // below and the search for an unknown name. The bound also keeps id + 1 within an unsigned
    // char.
    static_assert(HDR_ENUM_END < HDR_NAME_SLOTS / 2, "the name table stays sparse");
    for (const HttpFieldDef &def : HeaderFieldDefs) {
        // HDR_OTHER's table name "Other:" never matches a field name.
        if (def.id >= HDR_OTHER)
            continue;
        const int length = (int)strlen(def.name);
        HdrNameLengths[def.id] = (unsigned char)length;
        HdrNames[def.id] = def.name;
        unsigned slot = httpHeaderNameHash(def.name, length) % HDR_NAME_SLOTS;
        // A taken slot sends the name on to the next free one, wrapping at the end. The lookup
        // follows the same path, so a slot must not be emptied later.
        while (HdrNameSlots[slot])
            slot = (slot + 1) % HDR_NAME_SLOTS;
        HdrNameSlots[slot] = (unsigned char)(def.id + 1);
    }
}

// A negative length means that name ends in NUL; otherwise exactly length bytes are read and no
// NUL is needed. Unknown names, the empty name included, give HDR_OTHER.
HttpHeaderId httpHeaderIdOfName(const char *name, int length)
{
    httpHeaderBuildNameIndex();
    if (length < 0)
        length = (int)strlen(name);
    for (unsigned slot = httpHeaderNameHash(name, length) % HDR_NAME_SLOTS; HdrNameSlots[slot];
         slot = (slot + 1) % HDR_NAME_SLOTS) {
        const int id = HdrNameSlots[slot] - 1;
        // Lengths are compared first, so "Accept" does not match the start of "Accept-Charset".
        if (HdrNameLengths[id] == length && strncasecmp(name, HdrNames[id], length) == 0)
            return (HttpHeaderId)id;
    }
    return HDR_OTHER;
}

const char *httpHeaderNameOfId(HttpHeaderId id)
{
    httpHeaderBuildTables();
    assert(id >= 0 && id < HDR_ENUM_END);
    return strBuf(Headers[id].name);
}

HttpFieldType httpHeaderTypeOfId(HttpHeaderId id)
{
    httpHeaderBuildTables();
    assert(id >= 0 && id < HDR_ENUM_END);
    // Headers is indexed by id; the static table is not (Referer stands
    // before Request-Range there).
    return Headers[id].type;
}

// Reads the mask without building the tables, so they must exist already; otherwise the answer is
// 0 for any id.
int httpHeaderIsList(HttpHeaderId id)
{
    return httpFieldMaskTest(ListHeadersMask, id);
}

// Notes one attempt to interpret a field's value; the typed getters report here. The page derives
// its error column from the two counters.
void httpHeaderCountParse(HttpHeaderId id, int ok)
{
    httpHeaderBuildTables();
    assert(id >= 0 && id < HDR_ENUM_END);
    Headers[id].stat.parsCount++;
    if (!ok)
        Headers[id].stat.errCount++;
}

// ---- entries -------------------------------------------------------------

HttpHeaderEntry *httpHeaderEntryNewLen(HttpHeaderId id, const char *name, int nameLen, const char *value, int valueLen)
{
    // For a known id the name argument is ignored and the table's spelling is used, so
    // "content-length" from a peer is sent on as "Content-Length". Only HDR_OTHER keeps the given
    // name.
    httpHeaderBuildTables();
    assert(id >= 0 && id < HDR_ENUM_END);
    auto *e = static_cast<HttpHeaderEntry *>(memTypeAlloc(MEM_HTTP_HDR_ENTRY));
    e->id = id;
    int rc;
    if (id != HDR_OTHER) {
        // The table's names are static text: every entry of a known field
        // points at it instead of taking a string of its own.
        stringFromStatic(&e->name, strBuf(Headers[id].name), strLen(Headers[id].name));
        rc = 0;
    } else {
        rc = stringFromBytes(&e->name, name, nameLen);
    }
    // A null value becomes an empty one. The value is skipped when the name has already failed.
    if (rc == 0)
        rc = stringFromBytes(&e->value, value ? value : "", value ? valueLen : 0);
    // Text that does not fit a String yields null, with nothing left allocated and the alive
    // counter untouched.
    if (rc < 0) {
        stringRelease(&e->name);
        stringRelease(&e->value);
        memTypeFree(e, MEM_HTTP_HDR_ENTRY);
        return nullptr;
    }
    Headers[id].stat.aliveCount++;
    return e;
}

// For text known to fit, because a failure stops at the assert. Text of outside size goes through
// httpHeaderEntryNewLen, which reports the failure by returning null.
HttpHeaderEntry *httpHeaderEntryNew(HttpHeaderId id, const char *name, const char *value)
{
    HttpHeaderEntry *e =
        httpHeaderEntryNewLen(id, name, name ? (int)strlen(name) : 0, value, value ? (int)strlen(value) : 0);
    // Our own values (typed adders, copies) always fit.
    assert(e);
    return e;
}

// The entry must already be out of its header: neither the slot, the mask nor the length is
// updated here.
void httpHeaderEntryFree(HttpHeaderEntry *e)
{
    assert(e);
    assert(e->id >= 0 && e->id < HDR_ENUM_END);
    stringRelease(&e->name);
    stringRelease(&e->value);
    // Headers is null after httpHeaderFinish, and an entry may still be freed then.
    if (Headers)
        Headers[e->id].stat.aliveCount--;
    memTypeFree(e, MEM_HTTP_HDR_ENTRY);
}

HttpHeaderEntry *httpHeaderEntryCopy(const HttpHeaderEntry *e)
{
    return httpHeaderEntryNewLen(e->id, strBuf(e->name), strLen(e->name), strBuf(e->value), strLen(e->value));
}

void httpHeaderEntryPack(const HttpHeaderEntry *e, Packer *p)
{
    const char *name = strBuf(e->name) ? strBuf(e->name) : "";
    const char *value = strBuf(e->value) ? strBuf(e->value) : "";
    const int nlen = strLen(e->name), vlen = strLen(e->value);
    // A line that fits goes to the packer in one piece: every field of every
    // head we send is packed here, and each piece costs a trip through the
    // packer to its buffer.
    char line[256];
    // The 4 is ": " plus CR LF. "Age" with "5" takes 3 + 1 + 4 = 8 bytes; name and value together
    // may take up to 252 bytes here.
    if (nlen + vlen + 4 <= (int)sizeof(line)) {
        memcpy(line, name, nlen);
        memcpy(line + nlen, ": ", 2);
        memcpy(line + nlen + 2, value, vlen);
        memcpy(line + nlen + 2 + vlen, "\r\n", 2);
        packerAppendBytes(p, line, nlen + vlen + 4);
        return;
    }
    packerAppendBytes(p, name, nlen);
    packerAppendBytes(p, ": ", 2);
    packerAppendBytes(p, value, vlen);
    packerAppendBytes(p, "\r\n", 2);
}

// Must agree with what httpHeaderEntryPack writes, because hdr->len is the sum of these lengths
// and removals subtract them again.
static int httpHeaderEntryLen(const HttpHeaderEntry *e)
{
    return strLen(e->name) + strLen(e->value) + 4;
}

// Bookkeeping shared by appending and inserting. An id whose bit is already set counts as a
// repeat, which for HDR_OTHER also covers two unknown fields with different names.
static void httpHeaderNoteAdded(HttpHeader *hdr, const HttpHeaderEntry *e)
{
    if (httpFieldMaskTest(hdr->mask, e->id))
        Headers[e->id].stat.repCount++;
    else
        httpFieldMaskSet(&hdr->mask, e->id);
    hdr->len += httpHeaderEntryLen(e);
}

// The header takes over the entry and frees it in httpHeaderClean or on removal. Space is reserved
// first so that the array helper finds a free slot and does not have to grow memory that comes
// from the string pools.
void httpHeaderAppendEntry(HttpHeader *hdr, HttpHeaderEntry *e)
{
    assert(hdr && e);
    assert(e->id >= 0 && e->id < HDR_ENUM_END);
    httpHeaderEntriesReserve(hdr);
    arrayAppend(&hdr->entries, e);
    httpHeaderNoteAdded(hdr, e);
}

// A negative position means the front. Entries behind the new one move up, so positions held by a
// caller no longer fit.
void httpHeaderInsertAt(HttpHeader *hdr, HttpHeaderEntry *e, HttpHeaderPos pos)
{
    assert(hdr && e);
    assert(e->id >= 0 && e->id < HDR_ENUM_END);
    httpHeaderEntriesReserve(hdr);
    arrayInsert(&hdr->entries, e, pos < 0 ? 0 : pos);
    httpHeaderNoteAdded(hdr, e);
}

// Frees the entry and leaves its slot null, so the other positions stay valid and a loop over
// httpHeaderNextEntry may remove the entry it has just been given.
void httpHeaderRemoveAt(HttpHeader *hdr, HttpHeaderPos pos)
{
    assert(pos >= 0 && pos < hdr->entries.count);
    auto *e = static_cast<HttpHeaderEntry *>(hdr->entries.items[pos]);
    assert(e);
    hdr->entries.items[pos] = nullptr;
    hdr->len -= httpHeaderEntryLen(e);
    assert(hdr->len >= 0);
    HttpHeaderId id = e->id;
    httpHeaderEntryFree(e);
    // Keep the mask exact: a later lookup trusts that a set bit means an
    // entry exists (e.g. after header_access removed the only one).
    for (int i = 0; i < hdr->entries.count; ++i) {
        auto *o = static_cast<HttpHeaderEntry *>(hdr->entries.items[i]);
        if (o && o->id == id)
            return;
    }
    httpFieldMaskClr(&hdr->mask, id);
}

// Removes all entries of a known id and returns how many there were. HDR_OTHER is refused because
// it would take out unrelated unknown fields together; use httpHeaderRemoveByName for those.
int httpHeaderRemoveById(HttpHeader *hdr, HttpHeaderId id)
{
    assert(id != HDR_OTHER);
    assert(id >= 0 && id < HDR_ENUM_END);
    if (!httpFieldMaskTest(hdr->mask, id))
        return 0;
    int count = 0;
    for (int i = 0; i < hdr->entries.count; ++i) {
        auto *e = static_cast<HttpHeaderEntry *>(hdr->entries.items[i]);
        if (e && e->id == id) {
            hdr->entries.items[i] = nullptr;
            hdr->len -= httpHeaderEntryLen(e);
            httpHeaderEntryFree(e);
            ++count;
        }
    }
    // A set mask bit promises at least one entry, so finding none means that the mask and the
    // entries have drifted apart.
    assert(count);
    assert(hdr->len >= 0);
    httpFieldMaskClr(&hdr->mask, id);
    return count;
}

// Works for unknown fields too, as it compares text without regard to case. The mask is rebuilt in
// the same pass from the entries that stay, so HDR_OTHER keeps its bit as long as some other
// unknown field remains.
int httpHeaderRemoveByName(HttpHeader *hdr, const char *name)
{
    int count = 0;
    hdr->mask = 0;
    for (int i = 0; i < hdr->entries.count; ++i) {
        auto *e = static_cast<HttpHeaderEntry *>(hdr->entries.items[i]);
        if (!e)
            continue;
        if (strBuf(e->name) && strcasecmp(strBuf(e->name), name) == 0) {
            hdr->entries.items[i] = nullptr;
            hdr->len -= httpHeaderEntryLen(e);
            httpHeaderEntryFree(e);
            ++count;
        } else {
            httpFieldMaskSet(&hdr->mask, e->id);
        }
    }
    return count;
}

// Skips slots emptied by removals. Start at HttpHeaderInitPos; once null has been returned the
// position stands at the end, and a further call with it fails the assert.
HttpHeaderEntry *httpHeaderNextEntry(const HttpHeader *hdr, HttpHeaderPos *pos)
{
    assert(hdr && pos);
    assert(*pos >= HttpHeaderInitPos && *pos < hdr->entries.count);
    for ((*pos)++; *pos < hdr->entries.count; (*pos)++) {
        if (hdr->entries.items[*pos])
            return static_cast<HttpHeaderEntry *>(hdr->entries.items[*pos]);
    }
    return nullptr;
}

// Not for list fields: those may be spread over several entries and have to be read through
// httpHeaderJoinList. The mask answers for an absent field without a scan.
static HttpHeaderEntry *httpHeaderFindEntry(const HttpHeader *hdr, HttpHeaderId id, int last)
{
    assert(id >= 0 && id < HDR_OTHER);
    assert(!httpHeaderIsList(id));
    if (!httpFieldMaskTest(hdr->mask, id))
        return nullptr;
    HttpHeaderEntry *result = nullptr;
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(hdr, &pos))) {
        if (e->id == id) {
            result = e;
            if (!last)
                break;
        }
    }
    assert(result); // the mask is exact
    return result;
}

HttpHeaderEntry *httpHeaderLookupEntry(const HttpHeader *hdr, HttpHeaderId id)
{
    return httpHeaderFindEntry(hdr, id, 0);
}

HttpHeaderEntry *httpHeaderLookupLastEntry(const HttpHeader *hdr, HttpHeaderId id)
{
    return httpHeaderFindEntry(hdr, id, 1);
}

int httpHeaderContains(const HttpHeader *hdr, HttpHeaderId id)
{
    assert(id >= 0 && id < HDR_OTHER);
    return httpFieldMaskTest(hdr->mask, id);
}

// Copies entries behind those already in dest and replaces nothing. The two headers must differ,
// since the loop would otherwise keep meeting the entries it has just appended.
void httpHeaderAppendAll(HttpHeader *dest, const HttpHeader *src)
{
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(src, &pos))) {
        HttpHeaderEntry *c = httpHeaderEntryCopy(e);
        if (c)
            httpHeaderAppendEntry(dest, c);
    }
}

// Like httpHeaderAppendAll, but books the copy in the statistics as if the fields had been parsed.
// An entry that cannot be copied is left out.
void httpHeaderCopyParsed(HttpHeader *dest, const HttpHeader *src)
{
    HttpHeaderStats[dest->owner].parsedCount++;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(src, &pos))) {
        HttpHeaderEntry *c = httpHeaderEntryCopy(e);
        if (!c)
            continue;
        Headers[c->id].stat.seenCount++;
        httpHeaderAppendEntry(dest, c);
    }
}

// Fields whose bit is in skip are neither removed nor copied; the HDR_OTHER bit covers all unknown
// fields at once. Fields found only in old stay. The two headers must be different objects.
void httpHeaderRefreshFrom(HttpHeader *old, const HttpHeader *fresh, HttpFieldMask skip)
{
    // First remove every field that fresh carries, then append all of
    // fresh's lines: a field that fresh repeats keeps all its lines.
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(fresh, &pos))) {
        if (httpFieldMaskTest(skip, e->id))
            continue;
        // Going by name keeps unknown fields apart, which all share HDR_OTHER. When fresh repeats
        // a field, the second call finds nothing left to remove.
        httpHeaderRemoveByName(old, strBuf(e->name));
    }
    // A cached reply is refreshed again and again: close the gaps the
    // removals left, or its slot array grows with every refresh.
    int kept = 0;
    // Entries move down in order: slots A, null, B become A, B and the count drops from 3 to 2.
    // Mask and length do not change, as they describe entries and not slots.
    for (int i = 0; i < old->entries.count; ++i) {
        if (old->entries.items[i])
            old->entries.items[kept++] = old->entries.items[i];
    }
    old->entries.count = kept;
    pos = HttpHeaderInitPos;
    while ((e = httpHeaderNextEntry(fresh, &pos))) {
        if (httpFieldMaskTest(skip, e->id))
            continue;
        HttpHeaderEntry *c = httpHeaderEntryCopy(e);
        if (c)
            httpHeaderAppendEntry(old, c);
    }
}

// ---- parsing -------------------------------------------------------------

static inline int isBlank(int c)
{
    return c == ' ' || c == '\t';
}

static inline int isWhite(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Turns one field, without its final line break, into a new entry that belongs to the caller.
// Returns null when there is no colon, no name, or a name or value too long for a String. Folded
// lines may still be inside the range.
HttpHeaderEntry *httpHeaderEntryFromLine(const char *field_start, const char *field_end)
{
    HeaderEntryParsedCount++;
    const char *colon = (const char *)memchr(field_start, ':', field_end - field_start);
    if (!colon)
        return nullptr;
    int name_len = (int)(colon - field_start);
    if (name_len <= 0)
        return nullptr;
    if (name_len >= 65535) {
        debug(55, 1, "WARNING: ignoring header name of %d bytes\n", name_len);
        return nullptr;
    }
    // In relaxed mode "Name : x" is read as "Name". In strict mode the blank stays in the name,
    // which then matches no known field and fails the token check in httpHeaderParseBlock.
    if (httpHeaderRelaxedParser && isWhite((unsigned char)field_start[name_len - 1])) {
        debug(55, relaxedLevel(), "NOTICE: Whitespace after header name in '%s'\n",
              httpHeaderDebugText(field_start, field_end));
        while (name_len > 0 && isWhite((unsigned char)field_start[name_len - 1]))
            --name_len;
        if (!name_len)
            return nullptr;
    }
    HttpHeaderId id = httpHeaderIdOfName(field_start, name_len);
    const char *value = colon + 1;
    // Only white space around the value is cut. A value of nothing but white space ends up empty,
    // which is allowed.
    while (value < field_end && isWhite((unsigned char)*value))
        ++value;
    const char *vend = field_end;
    while (vend > value && isWhite((unsigned char)vend[-1]))
        --vend;
    int value_len = (int)(vend - value);
    if (value_len >= 65535) {
        char name[64];
        int n = name_len < 63 ? name_len : 63;
        memcpy(name, field_start, n);
        name[n] = '\0';
        // The name is copied into a short buffer first, because the log helper takes a range and
        // the huge value should stay out of it.
        debug(55, 1, "WARNING: ignoring '%s' header of %d bytes\n", httpHeaderDebugText(name, name + n), value_len);
        return nullptr;
    }
    // A folded value is unfolded: each line break with the blanks after it
    // becomes one blank. Forwarded folded, a next hop that does not know
    // folding would read the continuation as a field of its own (a
    // "Content-Length" hidden in another field's value).
    std::string unfolded;
    if (memchr(value, '\n', value_len)) {
        unfolded.reserve(value_len);
        for (const char *p = value; p < vend;) {
            if (*p == '\r' || *p == '\n') {
                // Swallows the whole run of line breaks and blanks, so several folds in a row give
                // one blank. "1", CR, LF, blank, "2" becomes "1 2". Blanks before the break are
                // kept.
                while (p < vend && (*p == '\r' || *p == '\n' || isBlank((unsigned char)*p)))
                    ++p;
                unfolded += ' ';
                continue;
            }
            unfolded += *p++;
        }
        // From here value points into the local string, so the entry has to be made before this
        // function returns.
        value = unfolded.data();
        value_len = (int)unfolded.size();
    }
    HttpHeaderEntry *e = httpHeaderEntryNewLen(id, field_start, name_len, value, value_len);
    if (!e)
        return nullptr;
    Headers[id].stat.seenCount++;
    return e;
}

// The bytes a field name may hold, as a table: every name of every parsed
// head is checked byte by byte.
static constexpr std::array<bool, 256> httpHeaderTokenChars = [] {
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    // Fills both cases in one pass: the distance from 'A' to 'a' carries c over to its lower-case
    // twin.
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = t[c + 'a' - 'A'] = true;
    for (const char *p = "!#$%&'*+-.^_`|~"; *p; ++p)
        t[(unsigned char)*p] = true;
    return t;
}();

static bool httpHeaderIsTokenChar(unsigned char c)
{
    return httpHeaderTokenChars[c];
}

// Why a parsed field cannot be kept, NULL when it can: a name that is not
// a token, or a value with a control byte other than the tab.
static const char *httpHeaderEntryFault(const HttpHeaderEntry *e)
{
    // Unsigned bytes matter here: as signed chars, bytes from 128 up would be negative, fail the
    // test below 32 and make 8-bit text in a value a fault.
    const unsigned char *p = (const unsigned char *)strBuf(e->name);
    for (int i = 0; i < strLen(e->name); ++i)
        if (!httpHeaderIsTokenChar(p[i]))
            return "a name that is no token";
    p = (const unsigned char *)strBuf(e->value);
    for (int i = 0; i < strLen(e->value); ++i)
        if ((p[i] < 32 && p[i] != '\t') || p[i] == 127)
            return "a control byte";
    return nullptr;
}

// A Content-Length value that frames a message: one or more digits and
// nothing else, within 63 bits.
static int httpHeaderContentLengthValid(const HttpHeaderEntry *e)
{
    const char *v = strBuf(e->value);
    int len = strLen(e->value);
    // The span of digits must cover the whole value, so signs, blanks, commas and the empty value
    // fail. Only the range is then left to httpValueParseSize.
    if (!v || len == 0 || (int)strspn(v, "0123456789") != len)
        return 0;
    int64_t size;
    return httpValueParseSize(v, &size);
}

// Splits a block into fields and appends them to whatever hdr already holds. Returns 1 on success,
// and an empty block succeeds. On refusal it returns 0 and hdr is empty, including entries it held
// before the call. The buffer must be writable, since stray CRs are overwritten in place.
int httpHeaderParseBlock(HttpHeader *hdr, char *header_start, const char *header_end)
{
    assert(hdr);
    assert(header_start && header_end && header_start <= header_end);
    httpHeaderBuildTables();
    HttpHeaderStats[hdr->owner].parsedCount++;
    debug(55, 7, "parsing hdr: (%p)\n%s\n", (void *)hdr, httpHeaderDebugText(header_start, header_end));
    // Checked before anything else, as later steps such as strcmp and strspn would stop at the NUL
    // and judge only part of a value.
    if (memchr(header_start, '\0', header_end - header_start)) {
        debug(55, 1, "WARNING: HTTP header contains NULL characters {%s}\n",
              httpHeaderDebugText(header_start, header_end));
        return httpHeaderReinit(hdr);
    }
    char *field_start = header_start;
    while (field_start < header_end) {
        char *field_ptr = field_start;
        char *field_end;
        // Gathers one field with its continuation lines. With "A: 1", a line " 2" and then "B: 3",
        // the first field runs from "A" to "2" and field_ptr ends at "B". Inner line breaks stay
        // in and are unfolded by httpHeaderEntryFromLine.
        do {
            char *this_line = field_ptr;
            field_ptr = (char *)memchr(field_ptr, '\n', header_end - field_ptr);
            if (!field_ptr)
                return httpHeaderReinit(hdr); // incomplete line
            field_end = field_ptr;
            ++field_ptr; // the next line
            // The line may end in LF alone or in CR LF; field_end is left in front of either.
            if (field_end > this_line && field_end[-1] == '\r') {
                --field_end;
                // Strict mode leaves the second CR in place, and the check for stray CRs below
                // then refuses the block.
                if (httpHeaderRelaxedParser && field_end > this_line + 1 && field_end[-1] == '\r') {
                    debug(55, relaxedLevel(), "WARNING: Double CR characters in HTTP header {%s}\n",
                          httpHeaderDebugText(field_start, field_end));
                    --field_end;
                }
            }
            if (memchr(this_line, '\r', field_end - this_line)) {
                debug(55, 1, "WARNING: suspicious CR characters in HTTP header {%s}\n",
                      httpHeaderDebugText(field_start, field_end));
                if (!httpHeaderRelaxedParser)
                    return httpHeaderReinit(hdr);
                // A CR inside a line could pass for a line break at another reader, so relaxed
                // mode blanks it. Line ends are not touched, as the search stops at field_end.
                for (char *p = this_line; (p = (char *)memchr(p, '\r', field_end - p)); ++p)
                    *p = ' ';
            }
            // Catches a continuation line that holds nothing but its one leading blank, which
            // another reader could take for the empty line that ends the headers.
            if (this_line + 1 == field_end && this_line > field_start) {
                debug(55, 1, "WARNING: Blank continuation line in HTTP header {%s}\n",
                      httpHeaderDebugText(header_start, header_end));
                return httpHeaderReinit(hdr);
            }
        } while (field_ptr < header_end && isBlank((unsigned char)*field_ptr));
        // An empty line may only be the last one. Bytes after it mean that the block was cut at
        // the wrong place or holds a second set of fields.
        if (field_start == field_end) {
            if (field_ptr < header_end) {
                debug(55, 1, "WARNING: unparseable HTTP header field near {%s}\n",
                      httpHeaderDebugText(field_start, header_end));
                return httpHeaderReinit(hdr);
            }
            break; // the terminating empty line
        }
        HttpHeaderEntry *e = httpHeaderEntryFromLine(field_start, field_end);
        if (!e) {
            debug(55, 1, "WARNING: unparseable HTTP header field {%s}\n", httpHeaderDebugText(field_start, field_end));
            debug(55, relaxedLevel(), " in {%s}\n", httpHeaderDebugText(header_start, header_end));
            // Relaxed mode drops just the bad line and goes on behind it; strict mode gives up the
            // whole block.
            if (!httpHeaderRelaxedParser)
                return httpHeaderReinit(hdr);
            field_start = field_ptr;
            continue;
        }
        if (e->id == HDR_CONTENT_LENGTH && !httpHeaderContentLengthValid(e)) {
            // A length that is not plain digits ("+5", "5abc", "5, 6", a
            // folded line, an overflow) is read one way here and another
            // way by the next hop: the message cannot be framed safely.
            debug(55, 1, "WARNING: Unparseable content-length '%s'\n",
                  httpHeaderDebugText(strBuf(e->value), strBuf(e->value) + strLen(e->value)));
            httpHeaderEntryFree(e);
            return httpHeaderReinit(hdr);
        }
        // Runs after the digit check, so both values are plain numbers by now. They are compared
        // as text: "5" and "5" are a repeat, while "5" and "05" count as a conflict.
        if (e->id == HDR_CONTENT_LENGTH && httpFieldMaskTest(hdr->mask, HDR_CONTENT_LENGTH)) {
            HttpHeaderEntry *old = httpHeaderLookupEntry(hdr, HDR_CONTENT_LENGTH);
            if (strcmp(strBuf(old->value) ? strBuf(old->value) : "", strBuf(e->value) ? strBuf(e->value) : "") == 0) {
                debug(55, relaxedLevel(), "NOTICE: found double content-length header\n");
                // The first entry stays and the repeat is dropped, so only one length is passed
                // on.
                httpHeaderEntryFree(e);
                if (!httpHeaderRelaxedParser)
                    return httpHeaderReinit(hdr);
                field_start = field_ptr;
                continue;
            }
            // Two different lengths let the message be framed two ways (one
            // way by us, another by the next hop): refused in every mode.
            debug(55, relaxedLevel(), "WARNING: found two conflicting content-length headers in {%s}\n",
                  httpHeaderDebugText(header_start, header_end));
            httpHeaderEntryFree(e);
            return httpHeaderReinit(hdr);
        }
        if (const char *why = httpHeaderEntryFault(e)) {
            // A name with a blank or a control byte, or a value with a
            // control byte, is read one way here and another by the next
            // hop (a line break inside a name would become a line of its
            // own when forwarded, "Content-Length\v" is white space to
            // some): a request with one is refused, a reply loses the field.
            debug(55, relaxedLevel(), "WARNING: %s in HTTP header field {%s}\n", why,
                  httpHeaderDebugText(field_start, field_end));
            httpHeaderEntryFree(e);
            if (hdr->owner == hoRequest)
                return httpHeaderReinit(hdr);
            HttpHeaderStats[hdr->owner].invalidFieldCount++;
            field_start = field_ptr;
            continue;
        }
        // From here the header owns the entry. The branches above that leave or continue with an
        // entry in hand have to free it themselves.
        httpHeaderAppendEntry(hdr, e);
        field_start = field_ptr;
    }
    return 1;
}

// Writes the field lines only. The empty line that ends a header block is left to the caller.
void httpHeaderPackFields(const HttpHeader *hdr, Packer *p)
{
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(hdr, &pos)))
        httpHeaderEntryPack(e, p);
}

// ---- typed adders --------------------------------------------------------

static void httpHeaderCheckType(HttpHeaderId id, HttpFieldType type)
{
    // Guards the typed adders and getters against an id whose table type differs, such as asking
    // for Content-Length, an ftSize field, through httpHeaderIntValue.
    assert(httpHeaderTypeOfId(id) == type);
}

// Appends without looking for an existing entry, as the other adders do; remove the old one first
// where a field must be single. Negative numbers are refused because -1 means "absent" to the
// getters.
void httpHeaderAddInt(HttpHeader *hdr, HttpHeaderId id, int number)
{
    httpHeaderCheckType(id, ftInt);
    assert(number >= 0);
    httpHeaderAppendEntry(hdr, httpHeaderEntryNew(id, nullptr, xintToText(number)));
}

void httpHeaderAddSize(HttpHeader *hdr, HttpHeaderId id, int64_t number)
{
    httpHeaderCheckType(id, ftSize);
    assert(number >= 0);
    char buf[32];
    snprintf(buf, sizeof(buf), "%" PRId64, number);
    httpHeaderAppendEntry(hdr, httpHeaderEntryNew(id, nullptr, buf));
}

void httpHeaderAddTime(HttpHeader *hdr, HttpHeaderId id, time_t htime)
{
    httpHeaderCheckType(id, ftDate_1123);
    assert(htime >= 0);
    httpHeaderAppendEntry(hdr, httpHeaderEntryNew(id, nullptr, rfc1123Format(htime)));
}

// For a date that must stand at a given place, such as in front of the other fields. A negative
// position puts it first.
void httpHeaderInsertTimeAt(HttpHeader *hdr, HttpHeaderId id, time_t htime, HttpHeaderPos pos)
{
    httpHeaderCheckType(id, ftDate_1123);
    assert(htime >= 0);
    httpHeaderInsertAt(hdr, httpHeaderEntryNew(id, nullptr, rfc1123Format(htime)), pos);
}

// Appends a new entry of outside-sized text, or logs that it does not fit.
static void httpHeaderAddText(HttpHeader *hdr, HttpHeaderId id, const char *name, const char *value)
{
    size_t nlen = name ? strlen(name) : 0;
    size_t vlen = strlen(value);
    HttpHeaderEntry *e = nullptr;
    // The lengths are tested as size_t before the casts, so a huge text cannot turn into a small
    // or negative int.
    if (nlen <= STRING_MAX_LEN && vlen <= STRING_MAX_LEN)
        e = httpHeaderEntryNewLen(id, name, (int)nlen, value, (int)vlen);
    if (!e) {
        debug(55, 1, "WARNING: ignoring '%s' header of %zu bytes\n",
              id == HDR_OTHER ? "Other:" : httpHeaderNameOfId(id), vlen);
        return;
    }
    httpHeaderAppendEntry(hdr, e);
}

void httpHeaderAddStr(HttpHeader *hdr, HttpHeaderId id, const char *str)
{
    httpHeaderCheckType(id, ftStr);
    assert(str);
    httpHeaderAddText(hdr, id, nullptr, str);
}

// Formats into a growing buffer, so the text is not cut to a fixed size; what is too long for a
// String is logged and ignored by httpHeaderAddText. The args are used up by the call.
void httpHeaderAddStrv(HttpHeader *hdr, HttpHeaderId id, const char *fmt, va_list args)
{
    MemBuf mb;
    memBufInitDefault(&mb);
    memBufAppendv(&mb, fmt, args);
    httpHeaderAddStr(hdr, id, mb.buf);
    memBufRelease(&mb);
}

void httpHeaderAddStrf(HttpHeader *hdr, HttpHeaderId id, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    httpHeaderAddStrv(hdr, id, fmt, args);
    va_end(args);
}

// Always adds the field as HDR_OTHER, even when the name is a known one; lookups by id will not
// find such an entry.
void httpHeaderAddExt(HttpHeader *hdr, const char *name, const char *value)
{
    assert(name && value);
    httpHeaderAddText(hdr, HDR_OTHER, name, value);
}

void httpHeaderAddAuthChallenge(HttpHeader *hdr, const char *scheme, const char *realm)
{
    httpHeaderAddStrf(hdr, HDR_WWW_AUTHENTICATE, "%s realm=\"%s\"", scheme, realm);
}

// Replaces every entry of the id with the packed text of a writer.
template <class T>
static void httpHeaderReplacePacked(HttpHeader *hdr, HttpHeaderId id, const T *value, void (*pack)(const T *, Packer *))
{
    MemBuf mb;
    Packer p;
    memBufInitDefault(&mb);
    packerToMemBufInit(&p, &mb);
    pack(value, &p);
    // Packing may write more than the peer did (", " for ","): a value
    // that no longer fits a String leaves the field as it was, so no
    // directive the peer sent is lost.
    HttpHeaderEntry *e = httpHeaderEntryNewLen(id, nullptr, 0, mb.buf, (int)mb.size);
    if (e) {
        httpHeaderRemoveById(hdr, id);
        httpHeaderAppendEntry(hdr, e);
    } else {
        debug(55, 1, "WARNING: new '%s' value of %d bytes is too long; the field is left as it was\n",
              httpHeaderNameOfId(id), (int)mb.size);
    }
    packerRelease(&p);
    memBufRelease(&mb);
}

void httpHeaderReplaceCc(HttpHeader *hdr, const HttpHdrCc *cc)
{
    assert(hdr && cc);
    httpHeaderReplacePacked(hdr, HDR_CACHE_CONTROL, cc, httpHdrCcPack);
}

void httpHeaderReplaceContRange(HttpHeader *hdr, const HttpHdrContRange *cr)
{
    assert(hdr && cr);
    httpHeaderReplacePacked(hdr, HDR_CONTENT_RANGE, cr, httpHdrContRangePack);
}

// The field value: the unit, then the specs; without "bytes=" the value
// would not parse again, here or at the next hop.
static void httpHeaderRangeValuePack(const HttpHdrRange *range, Packer *p)
{
    packerAppendBytes(p, "bytes=", 6);
    httpHdrRangePack(range, p);
}

// Only Range is replaced. A Request-Range in the same header stays, but httpHeaderParsedRange
// looks at Range first.
void httpHeaderReplaceRange(HttpHeader *hdr, const HttpHdrRange *range)
{
    assert(hdr && range);
    httpHeaderReplacePacked(hdr, HDR_RANGE, range, httpHeaderRangeValuePack);
}

// Takes a length, not a last position: 100, 50 and 1000 give "bytes 100-149/1000". Content-Range
// entries already present are replaced.
void httpHeaderSetContentRange(HttpHeader *hdr, int64_t offset, int64_t length, int64_t entityLength)
{
    HttpHdrContRange *cr = httpHdrContRangeNew();
    httpHdrContRangeAssign(cr, offset, length, entityLength);
    httpHeaderReplaceContRange(hdr, cr);
    httpHdrContRangeFree(cr);
}

// ---- typed getters -------------------------------------------------------

int httpHeaderIntValue(const HttpHeader *hdr, HttpHeaderId id)
{
    httpHeaderCheckType(id, ftInt);
    HttpHeaderEntry *e = httpHeaderLookupEntry(hdr, id);
    if (!e)
        return -1;
    // The result is -1 both for a missing field and for one that does not parse. Only the second
    // is counted, as an error.
    int value = -1;
    int ok = httpValueParseInt(strBuf(e->value) ? strBuf(e->value) : "", &value);
    httpHeaderCountParse(e->id, ok);
    return ok ? value : -1;
}

int64_t httpHeaderSizeValue(const HttpHeader *hdr, HttpHeaderId id)
{
    httpHeaderCheckType(id, ftSize);
    HttpHeaderEntry *e = httpHeaderLookupEntry(hdr, id);
    if (!e)
        return -1;
    int64_t value = -1;
    int ok = httpValueParseSize(strBuf(e->value) ? strBuf(e->value) : "", &value);
    // An unparsable or negative size is unknown, not zero: zero would end
    // the body where the peer did not.
    if (ok && value < 0)
        ok = 0;
    httpHeaderCountParse(e->id, ok);
    return ok ? value : -1;
}

// Returns what the date parser gives; a negative result means there is no usable date, and a
// missing field gives -1.
time_t httpHeaderTimeValue(const HttpHeader *hdr, HttpHeaderId id)
{
    httpHeaderCheckType(id, ftDate_1123);
    HttpHeaderEntry *e = httpHeaderLookupEntry(hdr, id);
    if (!e)
        return -1;
    time_t value = rfc1123Parse(strBuf(e->value));
    httpHeaderCountParse(e->id, value >= 0);
    return value;
}

// Null means that the field is absent; an empty value comes back as "". The pointer leads into the
// entry, so it must not be used once the field is removed or the header cleaned.
const char *httpHeaderStrValue(const HttpHeader *hdr, HttpHeaderId id)
{
    httpHeaderCheckType(id, ftStr);
    HttpHeaderEntry *e = httpHeaderLookupEntry(hdr, id);
    if (!e)
        return nullptr;
    httpHeaderCountParse(e->id, 1);
    return strBuf(e->value) ? strBuf(e->value) : "";
}

// For fields where the last line should win over earlier ones. The pointer follows the same rule
// as in httpHeaderStrValue.
const char *httpHeaderLastStrValue(const HttpHeader *hdr, HttpHeaderId id)
{
    httpHeaderCheckType(id, ftStr);
    HttpHeaderEntry *e = httpHeaderLookupLastEntry(hdr, id);
    if (!e)
        return nullptr;
    httpHeaderCountParse(e->id, 1);
    return strBuf(e->value) ? strBuf(e->value) : "";
}

HttpHdrCc *httpHeaderParsedCc(const HttpHeader *hdr)
{
    if (!httpFieldMaskTest(hdr->mask, HDR_CACHE_CONTROL))
        return nullptr;
    // Directives may be spread over several Cache-Control lines, so the lines are joined before
    // parsing. The joined text is released before the result is returned.
    String s = httpHeaderJoinList(hdr, HDR_CACHE_CONTROL);
    HttpHdrCc *cc = httpHdrCcFromString(&s);
    stringRelease(&s);
    httpHeaderCountParse(HDR_CACHE_CONTROL, cc != nullptr);
    HttpHeaderStats[hdr->owner].ccParsedCount++;
    if (cc)
        httpHdrCcCountDirectives(cc, HttpHeaderStats[hdr->owner].ccTypeDistr);
    return cc;
}

// The caller frees the result. Request-Range is consulted only when there is no Range at all; a
// Range that does not parse gives null with no second try.
HttpHdrRange *httpHeaderParsedRange(const HttpHeader *hdr)
{
    HttpHeaderEntry *e = httpHeaderLookupEntry(hdr, HDR_RANGE);
    if (!e)
        e = httpHeaderLookupEntry(hdr, HDR_REQUEST_RANGE);
    if (!e)
        return nullptr;
    HttpHdrRange *r = httpHdrRangeFromString(&e->value);
    httpHeaderCountParse(e->id, r != nullptr);
    return r;
}

// Null stands for both a missing and an invalid field; the parse counters tell them apart only on
// the statistics page. The caller frees the result.
HttpHdrContRange *httpHeaderParsedContRange(const HttpHeader *hdr)
{
    HttpHeaderEntry *e = httpHeaderLookupEntry(hdr, HDR_CONTENT_RANGE);
    if (!e)
        return nullptr;
    HttpHdrContRange *cr = httpHdrContRangeFromString(strBuf(e->value) ? strBuf(e->value) : "");
    httpHeaderCountParse(e->id, cr != nullptr);
    return cr;
}

// A null str in the result means that there was no tag, be it missing or malformed.
ETag httpHeaderETagValue(const HttpHeader *hdr, HttpHeaderId id)
{
    ETag etag = {nullptr, 0};
    httpHeaderCheckType(id, ftETag);
    HttpHeaderEntry *e = httpHeaderLookupEntry(hdr, id);
    if (e) {
        etagParse(&etag, strBuf(e->value));
        httpHeaderCountParse(id, etag.str != nullptr);
    }
    return etag;
}

DateOrETag httpHeaderTimeOrETag(const HttpHeader *hdr, HttpHeaderId id)
{
    DateOrETag tot;
    memset(&tot, 0, sizeof(tot));
    tot.time = -1;
    httpHeaderCheckType(id, ftDate_1123_or_ETag);
    HttpHeaderEntry *e = httpHeaderLookupEntry(hdr, id);
    if (!e)
        return tot;
    const char *str = strBuf(e->value) ? strBuf(e->value) : "";
    // The tag is tried first and the date only when that fails. At most one of them is set: a tag
    // leaves time at -1, a date leaves tag.str null, and with neither valid is 0.
    if (etagParse(&tot.tag, str)) {
        tot.valid = 1;
        tot.time = -1;
    } else {
        tot.tag.str = nullptr;
        tot.time = rfc1123Parse(str);
        tot.valid = tot.time >= 0;
    }
    httpHeaderCountParse(id, tot.valid);
    return tot;
}

const char *httpHeaderAuthCredentials(const HttpHeader *hdr, HttpHeaderId id, const char *scheme)
{
    const char *field = httpHeaderStrValue(hdr, id);
    if (!field)
        return nullptr;
    size_t l = strlen(scheme);
    // The blank after the scheme is required, so asking for "Basic" does not accept "Basically x".
    // The comparison ignores case, and reading field[l] is in bounds because l characters have
    // just matched.
    if (strncasecmp(field, scheme, l) != 0 || !isBlank((unsigned char)field[l]))
        return nullptr;
    field += l;
    while (isWhite((unsigned char)*field))
        ++field;
    // A scheme without credentials is treated like a missing field.
    if (!*field)
        return nullptr;
    return base64Decode(field);
}

// Joins the values of a list field in header order: "a" and "b, c" on two lines end up as one
// comma list. With no such field the String is empty. The caller releases it.
String httpHeaderJoinList(const HttpHeader *hdr, HttpHeaderId id)
{
    assert(httpHeaderIsList(id));
    String s;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(hdr, &pos))) {
        if (e->id != id)
            continue;
        // When the joined text would grow too long, the values gathered so far are returned and
        // the rest is dropped.
        if (!httpListAppend(&s, strBuf(e->value) ? strBuf(e->value) : "", ',')) {
            debug(55, 1, "WARNING: list of '%s' too long; later values ignored\n", httpHeaderNameOfId(id));
            break;
        }
    }
    return s;
}

// For a field that is no list only the first entry counts, since joining two dates or lengths with
// a comma would give a value that means nothing. The caller releases the result.
String httpHeaderJoinedValue(const HttpHeader *hdr, HttpHeaderId id)
{
    assert(id >= 0 && id < HDR_OTHER);
    if (httpHeaderIsList(id))
        return httpHeaderJoinList(hdr, id);
    String s;
    HttpHeaderEntry *e = httpHeaderLookupEntry(hdr, id);
    if (e)
        (void)stringFromBytes(&s, strBuf(e->value) ? strBuf(e->value) : "", strLen(e->value));
    return s;
}

// Known names are passed on by id, so only real list fields are joined there. Unknown fields are
// joined like lists, as nothing tells here whether they are.
String httpHeaderValueByName(const HttpHeader *hdr, const char *name)
{
    HttpHeaderId id = httpHeaderIdOfName(name, -1);
    if (id != HDR_OTHER)
        return httpHeaderJoinedValue(hdr, id);
    String s;
    HttpHeaderPos pos = HttpHeaderInitPos;
    const HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(hdr, &pos))) {
        if (e->id != HDR_OTHER || !strBuf(e->name) || strcasecmp(strBuf(e->name), name) != 0)
            continue;
        if (!httpListAppend(&s, strBuf(e->value) ? strBuf(e->value) : "", ','))
            break;
    }
    return s;
}

static String httpHeaderListMember(const String *joined, const char *member, char delimiter)
{
    String result;
    const char *item;
    int ilen;
    const char *pos = nullptr;
    int mlen = (int)strlen(member);
    while (httpListNextItem(joined, delimiter, &item, &ilen, &pos)) {
        // Wants "member=" at the start of the item, with the same case. For member "a" and item
        // "a=1", ilen is 3 and mlen 1, so one byte is copied from offset 2. The "=" test keeps
        // "ab=1" from matching, and the first match wins.
        if (ilen > mlen && strncmp(item, member, mlen) == 0 && item[mlen] == '=') {
            (void)stringFromBytes(&result, item + mlen + 1, ilen - mlen - 1);
            break;
        }
    }
    return result;
}

// Both variants copy the member out of a joined text that is released before returning, so the
// caller gets a String of its own to release. An absent member and an empty one look the same.
String httpHeaderListMemberByName(const HttpHeader *hdr, const char *name, const char *member, char delimiter)
{
    String joined = httpHeaderValueByName(hdr, name);
    String r = httpHeaderListMember(&joined, member, delimiter);
    stringRelease(&joined);
    return r;
}

String httpHeaderListMemberById(const HttpHeader *hdr, HttpHeaderId id, const char *member, char delimiter)
{
    String joined = httpHeaderJoinedValue(hdr, id);
    String r = httpHeaderListMember(&joined, member, delimiter);
    stringRelease(&joined);
    return r;
}

int httpHeaderHasConnToken(const HttpHeader *hdr, const char *token)
{
    // When Proxy-Connection is present, Connection is not looked at, even if only Connection holds
    // the token.
    HttpHeaderId id = httpFieldMaskTest(hdr->mask, HDR_PROXY_CONNECTION) ? HDR_PROXY_CONNECTION : HDR_CONNECTION;
    // Asked of every request and reply: each field is searched where it
    // stands instead of joining them first (items never span two fields).
    HttpHeaderPos pos = HttpHeaderInitPos;
    while (const HttpHeaderEntry *e = httpHeaderNextEntry(hdr, &pos)) {
        if (e->id == id && httpListHasItem(&e->value, token, ','))
            return 1;
    }
    return 0;
}

// ---- statistics page -----------------------------------------------------

static void httpHeaderStatDump(const HttpHeaderStat *st, Packer *p)
{
    packerAppendf(p, "\nHeader Stats: %s\n", st->label);
    packerAppendf(p, "\nField type distribution\n");
    packerAppendf(p, "%2s\t %-20s\t %5s\t %6s\n", "id", "name", "count", "#/header");
    for (int id = 0; id < HDR_ENUM_END; ++id) {
        int count = st->fieldTypeDistr[id];
        // Skips fields that were not seen and are not expected for this owner. An unexpected field
        // that did turn up is still listed.
        if (!count && !httpFieldMaskTest(st->owner_mask, id))
            continue;
        packerAppendf(p, "%2d\t %-20s\t %5d\t %6.2f\n", id, Headers ? strBuf(Headers[id].name) : "INVALID", count,
                      xsafePercent(count, st->busyDestroyedCount));
    }
    packerAppendf(p, "\nCache-control directives distribution\n");
    packerAppendf(p, "%2s\t %-20s\t %5s\t %6s\n", "id", "name", "count", "#/cc_field");
    for (int c = 0; c < CC_ENUM_END; ++c)
        httpHdrCcStatLine(p, c, st->ccTypeDistr[c], st->ccParsedCount);
    packerAppendf(p, "\nNumber of fields per header distribution\n");
    packerAppendf(p, "%2s\t %-5s\t %5s\t %6s\n", "id", "#flds", "count", "%total");
    for (int b = 0; b < HDR_FIELDS_BINS; ++b) {
        int count = st->hdrUCountDistr[b];
        // The divisor counts all cleaned headers, including those without slots, which are in no
        // bin, so the column need not add up to the whole.
        if (count)
            packerAppendf(p, "%2d\t %5d\t %5d\t %6.2f\n", b, b, count, xsafePercent(count, st->destroyedCount));
    }
    packerAppendf(p, "%s\n", "<br>");
}

// Writes the three owner sections, then the counters per field, which are kept for all owners
// together.
void httpHeaderStatsReport(Packer *p)
{
    httpHeaderBuildTables();
    // This record only holds sums made afresh for each report. They cover requests and replies;
    // HTCP replies have a section of their own but are not added in.
    HttpHeaderStat *all = &HttpHeaderStats[hoNone];
    const HttpHeaderStat *req = &HttpHeaderStats[hoRequest];
    const HttpHeaderStat *rep = &HttpHeaderStats[hoReply];
    all->parsedCount = req->parsedCount + rep->parsedCount;
    all->ccParsedCount = req->ccParsedCount + rep->ccParsedCount;
    all->destroyedCount = req->destroyedCount + rep->destroyedCount;
    all->busyDestroyedCount = req->busyDestroyedCount + rep->busyDestroyedCount;
    httpHeaderStatDump(&HttpHeaderStats[hoHtcpReply], p);
    httpHeaderStatDump(req, p);
    httpHeaderStatDump(rep, p);
    packerAppendf(p, "\nHttp Fields Stats (replies and requests)\n");
    packerAppendf(p, "%2s\t %-20s\t %5s\t %6s\t %6s\n", "id", "name", "#alive", "%err", "%repeat");
    for (int id = 0; id < HDR_ENUM_END; ++id) {
        const HttpFieldInfo *f = &Headers[id];
        // Errors are related to interpreted values and repeats to fields seen by the parser or by
        // httpHeaderCopyParsed, so the last two columns have different bases.
        packerAppendf(p, "%2d\t %-20s\t %5d\t %6.3f\t %6.3f\n", (int)f->id, strBuf(f->name), f->stat.aliveCount,
                      xsafePercent(f->stat.errCount, f->stat.parsCount),
                      xsafePercent(f->stat.repCount, f->stat.seenCount));
    }
    packerAppendf(p, "Headers Parsed: %d + %d = %d\n", req->parsedCount, rep->parsedCount, all->parsedCount);
    packerAppendf(p, "Hdr Fields Parsed: %d\n", HeaderEntryParsedCount);
    // Bad fields are dropped singly only from headers that are not requests; a request with one is
    // refused as a whole and does not show up here.
    packerAppendf(p, "Invalid reply fields dropped: %d\n",
                  rep->invalidFieldCount + HttpHeaderStats[hoHtcpReply].invalidFieldCount);
}
