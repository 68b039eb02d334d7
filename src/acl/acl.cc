// Access control: the element types with their parsers, dumps and freeing,
// the matching of each type against a check, and the fast and asynchronous
// checks over access lines. The lookups a check may pause for (names,
// reverse names, ident, proxy authentication, external helpers) belong to
// their own modules; this file only starts them and goes on when they end.
#include "acl.h"

#include "HttpHeaderTools.h"
#include "HttpReply.h"
#include "HttpRequest.h"
#include "Packer.h"
#include "asn.h"
#include "authenticate.h"
#include "cache_cf.h"
#include "cf_hooks.h"
#include "debug.h"
#include "external_acl.h"
#include "fqdncache.h"
#include "globals.h"
#include "ident.h"
#include "ipcache.h"
#include "mem.h"
#include "rfc1738.h"
#include "safe_inet_addr.h"
#include "splay.h"
#include "url.h"
#include "util.h"
#include "wordlist.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <string>
#include <strings.h>

MEM_TYPE_RECORD(acl, MEM_ACL);
MEM_TYPE_RECORD(acl_ip_data, MEM_ACL_IP_DATA);
MEM_TYPE_RECORD(acl_time_data, MEM_ACL_TIME_DATA);
MEM_TYPE_RECORD(relist, MEM_RELIST);
MEM_TYPE_RECORD(acl_user_data, MEM_ACL_USER_DATA);
MEM_TYPE_RECORD(acl_list, MEM_ACL_LIST);
MEM_TYPE_RECORD(acl_deny_info_list, MEM_ACL_DENY_INFO_LIST);
MEM_TYPE_RECORD(acl_name_list, MEM_ACL_NAME_LIST);
MEM_TYPE_RECORD(acl_proxy_auth_match_cache, MEM_ACL_PROXY_AUTH_MATCH);

AclHooks aclHooks = {};
// The element whose values are being read, named by the parsers' warnings.
static const char *aclParsingName = nullptr;

CBDATA_TYPE(acl_user_ip_data);

// ---- the types ---------------------------------------------------------------

// How a type keeps its values: parsing, dumping and freeing follow the kind.
enum AclValueKind {
    ACL_VALUES_NONE,
    ACL_VALUES_ADDRESSES, // splay tree of acl_ip_data
    ACL_VALUES_DOMAINS,   // splay tree of lower-cased names
    ACL_VALUES_TIMES,     // acl_time_data list
    ACL_VALUES_PATTERNS,  // relist
    ACL_VALUES_PORTS,     // port_range list
    ACL_VALUES_USERS,     // acl_user_data
    ACL_VALUES_PROTOCOLS, // intlist of UrlProtocol
    ACL_VALUES_METHODS,   // intlist of HttpMethod
    ACL_VALUES_NUMBERS,   // intlist
    ACL_VALUES_WORDS,     // wordlist
    ACL_VALUES_HEADERS,   // acl_hdr_data list
    ACL_VALUES_USER_IP,   // acl_user_ip_data
    ACL_VALUES_EXTERNAL,  // the external ACL module's element
};

struct AclTypeDef {
    const char *word;
    AclValueKind kind;
    bool needsRequest; // without a request the element cannot match
};

static const AclTypeDef AclTypes[ACL_ENUM_MAX] = {
    {nullptr, ACL_VALUES_NONE, false},
    {"src", ACL_VALUES_ADDRESSES, false},
    {"dst", ACL_VALUES_ADDRESSES, true},
    {"myip", ACL_VALUES_ADDRESSES, false},
    {"srcdomain", ACL_VALUES_DOMAINS, false},
    {"dstdomain", ACL_VALUES_DOMAINS, true},
    {"srcdom_regex", ACL_VALUES_PATTERNS, false},
    {"dstdom_regex", ACL_VALUES_PATTERNS, true},
    {"time", ACL_VALUES_TIMES, false},
    {"urlpath_regex", ACL_VALUES_PATTERNS, true},
    {"url_regex", ACL_VALUES_PATTERNS, true},
    {"port", ACL_VALUES_PORTS, true},
    {"myport", ACL_VALUES_PORTS, false},
    {"ident", ACL_VALUES_USERS, false},
    {"ident_regex", ACL_VALUES_PATTERNS, false},
    {"proto", ACL_VALUES_PROTOCOLS, true},
    {"method", ACL_VALUES_METHODS, true},
    {"browser", ACL_VALUES_PATTERNS, true},
    {"referer_regex", ACL_VALUES_PATTERNS, true},
    {"proxy_auth", ACL_VALUES_USERS, true},
    {"proxy_auth_regex", ACL_VALUES_PATTERNS, true},
    {"src_as", ACL_VALUES_NUMBERS, false},
    {"dst_as", ACL_VALUES_NUMBERS, true},
    {"snmp_community", ACL_VALUES_WORDS, false},
    {"maxconn", ACL_VALUES_NUMBERS, false},
    {"req_mime_type", ACL_VALUES_PATTERNS, true},
    {"rep_mime_type", ACL_VALUES_PATTERNS, true},
    {"rep_header", ACL_VALUES_HEADERS, true},
    {"req_header", ACL_VALUES_HEADERS, true},
    {"max_user_ip", ACL_VALUES_USER_IP, true},
    {"external", ACL_VALUES_EXTERNAL, false},
    {"urllogin", ACL_VALUES_PATTERNS, true},
};

static AclValueKind aclValueKind(int type)
{
    return type > ACL_NONE && type < ACL_ENUM_MAX ? AclTypes[type].kind : ACL_VALUES_NONE;
}

static bool aclNeedsRequest(int type)
{
    return type > ACL_NONE && type < ACL_ENUM_MAX && AclTypes[type].needsRequest;
}

acl_type_code aclTypeByName(const char *word)
{
    for (int t = ACL_SRC; t < ACL_ENUM_MAX; ++t) {
        if (strcmp(word, AclTypes[t].word) == 0)
            return (acl_type_code)t;
        // The aliases, where the table has them.
        if (t == ACL_DSTDOMAIN && strcmp(word, "domain") == 0)
            return ACL_DSTDOMAIN;
        if (t == ACL_URLPATH_REGEX && strcmp(word, "pattern") == 0)
            return ACL_URLPATH_REGEX;
        if (t == ACL_PROTO && strncmp(word, "proto", 5) == 0)
            return ACL_PROTO;
    }
    return ACL_NONE;
}

const char *aclTypeName(int type)
{
    if (type > ACL_NONE && type < ACL_ENUM_MAX)
        return AclTypes[type].word;
    return "ERROR";
}

// Outside text (hosts, paths, header values, user names) in a debug line,
// with control bytes escaped so that it cannot forge lines of the log.
// Static buffer: one per debug call.
static const char *aclLogText(const char *text, size_t len)
{
    return httpHeaderDebugText(text, text + len);
}

static const char *aclLogText(const char *text)
{
    return aclLogText(text, strlen(text));
}

static void aclLogConfigLine(void)
{
    debug(28, 0, "%s line %d: %s\n", configFileName, configLineNumber, configMaskSecrets(configInputLine).c_str());
}

// An element's line as logged: its values may hold URLs with passwords.
static std::string aclLoggedLine(const acl *a)
{
    return configMaskSecrets(a->config_line);
}

// ---- addresses ----------------------------------------------------------------

static acl_ip_data *aclIpDataNew(void)
{
    auto *q = static_cast<acl_ip_data *>(memTypeAlloc(MEM_ACL_IP_DATA));
    q->mask.s_addr = 0xffffffff;
    return q;
}

static void aclIpDataFree(void *data)
{
    memTypeFree(data, MEM_ACL_IP_DATA);
}

// The addresses an entry matches, in host order: [lo, hi]. For the prefix
// masks that lists use this is exact; the tree keeps entries disjoint in it.
static uint32_t aclIpLow(const acl_ip_data *q)
{
    return ntohl(q->first_addr.s_addr);
}

static uint32_t aclIpHigh(const acl_ip_data *q)
{
    uint32_t last = q->last_addr.s_addr ? ntohl(q->last_addr.s_addr) : ntohl(q->first_addr.s_addr);
    return last | ~ntohl(q->mask.s_addr);
}

// "first[-last][/mask]", as the dump and the warnings show an entry.
// The mask that a value without one gets: from the zero octets at the end
// of the address.
static struct in_addr aclImpliedMask(struct in_addr addr)
{
    uint32_t a = ntohl(addr.s_addr);
    struct in_addr mask;
    if (a == 0)
        mask.s_addr = htonl(0x00000000u);
    else if (!(a & 0x00ffffff))
        mask.s_addr = htonl(0xff000000u);
    else if (!(a & 0x0000ffff))
        mask.s_addr = htonl(0xffff0000u);
    else if (!(a & 0x000000ff))
        mask.s_addr = htonl(0xffffff00u);
    else
        mask.s_addr = htonl(0xffffffffu);
    return mask;
}

// An entry as written in warnings; forDump also writes a host mask that a
// reader would not imply (an address ending in zeros that came from a host
// name), so that the dump reads back to the same entry.
static std::string aclIpText(const acl_ip_data *q, bool forDump = false)
{
    char buf[INET_ADDRSTRLEN];
    std::string s = inet_ntop(AF_INET, &q->first_addr, buf, sizeof(buf));
    if (q->last_addr.s_addr != 0) {
        s += '-';
        s += inet_ntop(AF_INET, &q->last_addr, buf, sizeof(buf));
    }
    const struct in_addr implied = aclImpliedMask(q->last_addr.s_addr ? q->last_addr : q->first_addr);
    if (q->mask.s_addr != 0xffffffff || (forDump && implied.s_addr != q->mask.s_addr)) {
        s += '/';
        s += inet_ntop(AF_INET, &q->mask, buf, sizeof(buf));
    }
    return s;
}

// An address part: a dotted quad, or a mask length 0..32. 0 when invalid
// (logged); an unsafe quad (a number out of range, text after it) is fatal.
// With mask given, the mask a bare address implies is stored there.
static int decode_addr(const char *asc, struct in_addr *addr, struct in_addr *mask)
{
    int a1 = 0, a2 = 0, a3 = 0, a4 = 0;
    switch (sscanf(asc, "%d.%d.%d.%d", &a1, &a2, &a3, &a4)) {
    case 4:
        if (!strict_inet_addr(asc, addr)) {
            debug(28, 0, "decode_addr: unsafe IP address: '%s'\n", asc);
            configBungled();
        }
        break;
    case 1:
        if (a1 >= 0 && a1 <= 32) {
            addr->s_addr = a1 ? htonl(0xffffffffu << (32 - a1)) : 0;
            break;
        }
        [[fallthrough]];
    default:
        debug(28, 0, "decode_addr: Invalid IP address '%s'\n", asc);
        return 0;
    }
    if (mask)
        *mask = aclImpliedMask(*addr);
    return 1;
}

#define SCAN_ACL_ADDR "%255[0123456789.]"

