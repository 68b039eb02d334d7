// External ACL types: the external_acl_type definitions, the request line
// built from a check's facts, the reply protocol, the per-type result cache
// (LRU, with positive and negative lifetimes), and the matching of
// "external" elements. One helper request serves every check that asks the
// same line while it runs.
#include "external_acl.h"

#include "HttpRequest.h"
#include "MemBuf.h"
#include "Packer.h"
#include "acl.h"
#include "authenticate.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "cf_hooks.h"
#include "debug.h"
#include "globals.h"
#include "helper.h"
#include "ipc.h"
#include "rfc1738.h"
#include "url.h"
#include "util.h"
#include "wordlist.h"
#include "words.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

enum {
    EXT_ACL_LOGIN = 1,
    EXT_ACL_IDENT,
    EXT_ACL_SRC,
    EXT_ACL_DST,
    EXT_ACL_PROTO,
    EXT_ACL_PORT,
    EXT_ACL_METHOD,
    EXT_ACL_HEADER,
    EXT_ACL_HEADER_MEMBER,
    EXT_ACL_HEADER_ID,
    EXT_ACL_HEADER_ID_MEMBER,
};

enum { QUOTE_METHOD_SHELL = 1, QUOTE_METHOD_URL = 2 };

static const struct {
    const char *token;
    int type;
    // clang-format off
} FixedTokens[] = {
    {"%LOGIN", EXT_ACL_LOGIN},   {"%IDENT", EXT_ACL_IDENT}, {"%SRC", EXT_ACL_SRC},       {"%DST", EXT_ACL_DST},
    {"%PROTO", EXT_ACL_PROTO},   {"%PORT", EXT_ACL_PORT},   {"%METHOD", EXT_ACL_METHOD},
};
// clang-format on

struct external_acl_format {
    int type;
    external_acl_format *next;
    char *header;   // field name (header forms)
    char *member;   // list member (member forms)
    char separator; // of the member forms
    HttpHeaderId header_id;
};

struct external_acl {
    external_acl *next;
    int ttl;
    int negative_ttl;
    char *name;
    external_acl_format *format;
    wordlist *command_line;
    int children;
    helper *pool;
    std::unordered_map<std::string, external_acl_entry *> *cache;
    dlink_chain recency_list; // most recently used first
    int cache_limit;          // 0: no limit
    int entry_count;
    dlink_chain queue; // of externalAclState waiting for a reply
    int needs_login;
    int quote;
    int sends_secrets; // a format token reads credentials or cookies
};

struct external_acl_entry {
    std::string key;
    dlink_node lru;
    int result = -1; // 1 match, 0 no match, -1 pending
    time_t date = 0; // loop clock
    char *user = nullptr;
    char *error = nullptr;
    external_acl *def = nullptr; // compared, never read through
    bool cached = false;         // false: handed to one set of callbacks only
    ~external_acl_entry()
    {
        xrelease(user);
        xrelease(error);
    }
};

struct externalAclState {
    EAH *callback;
    CbDataRef<> data;
    std::string key;
    CbDataRef<external_acl> def;
    dlink_node link;                   // in def->queue
    externalAclState *queue = nullptr; // next lookup waiting for the same key
};

// What an "external" element holds.
struct external_acl_data {
    CbDataRef<external_acl> def;
    wordlist *arguments = nullptr;
    ~external_acl_data() { wordlistFreeAll(&arguments); }
};

CBDATA_TYPE(external_acl);
CBDATA_TYPE(external_acl_entry);
CBDATA_TYPE(externalAclState);
CBDATA_TYPE(external_acl_data);

static void externalAclRegisterTypes(void)
{
    if (CBDATA_external_acl)
        return;
    CBDATA_INIT_TYPE(external_acl);
    CBDATA_INIT_TYPE_CXX(external_acl_entry);
    CBDATA_INIT_TYPE_CXX(externalAclState);
    CBDATA_INIT_TYPE_CXX(external_acl_data);
}

// ---- configuration ---------------------------------------------------------

