// pwfilecheck: basic-authentication helper over a password file of
// "user:crypt-hash" lines, reread whenever the file changes.
#include "basic_helper.h"
#include "pwfile.h"

static PasswordFile passwordFile;

static const char *pwfileHash(const char *user)
{
    pwfileRefresh(&passwordFile);
    return pwfileLookup(&passwordFile, user);
}

int main(int argc, char *argv[])
{
    passwordFile.separators = ":\r";
    pwfileStart(&passwordFile, argc, argv, "pwfilecheck");
    return basicCryptLoop(pwfileHash);
}
