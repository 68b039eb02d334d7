// pwdbcheck: basic-authentication helper over the system password database.
// Where the database keeps its hashes in the shadow file (the password field
// is "x"), the shadow entry holds the hash to compare; the program must then
// run with the right to read it.
#include "basic_helper.h"

#include <cstring>
#include <pwd.h>
#include <shadow.h>

static const char *pwdbHash(const char *user)
{
    struct passwd *pw = getpwnam(user);
    if (!pw)
        return nullptr;
    if (strcmp(pw->pw_passwd, "x") == 0) {
        struct spwd *sp = getspnam(user);
        if (sp)
            return sp->sp_pwdp;
    }
    return pw->pw_passwd;
}

int main()
{
    return basicCryptLoop(pwdbHash);
}
