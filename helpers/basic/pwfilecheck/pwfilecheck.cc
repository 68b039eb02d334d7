// pwfilecheck: basic-authentication helper over a password file of
// "user:crypt-hash" lines, reread whenever the file changes.
#include "basic_helper.h"
#include "pwfile.h"

#include <cstdio>
#include <sys/stat.h>

static PasswordFile passwordFile;

static const char *pwfileHash(const char *user)
{
    pwfileRefresh(&passwordFile);
    return pwfileLookup(&passwordFile, user);
}

int main(int argc, char *argv[])
{
    if (argc != 2) {
        fprintf(stderr, "Usage: pwfilecheck <passwordfile>\n");
        return 1;
    }
    struct stat sb;
    if (stat(argv[1], &sb) != 0) {
        fprintf(stderr, "cannot stat %s\n", argv[1]);
        return 1;
    }
    passwordFile.path = argv[1];
    passwordFile.separators = ":\r";
    pwfileRefresh(&passwordFile);
    return basicCryptLoop(pwfileHash);
}
