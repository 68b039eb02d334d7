// Tools over header values: field-table builders, the comma-list walker
// and tests, number parsing of values, and the header mangling filter.
#include "HttpHeaderTools.h"

#include "HttpHeader.h"
#include "debug.h"
#include "util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

HeaderMangleRule *httpHeaderMangleRules = nullptr;

// The loop covers the HDR_OTHER rule itself; the named rules hang behind it and need a walk of
// their own.
int httpHeaderMangleRulesInUse(const HeaderMangleRule *rules)
{
    for (int id = 0; id < HDR_ENUM_END; id++)
        if (rules[id].access_list)
            return 1;
    for (const HeaderMangleRule *r = rules[HDR_OTHER].next; r; r = r->next)
        if (r->access_list)
            return 1;
    return 0;
}

// Slots are filled by id, not by place in attrs, so the definitions may stand in another order.
// With count definitions, ids below count and none twice, no slot stays empty.
HttpFieldInfo *httpHeaderBuildFieldsInfo(const HttpFieldDef *attrs, int count)
{
    auto *table = static_cast<HttpFieldInfo *>(xcalloc(count, sizeof(HttpFieldInfo)));
    for (int i = 0; i < count; ++i) {
        const HttpFieldDef *d = &attrs[i];
        assert(d->name);
        assert(d->id >= 0 && d->id < count);
        HttpFieldInfo *info = &table[d->id];
        // Relies on xcalloc: a slot not yet filled has a null name.
        assert(!strBuf(info->name)); // no id twice
        info->id = d->id;
        info->type = d->type;
        // The definitions are static tables: their names are borrowed.
        stringFromStatic(&info->name, d->name, (int)strlen(d->name));
        assert(strLen(info->name));
    }
    return table;
}

void httpHeaderDestroyFieldsInfo(HttpFieldInfo *table, int count)
{
    if (!table)
        return;
    for (int i = 0; i < count; ++i)
        stringRelease(&table[i].name);
    xrelease(table);
}

// The answer is an index into info, which equals the id in a table from httpHeaderBuildFieldsInfo.
// With a length given, name needs no NUL: "Hostx" with length 4 finds Host.
int httpHeaderIdByName(const char *name, int name_len, const HttpFieldInfo *info, int end)
{
    if (name_len < 0)
        name_len = (int)strlen(name);
    for (int i = 0; i < end; ++i) {
        if (name_len != strLen(info[i].name))
            continue;
        if (strncasecmp(name, strBuf(info[i].name), name_len) == 0)
            return i;
    }
    return -1;
}

void httpHeaderMaskInit(HttpFieldMask *mask, int value)
{
    *mask = value ? ~(HttpFieldMask)0 : 0;
}

// Adds to what the mask already holds, so the caller must clear it first; an id already set trips
// the assertion.
void httpHeaderCalcMask(HttpFieldMask *mask, const int *enums, int count)
{
    assert(count < 64);
    for (int i = 0; i < count; ++i) {
        assert(!httpFieldMaskTest(*mask, enums[i])); // no id twice
        httpFieldMaskSet(mask, enums[i]);
    }
}

