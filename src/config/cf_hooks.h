// Where the configuration hands a line to a parser of another subsystem
// (external ACL types, cache-directory store types, authentication schemes,
// peer digests, delay pools): the owning subsystem registers its routines
// here at start-up, before the first read. Until it does, a stand-in keeps
// the words of such lines and dumps them back, so that any configuration
// parses; external ACL types have no stand-in (their module registers as
// soon as it is linked in). (ACL, access and deny_info lines go to acl.h
// directly.)
#ifndef QUARN_CF_HOOKS_H
#define QUARN_CF_HOOKS_H

#include "cf_types.h"

struct CfExternalAclHooks {
    void (*parse)(external_acl **head);                     // externalAclParseType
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
    int (*findType)(const char *name);                      // cacheDirFindType
    const char *(*typeName)(int type);                      // the type's own string
    // Read the type's arguments and options from the rest of the line.
    void (*parse)(int type, CacheDir *sd, int index);
    void (*reconfigure)(int type, CacheDir *sd, int index);
    // The type's part of a cache_dir line (arguments and own options).
    void (*dump)(Packer *p, CacheDir *sd);
    void (*freefs)(CacheDir *sd);
    void (*recomputeSizes)(void);                           // storeDirRecomputeSizes
    // Total configured size of all directories, in KB.
    int64_t (*totalSizeKB)(void);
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

// Register a subsystem's routines; NULL puts the stand-in back. The tables
// must outlive the process (static data).
void configSetExternalAclHooks(const CfExternalAclHooks *h);
void configSetAuthHooks(const CfAuthHooks *h);
void configSetStoreHooks(const CfStoreHooks *h);
void configSetPeerHooks(const CfPeerHooks *h);
void configSetDelayHooks(const CfDelayHooks *h);

// The routines in force.
extern const CfExternalAclHooks *cfExternalAcl;
extern const CfAuthHooks *cfAuth;
extern const CfStoreHooks *cfStore;
extern const CfPeerHooks *cfPeer;
extern const CfDelayHooks *cfDelay;

#endif