// One value of an address element: a list of entries (several for a host
// name with several addresses), NULL when the value gives none.
static acl_ip_data *aclParseIpData(const char *t)
{
    char addr1[256], addr2[256], mask[256], junk;
    acl_ip_data *q = aclIpDataNew();
    if (strcmp(t, "all") == 0) {
        q->mask.s_addr = 0;
        return q;
    }
    enum { NONE, RANGE_MASK, RANGE, NET_MASK, ADDR, SLASH } form = NONE;
    if (sscanf(t, SCAN_ACL_ADDR "-" SCAN_ACL_ADDR "/" SCAN_ACL_ADDR "%c", addr1, addr2, mask, &junk) == 3)
        form = RANGE_MASK;
    else if (sscanf(t, SCAN_ACL_ADDR "-" SCAN_ACL_ADDR "%c", addr1, addr2, &junk) == 2)
        form = RANGE;
    else if (sscanf(t, SCAN_ACL_ADDR "/" SCAN_ACL_ADDR "%c", addr1, mask, &junk) == 2)
        form = NET_MASK;
    else if (sscanf(t, SCAN_ACL_ADDR "%c", addr1, &junk) == 1)
        form = ADDR;
    else if (sscanf(t, "%255[^/]/%255s", addr1, mask) == 2)
        form = SLASH;

    if (form == NONE) {
        // A host name, resolved now by the system's resolver.
        struct hostent *hp = gethostbyname(t);
        if (!hp || hp->h_addrtype != AF_INET || !hp->h_addr_list[0]) {
            debug(28, 0, "aclParseIpData: Bad host/IP: '%s'\n", t);
            aclLogConfigLine();
            aclIpDataFree(q);
            return nullptr;
        }
        acl_ip_data *head = nullptr, **tail = &head;
        for (char **x = hp->h_addr_list; *x; ++x) {
            acl_ip_data *r = head ? aclIpDataNew() : q;
            memcpy(&r->first_addr, *x, sizeof(r->first_addr));
            debug(28, 3, "%s --> %s\n", t, inet_ntoa(r->first_addr));
            *tail = r;
            tail = &r->next;
        }
        return head;
    }

    if (!decode_addr(addr1, &q->first_addr, &q->mask)) {
        debug(28, 0, "aclParseIpData: Ignoring invalid IP acl entry: unknown first address '%s'\n", addr1);
        aclLogConfigLine();
        aclIpDataFree(q);
        return nullptr;
    }
    if ((form == RANGE_MASK || form == RANGE) && !decode_addr(addr2, &q->last_addr, &q->mask)) {
        debug(28, 0, "aclParseIpData: Ignoring invalid IP acl entry: unknown second address '%s'\n", addr2);
        aclLogConfigLine();
        aclIpDataFree(q);
        return nullptr;
    }
    if ((form == RANGE_MASK || form == NET_MASK || form == SLASH) && !decode_addr(mask, &q->mask, nullptr)) {
        debug(28, 0, "aclParseIpData: Ignoring invalid IP acl entry: unknown netmask '%s'\n", mask);
        aclLogConfigLine();
        aclIpDataFree(q);
        return nullptr;
    }
    if ((q->first_addr.s_addr & q->mask.s_addr) != q->first_addr.s_addr ||
        (q->last_addr.s_addr & q->mask.s_addr) != q->last_addr.s_addr) {
        debug(28, 0, "aclParseIpData: WARNING: Netmask masks away part of the specified IP in '%s'\n", t);
        aclLogConfigLine();
    }
    q->first_addr.s_addr &= q->mask.s_addr;
    q->last_addr.s_addr &= q->mask.s_addr;
    return q;
}

// The insertion order of address entries: disjoint ones by their ranges;
// 0 when two overlap.
static int aclIpOverlapCompare(const void *a, const void *b)
{
    auto *n = static_cast<const acl_ip_data *>(a);
    auto *e = static_cast<const acl_ip_data *>(b);
    if (aclIpHigh(n) < aclIpLow(e))
        return -1;
    if (aclIpLow(n) > aclIpHigh(e))
        return 1;
    return 0;
}

// An address against an entry: the address and-ed with the entry's mask,
// compared with the entry's range; 0 is a match.
static int aclIpAddrNetworkCompare(const void *a, const void *b)
{
    auto *addr = static_cast<const struct in_addr *>(a);
    auto *e = static_cast<const acl_ip_data *>(b);
    uint32_t x = ntohl(addr->s_addr & e->mask.s_addr);
    uint32_t upper = e->last_addr.s_addr ? ntohl(e->last_addr.s_addr) : ntohl(e->first_addr.s_addr);
    if (x > upper)
        return 1;
    if (x < ntohl(e->first_addr.s_addr))
        return -1;
    return 0;
}

static int aclSplayRightmost(const void *, const void *)
{
    return 1;
}

// Removes the root node of a tree (its data stays with the caller) and
// returns the new root. Not by splay_delete, which finds the node again by
// comparison: the overlap comparisons are no order for every value (a
// domain of dots only never equals itself), so it could unlink another node.
static splay_node *aclSplayDropRoot(splay_node *top)
{
    splay_node *left = top->left, *right = top->right;
    xrelease(top);
    if (!left)
        return right;
    left = splay_lookup(nullptr, left, aclSplayRightmost); // its largest node: no right child
    left->right = right;
    return left;
}

static void aclOverlapWarning(const char *kind, const std::string &narrow, const std::string &wide)
{
    debug(28, 0, "WARNING: '%s' is a %s of '%s'\n", narrow.c_str(), kind, wide.c_str());
    debug(28, 0, "WARNING: because of this '%s' is ignored to keep splay tree searching predictable\n", narrow.c_str());
    debug(28, 0, "WARNING: You should probably remove '%s' from the ACL named '%s'\n", narrow.c_str(),
          aclParsingName ? aclParsingName : "");
}

// Adds an entry, keeping the tree's entries disjoint. Of two that overlap
// the wider stays: dropping it instead would let the addresses it alone
// covers through a deny. Ranges that only partly overlap become their union.
static void aclIpAdd(splay_node **root, acl_ip_data *n)
{
    for (;;) {
        *root = splay_lookup(n, *root, aclIpOverlapCompare);
        if (splayLastResult != 0) {
            *root = splay_add(n, *root, aclIpOverlapCompare);
            return;
        }
        auto *e = static_cast<acl_ip_data *>((*root)->data);
        if (aclIpLow(e) <= aclIpLow(n) && aclIpHigh(n) <= aclIpHigh(e)) {
            aclOverlapWarning("subnetwork", aclIpText(n), aclIpText(e));
            aclIpDataFree(n);
            return;
        }
        if (!(aclIpLow(n) <= aclIpLow(e) && aclIpHigh(e) <= aclIpHigh(n))) {
            uint32_t lo = std::min(aclIpLow(n), aclIpLow(e)), hi = std::max(aclIpHigh(n), aclIpHigh(e));
            n->first_addr.s_addr = htonl(lo);
            n->last_addr.s_addr = htonl(hi);
            n->mask.s_addr = 0xffffffff;
        }
        aclOverlapWarning("subnetwork", aclIpText(e), aclIpText(n));
        *root = aclSplayDropRoot(*root);
        aclIpDataFree(e);
    }
}

static void aclParseIpList(void **data)
{
    auto **root = reinterpret_cast<splay_node **>(data);
    while (char *t = strtokFile()) {
        acl_ip_data *q = aclParseIpData(t);
        while (q) {
            acl_ip_data *next = q->next;
            q->next = nullptr;
            aclIpAdd(root, q);
            q = next;
        }
    }
}

static int aclMatchIp(void **data, struct in_addr addr)
{
    auto **root = reinterpret_cast<splay_node **>(data);
    *root = splay_lookup(&addr, *root, aclIpAddrNetworkCompare);
    debug(28, 3, "aclMatchIp: '%s' %s\n", inet_ntoa(addr), splayLastResult ? "NOT found" : "found");
    return splayLastResult == 0;
}

// ---- domains ------------------------------------------------------------------

// Whether the listed domain wide covers the listed domain narrow: a leading
// dot stands for the domain and all its subdomains, so ".a.test" covers
// "a.test" and "b.a.test", while "a.test" covers only itself.
static bool aclDomainCovers(const char *wide, const char *narrow)
{
    if (matchDomainName(narrow, wide) != 0)
        return false;
    return !(narrow[0] == '.' && wide[0] != '.');
}

static int aclDomainOverlapCompare(const void *a, const void *b)
{
    auto *n = static_cast<const char *>(a);
    auto *e = static_cast<const char *>(b);
    int r = matchDomainName(e, n);
    if (r != 0)
        r = matchDomainName(n, e);
    return r;
}

static int aclHostDomainCompare(const void *a, const void *b)
{
    return matchDomainName(static_cast<const char *>(a), static_cast<const char *>(b));
}

static void aclDomainAdd(splay_node **root, char *n)
{
    for (;;) {
        *root = splay_lookup(n, *root, aclDomainOverlapCompare);
        if (splayLastResult != 0) {
            *root = splay_add(n, *root, aclDomainOverlapCompare);
            return;
        }
        auto *e = static_cast<char *>((*root)->data);
        if (aclDomainCovers(e, n)) {
            aclOverlapWarning("subdomain", n, e);
            xrelease(n);
            return;
        }
        aclOverlapWarning("subdomain", e, n);
        *root = aclSplayDropRoot(*root);
        xrelease(e);
    }
}

static void aclParseDomainList(void **data)
{
    auto **root = reinterpret_cast<splay_node **>(data);
    while (char *t = strtokFile()) {
        // "name" or ".name": a value of dots only, or with two leading dots,
        // names no domain, and the domain comparison (which skips a host's
        // leading dots) would not find it equal to itself: the tree would
        // lose its order.
        const char *name = t[0] == '.' ? t + 1 : t;
        if (name[0] == '\0' || name[0] == '.') {
            debug(28, 0, "aclParseDomainList: Ignoring invalid domain '%s'\n", t);
            aclLogConfigLine();
            continue;
        }
        xstrtolower(t);
        aclDomainAdd(root, xstrdup(t));
    }
}

static int aclMatchDomainList(void **data, const char *host)
{
    if (host == nullptr)
        return 0;
    auto **root = reinterpret_cast<splay_node **>(data);
    *root = splay_lookup(host, *root, aclHostDomainCompare);
    debug(28, 3, "aclMatchDomainList: '%s' %s\n", aclLogText(host), splayLastResult ? "NOT found" : "found");
    return splayLastResult == 0;
}

// ---- regular expressions ------------------------------------------------------

static void aclDestroyRegexList(relist *r)
{
    while (r) {
        relist *next = r->next;
        regfree(&r->regex);
        xrelease(r->pattern);
        memTypeFree(r, MEM_RELIST);
        r = next;
    }
}

