// The value types of configuration directives: the C type of each kind of
// Config member and the records the list and structured types fill. Each
// value type T has parse_T (read the value from the current line), dump_T
// (write it back in file syntax) and free_T (release it, leave it zero);
// the types that unset defaults test also have unset_T.
#ifndef QUARN_CF_TYPES_H
#define QUARN_CF_TYPES_H

#include "wordlist.h"

#include <cstdint>
#include <netinet/in.h>
#include <regex.h>

struct Packer;
struct peer;
struct CacheDir;
// Records of the access-control subsystem; the configuration only holds
// pointers to them and reaches them through the hooks of cf_hooks.h.
struct acl;
struct acl_access;
struct acl_list;
struct acl_deny_info_list;
struct external_acl;

struct http_port_list {
    struct sockaddr_in s; // 0.0.0.0 listens on every address
    http_port_list *next;
};

struct https_port_list {
    https_port_list *next;
    struct sockaddr_in s;
    char *cert;  // certificate file, or NULL
    char *key;   // private-key file, or NULL
    int version; // 1..4, 0 when not given
    char *cipher;
    char *options;
};

struct RemovalPolicyConfig {
    char *type; // policy name, e.g. "lru"
    wordlist *args;
};

struct cachemgr_passwd {
    char *passwd; // "none" and "disable" are not secrets
    wordlist *actions;
    cachemgr_passwd *next;
};

// One reply_body_max_size rule; rules are kept in file order.
struct body_size {
    body_size *next;
    acl_access *access_list;
    int64_t maxsize;
};

struct acl_address {
    acl_address *next;
    acl_list *aclList;
    struct in_addr addr; // 0.0.0.0: let the system choose
};

struct acl_tos {
    acl_tos *next;
    acl_list *aclList;
    int tos; // 0..255
};

enum {
    REFRESH_ICASE = 1,
    REFRESH_OVERRIDE_EXPIRE = 2,
    REFRESH_OVERRIDE_LASTMOD = 4,
    REFRESH_RELOAD_INTO_IMS = 8,
    REFRESH_IGNORE_RELOAD = 16,
};

// One refresh_pattern line, in file order.
struct refresh_t {
    char *pattern;
    regex_t compiled_pattern;
    int min;    // seconds
    double pct; // fraction: 20% is 0.2
    int max;    // seconds
    int flags;  // REFRESH_*
    refresh_t *next;
};

// cache_dir: the configured directories (the store type fills their fields).
struct CacheSwap {
    CacheDir *swapDirs; // array of n_allocated, n_configured used
    int n_allocated;
    int n_configured;
};
#define MAX_CACHE_DIRS 63

// One restore-rate/maximum pair of a delay pool; -1/-1 is unlimited.
struct delaySpec {
    int restore_bps;
    int max_bytes;
};
// The pairs of one pool, in the order aggregate, individual, network.
struct delaySpecSet {
    delaySpec aggregate;
    delaySpec individual;
    delaySpec network;
};

// delay_pools, delay_class, delay_parameters and delay_access.
struct DelayConfig {
    unsigned short pools;
    unsigned char *delay_class; // per pool, 0 when not set
    delaySpecSet **rates;       // per pool, NULL until delay_class
    acl_access **access;        // per pool
};

// header_access and header_replace: NULL until the first such line, then an
// array of one rule per header id (HttpHeaderTools.h), the HDR_OTHER rule
// heading the list of rules for names the table lacks.
struct HeaderMangleRule;
typedef HeaderMangleRule *HeaderMangleRules;

// auth_param: one entry per configured scheme.
struct auth_scheme_config {
    const char *typestr; // the registered scheme's own name
    int Id;              // index among the registered schemes
    void *scheme_data;   // the scheme's settings
};
struct authConfig {
    auth_scheme_config *schemes;
    int n_allocated;
    int n_configured;
};