static external_acl_format *externalAclParseToken(external_acl *a, const char *token)
{
    auto *f = static_cast<external_acl_format *>(xcalloc(1, sizeof(external_acl_format)));
    for (const auto &t : FixedTokens) {
        if (strcmp(token, t.token) == 0) {
            f->type = t.type;
            if (f->type == EXT_ACL_LOGIN)
                a->needs_login = 1;
            return f;
        }
    }
    const size_t len = strlen(token);
    if (strncmp(token, "%{", 2) != 0 || len < 4 || token[len - 1] != '}') {
        xrelease(f);
        configBungled();
    }
    std::string inside(token + 2, len - 3);
    const size_t colon = inside.find(':');
    std::string name = inside.substr(0, colon);
    f->header = xstrdup(name.c_str());
    f->header_id = httpHeaderIdOfName(f->header, -1);
    if (httpHeaderNameIsSecret(f->header))
        a->sends_secrets = 1;
    const bool known = f->header_id != HDR_OTHER;
    if (colon == std::string::npos) {
        f->type = known ? EXT_ACL_HEADER_ID : EXT_ACL_HEADER;
        return f;
    }
    const char *member = inside.c_str() + colon + 1;
    f->separator = ',';
    if (*member && !isalnum(static_cast<unsigned char>(*member)))
        f->separator = *member++;
    f->member = xstrdup(member);
    f->type = known ? EXT_ACL_HEADER_ID_MEMBER : EXT_ACL_HEADER_MEMBER;
    return f;
}

static void externalAclFreeFormat(external_acl_format *f)
{
    while (f) {
        external_acl_format *next = f->next;
        xrelease(f->header);
        xrelease(f->member);
        xrelease(f);
        f = next;
    }
}

void externalAclParseType(external_acl **head)
{
    externalAclRegisterTypes();
    char *token = configNextToken();
    if (!token)
        configBungled();
    external_acl *a = cbdataAlloc(external_acl);
    a->name = xstrdup(token);
    a->ttl = 3600;
    a->negative_ttl = -1;
    a->children = 5;
    a->quote = QUOTE_METHOD_SHELL;
    token = configNextToken();
    for (; token; token = configNextToken()) {
        if (strncmp(token, "ttl=", 4) == 0)
            a->ttl = atoi(token + 4);
        else if (strncmp(token, "negative_ttl=", 13) == 0)
            a->negative_ttl = atoi(token + 13);
        else if (strncmp(token, "children=", 9) == 0)
            a->children = atoi(token + 9);
        else if (strncmp(token, "concurrency=", 12) == 0)
            a->children = atoi(token + 12);
        else if (strncmp(token, "cache=", 6) == 0)
            a->cache_limit = atoi(token + 6);
        else if (strcmp(token, "protocol=2.5") == 0 || strcmp(token, "quote=shell") == 0)
            a->quote = QUOTE_METHOD_SHELL;
        else if (strcmp(token, "protocol=3.0") == 0 || strcmp(token, "quote=url") == 0)
            a->quote = QUOTE_METHOD_URL;
        else
            break;
    }
    if (a->negative_ttl == -1)
        a->negative_ttl = a->ttl;
    external_acl_format **tail = &a->format;
    for (; token && *token == '%'; token = configNextToken()) {
        *tail = externalAclParseToken(a, token);
        tail = &(*tail)->next;
    }
    if (!a->format || !token)
        configBungled();
    for (; token; token = configNextToken())
        wordlistAppend(&a->command_line, token);
    configCheckHelperProgram(a->command_line);
    while (*head)
        head = &(*head)->next;
    *head = a;
}

void externalAclDumpTypes(Packer *p, const char *name, external_acl *list)
{
    for (const external_acl *a = list; a; a = a->next) {
        packerAppendf(p, "%s %s", name, a->name);
        if (a->ttl != 3600)
            packerAppendf(p, " ttl=%d", a->ttl);
        if (a->negative_ttl != a->ttl)
            packerAppendf(p, " negative_ttl=%d", a->negative_ttl);
        if (a->children != 5)
            packerAppendf(p, " concurrency=%d", a->children);
        if (a->cache_limit)
            packerAppendf(p, " cache=%d", a->cache_limit);
        if (a->quote == QUOTE_METHOD_URL)
            packerAppendf(p, " quote=url");
        for (const external_acl_format *f = a->format; f; f = f->next) {
            switch (f->type) {
            case EXT_ACL_HEADER:
            case EXT_ACL_HEADER_ID:
                packerAppendf(p, " %%{%s}", f->header);
                break;
            case EXT_ACL_HEADER_MEMBER:
            case EXT_ACL_HEADER_ID_MEMBER:
                if (f->separator == ',')
                    packerAppendf(p, " %%{%s:%s}", f->header, f->member);
                else
                    packerAppendf(p, " %%{%s:%c%s}", f->header, f->separator, f->member);
                break;
            default:
                for (const auto &t : FixedTokens)
                    if (t.type == f->type)
                        packerAppendf(p, " %s", t.token);
            }
        }
        for (const wordlist *w = a->command_line; w; w = w->next)
            packerAppendf(p, " %s", w->key);
        packerAppendf(p, "\n");
    }
}