static int listIsWhite(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Between calls *pos rests on the delimiter that ended the last item, or on the final NUL. For "a,
// b" the first call leaves it on the comma and the second steps over it and trims the blank. Once
// at the end, further calls keep answering 0.
int strListGetItem(const char *list, char del, const char **item, int *ilen, const char **pos)
{
    if (!*pos) {
        *pos = list;
        if (!*pos)
            return 0;
    } else {
        if (**pos == '\0')
            return 0;
        ++*pos; // past the delimiter
    }
    // An empty item ("a,,b") is skipped rather than ending the walk: a
    // list such as "public,,no-store" still says no-store.
    for (;;) {
        const char *p = *pos;
        while (*p && listIsWhite((unsigned char)*p))
            ++p;
        *item = p;
        int quoted = 0;
        while (*p) {
            if (!quoted && *p == del)
                break;
            // A backslash escapes only inside quotes. The test of p[1] keeps a backslash at the
            // very end from carrying p past the NUL. A quote that is never closed takes the rest
            // of the list into the item.
            if (*p == '"')
                quoted = !quoted;
            else if (quoted && *p == '\\' && p[1])
                ++p;
            ++p;
        }
        *pos = p;
        const char *e = p;
        while (e > *item && listIsWhite((unsigned char)e[-1]))
            --e;
        *ilen = (int)(e - *item);
        if (*ilen > 0)
            return 1;
        if (**pos == '\0')
            return 0;
        ++*pos;
    }
}

int httpListNextItem(const String *list, char del, const char **item, int *ilen, const char **pos)
{
    return strListGetItem(strBuf(*list), del, item, ilen, pos);
}

int httpListHasItem(const String *list, const char *word, char del)
{
    const char *item;
    int ilen;
    const char *pos = nullptr;
    int wlen = (int)strlen(word);
    while (httpListNextItem(list, del, &item, &ilen, &pos))
        if (ilen == wlen && strncasecmp(item, word, wlen) == 0)
            return 1;
    return 0;
}

// Lengths from 63 up share the top bit, which also keeps the shift below the width of the type.
static uint64_t httpListLengthBit(int len)
{
    return (uint64_t)1 << (len < 63 ? len : 63);
}

void httpListIndexInit(HttpListIndex *index, const String *list, char del)
{
    index->list = list;
    index->del = del;
    index->lengths = 0;
    const char *item;
    int ilen;
    const char *pos = nullptr;
    while (httpListNextItem(list, del, &item, &ilen, &pos))
        index->lengths |= httpListLengthBit(ilen);
}

// A clear bit proves that the word is absent; a set bit only says that some item may have this
// length, so the comparison still follows. Items of 70 bytes and a word of 64 both use bit 63, for
// example.
int httpListIndexHasItem(const HttpListIndex *index, const char *word, int wlen)
{
    if (!(index->lengths & httpListLengthBit(wlen)))
        return 0;
    const char *item;
    int ilen;
    const char *pos = nullptr;
    while (httpListNextItem(index->list, index->del, &item, &ilen, &pos))
        if (ilen == wlen && strncasecmp(item, word, wlen) == 0)
            return 1;
    return 0;
}

// Searches the raw text, so a match may run across delimiters or lie inside a longer item. A null
// list or text answers 0.
int httpListHasSubstr(const String *list, const char *text, char del)
{
    (void)del;
    const char *s = strBuf(*list);
    return s && text && strstr(s, text) != nullptr;
}

int httpListAppend(String *list, const char *item, char del)
{
    int ilen = (int)strlen(item);
    if (strLen(*list)) {
        // The separator and the item are measured together before either is added; otherwise a
        // list could end in a separator whose item did not fit.
        if (strLen(*list) + 2 + ilen > STRING_MAX_LEN)
            return 0;
        char sep[2] = {del, ' '};
        if (stringAppendBytes(list, sep, 2) < 0)
            return 0;
    }
    return stringAppendBytes(list, item, ilen) == 0;
}

int httpValueParseInt(const char *start, int *value)
{
    // atoi-compatible, without its undefined overflow.
    long v = strtol(start, nullptr, 10);
    if (v > INT_MAX)
        v = INT_MAX;
    if (v < INT_MIN)
        v = INT_MIN;
    *value = (int)v;
    // A zero counts only when the text starts with a digit: "0" passes, while "x" and " 0" fail.
    // Text after the number is ignored, so "12abc" gives 12.
    if (*value == 0 && !isdigit((unsigned char)*start)) {
        debug(66, 2, "failed to parse an int header field near '%s'\n",
              httpHeaderDebugText(start, start + strlen(start)));
        return 0;
    }
    return 1;
}

int httpValueParseSize(const char *start, int64_t *value)
{
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number fail.
    errno = 0;
    long long v = strtoll(start, &end, 10);
    // An overflowing size is as good as no size: clamping it would frame
    // the message differently from its sender.
    if (end == start || errno == ERANGE) {
        *value = 0;
        return 0;
    }
    *value = v;
    // Trailing text and a minus sign get through here: "5abc" gives 5 and "-5" gives -5. Callers
    // that need plain digits must check for themselves.
    return 1;
}

int httpValueParseSizeLen(const char *start, int len, int64_t *value)
{
    // strtoll needs a NUL, hence the copy. Up to 63 bytes fit; for other lengths value is left
    // untouched.
    char buf[64];
    if (len <= 0 || len >= (int)sizeof(buf))
        return 0;
    memcpy(buf, start, len);
    buf[len] = '\0';
    return httpValueParseSize(buf, value);
}

int (*httpHeaderMangleAccessHook)(acl_access *list, request_t *request) = nullptr;

// The rule for an entry, or NULL.
static const HeaderMangleRule *httpHeaderMangleRuleFor(const HttpHeaderEntry *e)
{
    if (!httpHeaderMangleRules)
        return nullptr;
    if (e->id != HDR_OTHER)
        return &httpHeaderMangleRules[e->id];
    // The first matching name wins, even if its rule has no access list; such a rule keeps its
    // field out of reach of the "Other" rule.
    for (const HeaderMangleRule *r = httpHeaderMangleRules[HDR_OTHER].next; r; r = r->next)
        if (r->name && strBuf(e->name) && strcasecmp(r->name, strBuf(e->name)) == 0)
            return r;
    // Fields without a rule of their own fall under the rule named "Other".
    return &httpHeaderMangleRules[HDR_OTHER];
}

int httpHeaderFilterEntry(HttpHeaderEntry *e, request_t *request)
{
    const HeaderMangleRule *rule = httpHeaderMangleRuleFor(e);
    if (!rule || !rule->access_list)
        return 1;
    if (!httpHeaderMangleAccessHook || httpHeaderMangleAccessHook(rule->access_list, request))
        return 1;
    if (rule->replacement) {
        // If the replacement cannot be stored the entry is deleted, so the denied value does not
        // go out in its place.
        if (stringFromCstr(&e->value, rule->replacement) < 0)
            return 0;
        return 1;
    }
    return 0;
}

void httpHeaderFilterAll(HttpHeader *hdr, request_t *request)
{
    HttpHeaderPos pos = HttpHeaderInitPos;
    HttpHeaderEntry *e;
    while ((e = httpHeaderNextEntry(hdr, &pos))) {
        // Taken before the filter, which may change the value. Replacing "real" by a text of 20
        // bytes adds 16 to len.
        int oldLen = strLen(e->value);
        if (!httpHeaderFilterEntry(e, request)) {
            // keep len consistent with what RemoveAt subtracts
            hdr->len += strLen(e->value) - oldLen;
            // Removal leaves a NULL slot and does not shift the later entries, so the walk can go
            // on from the same pos.
            httpHeaderRemoveAt(hdr, pos);
        } else {
            hdr->len += strLen(e->value) - oldLen;
        }
    }
}
