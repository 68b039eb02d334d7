// nischeck: basic-authentication helper over an NIS password map.
#include "basic_helper.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <rpcsvc/ypclnt.h>
#include <syslog.h>

static char *nisDomain;
static char *nisMap;

static const char *nisHash(const char *user)
{
    static std::string hash;
    // Binding first keeps one binding for the whole run (without it the NIS
    // library binds afresh, and leaks, on every lookup), and tells an
    // unreachable binder apart: the lookup folds that into YPERR_YPERR.
    int rc = yp_bind(nisDomain);
    char *value = nullptr;
    int valueLen = 0;
    if (rc == 0)
        rc = yp_match(nisDomain, nisMap, user, (int)strlen(user), &value, &valueLen);
    if (rc != 0) {
        if (rc == YPERR_YPBIND)
            syslog(LOG_ERR, "Quarn Authentication through ypbind failure: can't communicate with ypbind");
        return nullptr;
    }
    // "user:hash:uid:..."; some maps append aging data to the hash after a ','.
    std::string entry(value, valueLen > 0 ? (size_t)valueLen : 0);
    free(value);
    size_t start = entry.find(':');
    if (start == std::string::npos) {
        hash.clear();
        return hash.c_str();
    }
    ++start;
    hash = entry.substr(start, entry.find_first_of(",:", start) - start);
    return hash.c_str();
}

int main(int argc, char *argv[])
{
    if (argc != 3) {
        fprintf(stderr, "Usage: nischeck <domainname> <nis map for password>\n");
        fprintf(stderr, "\n");
        fprintf(stderr, "Example: nischeck mydomain.com passwd.byname\n");
        return 1;
    }
    nisDomain = argv[1];
    nisMap = argv[2];
    return basicCryptLoop(nisHash);
}
