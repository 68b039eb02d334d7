/* A PAM module for the tests. Placed first in an auth stack with
 * "log=PATH", it appends one line per authentication:
 *   USER COUNT AUTHTOK
 * COUNT is the number of authentications the same PAM handle has served so
 * far (1 on a fresh handle), AUTHTOK "set" when the handle still holds a
 * password from before this authentication, else "unset".
 * It decides nothing (PAM_IGNORE). */
#include <security/pam_modules.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void probe_cleanup(pam_handle_t *pamh, void *data, int status)
{
    (void)pamh;
    (void)status;
    free(data);
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    (void)flags;
    const char *log = NULL;
    for (int i = 0; i < argc; ++i)
        if (strncmp(argv[i], "log=", 4) == 0)
            log = argv[i] + 4;
    if (!log)
        return PAM_IGNORE;
    const void *data = NULL;
    int *count;
    if (pam_get_data(pamh, "quarn_probe", &data) == PAM_SUCCESS && data) {
        count = (int *)data;
    } else {
        count = calloc(1, sizeof(*count));
        if (!count || pam_set_data(pamh, "quarn_probe", count, probe_cleanup) != PAM_SUCCESS)
            return PAM_IGNORE;
    }
    ++*count;
    const void *user = NULL, *authtok = NULL;
    pam_get_item(pamh, PAM_USER, &user);
    pam_get_item(pamh, PAM_AUTHTOK, &authtok);
    FILE *f = fopen(log, "a");
    if (f) {
        fprintf(f, "%s %d %s\n", user ? (const char *)user : "-", *count, authtok ? "set" : "unset");
        fclose(f);
    }
    return PAM_IGNORE;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_IGNORE;
}