static void externalAclCacheDelete(external_acl *def, external_acl_entry *e);

// A definition a reconfigure freed, waiting for the one of the same name
// in the new configuration: that one takes over its pool, with the
// lookups it was serving, when it asks the same question. Filled while
// the configuration is read again, emptied by externalAclStartHelpers.
struct ExternalAclRetired {
    std::string name;
    std::string question;
    helper *pool;
    CbDataRef<external_acl> def; // its pending lookups sit in its queue
};
static std::vector<ExternalAclRetired> externalAclRetired;

// What a definition asks: the request line's fields and their quoting.
// Answers given to one definition are answers to another only when this
// is the same (the program may have changed: its processes answer for
// the same name).
static std::string externalAclQuestion(const external_acl *a)
{
    std::string q = std::to_string(a->quote);
    for (const external_acl_format *f = a->format; f; f = f->next) {
        q += '|';
        q += std::to_string(f->type);
        q += ':';
        q += f->header ? f->header : "";
        q += ':';
        q += f->member ? f->member : "";
        q += f->separator;
    }
    return q;
}

void externalAclFreeTypes(external_acl **head)
{
    while (external_acl *a = *head) {
        *head = a->next;
        if (a->pool && reconfiguring) {
            helperShutdown(a->pool);
            a->pool->command_line = nullptr; // freed below with the definition
            externalAclRetired.push_back({a->name, externalAclQuestion(a), a->pool, CbDataRef<external_acl>(a)});
            a->pool = nullptr;
        } else if (a->pool) {
            helperShutdown(a->pool);
            helperPoolDelete(a->pool);
            a->pool = nullptr;
        }
        if (a->cache) {
            while (a->recency_list.head)
                externalAclCacheDelete(a, static_cast<external_acl_entry *>(a->recency_list.head->data));
            delete a->cache;
            a->cache = nullptr;
        }
        xrelease(a->name);
        a->name = nullptr;
        externalAclFreeFormat(a->format);
        a->format = nullptr;
        wordlistFreeAll(&a->command_line);
        cbdataFree(a);
    }
}

static external_acl *externalAclFind(const char *name)
{
    for (external_acl *a = Config.external_acl_type; a; a = a->next)
        if (strcmp(a->name, name) == 0)
            return a;
    return nullptr;
}

void aclParseExternal(void **data)
{
    char *name = strtokFile();
    if (!name || *data)
        configBungled();
    external_acl *def = externalAclFind(name);
    if (!def) {
        debug(82, 0, "ERROR: External ACL type '%s' not defined\n", name);
        configBungled();
    }
    external_acl_data *d = cbdataNew<external_acl_data>(CBDATA_external_acl_data);
    d->def.set(def);
    while (char *arg = strtokFile())
        wordlistAppend(&d->arguments, arg);
    *data = d;
}

void aclDestroyExternal(void **data)
{
    if (*data)
        cbdataFree(*data);
    *data = nullptr;
}

wordlist *aclDumpExternal(const void *data)
{
    const external_acl_data *d = cbdataCast<external_acl_data>(data);
    std::string word = d->def.valid() ? d->def.get()->name : "";
    for (const wordlist *w = d->arguments; w; w = w->next) {
        word += ' ';
        word += w->key;
    }
    wordlist *out = nullptr;
    wordlistAppend(&out, word.c_str());
    return out;
}

int externalAclRequiresAuth(const void *data)
{
    const external_acl_data *d = cbdataCast<external_acl_data>(data);
    return d->def.valid() && d->def.get()->needs_login;
}

// The configuration reader reaches this module through these
// (externalAclConfigHooks).
static void externalAclParseHook(external_acl **head)
{
    externalAclParseType(head);
}
static void externalAclDumpHook(Packer *p, const char *name, external_acl *head)
{
    externalAclDumpTypes(p, name, head);
}
static void externalAclFreeHook(external_acl **head)
{
    externalAclFreeTypes(head);
}
const CfExternalAclHooks externalAclConfigHooks = {externalAclParseHook, externalAclDumpHook,
                                                   externalAclFreeHook};

