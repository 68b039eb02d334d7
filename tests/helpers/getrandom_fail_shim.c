/* Loaded into wbntlm with LD_PRELOAD: the system's random source fails, as
   it may on a broken or starved machine. */
#define _GNU_SOURCE
#include <errno.h>
#include <sys/random.h>

ssize_t getrandom(void *buf, size_t len, unsigned flags)
{
    (void)buf;
    (void)len;
    (void)flags;
    errno = EIO;
    return -1;
}
