/* Loaded into the server with LD_PRELOAD by the poll-error test: once the
   file named by QUARN_TEST_POLL_FAIL exists, every wait of the poll loop
   (epoll_wait with a time-out) fails with EFAULT, an error that is not worth
   retrying. Waits with a zero time-out are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <unistd.h>

int epoll_wait(int epfd, struct epoll_event *events, int maxevents, int timeout)
{
    static int (*real_wait)(int, struct epoll_event *, int, int);
    const char *armed = getenv("QUARN_TEST_POLL_FAIL");
    if (timeout != 0 && armed && access(armed, F_OK) == 0) {
        errno = EFAULT;
        return -1;
    }
    if (!real_wait)
        real_wait = (int (*)(int, struct epoll_event *, int, int))dlsym(RTLD_NEXT, "epoll_wait");
    return real_wait(epfd, events, maxevents, timeout);
}
