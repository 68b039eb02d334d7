// The authentication framework as the rest of the server calls it: users and
// per-request credentials (both reference counted), the authentication step
// that access checks run, and the per-user address list behind max_user_ip.
// The schemes (basic, NTLM, digest) are not built yet: until they are, the
// calls below are stand-ins (stubs.cc) that know no credentials, so every
// authentication step asks the client for them.
#ifndef QUARN_AUTHENTICATE_H
#define QUARN_AUTHENTICATE_H

#include "HttpHeader.h"
#include "lists.h"
#include "tools.h"

#include <ctime>
#include <netinet/in.h>

struct request_t;
struct ConnStateData;
struct HttpReply;

enum auth_type_t {
    AUTH_UNKNOWN = 0,
    AUTH_BASIC,
    AUTH_NTLM,
    AUTH_DIGEST,
    AUTH_UNUSABLE, // credentials that can never become valid
};

struct auth_user_t {
    int auth_type;               // auth_type_t
    int auth_module;             // scheme id + 1, 0 for none
    void *usernamehash;          // the user's cache entry, NULL when not cached
    dlink_chain acl_result_cache; // of acl_proxy_auth_match_cache
    dlink_chain address_list;    // recent client addresses
    int ipcount;
    time_t last_confirmed;
    int references;
    void *scheme_data;
    dlink_chain requests;        // the credentials that point to this user
};

struct auth_user_request_t {
    auth_user_t *auth_user;
    char *message;
    void *scheme_data;
    int references;
    int last_answer;             // of the last authentication step, 0 none
};

// The answer of a scheme's helper lookup.
typedef void RH(void *data, char *result);

// The step access checks run: 1 authenticated, 0 not authorised, -1 a
// helper lookup is needed (*auth_user_request holds the credentials for it),
// -2 the client must be challenged. header is HDR_PROXY_AUTHORIZATION, or
// HDR_AUTHORIZATION for an accelerated request of an internal URL.
int authenticateCachedAuthenticate(auth_user_request_t **auth_user_request, HttpHeaderId header, request_t *request,
                                   ConnStateData *conn, struct in_addr src_addr);
// Starts the scheme's helper lookup; handler(data, NULL) when it is done.
void authenticateStart(auth_user_request_t *auth_user_request, RH *handler, void *data);
// 1 when the credentials have a user of a known scheme with scheme data.
int authenticateValidateUser(auth_user_request_t *auth_user_request);
void authenticateAuthUserRequestLock(auth_user_request_t *auth_user_request);
void authenticateAuthUserRequestUnlock(auth_user_request_t *auth_user_request);
// The user name of the credentials, or NULL; the text for error pages, or
// NULL.
const char *authenticateRequestUserName(const auth_user_request_t *auth_user_request);
const char *authenticateRequestMessage(const auth_user_request_t *auth_user_request);
// Adds the challenges of a 401 or 407 reply (when challenge is set) and a
// scheme's reply headers.
void authenticateFixHeader(HttpReply *rep, auth_user_request_t *auth_user_request, request_t *request,
                           int accelerated, int challenge);
// Schemes registered; schemes whose configuration is complete.
int authenticateSchemeCount(void);
int authenticateActiveSchemeCount(void);
// The user's recent client addresses (max_user_ip).
int authenticateAddressCount(auth_user_request_t *auth_user_request);
void authenticateForgetAddress(auth_user_request_t *auth_user_request, struct in_addr address);
void authenticateForgetAllAddresses(auth_user_request_t *auth_user_request);

#endif
