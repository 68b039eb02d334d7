// Invariant checks of the support library. The library cannot reach the
// server's debug log, so a broken invariant goes to standard error with the
// expression, function, file and line, then aborts; unlike <cassert> it stays
// armed in release builds, because misuse of a container corrupts memory.
#ifndef QUARN_LIB_XASSERT_H
#define QUARN_LIB_XASSERT_H

#include <cstddef> // NULL, which the checked expressions use

[[noreturn]] void xassertFailed(const char *expr, const char *function, const char *file, int line);

#define xassert(EX) ((EX) ? (void)0 : xassertFailed(#EX, __func__, __FILE__, __LINE__))

#endif
