// Directives that fill records of other subsystems: neighbour caches and
// their domain, type and access companions, cache directories with their
// options, refresh rules, delay pools, header mangling rules (read by the
// HTTP layer) and authentication scheme settings. Parse, dump in file
// syntax, free.
#include "CacheDir.h"
#include "Packer.h"
#include "cache_cf.h"
#include "cf_hooks.h"
#include "cbdata.h"
#include "cf_types.h"
#include "debug.h"
#include "globals.h"
#include "peer.h"
#include "rfc1738.h"
#include "util.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// Neighbour caches ---------------------------------------------------------

peer_type peerTypeFromName(const char *name)
{
    if (strcasecmp(name, "parent") == 0)
        return PEER_PARENT;
    if (strcasecmp(name, "neighbor") == 0 || strcasecmp(name, "neighbour") == 0 || strcasecmp(name, "sibling") == 0)
        return PEER_SIBLING;
    if (strcasecmp(name, "multicast") == 0)
        return PEER_MULTICAST;
    // An unknown word does not end the parse: the neighbour becomes a sibling, so parse_peer also
    // drops a carp-load-factor given for it.
    debug(15, 0, "WARNING: Unknown neighbor type: %s\n", name);
    return PEER_SIBLING;
}

// Gives the words that peerTypeFromName reads back to the same value. The default word is not one
// of them: it would read back as a sibling, with a warning.
const char *peerTypeToName(peer_type t)
{
    switch (t) {
    case PEER_SIBLING:
        return "sibling";
    case PEER_PARENT:
        return "parent";
    case PEER_MULTICAST:
        return "multicast";
    default:
        return "unknown";
    }
}

// Walks the list in file order and ignores case, so where two cache_peer lines name the same host,
// the companion directives reach the first one.
static peer *cfPeerByName(peer *head, const char *name)
{
    for (peer *p = head; p; p = p->next)
        if (strcasecmp(p->host, name) == 0)
            return p;
    return nullptr;
}