// The C type of each value type, as named in cf_directives.def.
typedef int cf_integer;
typedef int cf_onoff;
typedef int cf_tristate;
typedef int cf_seconds;
typedef int cf_announce_seconds;
typedef int cf_uri_whitespace;
typedef int64_t cf_b_size;
typedef int64_t cf_kb_size;
typedef uint16_t cf_port;
typedef struct in_addr cf_address;
typedef char *cf_string;
typedef char *cf_user;
typedef char *cf_eol;
typedef wordlist *cf_wordlist;
typedef wordlist *cf_program;
typedef RemovalPolicyConfig *cf_removalpolicy;
typedef http_port_list *cf_http_port_list;
typedef https_port_list *cf_https_port_list;
typedef peer *cf_peer;
typedef acl *cf_acl;
typedef acl_access *cf_acl_access;
typedef acl_tos *cf_acl_tos;
typedef acl_address *cf_acl_address;
typedef body_size *cf_body_size;
typedef cachemgr_passwd *cf_cachemgrpasswd;
typedef acl_deny_info_list *cf_denyinfo;
typedef external_acl *cf_externalAclHelper;
typedef refresh_t *cf_refreshpattern;
typedef authConfig cf_authparam;

#define CF_DECLARE_TYPE(T, C)                                                                                          \
    void parse_##T(C *var);                                                                                            \
    void dump_##T(Packer *p, const char *name, C *var);                                                                \
    void free_##T(C *var);

CF_DECLARE_TYPE(integer, int)
CF_DECLARE_TYPE(onoff, int)
CF_DECLARE_TYPE(tristate, int)
CF_DECLARE_TYPE(seconds, int)
CF_DECLARE_TYPE(announce_seconds, int)
CF_DECLARE_TYPE(uri_whitespace, int)
CF_DECLARE_TYPE(b_size, int64_t)
CF_DECLARE_TYPE(kb_size, int64_t)
CF_DECLARE_TYPE(port, uint16_t)
CF_DECLARE_TYPE(address, struct in_addr)
CF_DECLARE_TYPE(string, char *)
// A user name (cache_effective_user): a string whose line is remembered,
// for the checks made once the whole file is read.
CF_DECLARE_TYPE(user, char *)
CF_DECLARE_TYPE(eol, char *)
CF_DECLARE_TYPE(wordlist, wordlist *)
// A helper program and its arguments: a wordlist the reader checks.
CF_DECLARE_TYPE(program, wordlist *)
CF_DECLARE_TYPE(removalpolicy, RemovalPolicyConfig *)
CF_DECLARE_TYPE(http_port_list, http_port_list *)
CF_DECLARE_TYPE(https_port_list, https_port_list *)
CF_DECLARE_TYPE(acl, acl *)
CF_DECLARE_TYPE(acl_access, acl_access *)
CF_DECLARE_TYPE(acl_tos, acl_tos *)
CF_DECLARE_TYPE(acl_address, acl_address *)
CF_DECLARE_TYPE(body_size, body_size *)
CF_DECLARE_TYPE(cachemgrpasswd, cachemgr_passwd *)
CF_DECLARE_TYPE(denyinfo, acl_deny_info_list *)
CF_DECLARE_TYPE(externalAclHelper, external_acl *)
// Structured directives (cf_structured.cc).
CF_DECLARE_TYPE(peer, peer *)
CF_DECLARE_TYPE(peer_domain, peer *)
CF_DECLARE_TYPE(peer_type_domain, peer *)
CF_DECLARE_TYPE(peer_access, peer *)
CF_DECLARE_TYPE(cachedir, CacheSwap)
CF_DECLARE_TYPE(refreshpattern, refresh_t *)
CF_DECLARE_TYPE(delay_pool_count, DelayConfig)
CF_DECLARE_TYPE(delay_pool_class, DelayConfig)
CF_DECLARE_TYPE(delay_pool_access, DelayConfig)
CF_DECLARE_TYPE(delay_pool_rates, DelayConfig)
CF_DECLARE_TYPE(http_header_access, HeaderMangleRules)
CF_DECLARE_TYPE(http_header_replace, HeaderMangleRules)
CF_DECLARE_TYPE(authparam, authConfig)
#undef CF_DECLARE_TYPE

// The unset tests of the types that have unset defaults.
int unset_string(char **var);
int unset_wordlist(wordlist **var);
int unset_acl_access(acl_access **var);
int unset_http_port_list(http_port_list **var);
int unset_body_size(body_size **var);
int unset_cachedir(CacheSwap *var);

// Shared by the address-like types: a strict dotted quad, else the first
// address of a host-name lookup; 0 when neither gives one.
int configResolveAddress(const char *token, struct in_addr *out);

// A value kept in 16 bits (ports, the delay-pool count): negative gives 0,
// above 65535 is a Bungled line rather than silently another number.
uint16_t configPortValue(long v);

#endif