// ---- the request line --------------------------------------------------------

static void externalAclAppendValue(MemBuf *mb, const external_acl *def, const char *value)
{
    if (mb->size)
        memBufAppendBytes(mb, " ", 1);
    if (!value || !*value)
        value = "-";
    if (def->quote == QUOTE_METHOD_URL) {
        const char *escaped = rfc1738Encode(value);
        memBufAppendBytes(mb, escaped, static_cast<int>(strlen(escaped)));
    } else {
        memBufAppendQuoted(mb, value);
    }
}

// The line for a check and an element (without its newline), or NULL when
// a value it needs is not known yet (the ident name: the check is told to
// look it up). A static buffer, valid until the next call.
static const char *makeExternalAclKey(aclCheck_t *ch, const external_acl_data *acl_data)
{
    static MemBuf mb;
    if (memBufIsNull(&mb))
        memBufInitDefault(&mb);
    memBufEmpty(&mb);
    const external_acl *def = acl_data->def.get();
    request_t *r = ch->request;
    char port[16];
    for (const external_acl_format *f = def->format; f; f = f->next) {
        String sb = {};
        const char *str = nullptr;
        switch (f->type) {
        case EXT_ACL_LOGIN:
            str = r ? authenticateRequestUserName(r->auth_user_request) : nullptr;
            break;
        case EXT_ACL_IDENT:
            str = ch->ident_name;
            if (!*str) {
                ch->state[ACL_IDENT] = ACL_LOOKUP_WANTED;
                return nullptr;
            }
            break;
        case EXT_ACL_SRC:
            str = inet_ntoa(ch->client_addr);
            break;
        case EXT_ACL_DST:
            str = r ? r->host : nullptr;
            break;
        case EXT_ACL_PROTO:
            str = r ? ProtocolNames[r->protocol] : nullptr;
            break;
        case EXT_ACL_PORT:
            if (r) {
                snprintf(port, sizeof(port), "%d", r->port);
                str = port;
            }
            break;
        case EXT_ACL_METHOD:
            str = r ? MethodNames[r->method] : nullptr;
            break;
        case EXT_ACL_HEADER:
            if (r)
                sb = httpHeaderValueByName(&r->header, f->header);
            str = strBuf(sb);
            break;
        case EXT_ACL_HEADER_ID:
            if (r)
                sb = httpHeaderJoinedValue(&r->header, f->header_id);
            str = strBuf(sb);
            break;
        case EXT_ACL_HEADER_MEMBER:
            if (r)
                sb = httpHeaderListMemberByName(&r->header, f->header, f->member, f->separator);
            str = strBuf(sb);
            break;
        case EXT_ACL_HEADER_ID_MEMBER:
            if (r)
                sb = httpHeaderListMemberById(&r->header, f->header_id, f->member, f->separator);
            str = strBuf(sb);
            break;
        }
        externalAclAppendValue(&mb, def, str);
        stringRelease(&sb);
    }
    for (const wordlist *w = acl_data->arguments; w; w = w->next)
        externalAclAppendValue(&mb, def, w->key);
    return mb.buf;
}

// A line that carries credentials or cookies is not shown in the debug log
// or the report.
static const char *externalAclLineHidden(const char *)
{
    return "(hidden: holds credentials)";
}

static const char *externalAclKeyForLog(const external_acl *def, const std::string &key)
{
    return def->sends_secrets ? externalAclLineHidden(nullptr) : key.c_str();
}

// ---- the cache -----------------------------------------------------------------

// Pending entries wait for their answer, whatever the lifetimes: every
// check asking the same line meanwhile joins the lookup.
static int externalAclEntryExpired(const external_acl *def, const external_acl_entry *e)
{
    if (e->result == -1)
        return 0;
    const int ttl = e->result == 1 ? def->ttl : def->negative_ttl;
    return e->date + ttl <= loop_time;
}

static external_acl_entry *externalAclEntryNew(external_acl *def, const std::string &key, int result)
{
    external_acl_entry *e = cbdataNew<external_acl_entry>(CBDATA_external_acl_entry);
    e->key = key;
    e->def = def;
    e->result = result;
    e->date = loop_time;
    return e;
}

