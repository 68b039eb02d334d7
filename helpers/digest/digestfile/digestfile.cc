// digestfile: digest-authentication helper that answers HA1 for a user and
// realm from a file of "user:password" lines, reread whenever it changes.
// The file format keeps passwords in the clear: it must be readable by the
// helper's user only.
#include "helper_line.h"
#include "pwfile.h"
#include "rfc2617.h"

#include <cstdio>
#include <cstring>

static const size_t DIGEST_LINE_SIZE = 256;

// The first three '"'-separated pieces of line (empty pieces do not count):
// the user, the separator, the realm. False when there are fewer.
static bool digestSplitRequest(char *line, char **user, char **realm)
{
    char *pieces[3];
    char *save = nullptr;
    char *p = strtok_r(line, "\"", &save);
    for (int i = 0; i < 3; ++i, p = strtok_r(nullptr, "\"", &save)) {
        if (!p)
            return false;
        pieces[i] = p;
    }
    *user = pieces[0];
    *realm = pieces[2];
    return true;
}

int main(int argc, char *argv[])
{
    PasswordFile passwordFile;
    passwordFile.separators = ":";
    pwfileStart(&passwordFile, argc, argv, "digestfile");
    setvbuf(stdout, nullptr, _IONBF, 0);

    char buf[DIGEST_LINE_SIZE];
    helper_line line;
    helper_line_status status;
    while ((status = helperReadLine(stdin, buf, sizeof(buf), &line)) != HELPER_LINE_EOF) {
        pwfileRefresh(&passwordFile);
        char *user, *realm;
        if (status == HELPER_LINE_TOO_LONG || line.hasNul(buf) || !digestSplitRequest(buf, &user, &realm)) {
            fputs("ERR\n", stdout);
            continue;
        }
        const char *password = pwfileLookup(&passwordFile, user);
        if (!password) {
            fputs("ERR No such user\n", stdout);
            continue;
        }
        HASH HA1;
        HASHHEX hex;
        digestComputeHA1("md5", user, realm, password, nullptr, nullptr, HA1, hex);
        printf("%s\n", hex);
    }
    return 0;
}
