// The registry of other subsystems' configuration routines and their
// stand-ins: until a subsystem registers, the stand-in keeps the words of
// its lines and dumps them back unchanged, so configurations that use it
// still read.
#include "cf_hooks.h"

#include "wordlist.h"

#include "CacheDir.h"
#include "Packer.h"
#include "cache_cf.h"
#include "debug.h"
#include "util.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// One kept line: its words joined by single blanks.
struct CfWords {
    char *text;
    CfWords *next;
};

static char *cfJoinRest(void)
{
    std::string s;
    for (char *w = configNextToken(); w; w = configNextToken()) {
        if (!s.empty())
            s += ' ';
        s += w;
    }
    return s.empty() ? nullptr : xstrdup(s.c_str());
}

static void cfWordsAppend(CfWords **head, char *text)
{
    while (*head)
        head = &(*head)->next;
    auto *w = static_cast<CfWords *>(xcalloc(1, sizeof(CfWords)));
    w->text = text;
    *head = w;
}

static void cfWordsFree(CfWords **head)
{
    while (CfWords *w = *head) {
        *head = w->next;
        xrelease(w->text);
        xrelease(w);
    }
}

// The word number n (0-based) of text, or "".
static std::string cfWord(const char *text, int n)
{
    const char *s = text;
    for (;;) {
        s += strspn(s, " ");
        size_t len = strcspn(s, " ");
        if (len == 0)
            return "";
        if (n-- == 0)
            return std::string(s, len);
        s += len;
    }
}

// External ACL types are read by their own module, which registers as soon
// as it is linked in; without it such a line cannot be read.
static void noExternalParse(external_acl **)
{
    configBungledWhy("external ACL types are not available");
}
static void noExternalDump(Packer *, const char *, external_acl *) {}
static void noExternalFree(external_acl **) {}

// clang-format off
static const CfExternalAclHooks StandinExternalAcl = {
    noExternalParse, noExternalDump, noExternalFree,
};
// clang-format on

// Authentication: the three schemes of the system, whose settings are kept
// as "parameter values..." lines; a repeated parameter replaces its line.
static const char *const StandinSchemes[] = {"basic", "ntlm", "digest"};

static int standinSchemeIndex(const char *word)
{
    for (int i = 0; i < 3; ++i)
        if (strncasecmp(word, StandinSchemes[i], strlen(StandinSchemes[i])) == 0)
            return i;
    return -1;
}

static const char *standinSchemeName(int id)
{
    return StandinSchemes[id];
}

static void standinAuthParse(auth_scheme_config *scheme, int, char *param)
{
    std::string line = param;
    if (char *rest = cfJoinRest()) {
        line += ' ';
        line += rest;
        xrelease(rest);
    }
    auto **head = reinterpret_cast<CfWords **>(&scheme->scheme_data);
    for (CfWords *w = *head; w; w = w->next) {
        if (cfWord(w->text, 0) == param) {
            xrelease(w->text);
            w->text = xstrdup(line.c_str());
            return;
        }
    }
    cfWordsAppend(head, xstrdup(line.c_str()));
}

static void standinAuthDump(Packer *p, const char *name, auth_scheme_config *scheme)
{
    for (CfWords *w = static_cast<CfWords *>(scheme->scheme_data); w; w = w->next)
        packerAppendf(p, "%s %s %s\n", name, scheme->typestr, w->text);
}

static void standinAuthFree(auth_scheme_config *scheme)
{
    cfWordsFree(reinterpret_cast<CfWords **>(&scheme->scheme_data));
}

static const CfAuthHooks StandinAuth = {
    standinSchemeIndex, standinSchemeName, standinAuthParse, standinAuthDump, standinAuthFree,
};

// Store types: "ufs" with its size in MB and two directory levels.
struct StandinUfs {
    int l1;
    int l2;
};

static int standinFindType(const char *name)
{
    return strcasecmp(name, "ufs") == 0 ? 0 : -1;
}

static const char *standinTypeName(int)
{
    return "ufs";
}

static void standinUfsArgs(int *size, int *l1, int *l2)
{
    *size = configNextInteger();
    *l1 = configNextInteger();
    *l2 = configNextInteger();
    if (*size <= 0 || *l1 <= 0 || *l2 <= 0)
        configBungled();
}

