// Where the configuration hands a line to a parser of another subsystem
// (external ACL types, cache-directory store types, authentication schemes,
// peers, delay pools) and borrows what it cannot reach itself (the
// process's fatal exit, the host name, the lines naming ACLs, the header
// rules, the settings other modules keep): the owning subsystems' routines,
// which src/wiring registers here before anything runs. None has a
// stand-in: every program made of the layers calls the wiring first.
#ifndef QUARN_CF_HOOKS_H
#define QUARN_CF_HOOKS_H

#include "cf_types.h"

#include <string>

// The process: how the reader ends it on a Bungled line or a failed check
// (fatal must not return) and the name this cache gives itself.
struct CfCoreHooks {
    void (*fatal)(const char *message);  // fatalExit
    const char *(*uniqueHostname)(void); // getMyUniqueHostname
};

// Access control: the ACL module's routines for the lines that define ACLs
// and every value that names them (access lists, ACL lists, deny_info).
struct CfAclHooks {
    void (*parseAcl)(acl **head); // aclParseAclLine
    void (*dumpAcls)(Packer *p, const char *name, const acl *head);
    void (*freeAcls)(acl **head);
    void (*parseAccess)(acl_access **head); // aclParseAccessLine
    void (*dumpAccess)(Packer *p, const char *name, const acl_access *head);
    void (*freeAccess)(acl_access **head);
    void (*parseAclList)(acl_list **head); // aclParseAclRefList
    void (*dumpAclList)(Packer *p, const acl_list *head);
    void (*freeAclList)(acl_list **head);
    void (*parseDenyInfo)(acl_deny_info_list **head); // aclParseDenyInfoLine
    void (*dumpDenyInfo)(Packer *p, const char *name, const acl_deny_info_list *head);
    void (*freeDenyInfo)(acl_deny_info_list **head);
    // Whether an ACL of that name is defined.
    int (*defined)(const char *name);
    // Whether some line of list names a PURGE method ACL.
    int (*namesPurgeMethod)(const acl_access *list);
    // Warns of each ACL of head that needs the client database (maxconn);
    // called when client_db is off.
    void (*warnWithoutClientDb)(const acl *head);
};

// HTTP: the header_access and header_replace rules (whose records and
// field names are the HTTP layer's), and which field names hold
// credentials, so that their replacement texts are never shown.
struct CfHttpHooks {
    void (*parseHeaderAccess)(HeaderMangleRules *rules);
    void (*dumpHeaderAccess)(Packer *p, const char *name, HeaderMangleRules *rules);
    void (*parseHeaderReplace)(HeaderMangleRules *rules);
    void (*dumpHeaderReplace)(Packer *p, const char *name, HeaderMangleRules *rules);
    void (*freeHeaderRules)(HeaderMangleRules *rules);
    int (*nameIsSecret)(const char *name); // httpHeaderNameIsSecret
};

struct CfExternalAclHooks {
    void (*parse)(external_acl **head); // externalAclParseType
    void (*dump)(Packer *p, const char *name, external_acl *head);
    void (*free)(external_acl **head);
};

// Authentication schemes: the registry and each scheme's operations.
struct CfAuthHooks {
    // Index of the first scheme whose name begins the word (any case), -1.
    int (*schemeIndex)(const char *word);
    const char *(*schemeName)(int id);
    // Reads the rest of the line; scheme->scheme_data holds the settings.
    void (*parseConfig)(auth_scheme_config *scheme, int n_configured, char *param);
    void (*dumpConfig)(Packer *p, const char *name, auth_scheme_config *scheme);
    void (*freeConfig)(auth_scheme_config *scheme);
};

// Cache-directory store types.
struct CfStoreHooks {
    int (*findType)(const char *name); // storeDirFindType
    const char *(*typeName)(int type); // the type's own string
    // Read the type's arguments and options from the rest of the line.
    void (*parse)(int type, CacheDir *sd, int index);
    void (*reconfigure)(int type, CacheDir *sd, int index);
    // The type's part of a cache_dir line (arguments and own options).
    void (*dump)(Packer *p, CacheDir *sd);
    void (*freefs)(CacheDir *sd);
    void (*recomputeSizes)(void); // storeDirRecomputeSizes
    // Total configured size of all directories, in KB.
    int64_t (*totalSizeKB)(void);
    // Whether a removal policy of that name is registered.
    bool (*removalPolicyKnown)(const char *type);
};

// Neighbour caches: told when a peer is configured and before it is freed
// (peer digests, round-robin decay events). Both may be NULL.
struct CfPeerHooks {
    void (*created)(peer *p);
    void (*gone)(peer *p);
};

// Delay pools: the buckets behind the configured classes. Any may be NULL.
struct CfDelayHooks {
    void (*poolsAllocate)(int pools);
    void (*poolCreate)(int pool, int delay_class);
    void (*poolFill)(int pool, int delay_class, const delaySpecSet *rates);
    void (*freePool)(int pool);
    void (*poolsRelease)(void);
};

// TLS listeners: the https_port options text as the listener reads it, so
// that a line the listener could not take is refused where it is written.
struct CfTlsHooks {
    // 1 with the bits in *value; 0 with the first item it does not know
    // in *unknown. sslParseOptions.
    int (*parseOptions)(const char *options, long *value, std::string *unknown);
};

// Options of cache_dir lines: the common ones ("read-only", "max-size")
// and each store type's own table (ended by a NULL name).
struct CacheDirOption {
    const char *name;
    // value is the text after '=', or NULL when the option has none.
    void (*parse)(CacheDir *sd, const char *name, const char *value, int reconfiguring);
    void (*dump)(Packer *p, const char *name, CacheDir *sd);
};
// Reads the remaining words of the line as options of sd: each name is
// looked up in the type's table (may be NULL), then in the common options;
// an unknown one is a Bungled line.
void cacheDirOptionsParse(CacheDir *sd, const CacheDirOption *options, int reconfiguring);
void cacheDirOptionsDump(CacheDir *sd, const CacheDirOption *options, Packer *p);

// Registration, by src/wiring. The tables must outlive the process
// (static data).
void configSetCoreHooks(const CfCoreHooks *h);
void configSetAclHooks(const CfAclHooks *h);
void configSetHttpHooks(const CfHttpHooks *h);
void configSetExternalAclHooks(const CfExternalAclHooks *h);
void configSetAuthHooks(const CfAuthHooks *h);
void configSetStoreHooks(const CfStoreHooks *h);
void configSetPeerHooks(const CfPeerHooks *h);
void configSetDelayHooks(const CfDelayHooks *h);
void configSetTlsHooks(const CfTlsHooks *h);

// Runs at the end of every configPostParse, after the configuration's own
// checks, in the order added: the modules above the configuration take
// their copies of the settings they keep. At most 16.
void configAddPostParseHook(void (*hook)(void));
void configRunPostParseHooks(void);

// The routines in force.
extern const CfCoreHooks *cfCore;
extern const CfAclHooks *cfAcl;
extern const CfHttpHooks *cfHttp;
extern const CfExternalAclHooks *cfExternalAcl;
extern const CfAuthHooks *cfAuth;
extern const CfStoreHooks *cfStore;
extern const CfPeerHooks *cfPeer;
extern const CfDelayHooks *cfDelay;
extern const CfTlsHooks *cfTls;

#endif
