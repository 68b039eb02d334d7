// The authentication framework: the table of schemes (basic, NTLM, digest,
// each in auth/<scheme>/), the configured schemes, users and per-request
// credentials (both reference counted), the cache of known users by name,
// the authentication step that access checks run, the per-user address
// list behind max_user_ip and the challenges of 401 and 407 replies.
//
// Ownership: a request record (auth_user_request_t) holds one reference on
// its user; the user cache holds one reference on each cached user. Who
// keeps a request record (a request, a connection, a checklist, a pending
// helper lookup) holds a reference on it and releases it with
// authenticateAuthUserRequestUnlock. A scheme's lookup handler may run
// before startLookup returns (no helper program configured).
#ifndef QUARN_AUTHENTICATE_H
#define QUARN_AUTHENTICATE_H

#include "HttpHeader.h"
#include "hash.h"
#include "cf_types.h"
#include "lists.h"
#include "tools.h"

#include <ctime>
#include <netinet/in.h>

struct CfAuthHooks;
struct request_t;
struct ConnAclState;
struct HttpReply;
struct StoreEntry;
struct Packer;
struct wordlist;

enum auth_type_t {
    AUTH_UNKNOWN = 0,
    AUTH_BASIC,
    AUTH_NTLM,
    AUTH_DIGEST,
    AUTH_UNUSABLE, // credentials that can never become valid; kept for the name
};

struct auth_user_t {
    int auth_type;                // auth_type_t
    int auth_module;              // scheme id + 1, 0 for none
    void *usernamehash;           // the user's auth_user_hash_pointer, NULL when not cached
    dlink_chain acl_result_cache; // of acl_proxy_auth_match_cache
    dlink_chain address_list;     // of auth_user_ip_t
    int ipcount;                  // length of address_list
    time_t last_confirmed;
    int references;
    void *scheme_data;    // the scheme's user record
    dlink_chain requests; // the request records that point to this user
};

struct auth_user_request_t {
    auth_user_t *auth_user;
    char *message;     // for error pages, owned
    void *scheme_data; // the scheme's request record
    int references;
    int last_answer; // of the last authentication step, 0 none
    dlink_node node; // in auth_user->requests
};

// The user cache entry ("proxy_auth_username_cache"); link.key is the user
// name as the scheme reports it (owned).
struct auth_user_hash_pointer {
    hash_link link; // first: the table hands back hash_link pointers
    auth_user_t *auth_user;
};

// The answer of a scheme's helper lookup.
typedef void RH(void *data, char *result);

// One scheme's operations; an absent one is NULL.
struct auth_scheme_ops {
    const char *typestr; // "basic", "ntlm", "digest"; NULL ends the table
    int (*isActive)(void);
    void (*addReplyHeader)(auth_user_request_t *aur, HttpReply *rep, int accelerated);
    void (*addReplyTrailer)(auth_user_request_t *aur, HttpReply *rep, int accelerated);
    int (*isAuthenticated)(auth_user_request_t *aur);
    void (*authenticateRequest)(auth_user_request_t *aur, request_t *request, ConnAclState *conn, HttpHeaderId type);
    int (*isConfigured)(void);
    void (*dumpConfig)(Packer *p, const char *name, auth_scheme_config *scheme);
    // aur may be NULL: the challenge a client without credentials gets.
    void (*addChallenge)(auth_user_request_t *aur, HttpReply *rep, HttpHeaderId type, request_t *request);
    void (*freeUser)(auth_user_t *auth_user);
    void (*freeConfig)(auth_scheme_config *scheme);
    const char *(*userName)(const auth_user_t *auth_user);
    void (*connectionClosed)(ConnAclState *conn);
    const char *(*connectionLastHeader)(auth_user_request_t *aur);
    void (*decodeCredentials)(auth_user_request_t *aur, const char *header);
    // 0 done, -1 a helper lookup is needed, 1 challenge the client, -2 error.
    int (*nextDirection)(auth_user_request_t *aur);
    void (*parseConfig)(auth_scheme_config *scheme, int n_configured, char *param);
    void (*initScheme)(auth_scheme_config *scheme);
    void (*requestFree)(auth_user_request_t *aur);
    void (*shutdownScheme)(void);
    // handler(data, NULL) when done; holds a reference on aur meanwhile.
    void (*startLookup)(auth_user_request_t *aur, RH *handler, void *data);
    void (*writeStats)(StoreEntry *entry);
};

// Registered schemes, ended by an entry whose typestr is NULL; a scheme's
// index is its id.
extern auth_scheme_ops *authscheme_list;

// Each scheme's setup, which fills its entry (auth/<scheme>/).
void authSchemeSetup_basic(auth_scheme_ops *entry);
void authSchemeSetup_ntlm(auth_scheme_ops *entry);
void authSchemeSetup_digest(auth_scheme_ops *entry);