// n must lie between 1 and 31: with 0 the right shift would be by 32, which is undefined for a
// 32-bit value. The callers here use 19 and 21.
static uint32_t cfRotateLeft(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Pairs an option word with its bit in peer::options, so that reading and dumping share one
// spelling.
struct PeerFlagWord {
    const char *word;
    unsigned int bit;
};

// parse_peer looks words up here and dump_peer walks the table to write them, so a new row serves
// both. The row order is the order of the words in the dump.
static const PeerFlagWord PeerFlagWords[] = {
    {"proxy-only", PEER_PROXY_ONLY},
    {"no-query", PEER_NO_QUERY},
    {"no-digest", PEER_NO_DIGEST},
    {"default", PEER_DEFAULT_PARENT},
    {"round-robin", PEER_ROUNDROBIN},
    {"multicast-responder", PEER_MCAST_RESPONDER},
    {"closest-only", PEER_CLOSEST_ONLY},
    {"htcp", PEER_HTCP},
    {"no-netdb-exchange", PEER_NO_NETDB_EXCHANGE},
    {"no-delay", PEER_NO_DELAY},
    {"allow-miss", PEER_ALLOW_MISS},
};

// Compares only the first strlen(name) characters, ignoring case. The names passed in end in '=',
// and the caller then skips exactly that length to reach the value, for example token + 7 after
// "weight=".
static bool cfOptionIs(const char *token, const char *name)
{
    return strncasecmp(token, name, strlen(name)) == 0;
}

// The last cache_peer line that set a CARP load factor, for the check of
// their sum once every line is read.
static ConfigLineRef cfCarpLastFactorLine;

// A share of the requests: a number from 0 to 1, or the line is Bungled.
static float cfCarpLoadFactor(const char *value)
{
    // An empty value leaves end at value, and trailing text leaves *end set. The range test is
    // written as a negation so that "nan", which strtod accepts, fails it too: comparisons with
    // NaN are false.
    char *end;
    const double factor = strtod(value, &end);
    if (end == value || *end != '\0' || !(factor >= 0 && factor <= 1))
        configBungledWhy("carp-load-factor '%s' is not a number from 0 to 1", value);
    return static_cast<float>(factor);
}

// With no factor set there is nothing to check and the list is valid. Otherwise the sum must round
// to 1 in thousandths: three parents at 0.3333 sum to 0.9999, which rounds to 1000 and passes,
// while three at 0.333 give 999 and fail. The sum is stored either way, and a null pointer skips
// that.
bool peerCarpLoadFactorsValid(const peer *head, double *sum)
{
    double total = 0.0;
    bool any = false;
    for (const peer *p = head; p; p = p->next) {
        if (p->carp.load_factor != 0)
            any = true;
        total += p->carp.load_factor;
    }
    if (sum)
        *sum = total;
    return !any || std::lround(1000.0 * total) == 1000;
}

void peerCheckCarpLoadFactors(void)
{
    // The sum fails only if some factor is nonzero, and parse_peer notes the line of each such
    // factor, so there is a line to report.
    double sum;
    if (!peerCarpLoadFactorsValid(Config.cache_peer, &sum))
        configBungledAt(cfCarpLastFactorLine, "the CARP load factors of the parents sum to %.3f, not 1", sum);
}

void parse_peer(peer **head)
{
    // The fixed part is host, type, HTTP port and ICP port, in that order, with the options after
    // it. The code after each configBungled() uses the token without another test, so it relies on
    // that call not returning.
    char *host = configNextToken();
    if (!host)
        configBungled();
    // Callback data: the neighbour module's pending callbacks lock peers.
    peer *p = cbdataAlloc(peer);
    p->http_port = 3128;
    p->icp.port = 3130;
    p->weight = 1;
    p->host = xstrdup(host);
    char *type = configNextToken();
    if (!type)
        configBungled();
    p->type = peerTypeFromName(type);
    p->http_port = configNextPort(0);
    p->icp.port = configNextPort(0);
    // Each token is tried as a flag word first and then as a name=value option. Unlike an unknown
    // type, an unknown option makes the line Bungled.
    while (char *token = configNextToken()) {
        bool flag = false;
        for (const PeerFlagWord &f : PeerFlagWords) {
            if (strcasecmp(token, f.word) == 0) {
                p->options |= f.bit;
                flag = true;
            }
        }
        if (flag)
            continue;
        if (cfOptionIs(token, "weight=")) {
            // atoi gives 0 for text that is not a number; the check after the loop raises that,
            // and negative weights, to 1.
            p->weight = atoi(token + 7);
        } else if (cfOptionIs(token, "ttl=")) {
            // Clamped to 0 .. 128: 300 becomes 128 and -5 becomes 0. A ttl of 0 is left out of the
            // dump.
            int ttl = atoi(token + 4);
            p->mcast.ttl = ttl < 0 ? 0 : ttl > 128 ? 128 : ttl;
        } else if (cfOptionIs(token, "carp-load-factor=")) {
            // The type is known by now because it stands before the options. For a sibling or
            // multicast neighbour the value is dropped without being checked.
            if (p->type != PEER_PARENT) {
                debug(3, 0, "parse_peer: Ignoring carp-load-factor for non-parent %s/%d\n", p->host, p->http_port);
            } else {
                p->carp.load_factor = cfCarpLoadFactor(token + 17);
                // A zero factor does not count as CARP use in peerCarpLoadFactorsValid, so its
                // line is not remembered as the place to report a bad sum.
                if (p->carp.load_factor != 0)
                    cfCarpLastFactorLine = configLineHere();
            }
        } else if (cfOptionIs(token, "login=")) {
            // A repeated login= replaces the earlier one, so the old string is released first;
            // digest-url= works the same way.
            xrelease(p->login);
            p->login = xstrdup(token + 6);
            rfc1738Decode(p->login);
        } else if (cfOptionIs(token, "connect-timeout=")) {
            p->connect_timeout = atoi(token + 16);
        } else if (cfOptionIs(token, "digest-url=")) {
            xrelease(p->digest_url);
            p->digest_url = xstrdup(token + 11);
        } else if (cfOptionIs(token, "max-conn=")) {
            p->max_conn = atoi(token + 9);
        } else {
            debug(3, 0, "parse_peer: token='%s'\n", token);
            configBungled();
        }
    }
    if (p->weight < 1)
        p->weight = 1;
    p->stats.logged_state = 1;
    p->icp.version = 2;
    p->tcp_up = 10;
    // -1 stands for no open descriptor, since 0 would be a valid one.
    p->test_fd = -1;
    // Done after the option loop, when the load factor is final. Peers without a factor get no
    // hash.
    if (p->carp.load_factor != 0) {
        uint32_t hash = 0;
        // Bytes are read as signed char so that a byte above 127 adds the same negative amount
        // whatever the sign of plain char on the platform. Unsigned arithmetic wraps modulo 2^32.
        // For "ab" the first round gives 97, and the second adds 97 rotated by 19 (50855936) and
        // 98, giving 50856131. The host is hashed as written, so a change of case changes the hash
        // although cfPeerByName ignores case.
        for (const signed char *c = reinterpret_cast<const signed char *>(p->host); *c; ++c)
            hash += cfRotateLeft(hash, 19) + static_cast<uint32_t>(static_cast<int32_t>(*c));
        hash *= 1649613158u;
        hash = cfRotateLeft(hash, 21);
        p->carp.hash = hash;
    }
    // Appending at the tail keeps the file order, which the dump and the first-match lookup by
    // host both follow. On an empty list the loop does not run and the head itself is set.
    while (*head)
        head = &(*head)->next;
    *head = p;
    ++Config.npeers;
    // The neighbour module creates the digest (unless no-digest) and starts
    // the round-robin decay.
    if (cfPeer->created)
        cfPeer->created(p);
}

// The password part of a login is not written out; the masked value reads
// back to the same dump. The login was %xx-decoded when read, so it is
// escaped again: a blank in it would end the option.
static std::string cfMaskedLogin(const char *login)
{
    return rfc1738Encode(configMaskLogin(login).c_str());
}

// Writes the companion directives as well, since their own dump functions are empty. The
// cache_peer line has to come before them: on reading back, they look the host up among the peers
// already parsed.
void dump_peer(Packer *out, const char *name, peer **head)
{
    for (peer *p = *head; p; p = p->next) {
        packerAppendf(out, "%s %s %s %d %d", name, p->host, peerTypeToName(p->type), p->http_port, p->icp.port);
        for (const PeerFlagWord &f : PeerFlagWords)
            if (p->options & f.bit)
                packerAppendf(out, " %s", f.word);
        if (p->login)
            packerAppendf(out, " login=%s", cfMaskedLogin(p->login).c_str());
        if (p->mcast.ttl > 0)
            packerAppendf(out, " ttl=%d", p->mcast.ttl);
        // Written too, so that the dump reads back to the same peer.
        if (p->weight != 1)
            packerAppendf(out, " weight=%d", p->weight);
        if (p->carp.load_factor != 0)
            packerAppendf(out, " carp-load-factor=%g", p->carp.load_factor);
        if (p->connect_timeout)
            packerAppendf(out, " connect-timeout=%d", p->connect_timeout);
        if (p->digest_url)
            packerAppendf(out, " digest-url=%s", configMaskUrlPassword(p->digest_url).c_str());
        if (p->max_conn)
            packerAppendf(out, " max-conn=%d", p->max_conn);
        packerAppendf(out, "\n");
        for (peer_domain_entry *d = p->peer_domain; d; d = d->next)
            packerAppendf(out, "cache_peer_domain %s %s%s\n", p->host, d->do_ping ? "" : "!", d->domain);
        // The ACL module gets the directive and host as a ready label for the lines it writes.
        std::string label = std::string("cache_peer_access ") + p->host;
        if (p->access)
            cfAcl->dumpAccess(out, label.c_str(), p->access);
        for (peer_type_entry *t = p->typelist; t; t = t->next)
            packerAppendf(out, "neighbor_type_domain %s %s %s\n", p->host, peerTypeToName(t->type), t->domain);
    }
}

void free_peer(peer **head)
{
    // Each peer is unlinked before it is torn down, so the list does not lead to a half-freed one.
    // The gone hook runs first, while the peer's strings and lists are still intact.
    while (peer *p = *head) {
        *head = p->next;
        if (cfPeer->gone)
            cfPeer->gone(p);
        while (peer_domain_entry *d = p->peer_domain) {
            p->peer_domain = d->next;
            xrelease(d->domain);
            xrelease(d);
        }
        while (peer_type_entry *t = p->typelist) {
            p->typelist = t->next;
            xrelease(t->domain);
            xrelease(t);
        }
        cfAcl->freeAccess(&p->access);
        xrelease(p->host);
        xrelease(p->login);
        xrelease(p->digest_url);
        // Whoever still holds a lock can reach the structure after cbdataFree, so the released
        // strings are cleared rather than left dangling.
        p->host = p->login = p->digest_url = nullptr;
        // A lock holder sees the peer invalid; the memory goes at its unlock.
        cbdataFree(p);
    }
    // The count and the remembered CARP line belong to the list just freed; the next read starts
    // both afresh.
    Config.npeers = 0;
    cfCarpLastFactorLine = ConfigLineRef();
}

// Reports a companion directive whose host has no earlier cache_peer line. It only logs, and the
// callers skip the entry.
static void cfNoPeer(const char *name)
{
    debug(3, 0, "%s, line %d: No cache_peer '%s'\n", configFileName, configLineNumber, name);
}

// Domains are separated by blanks, tabs, line ends or commas.
static char *cfNextDomain(void)
{
    // Keeps the unread rest of a token between calls, so a caller has to go on until it gets null,
    // or the rest would turn up in the next directive. The result points into the token and must
    // be copied to be kept.
    static char *pending = nullptr;
    for (;;) {
        if (pending && *pending) {
            char *d = pending;
            size_t len = strcspn(d, ",");
            // Step past the comma before it is overwritten with the terminator, because d[len] is
            // what tells a comma from the end. "a,,b" yields "a", then an empty piece that is
            // skipped, then "b"; after that a new token is fetched.
            pending = d[len] ? d + len + 1 : d + len;
            d[len] = '\0';
            if (*d)
                return d;
            continue;
        }
        pending = configNextToken();
        if (!pending)
            return nullptr;
    }
}

void parse_peer_domain(peer **head)
{
    char *host = configNextToken();
    if (!host)
        configBungled();
    // Copied because the name is still needed after further tokens have been read.
    std::string name = host;
    // With an unknown host the loop still runs to the end, which logs once for each domain and
    // leaves nothing pending in cfNextDomain.
    while (char *domain = cfNextDomain()) {
        peer *p = cfPeerByName(*head, name.c_str());
        if (!p) {
            cfNoPeer(name.c_str());
            continue;
        }
        auto *d = static_cast<peer_domain_entry *>(xcalloc(1, sizeof(peer_domain_entry)));
        d->do_ping = 1;
        // A leading '!' clears do_ping and is not stored with the domain; dump_peer puts it back
        // from the flag.
        if (*domain == '!') {
            d->do_ping = 0;
            ++domain;
        }
        d->domain = xstrdup(domain);
        // Appended at the tail, so that the entries stay in file order across several lines for
        // the same host.
        peer_domain_entry **tail = &p->peer_domain;
        while (*tail)
            tail = &(*tail)->next;
        *tail = d;
    }
}

// The entries live inside the peers: dump_peer writes them and free_peer releases them. Doing
// either here would repeat that work. The same holds for the empty pairs of the type and access
// directives below.
void dump_peer_domain(Packer *, const char *, peer **) {}
void free_peer_domain(peer **) {}

void parse_peer_type_domain(peer **head)
{
    char *host = configNextToken();
    if (!host)
        configBungled();
    std::string name = host;
    char *type = configNextToken();
    if (!type)
        configBungled();
    // Looked up before cfNextDomain is first called, so returning early leaves no pending domain
    // behind.
    peer *p = cfPeerByName(*head, name.c_str());
    if (!p) {
        cfNoPeer(name.c_str());
        return;
    }
    // Converted once for the whole line: each domain gets the same type, and an unknown word warns
    // once and counts as sibling.
    peer_type t = peerTypeFromName(type);
    while (char *domain = cfNextDomain()) {
        auto *e = static_cast<peer_type_entry *>(xcalloc(1, sizeof(peer_type_entry)));
        e->type = t;
        e->domain = xstrdup(domain);
        peer_type_entry **tail = &p->typelist;
        while (*tail)
            tail = &(*tail)->next;
        *tail = e;
    }
}

void dump_peer_type_domain(Packer *, const char *, peer **) {}
void free_peer_type_domain(peer **) {}

void parse_peer_access(peer **head)
{
    char *host = configNextToken();
    if (!host)
        configBungled();
    peer *p = cfPeerByName(*head, host);
    if (!p) {
        cfNoPeer(host);
        return;
    }
    // The ACL module reads the rest of the line and adds to the peer's own list, which free_peer
    // hands back through freeAccess.
    cfAcl->parseAccess(&p->access);
}

void dump_peer_access(Packer *, const char *, peer **) {}
void free_peer_access(peer **) {}

// Cache directories -----------------------------------------------------

static void cacheDirParseReadOnly(CacheDir *sd, const char *, const char *value, int)
{
    // The bare word switches the flag on. With a value only the lowest bit counts: read-only=0 and
    // read-only=2 clear it, read-only=1 and read-only=3 set it.
    sd->flags.read_only = value ? (atoi(value) & 1) : 1;
}

static void cacheDirDumpReadOnly(Packer *p, const char *name, CacheDir *sd)
{
    if (sd->flags.read_only)
        packerAppendf(p, " %s", name);
}

static void cacheDirParseMaxSize(CacheDir *sd, const char *, const char *value, int reconfiguring)
{
    // Both a missing value ("max-size") and one with no leading number ("max-size=") make the line
    // Bungled.
    if (!value)
        configBungled();
    char *end;
    long long size = strtoll(value, &end, 10);
    if (end == value)
        configBungled();
    if (reconfiguring && sd->max_objsize != size)
        debug(3, 1, "Cache dir '%s' max object size now %lld\n", sd->path, size);
    sd->max_objsize = size;
}

static void cacheDirDumpMaxSize(Packer *p, const char *name, CacheDir *sd)
{
    // -1 is the default that parse_cachedir sets, so an unset limit adds nothing to the line.
    if (sd->max_objsize != -1)
        packerAppendf(p, " %s=%lld", name, static_cast<long long>(sd->max_objsize));
}

// Options that cacheDirOptionsParse accepts for each storage type. The row of nulls ends the table
// for the loops that look for a null name.
static const CacheDirOption cacheDirCommonOptions[] = {
    {"read-only", cacheDirParseReadOnly, cacheDirDumpReadOnly},
    {"max-size", cacheDirParseMaxSize, cacheDirDumpMaxSize},
    {nullptr, nullptr, nullptr},
};

static const CacheDirOption *cacheDirFindOption(const CacheDirOption *table, const char *name)
{
    // A null table is allowed and finds nothing, so a storage type without options of its own can
    // pass null. Names are compared with case.
    for (; table && table->name; ++table)
        if (strcmp(table->name, name) == 0)
            return table;
    return nullptr;
}

// Reads the rest of a cache_dir line. The storage type's own table is searched before the common
// one, so a type can replace a common option by using its name.
void cacheDirOptionsParse(CacheDir *sd, const CacheDirOption *options, int reconfiguring)
{
    // Saved before the reset below, so that the message at the end compares the old line with the
    // new one and stays quiet if the flag is merely repeated.
    int old_read_only = sd->flags.read_only;
    // A re-read line describes the directory whole: an option left out of
    // it goes back to its default instead of lingering from the old line.
    if (reconfiguring)
        sd->flags.read_only = 0;
    bool sawMaxSize = false;
    while (char *token = configNextToken()) {
        // Splits the token in place: "max-size=100" becomes the name "max-size" and the value
        // "100", while "read-only" has no '=' and leaves value null.
        char *value = strchr(token, '=');
        if (value)
            *value++ = '\0';
        const CacheDirOption *o = cacheDirFindOption(options, token);
        if (!o)
            o = cacheDirFindOption(cacheDirCommonOptions, token);
        if (!o || !o->parse)
            configBungled();
        if (o->parse == cacheDirParseMaxSize)
            sawMaxSize = true;
        o->parse(sd, token, value, reconfiguring);
    }
    // The size limit goes back to its default here and not before the loop, because
    // cacheDirParseMaxSize compares with the old limit to log only a real change.
    if (reconfiguring && !sawMaxSize && sd->max_objsize != -1) {
        debug(3, 1, "Cache dir '%s' max object size now %lld\n", sd->path, -1LL);
        sd->max_objsize = -1;
    }
    if (reconfiguring && old_read_only != sd->flags.read_only)
        debug(3, 1, "Cache dir '%s' now %s\n", sd->path, sd->flags.read_only ? "Read-Only" : "Read-Write");
}

void cacheDirOptionsDump(CacheDir *sd, const CacheDirOption *options, Packer *p)
{
    // Null selects the common options. dump_cachedir uses this after the storage type has written
    // its own part.
    if (!options)
        options = cacheDirCommonOptions;
    for (; options->name; ++options)
        if (options->dump)
            options->dump(p, options->name, sd);
}

void parse_cachedir(CacheSwap *swap)
{
    char *type = configNextToken();
    if (!type)
        configBungled();
    char *path = configNextToken();
    if (!path)
        configBungled();
    int fs = cfStore->findType(type);
    if (fs < 0)
        configBungled();
    // A path that is already configured, compared without case, is updated in place and keeps its
    // index. This is how lines are re-read on reconfiguring, as free_cachedir then leaves the
    // array alone.
    for (int i = 0; i < swap->n_configured; ++i) {
        CacheDir *sd = &swap->swapDirs[i];
        if (strcasecmp(sd->path, path) != 0)
            continue;
        // Only the same storage type can take over an existing directory; otherwise the error is
        // logged and the directory stays as it was.
        if (cfStore->findType(sd->type) == fs) {
            cfStore->reconfigure(fs, sd, i);
            configUpdateMaxObjectSize();
        } else {
            debug(3, 0, "ERROR: Can't change type of existing cache_dir %s %s to %s. Restart required\n", sd->type,
                  path, type);
        }
        return;
    }
    // A directory number must fit the store entry's field.
    if (swap->n_configured >= MAX_CACHE_DIRS)
        configBungled();
    // Capacity goes 0, 4, 8 and so on. xrealloc may move the array, so a CacheDir pointer taken
    // earlier must not be used past this point; the index stays valid. The added half is cleared
    // by hand.
    if (swap->n_configured == swap->n_allocated) {
        int n = swap->n_allocated ? swap->n_allocated * 2 : 4;
        swap->swapDirs = static_cast<CacheDir *>(xrealloc(swap->swapDirs, n * sizeof(CacheDir)));
        memset(swap->swapDirs + swap->n_allocated, 0, (n - swap->n_allocated) * sizeof(CacheDir));
        swap->n_allocated = n;
    }
    int index = swap->n_configured;
    CacheDir *sd = &swap->swapDirs[index];
    // The common fields and their defaults are set before the storage type's parser runs, because
    // it receives this record. The path is a copy owned by the record, while the type name is not
    // released in free_cachedir.
    memset(sd, 0, sizeof(*sd));
    sd->type = cfStore->typeName(fs);
    sd->path = xstrdup(path);
    sd->index = index;
    sd->max_objsize = -1;
    sd->fs.blksize = 1024;
    cfStore->parse(fs, sd, index);
    // Counted only after the parser has returned, so that loops over n_configured do not meet a
    // directory that is still being filled.
    ++swap->n_configured;
    configUpdateMaxObjectSize();
}

void dump_cachedir(Packer *p, const char *name, CacheSwap *swap)
{
    for (int i = 0; i < swap->n_configured; ++i) {
        CacheDir *sd = &swap->swapDirs[i];
        packerAppendf(p, "%s %s %s", name, sd->type, sd->path);
        cfStore->dump(p, sd);
        cacheDirOptionsDump(sd, nullptr, p);
        packerAppendf(p, "\n");
    }
}

// Kept while reconfiguring: re-read lines update the directories in place.
void free_cachedir(CacheSwap *swap)
{
    if (reconfiguring)
        return;
    // Each storage type frees its own state while the record still has its path; the array goes
    // last.
    for (int i = 0; i < swap->n_configured; ++i) {
        CacheDir *sd = &swap->swapDirs[i];
        cfStore->freefs(sd);
        xrelease(sd->path);
    }
    xrelease(swap->swapDirs);
    swap->swapDirs = nullptr;
    swap->n_allocated = 0;
    swap->n_configured = 0;
    largest_dir_maxobjsize = -1;
}

int unset_cachedir(CacheSwap *swap)
{
    return swap->n_configured == 0;
}

// Refresh rules -----------------------------------------------------------

static int cfMinutes(void)
{
    // Reads minutes and returns seconds. The limit is tested before multiplying: INT_MAX / 60 is
    // 35791394, which gives 2147483640 and fits, while one minute more would overflow an int.
    int m = configNextInteger();
    if (m > INT_MAX / 60 || m < INT_MIN / 60)
        configBungled();
    return m * 60;
}

void parse_refreshpattern(refresh_t **head)
{
    int flags = 0;
    char *token = configNextToken();
    if (!token)
        configBungled();
    // Patterns match with case unless -i is given; +i names that default. The second null test
    // below catches a line that ends right after the switch.
    if (strcmp(token, "-i") == 0) {
        flags |= REFRESH_ICASE;
        token = configNextToken();
    } else if (strcmp(token, "+i") == 0) {
        token = configNextToken();
    }
    if (!token)
        configBungled();
    std::string pattern = token;
    int min = cfMinutes();
    int pct = configNextInteger();
    int max = cfMinutes();
    while ((token = configNextToken())) {
        if (strcmp(token, "override-expire") == 0) {
            flags |= REFRESH_OVERRIDE_EXPIRE;
        } else if (strcmp(token, "override-lastmod") == 0) {
            flags |= REFRESH_OVERRIDE_LASTMOD;
        } else if (strcmp(token, "reload-into-ims") == 0) {
            flags |= REFRESH_RELOAD_INTO_IMS;
            // Shared by all rules: either reload option on any line sets it, and it stays set
            // until free_refreshpattern clears it.
            refreshReloadOptionSeen = 1;
        } else if (strcmp(token, "ignore-reload") == 0) {
            flags |= REFRESH_IGNORE_RELOAD;
            refreshReloadOptionSeen = 1;
        } else {
            // An unknown option is only logged; the rule is still added with the options that were
            // understood.
            debug(22, 0, "redreshAddToList: Unknown option '%s': %s\n", pattern.c_str(), token);
        }
    }
    auto *r = static_cast<refresh_t *>(xcalloc(1, sizeof(refresh_t)));
    // REG_NOSUB because a rule needs only to know whether the pattern matches, not where.
    int rc = regcomp(&r->compiled_pattern, pattern.c_str(),
                     REG_EXTENDED | REG_NOSUB | ((flags & REFRESH_ICASE) ? REG_ICASE : 0));
    // A bad expression drops this one rule and parsing goes on. The record is not linked yet and
    // its pattern string not yet copied, so releasing the record is enough.
    if (rc != 0) {
        char errbuf[256];
        regerror(rc, &r->compiled_pattern, errbuf, sizeof(errbuf));
        debug(22, 0, "%s line %d: %s\n", configFileName, configLineNumber, configInputLine);
        debug(22, 0, "refreshAddToList: Invalid regular expression '%s': %s\n", pattern.c_str(), errbuf);
        xrelease(r);
        return;
    }
    r->pattern = xstrdup(pattern.c_str());
    r->min = min;
    // The percentage is kept as a fraction, 20 as 0.2, and negative values become 0. There is no
    // upper limit, so 150 is kept as 1.5.
    r->pct = pct < 0 ? 0.0 : pct / 100.0;
    r->max = max < 0 ? 0 : max;
    r->flags = flags;
    while (*head)
        head = &(*head)->next;
    *head = r;
}

void dump_refreshpattern(Packer *p, const char *name, refresh_t **head)
{
    for (refresh_t *r = *head; r; r = r->next) {
        // The fraction is rounded and not truncated: 29 is stored as 0.29, and 0.29 * 100 comes
        // out just below 29, which a plain cast would print as 28. The times divide evenly because
        // cfMinutes multiplied them by 60.
        packerAppendf(p, "%s%s %s %d %d%% %d", name, (r->flags & REFRESH_ICASE) ? " -i" : "", r->pattern, r->min / 60,
                      static_cast<int>(std::lround(r->pct * 100.0)), r->max / 60);
        if (r->flags & REFRESH_OVERRIDE_EXPIRE)
            packerAppendf(p, " override-expire");
        if (r->flags & REFRESH_OVERRIDE_LASTMOD)
            packerAppendf(p, " override-lastmod");
        if (r->flags & REFRESH_RELOAD_INTO_IMS)
            packerAppendf(p, " reload-into-ims");
        if (r->flags & REFRESH_IGNORE_RELOAD)
            packerAppendf(p, " ignore-reload");
        packerAppendf(p, "\n");
    }
}

void free_refreshpattern(refresh_t **head)
{
    while (refresh_t *r = *head) {
        *head = r->next;
        regfree(&r->compiled_pattern);
        xrelease(r->pattern);
        xrelease(r);
    }
    refreshReloadOptionSeen = 0;
}

// Delay pools -------------------------------------------------------------
// Pools are numbered from 1 in the file and from 0 towards the delay module.

void free_delay_pool_count(DelayConfig *cfg)
{
    // With no pools the arrays were not allocated, so clearing the record is all there is to do.
    if (!cfg->pools) {
        memset(cfg, 0, sizeof(*cfg));
        return;
    }
    for (int i = 0; i < cfg->pools; ++i) {
        // A nonzero class means that parse_delay_pool_class has allocated the rates and announced
        // the pool. The access list is freed outside this test, since delay_access works without a
        // class.
        if (cfg->delay_class[i]) {
            if (cfDelay->freePool)
                cfDelay->freePool(i);
            xrelease(cfg->rates[i]);
        }
        cfAcl->freeAccess(&cfg->access[i]);
    }
    if (cfDelay->poolsRelease)
        cfDelay->poolsRelease();
    xrelease(cfg->delay_class);
    xrelease(cfg->rates);
    xrelease(cfg->access);
    memset(cfg, 0, sizeof(*cfg));
}

void parse_delay_pool_count(DelayConfig *cfg)
{
    // A second delay_pools line starts over: classes, rates and access lists read so far are
    // dropped, even if the number is the same.
    if (cfg->pools) {
        debug(3, 0, "parse_delay_pool_count: multiple delay_pools lines, aborting all previous delay_pools config\n");
        free_delay_pool_count(cfg);
    }
    int n = configPortValue(configNextInteger());
    cfg->pools = static_cast<unsigned short>(n);
    if (!n)
        return;
    if (cfDelay->poolsAllocate)
        cfDelay->poolsAllocate(n);
    // The arrays start zeroed, and the other directives build on that: class 0 means not set yet,
    // and the rates pointer is null until a class is given.
    cfg->delay_class = static_cast<unsigned char *>(xcalloc(n, sizeof(unsigned char)));
    cfg->rates = static_cast<delaySpecSet **>(xcalloc(n, sizeof(delaySpecSet *)));
    cfg->access = static_cast<acl_access **>(xcalloc(n, sizeof(acl_access *)));
}

void dump_delay_pool_count(Packer *p, const char *name, DelayConfig *cfg)
{
    if (!cfg->pools) {
        packerAppendf(p, "%s 0\n", name);
        return;
    }
    // Writes the class, access and parameter lines of each pool too, as their own dump functions
    // are empty. The class comes before the parameters because parse_delay_pool_rates ignores a
    // pool whose class is not set.
    packerAppendf(p, "%s %d\n", name, cfg->pools);
    for (int i = 0; i < cfg->pools; ++i) {
        int cls = cfg->delay_class[i];
        packerAppendf(p, "delay_class %d %d\n", i + 1, cls);
        char label[64];
        snprintf(label, sizeof(label), "delay_access %d", i + 1);
        cfAcl->dumpAccess(p, label, cfg->access[i]);
        if (!cls)
            continue;
        const delaySpecSet *r = cfg->rates[i];
        packerAppendf(p, "delay_parameters %d %d/%d", i + 1, r->aggregate.restore_bps, r->aggregate.max_bytes);
        // The order aggregate, network, individual is the one parse_delay_pool_rates reads. Class
        // 1 has the first pair only, class 2 leaves out the network pair and class 3 has all
        // three.
        if (cls == 3)
            packerAppendf(p, " %d/%d", r->network.restore_bps, r->network.max_bytes);
        if (cls >= 2)
            packerAppendf(p, " %d/%d", r->individual.restore_bps, r->individual.max_bytes);
        packerAppendf(p, "\n");
    }
}

void parse_delay_pool_class(DelayConfig *cfg)
{
    int pool = configNextInteger();
    // Before a delay_pools line cfg->pools is 0, so every pool number is ignored here; the count
    // has to come first in the file.
    if (pool < 1 || pool > cfg->pools) {
        debug(3, 0, "parse_delay_pool_class: Ignoring pool %d not in 1 .. %d\n", pool, cfg->pools);
        return;
    }
    int cls = configNextInteger();
    if (cls < 1 || cls > 3) {
        debug(3, 0, "parse_delay_pool_class: Ignoring pool %d class %d not in 1 .. 3\n", pool, cls);
        return;
    }
    --pool;
    // Giving a pool a class again discards the old pool and its rates, so its delay_parameters
    // must follow the new class line.
    if (cfg->delay_class[pool]) {
        if (cfDelay->freePool)
            cfDelay->freePool(pool);
        xrelease(cfg->rates[pool]);
    }
    auto *r = static_cast<delaySpecSet *>(xmalloc(sizeof(delaySpecSet)));
    // All pairs start as -1/-1, and the dump shows them so until delay_parameters sets them.
    r->aggregate = r->individual = r->network = delaySpec{-1, -1};
    cfg->rates[pool] = r;
    cfg->delay_class[pool] = static_cast<unsigned char>(cls);
    if (cfDelay->poolCreate)
        cfDelay->poolCreate(pool, cls);
}

// restore/max: the restore rate up to the '/', the maximum after it.
static delaySpec cfDelaySpec(void)
{
    // "8000/16000" is cut at the slash into restore_bps 8000 and max_bytes 16000. Both halves must
    // be whole numbers, so "8000/" or "8000/16k" is Bungled.
    char *token = configNextToken();
    if (!token)
        configBungled();
    char *slash = strchr(token, '/');
    if (!slash)
        configBungled();
    *slash = '\0';
    delaySpec s;
    char *end;
    long restore = strtol(token, &end, 10);
    // strtol yields a long, which can be wider than int, so the range is checked before the cast
    // below.
    if (end == token || *end || restore < INT_MIN || restore > INT_MAX)
        configBungled();
    long max = strtol(slash + 1, &end, 10);
    if (end == slash + 1 || *end || max < INT_MIN || max > INT_MAX)
        configBungled();
    s.restore_bps = static_cast<int>(restore);
    s.max_bytes = static_cast<int>(max);
    return s;
}

void parse_delay_pool_rates(DelayConfig *cfg)
{
    int pool = configNextInteger();
    if (pool < 1 || pool > cfg->pools) {
        debug(3, 0, "parse_delay_pool_rates: Ignoring pool %d not in 1 .. %d\n", pool, cfg->pools);
        return;
    }
    // The class decides how many pairs are read, so a delay_class line has to come before this
    // one.
    int cls = cfg->delay_class[pool - 1];
    if (!cls) {
        debug(3, 0, "parse_delay_pool_rates: Ignoring pool %d attempt to set rates with class not set\n", pool);
        return;
    }
    --pool;
    delaySpecSet *r = cfg->rates[pool];
    r->aggregate = cfDelaySpec();
    if (cls == 3)
        r->network = cfDelaySpec();
    if (cls >= 2)
        r->individual = cfDelaySpec();
    // Called after all the pairs are stored, so the delay module sees the complete set.
    if (cfDelay->poolFill)
        cfDelay->poolFill(pool, cls, r);
}

void parse_delay_pool_access(DelayConfig *cfg)
{
    int pool = configNextInteger();
    if (pool < 1 || pool > cfg->pools) {
        debug(3, 0, "parse_delay_pool_access: Ignoring pool %d not in 1 .. %d\n", pool, cfg->pools);
        return;
    }
    cfAcl->parseAccess(&cfg->access[pool - 1]);
}

// The pool count directive dumps and frees all of this, so these have nothing left to do.
void dump_delay_pool_class(Packer *, const char *, DelayConfig *) {}
void free_delay_pool_class(DelayConfig *) {}
void dump_delay_pool_rates(Packer *, const char *, DelayConfig *) {}
void free_delay_pool_rates(DelayConfig *) {}
void dump_delay_pool_access(Packer *, const char *, DelayConfig *) {}
void free_delay_pool_access(DelayConfig *) {}

// Header mangling -----------------------------------------------------------
// The rules are the HTTP layer's records (cf_hooks.h).

void parse_http_header_access(HeaderMangleRules *rules)
{
    // No token is taken here: the HTTP layer reads the rest of the line and owns the format of the
    // rules.
    cfHttp->parseHeaderAccess(rules);
}

void dump_http_header_access(Packer *p, const char *name, HeaderMangleRules *rules)
{
    cfHttp->dumpHeaderAccess(p, name, rules);
}

void free_http_header_access(HeaderMangleRules *rules)
{
    cfHttp->freeHeaderRules(rules);
}

void parse_http_header_replace(HeaderMangleRules *rules)
{
    cfHttp->parseHeaderReplace(rules);
}

void dump_http_header_replace(Packer *p, const char *name, HeaderMangleRules *rules)
{
    cfHttp->dumpHeaderReplace(p, name, rules);
}

void free_http_header_replace(HeaderMangleRules *rules)
{
    cfHttp->freeHeaderRules(rules);
}

// Authentication schemes ------------------------------------------------------

void parse_authparam(authConfig *cfg)
{
    char *scheme = configNextToken();
    if (!scheme)
        configBungled();
    char *param = configNextToken();
    if (!param)
        configBungled();
    int id = cfAuth->schemeIndex(scheme);
    // An unknown scheme is logged and the line skipped, while a missing scheme or parameter is
    // Bungled.
    if (id < 0) {
        debug(29, 0, "Parsing Config File: Unknown authentication scheme '%s'.\n", scheme);
        return;
    }
    auth_scheme_config *entry = nullptr;
    // Several lines for one scheme, each with another parameter, all go to the same entry, found
    // by its Id.
    for (int i = 0; i < cfg->n_configured; ++i)
        if (cfg->schemes[i].Id == id)
            entry = &cfg->schemes[i];
    if (!entry) {
        // Grown before the entry's address is taken, because xrealloc may move the array. The new
        // slots are not cleared, so the fields of a new entry are set one by one below, with
        // scheme_data null to show that nothing has been read for it yet.
        if (cfg->n_configured == cfg->n_allocated) {
            int n = cfg->n_allocated ? cfg->n_allocated * 2 : 4;
            cfg->schemes = static_cast<auth_scheme_config *>(xrealloc(cfg->schemes, n * sizeof(auth_scheme_config)));
            cfg->n_allocated = n;
        }
        entry = &cfg->schemes[cfg->n_configured++];
        entry->typestr = cfAuth->schemeName(id);
        entry->Id = id;
        entry->scheme_data = nullptr;
    }
    cfAuth->parseConfig(entry, cfg->n_configured, param);
}

void dump_authparam(Packer *p, const char *name, authConfig *cfg)
{
    for (int i = 0; i < cfg->n_configured; ++i)
        cfAuth->dumpConfig(p, name, &cfg->schemes[i]);
}

// Kept while reconfiguring: re-read lines update the schemes in place.
void free_authparam(authConfig *cfg)
{
    if (reconfiguring)
        return;
    // The scheme modules free their own data first, while the entries still exist; then the array
    // goes and both counts return to 0, so the next parse allocates afresh.
    for (int i = 0; i < cfg->n_configured; ++i)
        cfAuth->freeConfig(&cfg->schemes[i]);
    xrelease(cfg->schemes);
    cfg->schemes = nullptr;
    cfg->n_allocated = 0;
    cfg->n_configured = 0;
}
