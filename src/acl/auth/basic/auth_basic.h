// The basic scheme: a user name and password sent base64-encoded in the
// clear, checked by a stateless pool of helper programs ("user password"
// lines, both %-escaped; one "OK" or "ERR [message]" line back), and a
// successful check kept for credentialsttl seconds.
//
// Ownership: the configuration record is the scheme_data of the "basic"
// auth_param entry. A user's basic_data is its scheme_data, freed with the
// user. Every request record of the scheme carries its own copy of the
// password it came with (its scheme_data), because a user's record is
// shared by all its requests and holds only the password last seen: an
// answer counts for a request only when it was for that request's password.
#ifndef QUARN_AUTH_BASIC_H
#define QUARN_AUTH_BASIC_H

#include "authenticate.h"

#include <ctime>

struct wordlist;

struct auth_basic_config {
    int authenticateChildren; // children
    char *basicAuthRealm;     // realm
    wordlist *authenticate;   // program: path, then its arguments
    int credentialsTTL;       // credentialsttl, seconds
    int casesensitive;
};

enum basic_check_state {
    BASIC_UNCHECKED = 0,
    BASIC_OK = 1,
    BASIC_PENDING = 2,
    BASIC_FAILED = 3,
    // The helper could not be asked or gave no answer: the requests that
    // waited fail, but nothing is known of the password; the next request
    // asks again.
    BASIC_UNDECIDED = 4,
};

struct basic_data {
    char *username;                        // owned
    char *passwd;                          // owned; the password check_state is about; NULL when unusable
    time_t credentials_checktime;          // loop clock of the last counted answer
    unsigned int flags_credentials_ok : 3; // basic_check_state
    dlink_chain auth_queue;                // further lookups waiting for the pending check
    void *pending;                         // the lookup whose answer the pending state waits for
};

// A field of a helper line may be at most this long once escaped; a longer
// one is never sent (a helper would check it cut short).
#define BASIC_MAX_FIELD 1023

// The request line for user and password ("user password\n", %-escaped),
// in a static buffer; NULL when a field is too long.
const char *authBasicRequestLine(const char *user, const char *password);

// The basicauthenticator report.
void authenticateBasicStats(Packer *p);

#endif
