// FUZZ_CHECK: an invariant the fuzz targets check; a failure names it and
// aborts, so that the fuzzer keeps the input.
#ifndef QUARN_FUZZ_CHECK_H
#define QUARN_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(EX)                                                                                                 \
    do {                                                                                                               \
        if (!(EX)) {                                                                                                   \
            fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #EX, __FILE__, __LINE__);                               \
            abort();                                                                                                   \
        }                                                                                                              \
    } while (0)

#endif
