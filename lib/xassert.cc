// The support library's assertion routine (see xassert.h).
#include "xassert.h"

#include <cstdio>
#include <cstdlib>

void xassertFailed(const char *expr, const char *function, const char *file, int line)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, function, expr);
    fflush(stderr);
    abort();
}
