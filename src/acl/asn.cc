// AS-number ACLs: the route database built from whois answers ("!gAS<n>"
// asked of as_whois_server), read through a store client as the answer
// arrives, and the longest-prefix match behind src_as and dst_as.
#include "asn.h"

#include "HttpReply.h"
#include "HttpRequest.h"
#include "MemObject.h"
#include "Packer.h"
#include "acl.h"
#include "cache_cf.h"
#include "cachemgr_registry.h"
#include "debug.h"
#include "safe_inet_addr.h"
#include "store.h"
#include "store_client.h"
#include "url.h"
#include "util.h"
#include "wordlist.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#define AS_REQBUF_SZ 4096

void (*asnFetchHook)(StoreEntry *e, request_t *request) = nullptr;

// Prefixes by (network, mask length), network in host order: a map keeps
// them in address order for the report; a match tries each length from the
// longest down.
typedef std::pair<uint32_t, int> AsnPrefix;
static std::map<AsnPrefix, std::vector<int>> *AsnDb = nullptr;

// One fetch; callback data of its own dynamic type.
struct ASState {
    StoreEntry *entry; // locked
    store_client *sc;
    request_t *request; // linked
    int as_number;
    int64_t seen;       // bytes delivered so far
    int64_t offset;     // bytes consumed by the parser
    int64_t body_start; // -1 until the reply header's size is known
    bool skipping;      // inside a word too long to keep
    char *buf;          // AS_REQBUF_SZ bytes
};

CBDATA_TYPE(ASState);

static void asHandleReply(void *data, char *buf, ssize_t size);

static uint32_t asnMaskOf(int bits)
{
    return bits == 0 ? 0 : 0xffffffffu << (32 - bits);
}

// One "a.b.c.d/n" word. Anything else is skipped: an address that is no
// strict dotted quad would otherwise read as 0.0.0.0, a route for all.
static void asnAddNet(const char *word, int as)
{
    const char *slash = strchr(word, '/');
    if (!slash) {
        debug(53, 3, "asnAddNet: failed, invalid response from whois server.\n");
        return;
    }
    std::string addr_text(word, slash - word);
    struct in_addr addr;
    if (!strict_inet_addr(addr_text.c_str(), &addr)) {
        debug(53, 3, "asnAddNet: failed, invalid response from whois server.\n");
        return;
    }
    // The length in digits alone, 0 to 32: read leniently, "/0x" or "/-1"
    // would become a route for every address.
    const char *len_text = slash + 1;
    const size_t digits = strspn(len_text, "0123456789");
    const unsigned long length = digits > 0 && len_text[digits] == '\0' ? strtoul(len_text, nullptr, 10) : 33;
    if (length > 32) {
        debug(53, 3, "asnAddNet: failed, invalid response from whois server.\n");
        return;
    }
    const int bits = static_cast<int>(length);
    const uint32_t mask = asnMaskOf(bits);
    struct in_addr m;
    m.s_addr = htonl(mask);
    debug(53, 3, "asnAddNet: called for %s/%s\n", addr_text.c_str(), inet_ntoa(m));
    if (!AsnDb)
        return;
    std::vector<int> &list = (*AsnDb)[AsnPrefix(ntohl(addr.s_addr) & mask, bits)];
    for (int n : list) {
        if (n == as) {
            debug(53, 3, "asnAddNet: Ignoring repeated network '%s/%d' for AS %d\n", addr_text.c_str(), bits, as);
            return;
        }
    }
    if (!list.empty())
        debug(53, 3, "asnAddNet: Warning: Found a network with multiple AS numbers!\n");
    list.push_back(as);
}

size_t asnParseWords(int as, const char *text, size_t len, bool at_end, bool *skipping)
{
    size_t pos = 0;
    if (*skipping) {
        while (pos < len && !isspace(static_cast<unsigned char>(text[pos])))
            pos++;
        if (pos == len && !at_end)
            return len;
        *skipping = false;
    }
    for (;;) {
        while (pos < len && isspace(static_cast<unsigned char>(text[pos])))
            pos++;
        if (pos == len)
            return pos;
        size_t end = pos;
        while (end < len && !isspace(static_cast<unsigned char>(text[end])))
            end++;
        if (end == len && !at_end) {
            // A word that fills a whole read can never end inside one:
            // skip it rather than read it again for ever.
            if (pos == 0 && len >= AS_REQBUF_SZ) {
                *skipping = true;
                return len;
            }
            return pos;
        }
        std::string word(text + pos, end - pos);
        debug(53, 3, "asHandleReply: AS# %s (%d)\n", word.c_str(), as);
        // A NUL would end the word early for the parser: "10.0.0.0/1\0x"
        // is no "10.0.0.0/1".
        if (word.find('\0') == std::string::npos)
            asnAddNet(word.c_str(), as);
        else
            debug(53, 3, "asnAddNet: failed, invalid response from whois server.\n");
        pos = end;
    }
}

// ---- fetching ----------------------------------------------------------------------

static void asStateFree(ASState *as)
{
    debug(53, 3, "asnCacheStart: AS %d done\n", as->as_number);
    storeUnregister(as->sc, as->entry, as);
    storeUnlockObject(as->entry);
    requestLinkDrop(as->request);
    memTypeFree(as->buf, MEM_4K_BUF);
    cbdataFree(as);
}

static void asAskMore(ASState *as)
{
    storeClientCopy(as->sc, as->entry, as->offset, as->offset, AS_REQBUF_SZ, as->buf, asHandleReply, as);
}

