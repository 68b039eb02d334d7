// Request splitting and the crypt() comparison loop of the basic helpers
// (see basic_helper.h).
#include "basic_helper.h"

#include "rfc1738.h"

#include <crypt.h>
#include <cstring>

// Lines are short: a user name and a password, each URL-escaped.
static const size_t BASIC_LINE_SIZE = 256;

bool basicSplitRequest(char *buf, const helper_line &line, char **user, char **password)
{
    if (line.hasNul(buf))
        return false;
    char *blank = strchr(buf, ' ');
    if (!blank)
        return false;
    *blank = '\0';
    *user = buf;
    *password = blank + 1;
    rfc1738Decode(*user);
    rfc1738Decode(*password);
    return true;
}

bool basicCryptMatches(const char *password, const char *hash)
{
    // crypt() answers an unusable setting with a failure token that never
    // equals the setting, or with NULL on some builds.
    const char *computed = crypt(password, hash);
    return computed && strcmp(computed, hash) == 0;
}

int basicCryptLoop(BASICHASHLOOKUP *lookup)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    char buf[BASIC_LINE_SIZE];
    helper_line line;
    helper_line_status status;
    while ((status = helperReadLine(stdin, buf, sizeof(buf), &line)) != HELPER_LINE_EOF) {
        char *user, *password;
        if (status == HELPER_LINE_TOO_LONG || !basicSplitRequest(buf, line, &user, &password) || !*password) {
            fputs("ERR\n", stdout);
            continue;
        }
        const char *hash = lookup(user);
        if (!hash)
            fputs("ERR No such user\n", stdout);
        else if (basicCryptMatches(password, hash))
            fputs("OK\n", stdout);
        else
            fputs("ERR Wrong password\n", stdout);
    }
    return 0;
}