static void externalAclCacheDelete(external_acl *def, external_acl_entry *e)
{
    assert(e->cached);
    def->cache->erase(e->key);
    dlinkUnlink(&e->lru, &def->recency_list);
    def->entry_count--;
    e->cached = false;
    cbdataFree(e);
}

static void externalAclCacheTouch(external_acl *def, external_acl_entry *e)
{
    if (!e->cached)
        return;
    dlinkUnlink(&e->lru, &def->recency_list);
    dlinkPushHead(e, &e->lru, &def->recency_list);
}

static external_acl_entry *externalAclCacheGet(external_acl *def, const std::string &key)
{
    auto it = def->cache->find(key);
    return it == def->cache->end() ? nullptr : it->second;
}

static external_acl_entry *external_acl_cache_add(external_acl *def, const std::string &key, int result,
                                                  const char *user, const char *error)
{
    debug(82, 2, "external_acl_cache_add: Adding '%s' = %d\n", externalAclKeyForLog(def, key), result);
    if (external_acl_entry *e = externalAclCacheGet(def, key)) {
        debug(82, 3, "external_acl_cache_add: updating existing entry\n");
        e->date = loop_time;
        e->result = result;
        xrelease(e->user);
        xrelease(e->error);
        e->user = user ? xstrdup(user) : nullptr;
        e->error = error ? xstrdup(error) : nullptr;
        externalAclCacheTouch(def, e);
        return e;
    }
    if (def->cache_limit > 0 && def->entry_count >= def->cache_limit && def->recency_list.tail)
        externalAclCacheDelete(def, static_cast<external_acl_entry *>(def->recency_list.tail->data));
    external_acl_entry *e = externalAclEntryNew(def, key, result);
    e->user = user ? xstrdup(user) : nullptr;
    e->error = error ? xstrdup(error) : nullptr;
    e->cached = true;
    (*def->cache)[key] = e;
    dlinkPushHead(e, &e->lru, &def->recency_list);
    def->entry_count++;
    return e;
}

static external_acl_entry *external_acl_cache_lookup(external_acl *def, const std::string &key)
{
    external_acl_entry *e = externalAclCacheGet(def, key);
    if (e && externalAclEntryExpired(def, e)) {
        debug(82, 2, "external_acl_cache_lookup: '%s' = expired\n", externalAclKeyForLog(def, key));
        return nullptr;
    }
    return e;
}

// ---- matching -------------------------------------------------------------------

// A process about to replace one closed for a broken reply counts: it
// starts within a second.
static bool externalAclPoolHasRoom(const external_acl *def)
{
    return def->pool && def->pool->stats.queue_size < def->pool->n_running + def->pool->replacements_pending;
}

int aclMatchExternal(void *data, aclCheck_t *ch)
{
    external_acl_data *acl = cbdataCast<external_acl_data>(data);
    if (!acl->def.valid())
        return -1;
    external_acl *def = acl->def.get();
    debug(82, 9, "aclMatchExternal: acl=\"%s\"\n", def->name);
    external_acl_entry *entry = ch->external_result.valid() ? ch->external_result.get() : nullptr;
    CbDataRef<external_acl_entry> delivered(entry);
    ch->external_result.reset();
    if (def->needs_login) {
        int answer = aclAuthenticated(ch);
        if (answer != 1) {
            debug(82, 2, "aclMatchExternal: %s user not authenticated (%d)\n", def->name, answer);
            // Without a login the program cannot be asked: "!element"
            // must not read that as its no.
            return -1;
        }
    }
    const char *key = makeExternalAclKey(ch, acl);
    if (!key)
        return -1;
    if (entry && (entry->def != def || entry->key != key))
        entry = nullptr;
    if (entry && entry->result == -1) {
        // The lookup this check started gave up (the program died, the
        // pool was full or gone): asking again would only loop.
        debug(82, 2, "aclMatchExternal: %s(\"%s\") = lookup failed\n", def->name, externalAclKeyForLog(def, key));
        return -1;
    }
    if (!entry && def->cache)
        entry = external_acl_cache_lookup(def, key);
    if (entry && entry->result != -1) {
        externalAclCacheTouch(def, entry);
        debug(82, 2, "aclMatchExternal: %s = %d\n", def->name, entry->result);
        if (entry->user) {
            xstrcopy(ch->ident_name, entry->user, USER_IDENT_SZ);
            if (ch->conn.valid())
                xstrcopy(ch->conn.get()->rfc931, entry->user, USER_IDENT_SZ);
        }
        return entry->result;
    }
    debug(82, 2, "aclMatchExternal: %s(\"%s\") = lookup needed\n", def->name, externalAclKeyForLog(def, key));
    if (externalAclPoolHasRoom(def)) {
        ch->state[ACL_EXTERNAL] = ACL_LOOKUP_WANTED;
        return -1;
    }
    // Every program is busy (or none runs): the element stays undecided
    // without asking, which ends the check with a denial whether it is
    // negated or not. "No match" would be read as a match by "!element",
    // and "allow !blacklisted" would let the request through.
    debug(82, 1, "aclMatchExternal: '%s' queue overload. Request rejected.\n", def->name);
    return -1;
}