static void standinUfsParse(int, CacheDir *sd, int)
{
    int size, l1, l2;
    standinUfsArgs(&size, &l1, &l2);
    auto *u = static_cast<StandinUfs *>(xcalloc(1, sizeof(StandinUfs)));
    u->l1 = l1;
    u->l2 = l2;
    sd->fsdata = u;
    sd->max_size = size << 10;
    cacheDirOptionsParse(sd, nullptr, 0);
}

static void standinUfsReconfigure(int, CacheDir *sd, int)
{
    int size, l1, l2;
    standinUfsArgs(&size, &l1, &l2);
    if (size << 10 == sd->max_size)
        debug(3, 1, "Cache dir '%s' size remains unchanged at %d KB\n", sd->path, size << 10);
    else
        debug(3, 1, "Cache dir '%s' size changed to %d KB\n", sd->path, size << 10);
    sd->max_size = size << 10;
    cacheDirOptionsParse(sd, nullptr, 1);
}

static void standinUfsDump(Packer *p, CacheDir *sd)
{
    auto *u = static_cast<StandinUfs *>(sd->fsdata);
    packerAppendf(p, " %d %d %d", sd->max_size >> 10, u->l1, u->l2);
}

static void standinUfsFree(CacheDir *sd)
{
    xrelease(sd->fsdata);
    sd->fsdata = nullptr;
}

static int64_t standinTotalSizeKB(void)
{
    int64_t total = 0;
    for (int i = 0; i < Config.cacheSwap.n_configured; ++i)
        total += Config.cacheSwap.swapDirs[i].max_size;
    return total;
}

// clang-format off
static const CfStoreHooks StandinStore = {
    standinFindType, standinTypeName, standinUfsParse, standinUfsReconfigure,
    standinUfsDump,  standinUfsFree,  nullptr,          standinTotalSizeKB,
};
// clang-format on

// The process without the core: the message on standard error, status 1;
// the configured names.
static void standinFatal(const char *message)
{
    fprintf(stderr, "FATAL: %s\n", message);
    exit(1);
}

static const char *standinUniqueHostname(void)
{
    if (Config.unique_hostname)
        return Config.unique_hostname;
    return Config.visible_hostname ? Config.visible_hostname : "localhost";
}

static const CfCoreHooks StandinCore = {standinFatal, standinUniqueHostname};

static const CfPeerHooks NoPeerHooks = {nullptr, nullptr};
static const CfDelayHooks NoDelayHooks = {nullptr, nullptr, nullptr, nullptr, nullptr};

const CfCoreHooks *cfCore = &StandinCore;
const CfAclHooks *cfAcl = nullptr;
const CfHttpHooks *cfHttp = nullptr;
const CfExternalAclHooks *cfExternalAcl = &StandinExternalAcl;
const CfAuthHooks *cfAuth = &StandinAuth;
const CfStoreHooks *cfStore = &StandinStore;
const CfPeerHooks *cfPeer = &NoPeerHooks;
const CfDelayHooks *cfDelay = &NoDelayHooks;

void configSetExternalAclHooks(const CfExternalAclHooks *h)
{
    cfExternalAcl = h ? h : &StandinExternalAcl;
}
void configSetAuthHooks(const CfAuthHooks *h)
{
    cfAuth = h ? h : &StandinAuth;
}
void configSetStoreHooks(const CfStoreHooks *h)
{
    cfStore = h ? h : &StandinStore;
}
void configSetPeerHooks(const CfPeerHooks *h)
{
    cfPeer = h ? h : &NoPeerHooks;
}
void configSetDelayHooks(const CfDelayHooks *h)
{
    cfDelay = h ? h : &NoDelayHooks;
}
void configSetCoreHooks(const CfCoreHooks *h)
{
    cfCore = h ? h : &StandinCore;
}
void configSetAclHooks(const CfAclHooks *h)
{
    cfAcl = h;
}
void configSetHttpHooks(const CfHttpHooks *h)
{
    cfHttp = h;
}

// Filled during static initialisation (src/wiring) and read by every
// configPostParse: plain static data, zero before any initialiser runs.
#define CF_MAX_POST_PARSE_HOOKS 16
static void (*postParseHooks[CF_MAX_POST_PARSE_HOOKS])(void);
static int postParseHookCount;

void configAddPostParseHook(void (*hook)(void))
{
    assert(postParseHookCount < CF_MAX_POST_PARSE_HOOKS);
    postParseHooks[postParseHookCount++] = hook;
}

void configRunPostParseHooks(void)
{
    for (int i = 0; i < postParseHookCount; ++i)
        postParseHooks[i]();
}