// Reads patterns to the end of the line; "-i" makes the following ones
// case-insensitive, "+i" case-sensitive again. A pattern that does not
// compile is logged and skipped.
static void aclParseRegexList(relist **head)
{
    int flags = REG_EXTENDED | REG_NOSUB;
    while (*head)
        head = &(*head)->next;
    while (char *t = strtokFile()) {
        if (strcmp(t, "-i") == 0) {
            flags |= REG_ICASE;
            continue;
        }
        if (strcmp(t, "+i") == 0) {
            flags &= ~REG_ICASE;
            continue;
        }
        auto *r = static_cast<relist *>(memTypeAlloc(MEM_RELIST));
        int err = regcomp(&r->regex, t, flags);
        if (err != 0) {
            char errbuf[256];
            regerror(err, &r->regex, errbuf, sizeof(errbuf));
            aclLogConfigLine();
            debug(28, 0, "aclParseRegexList: Invalid regular expression '%s': %s\n", configMaskUrlPassword(t).c_str(),
                  errbuf);
            memTypeFree(r, MEM_RELIST);
            continue;
        }
        r->pattern = xstrdup(t);
        r->flags = flags;
        *head = r;
        head = &r->next;
    }
}

// Moves r (the entry after prev) behind the list's first entry, so that
// often-matching entries are tried early.
template <class T>
static void aclMoveBehindFirst(T *head, T *prev, T *r)
{
    if (prev == nullptr || prev == head)
        return;
    prev->next = r->next;
    r->next = head->next;
    head->next = r;
}

// How a matched text may be shown in the log: URLs (the request's, a
// Referer) lose their passwords; a URL login shows its user only; the
// value of a credential field is not shown.
enum AclShown { ACL_SHOW_TEXT, ACL_SHOW_LOGIN, ACL_SHOW_NOTHING };

static std::string aclShownText(const char *word, size_t len, AclShown shown)
{
    if (shown == ACL_SHOW_NOTHING)
        return "(credentials)";
    std::string text = aclLogText(word, len);
    if (shown == ACL_SHOW_LOGIN)
        return configMaskLogin(text.c_str());
    return configMaskUrlPassword(text.c_str());
}

// Matches len bytes at word: the text is matched whole, whatever it holds.
static int aclMatchRegex(relist *head, const char *word, size_t len, AclShown shown = ACL_SHOW_TEXT)
{
    if (word == nullptr)
        return 0;
    debug(28, 3, "aclMatchRegex: checking '%s'\n", aclShownText(word, len, shown).c_str());
    relist *prev = nullptr;
    for (relist *r = head; r; prev = r, r = r->next) {
        regmatch_t m;
        m.rm_so = 0;
        m.rm_eo = (regoff_t)len;
        if (regexec(&r->regex, word, 1, &m, REG_STARTEND) == 0) {
            debug(28, 2, "aclMatchRegex: match '%s' found in '%s'\n", configMaskUrlPassword(r->pattern).c_str(),
                  aclShownText(word, len, shown).c_str());
            aclMoveBehindFirst(head, prev, r);
            return 1;
        }
    }
    return 0;
}

static int aclMatchRegex(relist *head, const char *word)
{
    return aclMatchRegex(head, word, word ? strlen(word) : 0);
}

// A %-decoded copy of text matched against the patterns. Decoding never
// yields a NUL ("%00" stays a "%"), so the copy is matched to its end.
static int aclMatchDecodedRegex(relist *head, const char *text, size_t len, AclShown shown = ACL_SHOW_TEXT)
{
    std::string copy(text ? text : "", text ? len : 0);
    rfc1738Decode(copy.data());
    return aclMatchRegex(head, copy.c_str(), strlen(copy.c_str()), shown);
}

static void aclDumpRegexList(const relist *r, wordlist **w)
{
    for (; r; r = r->next) {
        if (r->flags & REG_ICASE)
            wordlistAppend(w, (std::string("-i ") + r->pattern).c_str());
        else
            wordlistAppend(w, r->pattern);
    }
}

// ---- time -------------------------------------------------------------------

#define ACL_SUNDAY 0x01
#define ACL_MONDAY 0x02
#define ACL_TUESDAY 0x04
#define ACL_WEDNESDAY 0x08
#define ACL_THURSDAY 0x10
#define ACL_FRIDAY 0x20
#define ACL_SATURDAY 0x40
#define ACL_ALLWEEK 0x7f
#define ACL_WEEKDAYS 0x3e

static void aclTimeAppend(acl_time_data **head, int weekbits, int start, int stop)
{
    while (*head)
        head = &(*head)->next;
    auto *q = static_cast<acl_time_data *>(memTypeAlloc(MEM_ACL_TIME_DATA));
    q->weekbits = weekbits;
    q->start = start;
    q->stop = stop;
    *head = q;
}

static void aclParseTimeSpec(acl_time_data **head)
{
    int weekbits = 0;
    while (char *t = strtokFile()) {
        if (*t >= '0' && *t <= '9') {
            int h1, m1, h2, m2;
            if (sscanf(t, "%d:%d-%d:%d", &h1, &m1, &h2, &m2) < 4) {
                debug(28, 0, "aclParseTimeSpec: ERROR: Bad time range in%s line %d: %s\n", configFileName,
                      configLineNumber, configMaskSecrets(configInputLine).c_str());
                configBungled();
            }
            int start = h1 * 60 + m1, stop = h2 * 60 + m2;
            if (stop < start) {
                debug(28, 0, "aclParseTimeSpec: ERROR: Reversed time range in%s line %d: %s\n", configFileName,
                      configLineNumber, configMaskSecrets(configInputLine).c_str());
                configBungled();
            }
            aclTimeAppend(head, weekbits ? weekbits : ACL_ALLWEEK, start, stop);
            weekbits = 0;
            continue;
        }
        for (const char *c = t; *c; ++c) {
            switch (*c) {
            case 'S':
                weekbits |= ACL_SUNDAY;
                break;
            case 'M':
                weekbits |= ACL_MONDAY;
                break;
            case 'T':
                weekbits |= ACL_TUESDAY;
                break;
            case 'W':
                weekbits |= ACL_WEDNESDAY;
                break;
            case 'H':
                weekbits |= ACL_THURSDAY;
                break;
            case 'F':
                weekbits |= ACL_FRIDAY;
                break;
            case 'A':
                weekbits |= ACL_SATURDAY;
                break;
            case 'D':
                weekbits |= ACL_WEEKDAYS;
                break;
            case '-':
                break;
            default:
                aclLogConfigLine();
                debug(28, 0, "aclParseTimeSpec: Bad Day '%c'\n", *c);
                break;
            }
        }
    }
    if (weekbits)
        aclTimeAppend(head, weekbits, 0, 1440);
}

static int aclMatchTime(const acl_time_data *data, time_t when)
{
    struct tm tm;
    localtime_r(&when, &tm);
    int t = tm.tm_hour * 60 + tm.tm_min;
    debug(28, 3, "aclMatchTime: checking %d in %d-%d, weekbits=%x\n", t, data ? data->start : 0, data ? data->stop : 0,
          data ? data->weekbits : 0);
    for (; data; data = data->next) {
        if (t >= data->start && t <= data->stop && (data->weekbits & (1 << tm.tm_wday)))
            return 1;
    }
    return 0;
}

static void aclDumpTimeSpec(const acl_time_data *q, wordlist **w)
{
    static const char days[] = "SMTWHFA";
    for (; q; q = q->next) {
        char buf[64];
        for (int d = 0; d < 7; ++d)
            buf[d] = (q->weekbits & (1 << d)) ? days[d] : '-';
        snprintf(buf + 7, sizeof(buf) - 7, " %02d:%02d-%02d:%02d", q->start / 60, q->start % 60, q->stop / 60,
                 q->stop % 60);
        wordlistAppend(w, buf);
    }
}

// ---- ports, protocols, methods, numbers -------------------------------------

static void aclParsePortRange(port_range **head)
{
    while (*head)
        head = &(*head)->next;
    while (char *t = strtokFile()) {
        // "n" or "n-m" ("n-" is n alone); a word that is not one is refused
        // rather than read as some other port.
        const std::string word = t;
        char *dash = strchr(t, '-');
        if (dash)
            *dash = '\0';
        const int first = configPortOrBungled(t, word.c_str(), 0);
        const int last = dash && dash[1] ? configPortOrBungled(dash + 1, word.c_str(), 0) : first;
        auto *q = static_cast<port_range *>(xcalloc(1, sizeof(port_range)));
        q->first = first;
        q->last = last;
        *head = q;
        head = &q->next;
    }
}

static int aclMatchPortRange(port_range *head, int i)
{
    port_range *prev = nullptr;
    for (port_range *r = head; r; prev = r, r = r->next) {
        if (i >= r->first && i <= r->last) {
            aclMoveBehindFirst(head, prev, r);
            return 1;
        }
    }
    return 0;
}

static void aclFreePortRange(port_range *r)
{
    while (r) {
        port_range *next = r->next;
        xrelease(r);
        r = next;
    }
}

static void aclIntlistAppend(intlist ***tail, int i)
{
    auto *q = static_cast<intlist *>(xcalloc(1, sizeof(intlist)));
    q->i = i;
    **tail = q;
    *tail = &q->next;
}

// Each word through lookup into the list (appended).
static void aclParseIntlist(intlist **head, int (*lookup)(const char *))
{
    while (*head)
        head = &(*head)->next;
    while (char *t = strtokFile())
        aclIntlistAppend(&head, lookup(t));
}

static int aclAtoi(const char *t)
{
    return atoi(t);
}

static int aclMatchIntlist(intlist *head, int i)
{
    intlist *prev = nullptr;
    for (intlist *r = head; r; prev = r, r = r->next) {
        if (r->i == i) {
            aclMoveBehindFirst(head, prev, r);
            return 1;
        }
    }
    return 0;
}

// ---- user lists ---------------------------------------------------------------