// ---- lookups ---------------------------------------------------------------------

static void externalAclStateFree(externalAclState *state)
{
    state->def.reset();
    state->data.reset();
    cbdataFree(state);
}

// Calls back state and every lookup chained behind it with entry, which
// stays locked through all the calls (a callback may evict it).
static void externalAclDeliver(externalAclState *state, external_acl_entry *entry)
{
    CbDataRef<external_acl_entry> keep(entry);
    while (state) {
        externalAclState *next = state->queue;
        state->def.reset();
        if (state->data.valid())
            state->callback(state->data.get(), keep.valid() ? entry : nullptr);
        externalAclStateFree(state);
        state = next;
    }
}

// An answer for these callbacks only: "undecided" for the key, kept in no
// cache, so that a failed lookup denies its checks once and is asked again
// by the next.
static void externalAclDeliverFailure(externalAclState *state, external_acl *def, const std::string &key)
{
    external_acl_entry *e = externalAclEntryNew(def, key, -1);
    externalAclDeliver(state, e);
    cbdataFree(e);
}

// A queued lookup leaves the pool's queue once no check waits for its
// answer: neither its own nor one chained behind it.
static int externalAclCallerGone(void *data)
{
    for (const externalAclState *state = cbdataCast<externalAclState>(data); state; state = state->queue)
        if (state->data.valid())
            return 0;
    return 1;
}

static void externalAclHandleReply(void *data, char *reply)
{
    externalAclState *state = cbdataCast<externalAclState>(data);
    debug(82, 2, "externalAclHandleReply: reply=\"%s\"\n", reply ? reply : "NULL");
    external_acl *def = state->def.get();
    dlinkUnlink(&state->link, &def->queue);
    if (!state->def.valid() || !def->cache) {
        externalAclDeliverFailure(state, def, state->key);
        return;
    }
    if (!reply) {
        if (external_acl_entry *e = externalAclCacheGet(def, state->key))
            externalAclCacheDelete(def, e);
        externalAclDeliverFailure(state, def, state->key);
        return;
    }
    int result = 0;
    std::string user, error;
    bool has_user = false, has_error = false;
    char *cursor = nullptr;
    char *word = strTokenQuoted(reply, &cursor);
    if (word && strcmp(word, "OK") == 0)
        result = 1;
    while (word && (word = strTokenQuoted(nullptr, &cursor))) {
        char *eq = strchr(word, '=');
        if (!eq)
            continue;
        *eq = '\0';
        char *value = eq + 1;
        if (def->quote == QUOTE_METHOD_URL)
            rfc1738Decode(value);
        if (strcmp(word, "user") == 0) {
            user = value;
            has_user = true;
        } else if (strcmp(word, "error") == 0) {
            error = value;
            has_error = true;
        }
    }
    external_acl_entry *e = external_acl_cache_add(def, state->key, result, has_user ? user.c_str() : nullptr,
                                                   has_error ? error.c_str() : nullptr);
    externalAclDeliver(state, e);
}

