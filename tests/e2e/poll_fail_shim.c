/* Loaded into the server with LD_PRELOAD by the poll-error test: once the
   file named by QUARN_TEST_POLL_FAIL exists, every poll() that would wait
   fails with EFAULT, a poll error that is not worth retrying. Polls with a
   zero time-out (the priority polls) are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

int poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    static int (*real_poll)(struct pollfd *, nfds_t, int);
    const char *armed = getenv("QUARN_TEST_POLL_FAIL");
    if (timeout != 0 && armed && access(armed, F_OK) == 0) {
        errno = EFAULT;
        return -1;
    }
    if (!real_poll)
        real_poll = (int (*)(struct pollfd *, nfds_t, int))dlsym(RTLD_NEXT, "poll");
    return real_poll(fds, nfds, timeout);
}
