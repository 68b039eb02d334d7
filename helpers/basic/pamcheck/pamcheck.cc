// pamcheck: basic-authentication helper through PAM. With a connection
// lifetime (-t) one PAM handle serves every user until it is that old;
// otherwise each request gets a handle of its own.
#include "basic_helper.h"

#include "rfc1738.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <security/pam_appl.h>
#include <unistd.h>

static const char *DEFAULT_SERVICE = "quarn";
static const int DEFAULT_TTL = 0;
// Long enough for any password a browser sends, URL-escaped.
static const size_t PAM_LINE_SIZE = 8192;

// The password of the request being checked; the conversation hands PAM a
// copy. Set only while pam_authenticate runs.
static const char *currentPassword;

static int password_conversation(int num_msg, const struct pam_message **msg, struct pam_response **resp, void *)
{
    if (num_msg != 1 || msg[0]->msg_style != PAM_PROMPT_ECHO_OFF) {
        fprintf(stderr, "ERROR: Unexpected PAM converstaion '%d/%s'\n", num_msg > 0 ? msg[0]->msg_style : 0,
                num_msg > 0 && msg[0]->msg ? msg[0]->msg : "");
        return PAM_CONV_ERR;
    }
    if (!currentPassword) {
        fprintf(stderr, "ERROR: No password available to password_converstation!\n");
        return PAM_CONV_ERR;
    }
    // PAM releases the response with free(): plain malloc, not xmalloc.
    *resp = (struct pam_response *)calloc(1, sizeof(struct pam_response));
    if (!*resp || !((*resp)->resp = strdup(currentPassword))) {
        free(*resp);
        *resp = nullptr;
        fprintf(stderr, "ERROR: Out of memory!\n");
        return PAM_CONV_ERR;
    }
    return PAM_SUCCESS;
}

static struct pam_conv conv = {password_conversation, nullptr};

// Drops the password from a handle that will serve the next user. Some PAM
// libraries refuse the application this item (PAM_BAD_ITEM) because they
// wipe it themselves before pam_authenticate returns; any other failure may
// leave the password in the handle.
static bool pamClearAuthtok(pam_handle_t *pamh)
{
    int rc = pam_set_item(pamh, PAM_AUTHTOK, nullptr);
    return rc == PAM_SUCCESS || rc == PAM_BAD_ITEM;
}

static void usage(const char *program)
{
    fprintf(stderr, "Usage: %s [options..]\n", program);
    fprintf(stderr, " -n service_name\n");
    fprintf(stderr, "           The PAM service name (default \"%s\")\n", DEFAULT_SERVICE);
    fprintf(stderr, " -t ttl    PAM connection ttl in seconds (default %d)\n", DEFAULT_TTL);
    fprintf(stderr, "           during this time the same connection will be reused\n");
    fprintf(stderr, "           to authenticate all users\n");
    fprintf(stderr, " -o        Do not perform account mgmt (account expiration etc)\n");
    fprintf(stderr, " -1        Only one user authentication per PAM connection\n");
}

// The diagnostic names the user part of the line only: what follows the
// blank is a password.
static void unexpectedInput(char *buf)
{
    buf[strcspn(buf, " ")] = '\0';
    fprintf(stderr, "authenticator: Unexpected input '%s'\n", rfc1738EncodePart(buf));
}

int main(int argc, char *argv[])
{
    const char *service = DEFAULT_SERVICE;
    int ttl = DEFAULT_TTL;
    bool noAcctMgmt = false;
    int ch;
    opterr = 0;
    while ((ch = getopt(argc, argv, "1n:t:o")) != -1) {
        switch (ch) {
        case 'n':
            service = optarg;
            break;
        case 't':
            ttl = atoi(optarg);
            break;
        case '1':
            ttl = 0;
            break;
        case 'o':
            noAcctMgmt = true;
            break;
        default:
            fprintf(stderr, "Unknown getopt value '%c'\n", optopt);
            usage(argv[0]);
            exit(1);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "Unknown option '%s'\n", argv[optind]);
        usage(argv[0]);
        exit(1);
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    pam_handle_t *pamh = nullptr;
    time_t pamh_created = 0;
    int retval = PAM_SUCCESS;
    static char buf[PAM_LINE_SIZE];
    helper_line line;
    helper_line_status status;
    while ((status = helperReadLine(stdin, buf, sizeof(buf), &line)) != HELPER_LINE_EOF) {
        char *user, *password;
        if (status == HELPER_LINE_TOO_LONG || !line.newline || !basicSplitRequest(buf, line, &user, &password)) {
            unexpectedInput(buf);
            fputs("ERR\n", stdout);
            continue;
        }
        if (ttl == 0) {
            retval = pam_start(service, user, &conv, &pamh);
            if (retval != PAM_SUCCESS) {
                fprintf(stderr, "ERROR: failed to create PAM authenticator\n");
                pamh = nullptr;
                fputs("ERR\n", stdout);
                continue;
            }
        } else {
            time_t now = time(nullptr);
            if (!pamh || now - pamh_created >= ttl || now < pamh_created) {
                if (pamh && pam_end(pamh, retval) != PAM_SUCCESS)
                    fprintf(stderr, "WARNING: failed to release PAM authenticator\n");
                pamh = nullptr;
                retval = pam_start(service, "quarn@", &conv, &pamh);
                if (retval != PAM_SUCCESS) {
                    fprintf(stderr, "ERROR: failed to create PAM authenticator\n");
                    pamh = nullptr;
                    fputs("ERR\n", stdout);
                    continue;
                }
                pamh_created = now;
            }
            retval = pam_set_item(pamh, PAM_USER, user);
            if (retval == PAM_SUCCESS)
                retval = pam_set_item(pamh, PAM_CONV, &conv);
        }
        currentPassword = password;
        if (retval == PAM_SUCCESS)
            retval = pam_authenticate(pamh, 0);
        if (retval == PAM_SUCCESS && !noAcctMgmt)
            retval = pam_acct_mgmt(pamh, 0);
        currentPassword = nullptr;
        fputs(retval == PAM_SUCCESS ? "OK\n" : "ERR\n", stdout);

        if (ttl == 0) {
            if (pam_end(pamh, retval) != PAM_SUCCESS)
                fprintf(stderr, "WARNING: failed to release PAM authenticator\n");
            pamh = nullptr;
        } else if (!pamClearAuthtok(pamh)) {
            // A handle that may still hold this user's password serves no one else.
            if (pam_end(pamh, retval) != PAM_SUCCESS)
                fprintf(stderr, "WARNING: failed to release PAM authenticator\n");
            pamh = nullptr;
        }
    }
    if (pamh && pam_end(pamh, retval) != PAM_SUCCESS)
        fprintf(stderr, "ERROR: failed to release PAM authenticator\n");
    return 0;
}
