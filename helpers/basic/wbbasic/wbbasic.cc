// wbbasic: basic-authentication helper that has the winbind daemon check
// each user name and password. Prints nothing but its answers and its
// usage text.
#include "basic_helper.h"
#include "wbclient.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

enum { BUFFER_SIZE = 2010 };

static void usage(const char *argv0)
{
    const char *slash = strrchr(argv0, '/');
    fprintf(stderr, "Usage: %s [-d] [-h]\n -d      enable debugging\n -h      this message\n", slash ? slash : argv0);
}

static bool checkUser(char *buf, const helper_line &line)
{
    char *user, *password;
    if (!basicSplitRequest(buf, line, &user, &password))
        return false;
    winbindRequest req;
    memset(&req, 0, sizeof(req));
    // Never sent cut short: a shortened password could match another one.
    if (!winbindSetText(req.data.auth.user, user, strlen(user)) ||
        !winbindSetText(req.data.auth.pass, password, strlen(password)))
        return false;
    return winbindRequestResponse(WINBINDD_PAM_AUTH, &req, nullptr) == WINBIND_SUCCESS;
}

int main(int argc, char *argv[])
{
    const char *name = argc > 0 ? argv[0] : "wbbasic";
    opterr = 0; // the usage text is all we print
    int opt;
    while ((opt = getopt(argc, argv, "dh")) != -1) {
        switch (opt) {
        case 'd':
            break;
        case 'h':
            usage(name);
            exit(0);
        default:
            usage(name);
            exit(1);
        }
    }
    if (!winbindVersionOk())
        exit(1);
    setvbuf(stdout, nullptr, _IONBF, 0);

    static char buf[BUFFER_SIZE];
    for (;;) {
        helper_line line;
        helper_line_status st = helperReadLine(stdin, buf, sizeof(buf), &line);
        if (st == HELPER_LINE_EOF)
            return 0;
        bool ok = st == HELPER_LINE_OK && checkUser(buf, line);
        printf(ok ? "OK\n" : "ERR\n");
    }
}
