// The HTTP layer's part of the configuration: header_access and
// header_replace rules (read from their lines, written back, freed) and the
// settings the message and URL modules keep, taken after every read. The
// configuration reaches them through httpConfigHooks (src/wiring).
#include "http_config.h"

#include "HttpHdrRange.h"
#include "HttpHeader.h"
#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "Packer.h"
#include "cache_cf.h"
#include "debug.h"
#include "url.h"
#include "util.h"

#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

static const char *httpHeaderRuleName(int id)
{
    if (id == HDR_OTHER)
        return "Other";
    return httpHeaderNameOfId(static_cast<HttpHeaderId>(id));
}

// The rules a header name selects: first and count within the id array,
// or one named rule (found or created without regard to case).
static HeaderMangleRule *httpHeaderRulesFor(HeaderMangleRules *rules, const char *name, int *count)
{
    *count = 1;
    if (!*rules)
        *rules = static_cast<HeaderMangleRule *>(xcalloc(HDR_ENUM_END, sizeof(HeaderMangleRule)));
    if (strcmp(name, "All") == 0) {
        *count = HDR_ENUM_END;
        return &(*rules)[0];
    }
    if (strcmp(name, "Other") == 0)
        return &(*rules)[HDR_OTHER];
    int id = httpHeaderIdOfName(name, -1);
    if (id >= 0 && id < HDR_OTHER)
        return &(*rules)[id];
    // Named rules keep the order of their first line, which the dump follows.
    HeaderMangleRule **tail = &(*rules)[HDR_OTHER].next;
    for (; *tail; tail = &(*tail)->next)
        if (strcasecmp((*tail)->name, name) == 0)
            return *tail;
    auto *r = static_cast<HeaderMangleRule *>(xcalloc(1, sizeof(HeaderMangleRule)));
    r->name = xstrdup(name);
    *tail = r;
    return r;
}

// The field name that begins a rule's line; a line without one is logged
// (by the parser's name) and ignored.
static char *httpHeaderRuleField(const char *parser)
{
    char *name = configNextToken();
    if (!name) {
        debug(3, 0, "%s line %d: %s\n", configFileName, configLineNumber, configInputLine);
        debug(3, 0, "%s: missing header name.\n", parser);
    }
    return name;
}

static void httpHeaderAccessParse(HeaderMangleRules *rules)
{
    char *name = httpHeaderRuleField("parse_http_header_access");
    if (!name)
        return;
    int count;
    HeaderMangleRule *first = httpHeaderRulesFor(rules, name, &count);
    if (count == 1) {
        cfAcl->parseAccess(&first->access_list);
        return;
    }
    // "All": the same access line for every header id, parsed once each.
    std::string rest;
    if (char *r = configRestOfLine())
        rest = r;
    for (int i = 0; i < count; ++i) {
        std::string copy = rest;
        configTokenReset(copy.data());
        cfAcl->parseAccess(&first[i].access_list);
    }
}

static void httpHeaderAccessDump(Packer *p, const char *name, HeaderMangleRules *rules)
{
    if (!*rules)
        return;
    for (int id = 0; id < HDR_ENUM_END; ++id) {
        HeaderMangleRule *r = &(*rules)[id];
        const char *header = httpHeaderRuleName(id);
        if (!r->access_list || !header)
            continue;
        std::string label = std::string(name) + " " + header;
        cfAcl->dumpAccess(p, label.c_str(), r->access_list);
    }
    for (HeaderMangleRule *r = (*rules)[HDR_OTHER].next; r; r = r->next) {
        if (!r->access_list)
            continue;
        std::string label = std::string(name) + " " + r->name;
        cfAcl->dumpAccess(p, label.c_str(), r->access_list);
    }
}

static void httpHeaderRulesFree(HeaderMangleRules *rules)
{
    if (!*rules)
        return;
    for (int id = 0; id < HDR_ENUM_END; ++id) {
        HeaderMangleRule *r = &(*rules)[id];
        cfAcl->freeAccess(&r->access_list);
        xrelease(r->replacement);
        r->replacement = nullptr;
    }
    HeaderMangleRule *other = &(*rules)[HDR_OTHER];
    while (HeaderMangleRule *r = other->next) {
        other->next = r->next;
        cfAcl->freeAccess(&r->access_list);
        xrelease(r->replacement);
        xrelease(r->name);
        xrelease(r);
    }
    xrelease(*rules);
    *rules = nullptr;
}

static void httpHeaderReplaceParse(HeaderMangleRules *rules)
{
    char *name = httpHeaderRuleField("parse_http_header_replace");
    if (!name)
        return;
    // The text after the one delimiter that ends the name, as it stands; a
    // name with nothing after it gets an empty replacement.
    const char *text = configRestOfLine();
    if (!text)
        text = "";
    int count;
    HeaderMangleRule *first = httpHeaderRulesFor(rules, name, &count);
    for (int i = 0; i < count; ++i) {
        xrelease(first[i].replacement);
        first[i].replacement = xstrdup(text);
    }
}

static void httpHeaderReplaceDump(Packer *p, const char *name, HeaderMangleRules *rules)
{
    // A replacement for a credential field is a credential: not shown.
    auto text = [](const char *header, const char *replacement) {
        return httpHeaderNameIsSecret(header) ? "XXXXXXXXXX" : replacement;
    };
    if (!*rules)
        return;
    for (int id = 0; id < HDR_ENUM_END; ++id) {
        HeaderMangleRule *r = &(*rules)[id];
        const char *header = httpHeaderRuleName(id);
        if (r->replacement && header)
            packerAppendf(p, "%s %s %s\n", name, header, text(header, r->replacement));
    }
    // Reading the dump back creates the named rules of header_access (which
    // comes first) before the others: writing those first keeps the order.
    for (int withAccess : {1, 0})
        for (HeaderMangleRule *r = (*rules)[HDR_OTHER].next; r; r = r->next)
            if (r->replacement && (r->access_list != nullptr) == withAccess)
                packerAppendf(p, "%s %s %s\n", name, r->name, text(r->name, r->replacement));
}

void httpConfigure(void)
{
    // The method table keeps its own copies and upper-cases what it is given.
    std::vector<char *> words;
    for (wordlist *w = Config.extension_methods; w; w = w->next)
        words.push_back(xstrdup(w->key));
    urlLoadExtensionMethods(words.data(), static_cast<int>(words.size()));
    for (char *w : words)
        xrelease(w);
    httpHeaderRelaxedParser = Config.relaxed_header_parser;
    httpHeaderMangleRules =
        Config.header_mangle && httpHeaderMangleRulesInUse(Config.header_mangle) ? Config.header_mangle : nullptr;
    urlUriWhitespace = Config.uri_whitespace;
    urlAppendDomain = Config.append_domain;
    urlStripQueryTerms = Config.strip_query_terms;
    httpHdrRangeOffsetLimit = Config.range_offset_limit;
    httpReplyVaryIgnoreExpire = Config.vary_ignore_expire;
}

const CfHttpHooks httpConfigHooks = {
    httpHeaderAccessParse, httpHeaderAccessDump, httpHeaderReplaceParse,
    httpHeaderReplaceDump, httpHeaderRulesFree,  httpHeaderNameIsSecret,
};
