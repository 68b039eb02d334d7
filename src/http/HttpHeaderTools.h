// Tools over header values: the comma-list walker and tests, number
// parsing of field values, the field-table builders, and the mangling
// filter of `header_access` / `header_replace`.
#ifndef QUARN_HTTPHEADERTOOLS_H
#define QUARN_HTTPHEADERTOOLS_H

#include "HttpHeader.h"

#include <cstdint>

struct acl_access;

// One `header_access` / `header_replace` rule. The 62 rules indexed by
// header id come first; rules for names the field table does not know hang
// from the HDR_OTHER rule's next pointer. Owned by the configuration.
struct HeaderMangleRule {
    acl_access *access_list; // NULL: the rule keeps every field
    char *replacement;       // header_replace text, NULL when none
    char *name;              // only for named rules
    HeaderMangleRule *next;
};

// Points at the configuration's array of HDR_ENUM_END rules after every
// read when one of them has an access list (httpConfigure); NULL means no
// mangling.
extern HeaderMangleRule *httpHeaderMangleRules;
// Whether request passes a rule's access list (non-zero: it keeps the
// field): the access checks', a higher layer (aclHeaderMangleAllows);
// while it is NULL every field is kept.
struct acl_access;
struct request_t;
extern int (*httpHeaderMangleAccessHook)(acl_access *list, request_t *request);
// Whether some rule of the array (and of the named ones after it) has an
// access list: rules without one keep every field.
int httpHeaderMangleRulesInUse(const HeaderMangleRule *rules);

// Builds the per-id info array from a definition table (count entries). The
// table's names must be static text: the info and the header entries of
// its fields point at them.
HttpFieldInfo *httpHeaderBuildFieldsInfo(const HttpFieldDef *attrs, int count);
void httpHeaderDestroyFieldsInfo(HttpFieldInfo *info, int count);
// Looks a name up in an info array (any case, same length); -1 if absent.
int httpHeaderIdByName(const char *name, int name_len, const HttpFieldInfo *info, int end);
void httpHeaderMaskInit(HttpFieldMask *mask, int value);
void httpHeaderCalcMask(HttpFieldMask *mask, const int *enums, int count);

// Walks the items of a delimited list. Start with *pos == NULL. Items are
// trimmed; quoted text may hold the delimiter. Empty items are skipped.
// Answers 1 with item/ilen set, 0 at the end.
int strListGetItem(const char *list, char del, const char **item, int *ilen, const char **pos);
int httpListNextItem(const String *list, char del, const char **item, int *ilen, const char **pos);
// Some item equals the word (same length, any case).
int httpListHasItem(const String *list, const char *word, char del);
// A list read once for many look-ups (the Connection list against every
// field of a head): it keeps which item lengths occur, so that a word of
// a length no item has is answered without walking the list. The list
// must outlive it and stay unchanged.
struct HttpListIndex {
    const String *list;
    char del;
    uint64_t lengths; // bit n: an item of n bytes (n < 63); bit 63: a longer one
};
void httpListIndexInit(HttpListIndex *index, const String *list, char del);
// The same answer as httpListHasItem for the indexed list and a word of wlen bytes.
int httpListIndexHasItem(const HttpListIndex *index, const char *word, int wlen);
// The list contains the text anywhere (case-sensitive).
int httpListHasSubstr(const String *list, const char *text, char del);
// Appends the item after the delimiter and a blank; 0 when the String
// would become too large (the list is then unchanged).
int httpListAppend(String *list, const char *item, char del);

// atoi-style; 1 when valid (non-zero result or a leading digit).
int httpValueParseInt(const char *start, int *value);
// strtoll base 10; 1 when at least one character was used.
int httpValueParseSize(const char *start, int64_t *value);
// httpValueParseSize of the len bytes at start (not NUL-terminated there);
// false for an empty or over-long text.
int httpValueParseSizeLen(const char *start, int len, int64_t *value);

// Keep (1) or delete (0) one entry for the request; may replace the value.
int httpHeaderFilterEntry(HttpHeaderEntry *e, request_t *request);
void httpHeaderFilterAll(HttpHeader *hdr, request_t *request);

#endif
