/* Preloaded into the pinger by a test: every setuid() fails as it would
   for a process that lacks the right, so that the pinger's refusal to go
   on with privileges it could not give up can be seen. */
#include <errno.h>
#include <sys/types.h>

int setuid(uid_t uid)
{
    (void)uid;
    errno = EPERM;
    return -1;
}
