// The digest authentication scheme's records: its settings, the nonces it
// hands out, the scheme data of a digest user and of one request's
// credentials. The scheme itself is reached through its operations table
// (authSchemeSetup_digest in authenticate.h); what is declared here is for
// its tests and for reading its state.
//
// Ownership: a nonce is reference counted: the nonce cache holds one
// reference while the nonce is in it, each request record one, and the user
// it is tied to one. A user record and a request record belong to the
// framework's auth_user_t and auth_user_request_t (scheme_data) and are
// freed by the scheme's freeUser and requestFree.
#ifndef QUARN_AUTH_DIGEST_H
#define QUARN_AUTH_DIGEST_H

#include "authenticate.h"
#include "rfc2617.h"

#include <cstdint>
#include <ctime>

struct wordlist;

// auth_param digest ...
struct digestConfig {
    wordlist *authenticate;   // "program": the helper and its arguments
    int authenticateChildren; // "children"
    char *digestAuthRealm;    // "realm"
    int nonceGCInterval;      // "nonce_garbage_interval", seconds
    int noncemaxduration;     // "nonce_max_duration", seconds
    int noncemaxuses;         // "nonce_max_count"
    int NonceStrictness;      // "nonce_strictness": a skipped count is refused too
    int CheckNonceCount;      // "check_nonce_count"
    int PostWorkaround;       // "post_workaround": accept a POST digested as GET
};

// What the client's nonce text encodes (12 bytes, base64 in the text).
struct digest_nonce_data {
    uint32_t creationtime; // low 32 bits of the creation time
    uint32_t serial;       // unique among live nonces
    uint32_t randomdata;
};

struct digest_nonce_h {
    hash_link hash; // first: key is text
    char text[17];  // base64 of noncedata, 16 characters
    digest_nonce_data noncedata;
    time_t created;   // on the loop's clock, for its age
    unsigned long nc; // the last nonce count accepted
    int references;
    auth_user_t *auth_user; // the user it is tied to (holding a reference), or NULL
    struct {
        unsigned valid : 1; // cleared by a count error or staleness: never accepted again
        unsigned incache : 1;
    } flags;
};

// The scheme data of an AUTH_DIGEST (or, for the name only, AUTH_UNUSABLE) user.
struct digest_user_h {
    char *username; // owned, NULL when the client sent none
    HASH HA1;
    int HA1created;     // HA1 holds the helper's answer
    dlink_chain nonces; // of digest_nonce_h tied to this user
    auth_user_t *owner; // the user whose scheme data this is
    dlink_node link;    // in the scheme's list of users
};

// Where one request's check stands.
enum digest_check_state {
    DIGEST_UNCHECKED = 0,
    DIGEST_OK = 1,
    DIGEST_PENDING = 2, // the helper must (again) be asked for HA1
    DIGEST_FAILED = 3,
};

// The scheme data of one request's credentials: the header's values.
struct digest_request_h {
    char *nonceb64;
    char *cnonce;
    char *realm;
    char *algorithm;
    char nc[9];
    char *qop;
    char *uri;
    char *response;
    struct {
        unsigned authinfo_sent : 1;
        unsigned credentials_ok : 2; // digest_check_state
        unsigned nonce_stale : 1;
        unsigned helper_queried : 1; // asked again after a first mismatch
    } flags;
    digest_nonce_h *nonce; // one reference
};

// The settings of the configured scheme, NULL before its first line.
const digestConfig *authDigestConfig(void);
// Learns what a digestauthenticator answer says for aur's user: HA1, or a
// failure of aur (with the helper's text as the message after ERR). reply
// is the line without its newline, NULL when the helper died.
void authenticateDigestHandleAnswer(auth_user_request_t *aur, const char *reply);
// The nonce of that text in the nonce cache, or NULL.
digest_nonce_h *authenticateDigestNonceFindNonce(const char *text);
// One pass of the nonce cache sweep, as its event runs it.
void authenticateDigestNonceCacheCleanup(void *data);

#endif