void externalAclLookup(aclCheck_t *ch, void *data, EAH *callback, void *cbdata)
{
    external_acl_data *acl = cbdataCast<external_acl_data>(data);
    if (!acl->def.valid()) {
        callback(cbdata, nullptr);
        return;
    }
    external_acl *def = acl->def.get();
    if (def->needs_login) {
        int answer = aclAuthenticated(ch);
        if (answer != 1) {
            debug(82, 1, "externalAclLookup: %s user authentication failure (%d)\n", def->name, answer);
            callback(cbdata, nullptr);
            return;
        }
    }
    const char *key = makeExternalAclKey(ch, acl);
    if (!key) {
        debug(82, 1, "externalAclLookup: lookup in '%s', prerequisit failure\n", def->name);
        callback(cbdata, nullptr);
        return;
    }
    debug(82, 2, "externalAclLookup: lookup in '%s' for '%s'\n", def->name, externalAclKeyForLog(def, key));
    externalAclState *state = cbdataNew<externalAclState>(CBDATA_externalAclState);
    state->callback = callback;
    state->data.set(cbdata);
    state->key = key;
    state->def.set(def);
    external_acl_entry *entry = def->cache ? external_acl_cache_lookup(def, key) : nullptr;
    if (entry && entry->result != -1) {
        externalAclDeliver(state, entry);
        return;
    }
    if (entry) {
        for (dlink_node *n = def->queue.head; n; n = n->next) {
            auto *running = static_cast<externalAclState *>(n->data);
            if (running->key == state->key) {
                while (running->queue)
                    running = running->queue;
                running->queue = state;
                return;
            }
        }
    }
    if (externalAclPoolHasRoom(def)) {
        std::string line = state->key + "\n";
        external_acl_cache_add(def, state->key, -1, nullptr, nullptr);
        dlinkPushTail(state, &state->link, &def->queue);
        helperSubmit(def->pool, line.c_str(), externalAclHandleReply, state);
        return;
    }
    debug(82, 1, "externalAclLookup: '%s' queue overload\n", def->name);
    externalAclDeliverFailure(state, def, state->key);
}

// ---- pools and the report -----------------------------------------------------------

static void externalAclStats(Packer *p)
{
    for (const external_acl *a = Config.external_acl_type; a; a = a->next) {
        packerAppendf(p, "External ACL Statistics: %s\n", a->name);
        packerAppendf(p, "Cache size: %d\n", a->cache ? static_cast<int>(a->cache->size()) : 0);
        helperPoolReport(p, a->pool);
        packerAppendf(p, "\n");
    }
}

// The new definition a takes over what the retired one of its name was
// doing: its pool (the processes busy there answer, the queued lines go to
// a's processes) and its pending lookups, whose answers then fill a's
// cache, as pending entries there first so that a check asking the same
// meanwhile waits for them.
static void externalAclTakeOver(external_acl *a, ExternalAclRetired *old)
{
    a->pool = old->pool;
    old->pool = nullptr;
    external_acl *from = old->def.get();
    while (dlink_node *n = from->queue.head) {
        auto *state = static_cast<externalAclState *>(n->data);
        dlinkUnlink(&state->link, &from->queue);
        dlinkPushTail(state, &state->link, &a->queue);
        for (externalAclState *s = state; s; s = s->queue)
            s->def.set(a);
        if (!externalAclCacheGet(a, state->key))
            external_acl_cache_add(a, state->key, -1, nullptr, nullptr);
    }
}

// After a reconfigure: each retired definition's pool goes to the new
// definition of its name that asks the same question; the others are
// freed, and the lookups they held end undecided (from the loop).
static void externalAclSettleRetired(void)
{
    for (ExternalAclRetired &old : externalAclRetired) {
        external_acl *a = externalAclFind(old.name.c_str());
        if (a && !a->pool && externalAclQuestion(a) == old.question)
            externalAclTakeOver(a, &old);
        if (old.pool) {
            helperPoolDelete(old.pool);
            old.pool = nullptr;
        }
    }
    externalAclRetired.clear();
}

void externalAclStartHelpers(void)
{
    static bool registered = false;
    if (!registered) {
        registered = true;
        externalAclRegisterTypes();
        cachemgrRegister("external_acl", "External ACL stats", externalAclStats, 0, 1);
    }
    for (external_acl *a = Config.external_acl_type; a; a = a->next)
        if (!a->cache)
            a->cache = new std::unordered_map<std::string, external_acl_entry *>;
    externalAclSettleRetired();
    for (external_acl *a = Config.external_acl_type; a; a = a->next) {
        if (!a->pool)
            a->pool = helperPoolNew(a->name);
        a->pool->command_line = a->command_line;
        a->pool->processes_wanted = a->children;
        a->pool->channel_type = IPC_TCP_PAIR;
        a->pool->requestForLog = a->sends_secrets ? externalAclLineHidden : nullptr;
        a->pool->callerGone = externalAclCallerGone;
        helperOpenServers(a->pool);
    }
}

void externalAclStopHelpers(void)
{
    for (external_acl *a = Config.external_acl_type; a; a = a->next)
        helperShutdown(a->pool);
}
