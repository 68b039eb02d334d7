// The NTLM scheme: a three-message handshake bound to one client connection
// (negotiate, challenge, authenticate), carried out with one reserved
// process of the stateful pool "ntlmauthenticator" from the challenge to the
// validation, and an optional cache that lets a challenge be given out again.
//
// Ownership: a user's ntlm_user and a credentials record's ntlm_request are
// made by the decoder and freed by the framework's freeUser and requestFree.
// The credentials hold their reserved process (authserver) until the
// validation ends, the connection closes or they are freed; a process that
// dies meanwhile is noticed through the callback-data lock. Every entry of
// the challenge cache belongs to one user and one process and goes when
// either does (the user freed, the process reset or ended).
#ifndef QUARN_AUTH_NTLM_H
#define QUARN_AUTH_NTLM_H

#include "authenticate.h"
#include "cbdata.h"
#include "helper.h"

#include <ctime>
#include <string>
#include <vector>

struct ConnAclState;
struct wordlist;

enum auth_state_t {
    AUTHENTICATE_STATE_NONE = 0,
    AUTHENTICATE_STATE_NEGOTIATE, // asking a helper for a challenge
    AUTHENTICATE_STATE_CHALLENGE, // the client must get the challenge
    AUTHENTICATE_STATE_RESPONSE,  // asking the helper to validate the answer
    AUTHENTICATE_STATE_DONE,
    AUTHENTICATE_STATE_FAILED,
};

// The auth_param ntlm settings.
struct ntlmConfig {
    int children;
    wordlist *program;          // the helper command line, NULL when none
    int max_challenge_reuses;   // further times a challenge is given out; 0 no reuse
    int max_challenge_lifetime; // seconds a challenge may be given out again
    int use_ntlm_negotiate;     // the helper sees the client's negotiate message
};

// Scheme data of an AUTH_NTLM user.
struct ntlm_user {
    char *username;                // as the helper wrote it, owned; NULL until validated
    dlink_chain challenge_entries; // this user's challenge-cache entries
};

// Scheme data of request credentials.
struct ntlm_request {
    char *negotiate_header;                       // the first credentials header, owned
    char *authchallenge;                          // the challenge given to the client (base64), owned
    char *authenticate_header;                    // the client's answer, owned
    CbDataRef<helper_stateful_server> authserver; // reserved process, may have died
    int auth_state;                               // auth_state_t
    int server_deferred;
    ConnAclState *conn; // bound connection; cleared when it closes
    // Processes that answered this negotiation's challenge request with BH:
    // released at once, but not asked again by it.
    std::vector<CbDataRef<helper_stateful_server>> refused;
    int refusals; // BH answers (or deaths) to this negotiation's YR
};

// Per-process data of the pool (from "NTLM Helper State data"). Plain data:
// the pool zeroes it and hands it back without a destructor.
struct ntlm_helper_state {
    char *challenge;         // base64, owned, NULL when none
    int needs_new_challenge; // starving: reset at its next release
    int times_given;
    time_t challenge_time; // loop clock when obtained, 0 none
    dlink_chain cache_entries_made;
};

// The settings in force (the configured scheme's record), NULL when none.
extern ntlmConfig *ntlmcfg;

// Whether a process with challenge reuse on must get a new challenge before
// its next client (given out too often, or too long ago on the loop clock).
int authenticateNTLMChangeChallenge_p(const ntlm_helper_state *state);

// The helper line "<command> <blob>\n" (command "YR" or "KK") for a
// credentials header "NTLM <blob>", or an empty string when the blob is not
// base64 or the line would exceed what a helper reads (8191 bytes). blob
// NULL: the command alone. Valid until the next call.
const std::string &authenticateNTLMHelperLine(const char *command, const char *header);

// The challenge-cache key of an answer to a challenge: the whole header,
// then the challenge.
std::string authenticateNTLMCacheKey(const char *authenticate_header, const char *challenge);

#endif
