// What the basic-authentication helper programs share: reading and splitting
// their request lines ("user password", both URL-escaped, one answer line
// each) and the loop of those that compare crypt() hashes.
#ifndef QUARN_HELPERS_BASIC_HELPER_H
#define QUARN_HELPERS_BASIC_HELPER_H

#include "helper_line.h"

// Splits a request line in place at its first blank and URL-unescapes both
// parts; user and password then point into buf. Returns false for a line
// without blank, and for one holding a NUL byte, whose fields would
// otherwise be checked cut short.
bool basicSplitRequest(char *buf, const helper_line &line, char **user, char **password);

// True when crypt(password, hash) gives hash back. A hash that crypt()
// cannot use (an unknown method, a locked account's marker) never matches.
bool basicCryptMatches(const char *password, const char *hash);

// The stored hash of user, or NULL when there is no such user. The pointer
// stays valid until the next call.
typedef const char *BASICHASHLOOKUP(const char *user);

// Answers request lines from standard input until its end, unbuffered:
// "OK", "ERR" (over-long line, no blank or no password), "ERR No such user"
// or "ERR Wrong password". Returns the program's exit status.
int basicCryptLoop(BASICHASHLOOKUP *lookup);

#endif