static int aclUserCompare(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

static int aclUserCaseCompare(const void *a, const void *b)
{
    return strcasecmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

static void aclUserInsert(acl_user_data *data, const char *t)
{
    char *name = xstrdup(t);
    if (data->flags & ACL_USER_CASE_INSENSITIVE)
        xstrtolower(name);
    data->names = splay_add(name, data->names, aclUserCompare);
    if (splayLastResult == 0 && data->names->data != name)
        xrelease(name); // already listed
}

static void aclCollectUserName(void *name, void *state)
{
    wordlistAppend(static_cast<wordlist **>(state), static_cast<const char *>(name));
}

static void aclUserSetCaseInsensitive(acl_user_data *data)
{
    if (data->flags & ACL_USER_CASE_INSENSITIVE)
        return;
    data->flags |= ACL_USER_CASE_INSENSITIVE;
    // Names of earlier lines were kept as written, in an order that a
    // lookup without regard to case cannot follow: they are lowered too.
    wordlist *earlier = nullptr;
    splay_visit(data->names, aclCollectUserName, &earlier);
    splay_free_tree(data->names, xrelease);
    data->names = nullptr;
    for (const wordlist *n = earlier; n; n = n->next)
        aclUserInsert(data, n->key);
    wordlistFreeAll(&earlier);
}

// Only the first value word of a line may be a flag.
static void aclParseUserList(acl_user_data **datap)
{
    if (*datap == nullptr)
        *datap = static_cast<acl_user_data *>(memTypeAlloc(MEM_ACL_USER_DATA));
    acl_user_data *data = *datap;
    char *t = strtokFile();
    if (t == nullptr) {
        debug(28, 2, "aclParseUserList: No data defined\n");
        return;
    }
    if (strcmp(t, "-i") == 0)
        aclUserSetCaseInsensitive(data);
    else if (strcmp(t, "REQUIRED") == 0)
        data->flags |= ACL_USER_REQUIRED;
    else
        aclUserInsert(data, t);
    while ((t = strtokFile()))
        aclUserInsert(data, t);
}

static int aclMatchUser(acl_user_data *data, const char *user)
{
    if (user == nullptr || strcmp(user, "-") == 0)
        return 0;
    if (data->flags & ACL_USER_REQUIRED)
        return 1;
    data->names = splay_lookup(user, data->names,
                               (data->flags & ACL_USER_CASE_INSENSITIVE) ? aclUserCaseCompare : aclUserCompare);
    debug(28, 7, "aclMatchUser: user '%s' %s\n", aclLogText(user), splayLastResult ? "not found" : "found");
    return splayLastResult == 0;
}

static bool aclUserNameLooksLikeFlag(const char *name)
{
    return strcmp(name, "-i") == 0 || strcmp(name, "REQUIRED") == 0;
}

// A name spelled like a flag ("fred -i" lists the user "-i") would read
// back as that flag at the start of a line of its own, and "REQUIRED" would
// then let every user match: such names follow another word of a line.
static void aclDumpUserList(const acl_user_data *data, wordlist **w)
{
    if (data->flags & ACL_USER_REQUIRED) {
        if (data->flags & ACL_USER_CASE_INSENSITIVE)
            wordlistAppend(w, "-i");
        wordlistAppend(w, "REQUIRED");
        return;
    }
    wordlist *names = nullptr;
    splay_visit(data->names, aclCollectUserName, &names);
    std::string flagLike;
    for (const wordlist *n = names; n; n = n->next)
        if (aclUserNameLooksLikeFlag(n->key))
            flagLike += std::string(" ") + n->key;
    if (data->flags & ACL_USER_CASE_INSENSITIVE) {
        wordlistAppend(w, ("-i" + flagLike).c_str());
        flagLike.clear();
    }
    for (const wordlist *n = names; n; n = n->next) {
        if (aclUserNameLooksLikeFlag(n->key))
            continue;
        wordlistAppend(w, (n->key + flagLike).c_str());
        flagLike.clear();
    }
    wordlistFreeAll(&names);
}

static void aclFreeUserData(acl_user_data *data)
{
    splay_free_tree(data->names, xrelease);
    memTypeFree(data, MEM_ACL_USER_DATA);
}

// ---- max_user_ip --------------------------------------------------------------

static void aclParseUserMaxIP(acl_user_ip_data **datap)
{
    if (*datap) {
        debug(28, 1, "Attempting to alter already set User max IP acl\n");
        return;
    }
    CBDATA_INIT_TYPE(acl_user_ip_data);
    char *t = strtokFile();
    if (t == nullptr)
        configBungled();
    int strict = 0;
    if (strcmp(t, "-s") == 0) {
        strict = 1;
        t = strtokFile();
        if (t == nullptr)
            configBungled();
    }
    acl_user_ip_data *d = cbdataAlloc(acl_user_ip_data);
    d->strict = strict;
    d->max = (unsigned long)atoi(t);
    *datap = d;
    // Further values are ignored. A value file is read to its end here:
    // left open, its remaining lines would become the values of the next
    // line that reads any.
    while (strtokFile()) {
    }
}

// Matches (for a deny line) when the user is seen at more addresses than
// allowed, and forgets the addresses so that the user can come back.
static int aclMatchUserMaxIP(const acl_user_ip_data *data, auth_user_request_t *auth_user_request,
                             struct in_addr src_addr)
{
    if (authenticateAddressCount(auth_user_request) <= (int)data->max)
        return 0;
    if (data->strict) {
        debug(28, 4, "aclMatchUserMaxIP: Denying access in strict mode\n");
        authenticateForgetAddress(auth_user_request, src_addr);
    } else {
        debug(28, 4, "aclMatchUserMaxIP: Denying access in non-strict mode - flushing the user ip cache\n");
        authenticateForgetAllAddresses(auth_user_request);
    }
    return 1;
}

// ---- header entries -------------------------------------------------------------

static void aclParseHeader(acl_hdr_data **head)
{
    char *t = strtokFile();
    if (t == nullptr) {
        debug(28, 0, "aclParseHeader: No data defined '%s'\n", aclParsingName ? aclParsingName : "");
        return;
    }
    auto *q = static_cast<acl_hdr_data *>(xcalloc(1, sizeof(acl_hdr_data)));
    q->hdr_name = xstrdup(t);
    HttpHeaderId id = httpHeaderIdOfName(t, -1);
    q->hdr_id = id == HDR_OTHER ? -1 : id;
    aclParseRegexList(&q->reglist);
    if (q->reglist == nullptr) {
        debug(28, 0, "aclParseHeader: No pattern defined '%s'\n", q->hdr_name);
        xrelease(q->hdr_name);
        xrelease(q);
        return;
    }
    while (*head)
        head = &(*head)->next;
    *head = q;
}

static int aclMatchHeader(const acl_hdr_data *q, const HttpHeader *hdr)
{
    for (; q; q = q->next) {
        String value = q->hdr_id >= 0 ? httpHeaderJoinedValue(hdr, (HttpHeaderId)q->hdr_id)
                                      : httpHeaderValueByName(hdr, q->hdr_name);
        if (strBuf(value) == nullptr)
            continue;
        AclShown shown = httpHeaderNameIsSecret(q->hdr_name) ? ACL_SHOW_NOTHING : ACL_SHOW_TEXT;
        if (aclMatchRegex(q->reglist, strBuf(value), strLen(value), shown))
            return 1;
    }
    return 0;
}

static void aclDumpHeader(const acl_hdr_data *q, wordlist **w)
{
    for (; q; q = q->next) {
        std::string s = q->hdr_name;
        int icase = 0;
        for (const relist *r = q->reglist; r; r = r->next) {
            int want = (r->flags & REG_ICASE) != 0;
            if (want != icase) {
                s += want ? " -i" : " +i";
                icase = want;
            }
            s += ' ';
            s += r->pattern;
        }
        wordlistAppend(w, s.c_str());
    }
}

static void aclFreeHeaderData(acl_hdr_data *q)
{
    while (q) {
        acl_hdr_data *next = q->next;
        aclDestroyRegexList(q->reglist);
        xrelease(q->hdr_name);
        xrelease(q);
        q = next;
    }
}

// ---- acl lines ------------------------------------------------------------------

static acl *aclFindByName(acl *head, const char *name)
{
    for (acl *a = head; a; a = a->next)
        if (strcasecmp(a->name, name) == 0)
            return a;
    return nullptr;
}

acl *aclLookupByName(const char *name)
{
    return name ? aclFindByName(Config.acl, name) : nullptr;
}

void aclParseAclLine(acl **head)
{
    char *t = configNextToken();
    if (t == nullptr) {
        debug(28, 0, "aclParseAclLine: missing ACL name.\n");
        configBungled();
    }
    char aclname[ACL_NAME_SZ];
    xstrcopy(aclname, t, ACL_NAME_SZ);
    t = configNextToken();
    if (t == nullptr) {
        debug(28, 0, "aclParseAclLine: missing ACL type.\n");
        configBungled();
    }
    acl_type_code type = aclTypeByName(t);
    if (type == ACL_NONE) {
        debug(28, 0, "aclParseAclLine: Invalid ACL type '%s'\n", t);
        configBungled();
    }
    acl *a = aclFindByName(*head, aclname);
    bool created = false;
    if (a == nullptr) {
        a = static_cast<acl *>(memTypeAlloc(MEM_ACL));
        xstrcopy(a->name, aclname, ACL_NAME_SZ);
        a->type = type;
        a->config_line = xstrdup(configInputLine);
        created = true;
    } else if (a->type != type) {
        debug(28, 0, "aclParseAclLine: ACL '%s' already exists with different type.\n", a->name);
        configBungled();
    }
    // Until the element is on the list it is only reachable from here: a
    // fatal error below ends the process, which frees nothing anyway.
    aclParsingName = a->name;
    if (type == ACL_PROXY_AUTH || type == ACL_PROXY_AUTH_REGEX) {
        if (authenticateSchemeCount() == 0) {
            debug(28, 0, "Invalid Proxy Auth ACL '%s' because no authentication schemes were compiled.\n",
                  aclLoggedLine(a).c_str());
            configBungled();
        }
        if (authenticateActiveSchemeCount() == 0) {
            debug(28, 0, "Invalid Proxy Auth ACL '%s' because no authentication schemes are fully configured.\n",
                  aclLoggedLine(a).c_str());
            configBungled();
        }
    }
    switch (aclValueKind(type)) {
    case ACL_VALUES_ADDRESSES:
        aclParseIpList(&a->data);
        break;
    case ACL_VALUES_DOMAINS:
        aclParseDomainList(&a->data);
        break;
    case ACL_VALUES_TIMES:
        aclParseTimeSpec(reinterpret_cast<acl_time_data **>(&a->data));
        break;
    case ACL_VALUES_PATTERNS:
        aclParseRegexList(reinterpret_cast<relist **>(&a->data));
        break;
    case ACL_VALUES_PORTS:
        aclParsePortRange(reinterpret_cast<port_range **>(&a->data));
        break;
    case ACL_VALUES_USERS:
        aclParseUserList(reinterpret_cast<acl_user_data **>(&a->data));
        break;
    case ACL_VALUES_PROTOCOLS:
        aclParseIntlist(reinterpret_cast<intlist **>(&a->data), urlProtocolLookup);
        break;
    case ACL_VALUES_METHODS:
        aclParseIntlist(reinterpret_cast<intlist **>(&a->data), urlMethodLookup);
        break;
    case ACL_VALUES_NUMBERS:
        aclParseIntlist(reinterpret_cast<intlist **>(&a->data), aclAtoi);
        break;
    case ACL_VALUES_WORDS:
        while (char *w = strtokFile())
            wordlistAppend(reinterpret_cast<wordlist **>(&a->data), w);
        break;
    case ACL_VALUES_HEADERS:
        aclParseHeader(reinterpret_cast<acl_hdr_data **>(&a->data));
        break;
    case ACL_VALUES_USER_IP:
        aclParseUserMaxIP(reinterpret_cast<acl_user_ip_data **>(&a->data));
        break;
    case ACL_VALUES_EXTERNAL:
        aclParseExternal(&a->data);
        break;
    case ACL_VALUES_NONE:
        break;
    }
    aclParsingName = nullptr;
    if (!created)
        return;
    if (a->data == nullptr)
        debug(28, 0, "aclParseAclLine: WARNING: empty ACL: %s\n", aclLoggedLine(a).c_str());
    while (*head)
        head = &(*head)->next;
    *head = a;
}

// ---- dump ---------------------------------------------------------------------

static void aclDumpIpEntry(void *data, void *state)
{
    wordlistAppend(static_cast<wordlist **>(state), aclIpText(static_cast<acl_ip_data *>(data), true).c_str());
}

static void aclDumpWord(void *data, void *state)
{
    wordlistAppend(static_cast<wordlist **>(state), static_cast<const char *>(data));
}

wordlist *aclDumpGeneric(const acl *a)
{
    wordlist *w = nullptr;
    char buf[64];
    debug(28, 3, "aclDumpGeneric: %s type %d\n", a->name, a->type);
    switch (aclValueKind(a->type)) {
    case ACL_VALUES_ADDRESSES:
        splay_visit(static_cast<splay_node *>(a->data), aclDumpIpEntry, &w);
        break;
    case ACL_VALUES_DOMAINS:
        splay_visit(static_cast<splay_node *>(a->data), aclDumpWord, &w);
        break;
    case ACL_VALUES_TIMES:
        aclDumpTimeSpec(static_cast<const acl_time_data *>(a->data), &w);
        break;
    case ACL_VALUES_PATTERNS:
        aclDumpRegexList(static_cast<const relist *>(a->data), &w);
        break;
    case ACL_VALUES_PORTS:
        for (const port_range *r = static_cast<const port_range *>(a->data); r; r = r->next) {
            if (r->first == r->last)
                snprintf(buf, sizeof(buf), "%d", r->first);
            else
                snprintf(buf, sizeof(buf), "%d-%d", r->first, r->last);
            wordlistAppend(&w, buf);
        }
        break;
    case ACL_VALUES_USERS:
        if (a->data)
            aclDumpUserList(static_cast<const acl_user_data *>(a->data), &w);
        break;
    case ACL_VALUES_PROTOCOLS:
        for (const intlist *i = static_cast<const intlist *>(a->data); i; i = i->next)
            wordlistAppend(&w, ProtocolNames[i->i]);
        break;
    case ACL_VALUES_METHODS:
        for (const intlist *i = static_cast<const intlist *>(a->data); i; i = i->next)
            wordlistAppend(&w, MethodNames[i->i]);
        break;
    case ACL_VALUES_NUMBERS:
        for (const intlist *i = static_cast<const intlist *>(a->data); i; i = i->next) {
            snprintf(buf, sizeof(buf), "%d", i->i);
            wordlistAppend(&w, buf);
        }
        break;
    case ACL_VALUES_WORDS:
        wordlistAppendCopies(&w, static_cast<const wordlist *>(a->data));
        break;
    case ACL_VALUES_HEADERS:
        aclDumpHeader(static_cast<const acl_hdr_data *>(a->data), &w);
        break;
    case ACL_VALUES_USER_IP:
        // One word: a "-s" of its own would read back as a line without
        // its number.
        if (const auto *d = static_cast<const acl_user_ip_data *>(a->data)) {
            snprintf(buf, sizeof(buf), "%s%lu", d->strict ? "-s " : "", d->max);
            wordlistAppend(&w, buf);
        }
        break;
    case ACL_VALUES_EXTERNAL:
        if (a->data)
            w = aclDumpExternal(a->data);
        break;
    case ACL_VALUES_NONE:
        debug(28, 1, "aclDumpGeneric: no case for ACL type %d\n", a->type);
        break;
    }
    return w;
}

void aclDumpAcls(Packer *p, const char *name, const acl *head)
{
    for (const acl *a = head; a; a = a->next) {
        wordlist *w = aclDumpGeneric(a);
        // An element without values is kept, and access lines may name it:
        // its name and type are still written, or the dump would not read back.
        if (!w)
            packerAppendf(p, "%s %s %s\n", name, a->name, aclTypeName(a->type));
        for (const wordlist *v = w; v; v = v->next)
            packerAppendf(p, "%s %s %s %s\n", name, a->name, aclTypeName(a->type), v->key);
        wordlistFreeAll(&w);
    }
}

void aclDumpAclRefList(Packer *p, const acl_list *head)
{
    for (const acl_list *l = head; l; l = l->next)
        packerAppendf(p, " %s%s", l->op ? "" : "!", l->acl->name);
}

void aclDumpAccessList(Packer *p, const char *name, const acl_access *head)
{
    for (const acl_access *a = head; a; a = a->next) {
        packerAppendf(p, "%s %s", name, a->allow ? "Allow" : "Deny");
        aclDumpAclRefList(p, a->list);
        packerAppendf(p, "\n");
    }
}

// A redirect target's URL password is not written out.
void aclDumpDenyInfo(Packer *p, const char *name, const acl_deny_info_list *head)
{
    for (const acl_deny_info_list *d = head; d; d = d->next) {
        packerAppendf(p, "%s %s", name, configMaskUrlPassword(d->err_page_name).c_str());
        for (const acl_name_list *n = d->acl_list; n; n = n->next)
            packerAppendf(p, " %s", n->name);
        packerAppendf(p, "\n");
    }
}

// ---- access lines, references, deny_info --------------------------------------

// What each directive's check answers when it cannot decide. The question
// for each is which answer leaves the operator's rule in force: a refusal
// where the list grants something (access, a peer, a header, an ident
// lookup), the redirector, the parents or the pool where its denial is what
// exempts a request from them. Where either answer can be the looser one
// (always_direct: direct or through peers; the next body-size line may be
// larger or smaller) the denial stays.
// clang-format off
static const acl_access_kind aclAccessKinds[] = {
    // directive              waits challenges undecided       what that answer does
    {"http_access",           1,    1,         ACCESS_DENIED,  "the request is refused"},
    {"http_reply_access",     0,    0,         ACCESS_DENIED,  "the reply is refused"},
    {"icp_access",            0,    0,         ACCESS_DENIED,  "the ICP or HTCP query is refused"},
    {"miss_access",           0,    0,         ACCESS_DENIED,  "the miss is refused"},
    {"cache_peer_access",     0,    0,         ACCESS_DENIED,  "the peer is not used for the request"},
    {"snmp_access",           0,    0,         ACCESS_DENIED,  "the SNMP request is refused"},
    {"no_cache",              1,    0,         ACCESS_DENIED,  "the reply is not cached"},
    {"redirector_access",     1,    0,         ACCESS_ALLOWED, "the redirector is asked"},
    {"never_direct",          1,    0,         ACCESS_ALLOWED, "the request goes through a parent"},
    {"delay_access",          0,    0,         ACCESS_ALLOWED, "the pool slows the reply"},
    {"always_direct",         1,    0,         ACCESS_DENIED,  "the request is not forced direct"},
    {"ident_lookup_access",   0,    0,         ACCESS_DENIED,  "no ident lookup is made"},
    {"header_access",         0,    0,         ACCESS_DENIED,  "the header is removed"},
    {"reply_body_max_size",   0,    0,         ACCESS_DENIED,  "the line's limit does not apply"},
    {"broken_posts",          0,    0,         ACCESS_DENIED,  "no extra CRLF follows the body"},
    {"tcp_outgoing_address",  0,    0,         ACCESS_DENIED,  "the line's address is not used"},
    {"tcp_outgoing_tos",      0,    0,         ACCESS_DENIED,  "the line's TOS is not used"},
};
// clang-format on

// Lines read outside a directive (by a test, say): checked either way,
// denying, and challenging as http_access does.
static const acl_access_kind aclAccessKindOther = {"", 1, 1, ACCESS_DENIED, "the check denies"};

const acl_access_kind *aclAccessKindOf(const char *directive)
{
    if (directive)
        for (const acl_access_kind &k : aclAccessKinds)
            if (strcmp(k.directive, directive) == 0)
                return &k;
    return &aclAccessKindOther;
}

// Where an element that may need a helper or a lookup takes its answer
// from when nothing waits for one; NULL for the other types.
static const char *aclKnownAnswerOf(const acl *a)
{
    switch (a->type) {
    case ACL_EXTERNAL:
        return "an answer its type's cache holds";
    case ACL_PROXY_AUTH:
    case ACL_PROXY_AUTH_REGEX:
    case ACL_MAX_USER_IP:
        return "credentials already accepted";
    case ACL_IDENT:
    case ACL_IDENT_REGEX:
        return "an ident name already known";
    default:
        return nullptr;
    }
}

// The line and element last warned of, until the elements are freed (the
// next reading of the file warns again).
static std::string aclWarnedNoWait;

// The reader's warning for an element of a list that never waits: the
// operator learns where the element cannot work as written.
static void aclWarnNoWait(const acl_access_kind *kind, const acl_list *l)
{
    if (kind->waits)
        return;
    const char *from = aclKnownAnswerOf(l->acl);
    if (!from)
        return;
    // header_access All reads its line once per header.
    const std::string where = configWhere() + " " + l->acl->name;
    if (where == aclWarnedNoWait)
        return;
    aclWarnedNoWait = where;
    debug(28, 0,
          "WARNING: %s: '%s' (%s) in %s: this list never waits for a lookup, so the element decides only from %s; "
          "otherwise the check cannot decide and %s (%s)\n",
          configWhere().c_str(), l->acl->name, aclTypeName(l->acl->type), kind->directive, from,
          kind->undecided == ACCESS_ALLOWED ? "allows" : "denies", kind->undecided_does);
}

void aclParseAclRefList(acl_list **head)
{
    const acl_access_kind *kind = aclAccessKindOf(configDirective());
    while (*head)
        head = &(*head)->next;
    while (char *t = strtokFile()) {
        int op = 1;
        if (*t == '!') {
            op = 0;
            ++t;
        }
        acl *a = aclLookupByName(t);
        if (a == nullptr) {
            debug(28, 0, "ACL name '%s' not defined!\n", t);
            configBungled();
        }
        auto *l = static_cast<acl_list *>(memTypeAlloc(MEM_ACL_LIST));
        l->op = op;
        l->acl = a;
        aclWarnNoWait(kind, l);
        *head = l;
        head = &l->next;
    }
}

void aclParseAccessLine(acl_access **head)
{
    char *t = configNextToken();
    if (t == nullptr) {
        aclLogConfigLine();
        debug(28, 0, "aclParseAccessLine: missing 'allow' or 'deny'.\n");
        return;
    }
    // Any case: the configuration dump writes "Allow" and "Deny", and what
    // it writes must read back.
    int allow;
    if (strcasecmp(t, "allow") == 0) {
        allow = 1;
    } else if (strcasecmp(t, "deny") == 0) {
        allow = 0;
    } else {
        aclLogConfigLine();
        debug(28, 0, "aclParseAccessLine: expecting 'allow' or 'deny', got '%s'.\n", t);
        return;
    }
    acl_list *list = nullptr;
    aclParseAclRefList(&list);
    if (list == nullptr) {
        debug(28, 0, "aclParseAccessLine: Access line contains no ACL's, skipping\n");
        return;
    }
    acl_access *a = cbdataAlloc(acl_access);
    a->allow = allow;
    a->list = list;
    a->config_line = xstrdup(configInputLine);
    a->kind = aclAccessKindOf(configDirective());
    while (*head)
        head = &(*head)->next;
    *head = a;
}

void aclParseDenyInfoLine(acl_deny_info_list **head)
{
    char *t = configNextToken();
    if (t == nullptr) {
        aclLogConfigLine();
        debug(28, 0, "aclParseDenyInfoLine: missing 'error page' parameter.\n");
        return;
    }
    auto *d = static_cast<acl_deny_info_list *>(memTypeAlloc(MEM_ACL_DENY_INFO_LIST));
    d->err_page_name = xstrdup(t);
    acl_name_list **tail = &d->acl_list;
    while ((t = strtokFile())) {
        auto *n = static_cast<acl_name_list *>(memTypeAlloc(MEM_ACL_NAME_LIST));
        xstrcopy(n->name, t, ACL_NAME_SZ);
        *tail = n;
        tail = &n->next;
    }
    if (d->acl_list == nullptr) {
        debug(28, 0, "aclParseDenyInfoLine: deny_info line contains no ACL's, skipping\n");
        xrelease(d->err_page_name);
        memTypeFree(d, MEM_ACL_DENY_INFO_LIST);
        return;
    }
    d->err_page_id = aclHooks.reservePageId ? aclHooks.reservePageId(d->err_page_name) : 0;
    while (*head)
        head = &(*head)->next;
    *head = d;
}

int aclDenyInfoPageFor(const acl_deny_info_list *list, const char *name)
{
    if (name == nullptr)
        return 0;
    for (; list; list = list->next)
        for (const acl_name_list *n = list->acl_list; n; n = n->next)
            if (strcmp(n->name, name) == 0)
                return list->err_page_id;
    return 0;
}

int aclNameRequiresAuth(const char *name)
{
    const acl *a = aclLookupByName(name);
    if (a == nullptr)
        return 0;
    switch (a->type) {
    case ACL_PROXY_AUTH:
    case ACL_PROXY_AUTH_REGEX:
        return 1;
    case ACL_EXTERNAL:
        return a->data && externalAclRequiresAuth(a->data);
    default:
        return 0;
    }
}

int aclAccessHasPurgeMethod(const acl_access *list)
{
    for (; list; list = list->next)
        for (const acl_list *l = list->list; l; l = l->next)
            if (l->acl->type == ACL_METHOD && intlistHas(static_cast<const intlist *>(l->acl->data), METHOD_PURGE))
                return 1;
    return 0;
}

static int aclDefined(const char *name)
{
    return aclLookupByName(name) != nullptr;
}

static void aclWarnWithoutClientDb(const acl *head)
{
    for (const acl *a = head; a; a = a->next)
        if (a->type == ACL_MAXCONN)
            debug(3, 0, "WARNING: 'maxconn' ACL (%s) won't work with client_db disabled\n", a->name);
}

// clang-format off
const CfAclHooks aclConfigHooks = {
    aclParseAclLine,      aclDumpAcls,          aclDestroyAcls,       aclParseAccessLine,
    aclDumpAccessList,    aclDestroyAccessList, aclParseAclRefList,   aclDumpAclRefList,
    aclFreeAclRefList,    aclParseDenyInfoLine, aclDumpDenyInfo,      aclFreeDenyInfoList,
    aclDefined,           aclAccessHasPurgeMethod, aclWarnWithoutClientDb,
};
// clang-format on

// ---- freeing ------------------------------------------------------------------

void aclDestroyAcls(acl **head)
{
    aclWarnedNoWait.clear();
    while (acl *a = *head) {
        *head = a->next;
        debug(28, 3, "aclDestroyAcls: '%s'\n", aclLoggedLine(a).c_str());
        switch (aclValueKind(a->type)) {
        case ACL_VALUES_ADDRESSES:
            splay_free_tree(static_cast<splay_node *>(a->data), aclIpDataFree);
            break;
        case ACL_VALUES_DOMAINS:
            splay_free_tree(static_cast<splay_node *>(a->data), xrelease);
            break;
        case ACL_VALUES_TIMES:
            for (auto *q = static_cast<acl_time_data *>(a->data); q;) {
                acl_time_data *next = q->next;
                memTypeFree(q, MEM_ACL_TIME_DATA);
                q = next;
            }
            break;
        case ACL_VALUES_PATTERNS:
            aclDestroyRegexList(static_cast<relist *>(a->data));
            break;
        case ACL_VALUES_PORTS:
            aclFreePortRange(static_cast<port_range *>(a->data));
            break;
        case ACL_VALUES_USERS:
            if (a->data)
                aclFreeUserData(static_cast<acl_user_data *>(a->data));
            break;
        case ACL_VALUES_PROTOCOLS:
        case ACL_VALUES_METHODS:
        case ACL_VALUES_NUMBERS: {
            auto *list = static_cast<intlist *>(a->data);
            intlistFreeAll(&list);
            break;
        }
        case ACL_VALUES_WORDS: {
            auto *list = static_cast<wordlist *>(a->data);
            wordlistFreeAll(&list);
            break;
        }
        case ACL_VALUES_HEADERS:
            aclFreeHeaderData(static_cast<acl_hdr_data *>(a->data));
            break;
        case ACL_VALUES_USER_IP:
            cbdataFree(a->data);
            break;
        case ACL_VALUES_EXTERNAL:
            aclDestroyExternal(&a->data);
            break;
        case ACL_VALUES_NONE:
            debug(28, 1, "aclDestroyAcls: no case for ACL type %d\n", a->type);
            break;
        }
        xrelease(a->config_line);
        memTypeFree(a, MEM_ACL);
    }
}

void aclFreeAclRefList(acl_list **head)
{
    while (acl_list *l = *head) {
        *head = l->next;
        memTypeFree(l, MEM_ACL_LIST);
    }
}

void aclDestroyAccessList(acl_access **head)
{
    while (acl_access *a = *head) {
        *head = a->next;
        debug(28, 3, "aclDestroyAccessList: '%s'\n", a->config_line);
        aclFreeAclRefList(&a->list);
        xrelease(a->config_line);
        a->config_line = nullptr;
        // A check still holding the line finds it invalid.
        cbdataFree(a);
    }
}

void aclFreeDenyInfoList(acl_deny_info_list **head)
{
    while (acl_deny_info_list *d = *head) {
        *head = d->next;
        while (acl_name_list *n = d->acl_list) {
            d->acl_list = n->next;
            memTypeFree(n, MEM_ACL_NAME_LIST);
        }
        xrelease(d->err_page_name);
        memTypeFree(d, MEM_ACL_DENY_INFO_LIST);
    }
}

// ---- matching -----------------------------------------------------------------

// The header that carries the client's credentials, or -1 when
// authentication does not apply to the request.
static int aclAuthHeader(const request_t *r)
{
    if (!(r->flags & REQ_ACCELERATED))
        return HDR_PROXY_AUTHORIZATION;
    if (r->flags & REQ_INTERNAL)
        return HDR_AUTHORIZATION;
    debug(28, 1, "aclAuthenticated: authentication not applicable on accelerated requests.\n");
    return -1;
}

int aclAuthenticated(aclCheck_t *checklist)
{
    request_t *r = checklist->request;
    if (r == nullptr)
        return -1;
    int header = aclAuthHeader(r);
    if (header < 0)
        return -1;
    ConnAclState *conn = checklist->conn.valid() ? checklist->conn.get() : nullptr;
    int answer = authenticateCachedAuthenticate(&checklist->auth_user_request, (HttpHeaderId)header, r, conn,
                                                checklist->client_addr);
    switch (answer) {
    case 0:
        return 0;
    case 1:
        // The request holds the accepted credentials from now on.
        if (checklist->auth_user_request) {
            authenticateAuthUserRequestUnlock(checklist->auth_user_request);
            checklist->auth_user_request = nullptr;
        }
        return 1;
    case -1:
        checklist->state[ACL_PROXY_AUTH] = ACL_LOOKUP_WANTED;
        return -1;
    case -2:
        checklist->state[ACL_PROXY_AUTH] = ACL_LOOKUP_WANT_CREDENTIALS;
        return -1;
    default:
        fatalExit("unexpected authenticateAuthenticate reply\n");
    }
    return -1;
}

// The user-list or pattern test of a proxy_auth element on the request's
// user, answered from the user's cache after the first time.
static int aclMatchProxyAuth(acl *a, request_t *r)
{
    auth_user_request_t *aur = r->auth_user_request;
    const char *user = authenticateRequestUserName(aur);
    auth_user_t *u = aur ? aur->auth_user : nullptr;
    if (u == nullptr || user == nullptr)
        return 0;
    for (dlink_node *n = u->acl_result_cache.head; n; n = n->next) {
        auto *m = static_cast<acl_proxy_auth_match_cache *>(n->data);
        if (m->acl_data == a->data) {
            debug(28, 4, "aclCacheMatchAcl: cache hit on acl '%p'\n", a->data);
            return m->matchrv;
        }
    }
    int rv = a->type == ACL_PROXY_AUTH ? aclMatchUser(static_cast<acl_user_data *>(a->data), user)
                                       : aclMatchRegex(static_cast<relist *>(a->data), user);
    auto *m = static_cast<acl_proxy_auth_match_cache *>(memTypeAlloc(MEM_ACL_PROXY_AUTH_MATCH));
    m->matchrv = rv;
    m->acl_data = a->data;
    dlinkPushTail(m, &m->link, &u->acl_result_cache);
    return rv;
}

// The reverse name of addr from the cache (a miss starts a background
// lookup). Without one: while the lookup has not run, want it and answer
// NULL; after it, "none" stands for the name.
static const char *aclCachedName(aclCheck_t *checklist, acl_type_code slot, const acl *a, struct in_addr addr,
                                 const char *shown)
{
    if (const char *fqdn = fqdncacheCachedName(addr, FQDN_LOOKUP_IF_MISS))
        return fqdn;
    if (checklist->state[slot] == ACL_LOOKUP_IDLE) {
        debug(28, 3, "aclMatchAcl: Can't yet compare '%s' ACL for '%s'\n", a->name, aclLogText(shown));
        checklist->state[slot] = ACL_LOOKUP_WANTED;
        return nullptr;
    }
    if (checklist->state[slot] == ACL_LOOKUP_FINISHED)
        return "none";
    return nullptr;
}

// The destination's reverse name for dstdomain and dstdom_regex, or NULL.
static const char *aclDestinationName(aclCheck_t *checklist, const acl *a)
{
    request_t *r = checklist->request;
    struct in_addr addr;
    if (!strict_inet_addr(r->host, &addr))
        return nullptr;
    return aclCachedName(checklist, ACL_DSTDOMAIN, a, addr, r->host);
}

int aclMatchAcl(acl *a, aclCheck_t *checklist)
{
    if (a == nullptr)
        return 0;
    request_t *r = checklist->request;
    if (aclNeedsRequest(a->type) && r == nullptr) {
        debug(28, 1, "WARNING: '%s' ACL is used but there is no HTTP request -- access denied.\n", a->name);
        return 0;
    }
    debug(28, 3, "aclMatchAcl: checking '%s'\n", aclLoggedLine(a).c_str());
    checklist->current_acl = a;
    switch (a->type) {
    case ACL_SRC:
        return aclMatchIp(&a->data, checklist->client_addr);
    case ACL_MYIP:
        return aclMatchIp(&a->data, checklist->local_addr);
    case ACL_DST:
    case ACL_DST_AS: {
        const ipcache_addrs *ia = ipcache_gethostbyname(r->host, IP_LOOKUP_IF_MISS);
        if (ia) {
            for (int k = 0; k < ia->count; ++k) {
                int hit = a->type == ACL_DST ? aclMatchIp(&a->data, ia->in_addrs[k])
                                             : asnMatchIp(static_cast<const intlist *>(a->data), ia->in_addrs[k]);
                if (hit)
                    return 1;
            }
            return 0;
        }
        if (checklist->state[a->type] == ACL_LOOKUP_IDLE) {
            debug(28, 3, "%s: Can't yet compare '%s' ACL for '%s'\n",
                  a->type == ACL_DST ? "aclMatchAcl" : "asnMatchAcl", a->name, aclLogText(r->host));
            checklist->state[a->type] = ACL_LOOKUP_WANTED;
            return 0;
        }
        if (a->type == ACL_DST_AS && checklist->state[a->type] == ACL_LOOKUP_FINISHED)
            return asnMatchIp(static_cast<const intlist *>(a->data), addrNone);
        return 0;
    }
    case ACL_SRCDOMAIN:
        return aclMatchDomainList(&a->data, aclCachedName(checklist, ACL_SRCDOMAIN, a, checklist->client_addr,
                                                          inet_ntoa(checklist->client_addr)));
    case ACL_SRCDOM_REGEX:
        return aclMatchRegex(static_cast<relist *>(a->data),
                             aclCachedName(checklist, ACL_SRCDOMAIN, a, checklist->client_addr,
                                           inet_ntoa(checklist->client_addr)));
    case ACL_DSTDOMAIN:
        if (aclMatchDomainList(&a->data, r->host))
            return 1;
        return aclMatchDomainList(&a->data, aclDestinationName(checklist, a));
    case ACL_DSTDOM_REGEX:
        if (aclMatchRegex(static_cast<relist *>(a->data), r->host))
            return 1;
        return aclMatchRegex(static_cast<relist *>(a->data), aclDestinationName(checklist, a));
    case ACL_TIME:
        return aclMatchTime(static_cast<const acl_time_data *>(a->data), curtime);
    case ACL_URLPATH_REGEX:
        return aclMatchDecodedRegex(static_cast<relist *>(a->data), strBuf(r->urlpath), strLen(r->urlpath));
    case ACL_URL_REGEX: {
        const char *url = urlFormatFull(r);
        return aclMatchDecodedRegex(static_cast<relist *>(a->data), url, strlen(url));
    }
    case ACL_URLLOGIN:
        return aclMatchDecodedRegex(static_cast<relist *>(a->data), r->login, strlen(r->login), ACL_SHOW_LOGIN);
    case ACL_PORT:
        return aclMatchPortRange(static_cast<port_range *>(a->data), r->port);
    case ACL_MYPORT:
        return aclMatchPortRange(static_cast<port_range *>(a->data), checklist->local_port);
    case ACL_IDENT:
    case ACL_IDENT_REGEX:
        if (checklist->ident_name[0] == '\0') {
            // Undecided until the lookup ends (it always leaves a name,
            // "-" for none): a fast check must not read "!users" as a yes.
            if (checklist->state[ACL_IDENT] == ACL_LOOKUP_IDLE)
                checklist->state[ACL_IDENT] = ACL_LOOKUP_WANTED;
            return -1;
        }
        if (a->type == ACL_IDENT)
            return aclMatchUser(static_cast<acl_user_data *>(a->data), checklist->ident_name);
        return aclMatchRegex(static_cast<relist *>(a->data), checklist->ident_name);
    case ACL_PROTO:
        return aclMatchIntlist(static_cast<intlist *>(a->data), r->protocol);
    case ACL_METHOD:
        return aclMatchIntlist(static_cast<intlist *>(a->data), r->method);
    case ACL_BROWSER:
        return aclMatchRegex(static_cast<relist *>(a->data), httpHeaderStrValue(&r->header, HDR_USER_AGENT));
    case ACL_REFERER_REGEX:
        return aclMatchRegex(static_cast<relist *>(a->data), httpHeaderStrValue(&r->header, HDR_REFERER));
    case ACL_PROXY_AUTH:
    case ACL_PROXY_AUTH_REGEX: {
        int answer = aclAuthenticated(checklist);
        if (answer != 1)
            return answer;
        return aclMatchProxyAuth(a, r);
    }
    case ACL_MAX_USER_IP: {
        int answer = aclAuthenticated(checklist);
        if (answer != 1)
            return answer;
        return aclMatchUserMaxIP(static_cast<const acl_user_ip_data *>(a->data), r->auth_user_request,
                                 checklist->client_addr);
    }
    case ACL_SRC_AS:
        return asnMatchIp(static_cast<const intlist *>(a->data), checklist->client_addr);
    case ACL_SNMP_COMMUNITY:
        if (checklist->snmp_community == nullptr)
            return 0;
        for (const wordlist *w = static_cast<const wordlist *>(a->data); w; w = w->next)
            if (strcmp(w->key, checklist->snmp_community) == 0)
                return 1;
        return 0;
    case ACL_MAXCONN: {
        const auto *limit = static_cast<const intlist *>(a->data);
        if (!limit || !aclHooks.clientConnections)
            return 0;
        return aclHooks.clientConnections(checklist->client_addr) > limit->i;
    }
    case ACL_REQ_MIME_TYPE: {
        const char *type = httpHeaderStrValue(&r->header, HDR_CONTENT_TYPE);
        return aclMatchRegex(static_cast<relist *>(a->data), type ? type : "");
    }
    case ACL_REP_MIME_TYPE: {
        if (checklist->reply == nullptr)
            return 0;
        const char *type = httpHeaderStrValue(&checklist->reply->header, HDR_CONTENT_TYPE);
        return aclMatchRegex(static_cast<relist *>(a->data), type ? type : "");
    }
    case ACL_REQ_HEADER:
        return aclMatchHeader(static_cast<const acl_hdr_data *>(a->data), &r->header);
    case ACL_REP_HEADER:
        if (checklist->reply == nullptr)
            return 0;
        return aclMatchHeader(static_cast<const acl_hdr_data *>(a->data), &checklist->reply->header);
    case ACL_EXTERNAL:
        return a->data ? aclMatchExternal(a->data, checklist) : 0;
    default:
        debug(28, 0, "aclMatchAcl: '%s' has bad type %d\n", a->name, a->type);
        return 0;
    }
}

int aclMatchAclList(const acl_list *list, aclCheck_t *checklist)
{
    for (; list; list = list->next) {
        checklist->matched_name = list->acl->name;
        debug(28, 3, "aclMatchAclList: checking %s%s\n", list->op ? "" : "!", list->acl->name);
        const int match = aclMatchAcl(list->acl, checklist);
        if (match < 0) {
            // Neither sense holds: "!element" must not read it as a no.
            debug(28, 3, "aclMatchAclList: '%s' undecided\n", list->acl->name);
            return -1;
        }
        if (match != list->op) {
            debug(28, 3, "aclMatchAclList: returning 0\n");
            return 0;
        }
    }
    debug(28, 3, "aclMatchAclList: returning 1\n");
    return 1;
}

// ---- checks -------------------------------------------------------------------

static void aclRegisterCheckType(void)
{
    static bool done = false;
    if (done)
        return;
    done = true;
    cbdataRegisterType(CBDATA_aclCheck_t, "aclCheck_t", sizeof(aclCheck_t), cbdataDestructor<aclCheck_t>);
}

aclCheck_t *aclChecklistNew(const acl_access *access_line, request_t *request, const char *ident)
{
    aclRegisterCheckType();
    aclCheck_t *checklist = cbdataNew<aclCheck_t>(CBDATA_aclCheck_t);
    if (access_line) {
        checklist->access_line.set(access_line);
        checklist->kind = access_line->kind;
    }
    if (request) {
        checklist->request = requestLinkAdd(request);
        checklist->client_addr = request->client_addr;
        checklist->local_addr = request->my_addr;
        checklist->local_port = request->my_port;
    }
    if (ident)
        xstrcopy(checklist->ident_name, ident, USER_IDENT_SZ);
    return checklist;
}

void aclChecklistSetConn(aclCheck_t *checklist, ConnAclState *conn)
{
    // The lock below is the connection record's own only when the state is
    // that record's head; a state anywhere else would be locked as if it
    // were callback data, and fail later and far from here.
    if (conn)
        cbdataCheckType(conn, CBDATA_ConnStateData);
    checklist->conn.set(conn);
}

void aclChecklistFollow(aclCheck_t *checklist, acl_access *const *slot)
{
    checklist->list_slot = slot;
}

// What ends a check of either kind: credentials still held here were not
// accepted, so neither the request nor the connection keeps them.
static void aclCheckCleanup(aclCheck_t *checklist)
{
    checklist->external_result.reset();
    if (checklist->auth_user_request) {
        authenticateAuthUserRequestUnlock(checklist->auth_user_request);
        checklist->auth_user_request = nullptr;
        request_t *r = checklist->request;
        if (r && r->auth_user_request) {
            authenticateAuthUserRequestUnlock(r->auth_user_request);
            r->auth_user_request = nullptr;
        }
        if (checklist->conn.valid()) {
            ConnAclState *conn = checklist->conn.get();
            if (conn->auth_user_request) {
                authenticateAuthUserRequestUnlock(conn->auth_user_request);
                conn->auth_user_request = nullptr;
            }
            conn->auth_type = AUTH_UNUSABLE;
        }
    }
    checklist->current_acl = nullptr;
}

void aclChecklistFree(aclCheck_t *checklist)
{
    aclCheckCleanup(checklist);
    if (checklist->request)
        requestLinkDrop(checklist->request);
    checklist->request = nullptr;
    checklist->conn.reset();
    checklist->access_line.reset();
    checklist->callback_data.reset();
    cbdataFree(checklist);
}

int aclAccessReadsReplyFields(const acl_access *list)
{
    for (; list; list = list->next)
        for (const acl_list *l = list->list; l; l = l->next)
            if (l->acl->type == ACL_REP_HEADER || l->acl->type == ACL_EXTERNAL)
                return 1;
    return 0;
}

// Whether an ACL matches every client address: a src ACL whose one entry
// is the network 0.0.0.0/0, as "all" is.
static bool aclMatchesEveryClient(const acl *a)
{
    if (a->type != ACL_SRC)
        return false;
    const auto *root = static_cast<const splay_node *>(a->data);
    if (!root || root->left || root->right)
        return false;
    const auto *e = static_cast<const acl_ip_data *>(root->data);
    return e->mask.s_addr == 0 && e->first_addr.s_addr == 0;
}

int aclAccessAllowsAll(const acl_access *list)
{
    if (!list)
        return 1; // no rule: the answer is the opposite of a deny
    if (!list->allow)
        return 0;
    for (const acl_list *l = list->list; l; l = l->next)
        if (!l->op || !aclMatchesEveryClient(l->acl))
            return 0;
    return 1;
}

// The answer of a check that cannot decide: its list's, whatever the line
// and the element's sense. Skipping the line would let a deny line's
// request through; reading it as a denial would let a request escape the
// redirector, the parents or a pool where "deny" is the exemption.
static int aclCheckUndecided(const aclCheck_t *checklist)
{
    return checklist->kind ? checklist->kind->undecided : ACCESS_DENIED;
}

int aclCheckFast(const acl_access *list, aclCheck_t *checklist, const char **matched_name)
{
    int allow = 0;
    int answer = -1;
    if (list)
        checklist->kind = list->kind;
    for (const acl_access *a = list; a && answer < 0; a = a->next) {
        allow = a->allow;
        const int match = aclMatchAclList(a->list, checklist);
        if (match != 0)
            answer = match > 0 ? allow : aclCheckUndecided(checklist);
    }
    aclCheckCleanup(checklist);
    if (matched_name)
        *matched_name = checklist->matched_name;
    return answer < 0 ? !allow : answer;
}

static void aclCheckCallback(aclCheck_t *checklist, int answer)
{
    debug(28, 3, "aclCheckCallback: answer=%d\n", answer);
    aclCheckCleanup(checklist);
    ACLCB *callback = checklist->callback;
    checklist->callback = nullptr;
    if (callback && checklist->callback_data.valid())
        callback(answer, checklist->matched_name, checklist->callback_data.get());
    aclChecklistFree(checklist);
}

static void aclCheck(aclCheck_t *checklist);

// Address and reverse-name lookups only mark their slot finished: the next
// match reads the answer from the cache.
template <acl_type_code Slot>
static void aclLookupAddressDone(const ipcache_addrs *, void *data)
{
    aclCheck_t *checklist = cbdataCast<aclCheck_t>(data);
    checklist->state[Slot] = ACL_LOOKUP_FINISHED;
    aclCheck(checklist);
}

template <acl_type_code Slot>
static void aclLookupNameDone(const char *, void *data)
{
    aclCheck_t *checklist = cbdataCast<aclCheck_t>(data);
    checklist->state[Slot] = ACL_LOOKUP_FINISHED;
    aclCheck(checklist);
}

static void aclLookupIdentDone(const char *ident, void *data)
{
    aclCheck_t *checklist = cbdataCast<aclCheck_t>(data);
    xstrcopy(checklist->ident_name, ident ? ident : "-", USER_IDENT_SZ);
    checklist->state[ACL_IDENT] = ACL_LOOKUP_FINISHED;
    if (checklist->conn.valid()) {
        ConnAclState *conn = checklist->conn.get();
        if (conn->rfc931[0] == '\0')
            xstrcopy(conn->rfc931, checklist->ident_name, USER_IDENT_SZ);
    }
    aclCheck(checklist);
}

// Credentials that can no longer become valid (or with no connection to
// keep them) are dropped, and the connection is marked broken, so that the
// next match challenges the client afresh.
static void aclLookupProxyAuthDone(void *data, char *)
{
    aclCheck_t *checklist = cbdataCast<aclCheck_t>(data);
    checklist->state[ACL_PROXY_AUTH] = ACL_LOOKUP_FINISHED;
    if (!authenticateValidateUser(checklist->auth_user_request) || !checklist->conn.valid()) {
        if (checklist->auth_user_request)
            authenticateAuthUserRequestUnlock(checklist->auth_user_request);
        checklist->auth_user_request = nullptr;
        if (checklist->conn.valid()) {
            ConnAclState *conn = checklist->conn.get();
            if (conn->auth_user_request)
                authenticateAuthUserRequestUnlock(conn->auth_user_request);
            conn->auth_user_request = nullptr;
            conn->auth_type = AUTH_UNUSABLE;
        }
    }
    aclCheck(checklist);
}

static void aclLookupExternalDone(void *data, external_acl_entry *result)
{
    aclCheck_t *checklist = cbdataCast<aclCheck_t>(data);
    checklist->state[ACL_EXTERNAL] = ACL_LOOKUP_FINISHED;
    checklist->external_result.set(result);
    aclCheck(checklist);
}

// Starts the first lookup the last match wanted. Returns 1 when one was
// started (the check goes on from its completion: the checklist may already
// be gone), 0 when none was wanted.
static int aclCheckStartLookup(aclCheck_t *checklist)
{
    acl_lookup_state *state = checklist->state;
    request_t *r = checklist->request;
    if (state[ACL_DST] == ACL_LOOKUP_WANTED) {
        state[ACL_DST] = ACL_LOOKUP_RUNNING;
        ipcache_nbgethostbyname(r->host, aclLookupAddressDone<ACL_DST>, checklist);
        return 1;
    }
    if (state[ACL_DST_AS] == ACL_LOOKUP_WANTED) {
        state[ACL_DST_AS] = ACL_LOOKUP_RUNNING;
        ipcache_nbgethostbyname(r->host, aclLookupAddressDone<ACL_DST_AS>, checklist);
        return 1;
    }
    if (state[ACL_SRCDOMAIN] == ACL_LOOKUP_WANTED) {
        state[ACL_SRCDOMAIN] = ACL_LOOKUP_RUNNING;
        fqdncache_nbgethostbyaddr(checklist->client_addr, aclLookupNameDone<ACL_SRCDOMAIN>, checklist);
        return 1;
    }
    if (state[ACL_DSTDOMAIN] == ACL_LOOKUP_WANTED) {
        // Only a numeric host wants its reverse name.
        strict_inet_addr(r->host, &checklist->dest_addr);
        state[ACL_DSTDOMAIN] = ACL_LOOKUP_RUNNING;
        fqdncache_nbgethostbyaddr(checklist->dest_addr, aclLookupNameDone<ACL_DSTDOMAIN>, checklist);
        return 1;
    }
    if (state[ACL_PROXY_AUTH] == ACL_LOOKUP_WANTED) {
        state[ACL_PROXY_AUTH] = ACL_LOOKUP_RUNNING;
        debug(28, 3, "aclCheck: checking password via authenticator\n");
        authenticateStart(checklist->auth_user_request, aclLookupProxyAuthDone, checklist);
        return 1;
    }
    return 0;
}

// Tries the current line and goes down the list; re-entered from every
// lookup completion, which tries the line again from its first element.
static void aclCheck(aclCheck_t *checklist)
{
    int allow = 0;
    while (checklist->access_line) {
        if (!checklist->access_line.valid()) {
            // Freed by a reconfigure while a lookup ran, with the element
            // the check last tested. The new list decides, from its first
            // line: the answers that came meanwhile wait in their caches.
            checklist->current_acl = nullptr;
            checklist->matched_name = nullptr;
            if (checklist->list_slot && *checklist->list_slot) {
                debug(28, 2, "aclCheck: the list was replaced while a lookup ran: checking the new one\n");
                checklist->access_line.set(*checklist->list_slot);
                checklist->kind = (*checklist->list_slot)->kind;
                continue;
            }
            // Otherwise nothing decides, and no element decided.
            checklist->access_line.reset();
            aclCheckCallback(checklist, aclCheckUndecided(checklist));
            return;
        }
        const acl_access *line = checklist->access_line.get();
        allow = line->allow;
        int match = aclMatchAclList(line->list, checklist);
        if (aclCheckStartLookup(checklist))
            return;
        if (checklist->state[ACL_PROXY_AUTH] == ACL_LOOKUP_WANT_CREDENTIALS &&
            (!checklist->kind || checklist->kind->challenges)) {
            debug(28, 6, "aclCheck: requiring Proxy Auth header.\n");
            aclCheckCallback(checklist, ACCESS_REQ_PROXY_AUTH);
            return;
        }
        if (checklist->state[ACL_IDENT] == ACL_LOOKUP_WANTED) {
            if (checklist->conn.valid()) {
                ConnAclState *conn = checklist->conn.get();
                debug(28, 3, "aclCheck: Doing ident lookup\n");
                checklist->state[ACL_IDENT] = ACL_LOOKUP_RUNNING;
                identLookupStart(&conn->me, &conn->peer, aclLookupIdentDone, checklist);
                return;
            }
            debug(28, 1, "aclCheck: Can't start ident lookup. No client connection\n");
            checklist->conn.reset();
            checklist->access_line.reset();
            aclCheckCallback(checklist, aclCheckUndecided(checklist));
            return;
        }
        if (checklist->state[ACL_EXTERNAL] == ACL_LOOKUP_WANTED) {
            checklist->state[ACL_EXTERNAL] = ACL_LOOKUP_RUNNING;
            acl *a = checklist->current_acl;
            externalAclLookup(checklist, a->data, aclLookupExternalDone, checklist);
            return;
        }
        if (match < 0) {
            // Nothing more to ask, and the line can be read neither way.
            debug(28, 2, "aclCheck: '%s' cannot be decided, returning %d\n",
                  checklist->current_acl ? checklist->current_acl->name : "?", aclCheckUndecided(checklist));
            // A request that can carry no credentials (accelerated) must not
            // be denied with a challenge it could never answer.
            if (aclNameRequiresAuth(checklist->matched_name) &&
                (checklist->request == nullptr || aclAuthHeader(checklist->request) < 0))
                checklist->matched_name = nullptr;
            checklist->access_line.reset();
            aclCheckCallback(checklist, aclCheckUndecided(checklist));
            return;
        }
        if (match) {
            debug(28, 3, "aclCheck: match found, returning %d\n", allow);
            checklist->access_line.reset();
            aclCheckCallback(checklist, allow);
            return;
        }
        if (line->next)
            checklist->access_line.set(line->next);
        else
            checklist->access_line.reset();
    }
    debug(28, 3, "aclCheck: NO match found, returning %d\n", !allow);
    aclCheckCallback(checklist, !allow);
}

void aclCheckAsync(aclCheck_t *checklist, ACLCB *callback, void *data)
{
    checklist->callback = callback;
    checklist->callback_data.set(data);
    aclCheck(checklist);
}

int aclHeaderMangleAllows(acl_access *list, request_t *request)
{
    aclCheck_t *checklist = aclChecklistNew(list, request, nullptr);
    int allowed = aclCheckFast(list, checklist);
    aclChecklistFree(checklist);
    return allowed;
}