static void asHandleReply(void *data, char *buf, ssize_t size)
{
    ASState *as = cbdataCast<ASState>(data);
    StoreEntry *e = as->entry;
    debug(53, 3, "asHandleReply: Called with size=%ld\n", (long)size);
    if (EBIT_TEST(e->flags, ENTRY_ABORTED)) {
        asStateFree(as);
        return;
    }
    if (size < 0) {
        debug(53, 1, "asHandleReply: Called with size=%ld\n", (long)size);
        asStateFree(as);
        return;
    }
    const HttpReply *rep = e->mem_obj ? e->mem_obj->reply : nullptr;
    if (as->body_start < 0) {
        if (size == 0 || !rep || rep->sline.status != HTTP_OK || rep->hdr_sz <= 0) {
            debug(53, 1, "WARNING: AS %d whois request failed\n", as->as_number);
            asStateFree(as);
            return;
        }
        // Only the body is the answer: the header's words are no routes.
        as->body_start = rep->hdr_sz;
        as->offset = as->body_start;
        asAskMore(as);
        return;
    }
    const bool complete = e->store_status != STORE_PENDING;
    const bool at_end = size == 0 || (complete && e->mem_obj && as->offset + size >= e->mem_obj->inmem_hi);
    const size_t used = asnParseWords(as->as_number, buf, static_cast<size_t>(size), at_end, &as->skipping);
    as->seen = as->offset + size;
    as->offset += static_cast<int64_t>(used);
    debug(53, 3, "asState->seen = %ld, asState->offset = %ld\n", (long)as->seen, (long)as->offset);
    if (size == 0 || (at_end && complete)) {
        debug(53, 3, "asHandleReply: Done: %s\n", storeEntryLogUrl(e));
        asStateFree(as);
        return;
    }
    if (e->store_status == STORE_PENDING)
        debug(53, 3, "asHandleReply: store_status == STORE_PENDING: %s\n", storeEntryLogUrl(e));
    asAskMore(as);
}

void asnCacheStart(int as)
{
    debug(53, 3, "asnCacheStart: AS %d\n", as);
    char url[MAX_URL];
    snprintf(url, sizeof(url), "whois://%s/!gAS%d", Config.as_whois_server ? Config.as_whois_server : "", as);
    request_t *req = urlParse(METHOD_GET, url);
    if (!req) {
        debug(53, 1, "asnCacheStart: bad whois URL %s\n", url);
        return;
    }
    // The answer is kept like any page a client fetched.
    req->flags |= REQ_CACHABLE;
    ASState *state = cbdataAlloc(ASState);
    state->as_number = as;
    state->request = requestLinkAdd(req);
    state->body_start = -1;
    state->buf = static_cast<char *>(memTypeAlloc(MEM_4K_BUF));
    StoreEntry *e = storeFindPublicByUrl(url, METHOD_GET);
    if (e) {
        storeLockObject(e);
        storeEnsureMemObject(e, url, url);
        state->entry = e;
        state->sc = storeClientAttach(e, state);
    } else {
        e = storeCreateEntry(url, url, req->flags, METHOD_GET);
        state->entry = e;
        state->sc = storeClientAttach(e, state);
        if (asnFetchHook)
            asnFetchHook(e, req);
        else
            debug(53, 1, "asnCacheStart: no fetcher for %s\n", url);
    }
    asAskMore(state);
}

// ---- the database -------------------------------------------------------------------

int asnMatchIp(const intlist *data, struct in_addr addr)
{
    debug(53, 3, "asnMatchIp: Called for %s.\n", inet_ntoa(addr));
    if (!AsnDb || addr.s_addr == INADDR_NONE || addr.s_addr == INADDR_ANY)
        return 0;
    const uint32_t a = ntohl(addr.s_addr);
    for (int bits = 32; bits >= 0; --bits) {
        auto it = AsnDb->find(AsnPrefix(a & asnMaskOf(bits), bits));
        if (it == AsnDb->end())
            continue;
        debug(53, 3, "asnMatchIp: Found in db!\n");
        for (const intlist *l = data; l; l = l->next)
            for (int n : it->second)
                if (n == l->i) {
                    debug(53, 5, "asnMatchIp: Found a match!\n");
                    return 1;
                }
        debug(53, 5, "asnMatchIp: AS not in as db.\n");
        return 0;
    }
    debug(53, 3, "asnMatchIp: Address not in as db.\n");
    return 0;
}

static void asnStats(Packer *p)
{
    packerAppendf(p, "Address    \tAS Numbers\n");
    if (!AsnDb)
        return;
    for (const auto &[prefix, list] : *AsnDb) {
        struct in_addr a;
        a.s_addr = htonl(prefix.first);
        packerAppendf(p, "%15s/%d\t", inet_ntoa(a), prefix.second);
        for (int n : list)
            packerAppendf(p, " %d", n);
        packerAppendf(p, "\n");
    }
}

void asnDbInit(void)
{
    static bool registered = false;
    if (!registered) {
        registered = true;
        CBDATA_INIT_TYPE(ASState);
        cachemgrRegister("asndb", "AS Number Database", asnStats, 0, 1);
    }
    if (!AsnDb)
        AsnDb = new std::map<AsnPrefix, std::vector<int>>;
    debug(53, 3, "asnAclInitialize\n");
    for (const acl *a = Config.acl; a; a = a->next) {
        if (a->type != ACL_SRC_AS && a->type != ACL_DST_AS)
            continue;
        for (const intlist *l = static_cast<const intlist *>(a->data); l; l = l->next)
            asnCacheStart(l->i);
    }
}

void asnDbFree(void)
{
    delete AsnDb;
    AsnDb = nullptr;
}