// Registration and configuration.
void authSchemeAdd(const char *typestr, void (*setup)(auth_scheme_ops *entry));
// Registers basic, ntlm and digest (ids 0, 1, 2); before the first read.
void authenticateLoadSchemes(void);
// The routines of auth_param lines the configuration reader calls over the
// registered schemes; registered with it by src/wiring.
extern const CfAuthHooks authConfigHooks;
// What every scheme's "program" parameter does. Parse: the rest of the line
// replaces *program, checked like every helper's. Free: releases *program.
// The helper pool started with the old words (*pool_command_line, NULL
// while there is no pool) forgets them first: the pool's children are
// started with the new ones at its next start, never with freed ones.
void authSchemeParseProgram(const char *scheme, wordlist **program, wordlist **pool_command_line);
void authSchemeFreeProgram(wordlist **program, wordlist **pool_command_line);
// "NAME SCHEME program PATH ARGS...\n"; nothing without a program ("program"
// alone would not read back).
void authSchemeDumpProgram(Packer *p, const char *name, const char *scheme, const wordlist *program);
int authenticateSchemeIndex(const char *text);
int authenticateSchemeCount(void);
int authenticateActiveSchemeCount(void);
void authenticateInitSchemes(void);
// At final shutdown (shutting_down set) the entries are cleared as well.
void authenticateShutdown(void);
void authenticateUserCacheRestart(void);

// Credentials.
void authenticateDecodeAuth(const char *header, auth_user_request_t *aur);
auth_user_request_t *authenticateCredentialsFromHeader(const char *header);
int authenticateValidateUser(auth_user_request_t *aur);
int authenticateUserAuthenticated(auth_user_request_t *aur);
int authenticateDirection(auth_user_request_t *aur);
// The step access checks run: 1 authenticated, -1 a helper lookup is needed
// (*aur holds the credentials for it), -2 the client must be challenged
// (*aur is NULL). header is HDR_PROXY_AUTHORIZATION, or HDR_AUTHORIZATION
// for an accelerated request.
int authenticateAuthenticate(auth_user_request_t **aur, HttpHeaderId header, request_t *request, ConnAclState *conn,
                             struct in_addr src_addr);
// The same, remembering a final answer in the credentials until the next
// reply (authenticateFixHeader) so that several ACLs of one check ask once.
int authenticateCachedAuthenticate(auth_user_request_t **aur, HttpHeaderId header, request_t *request,
                                   ConnAclState *conn, struct in_addr src_addr);
void authenticateStart(auth_user_request_t *aur, RH *handler, void *data);
const char *authenticateRequestUserName(const auth_user_request_t *aur);
const char *authenticateUserName(const auth_user_t *auth_user);
const char *authenticateRequestMessage(const auth_user_request_t *aur);
// Sets the message the error page shows (copied; NULL clears it).
void authenticateSetMessage(auth_user_request_t *aur, const char *message);
void authenticateConnectionClosed(ConnAclState *conn);
// Adds the challenges of a 401 or 407 reply (when challenge is set) and a
// scheme's reply headers; clears the credentials' last_answer.
void authenticateFixHeader(HttpReply *rep, auth_user_request_t *aur, request_t *request, int accelerated,
                           int challenge);
// Whether a reply to these credentials carries headers of their scheme
// (digest's nextnonce): when not, a reply that is no challenge is the same
// for them as for a request without credentials, and
// authenticateReplyStarted stands for authenticateFixHeader.
int authenticateReplyHeaderWanted(const auth_user_request_t *aur);
void authenticateReplyStarted(auth_user_request_t *aur);

// Reference counting.
void authenticateAuthUserRequestLock(auth_user_request_t *aur);
void authenticateAuthUserRequestUnlock(auth_user_request_t *aur);
void authenticateAuthUserLock(auth_user_t *auth_user);
void authenticateAuthUserUnlock(auth_user_t *auth_user);
// Zeroed records; a new user's auth_module is that of the scheme named
// (the decoder's caller sets it again from the scheme that decoded).
auth_user_t *authenticateUserNew(const char *scheme);
auth_user_request_t *authenticateUserRequestNew(void);
// Points aur at auth_user (one user reference) and puts it at the head of
// the user's requests.
void authenticateAuthUserRequestAttach(auth_user_request_t *aur, auth_user_t *auth_user);
// Enters the user into the user cache under its scheme's user name (locks it).
void authenticateUserCacheEnter(auth_user_t *auth_user);
// The cached users of that exact name, in turn: start with NULL, NULL at the end.
auth_user_t *authenticateUserCacheFind(const char *name, auth_user_t *after);
void authenticateAuthUserMerge(auth_user_t *from, auth_user_t *to);

// The user's recent client addresses (max_user_ip).
void authenticateAuthUserRequestSetIp(auth_user_request_t *aur, struct in_addr address);
void authenticateForgetAddress(auth_user_request_t *aur, struct in_addr address);
void authenticateForgetAllAddresses(auth_user_request_t *aur);
int authenticateAddressCount(auth_user_request_t *aur);

// Text that may enter a helper line: no CR, LF, NUL or other control.
int authenticateSafeForHelper(const char *text);

#endif
