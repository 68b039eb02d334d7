// Checked allocation and small helpers shared by the server and the
// companion programs. Nothing here knows the server: a failing allocation
// reports through xfailureHook, which the server points at its fatal routine.
#ifndef QUARN_LIB_UTIL_H
#define QUARN_LIB_UTIL_H

#include <cstddef>
#include <netinet/in.h>
#include <sys/time.h>

// Called with a message when an allocation fails; may not return. When it
// does return (or is unset) the allocator exits with status 1.
extern void (*xfailureHook)(const char *message);

// Never return NULL. Size 0 counts as 1. Memory is released with xrelease.
void *xmalloc(size_t size);
void *xcalloc(size_t n, size_t size);
void *xrealloc(void *p, size_t size);
char *xstrdup(const char *s);
// Copies at most n - 1 characters of s into a new block, always terminated.
char *xstrndup(const char *s, size_t n);
// Accepts NULL; usable as the free function of heap buffers.
void xrelease(void *p);
void xreleaseNonNull(void *p);

// Copies at most n - 1 characters, always terminates; returns dst.
char *xstrcopy(char *dst, const char *src, size_t n);
// "(%d) %s" of errno, in a static buffer.
const char *xerrnoText(void);
void xstrtolower(char *s);
int xleadingSpaces(const char *s);
double xsafeDiv(double a, double b);
double xsafePercent(double a, double b);
int xsafePercentInt(double a, double b);
// Decimal text in a static buffer, valid until the next call.
const char *xintToText(int n);
// inet_ntoa's dotted quad, in a static buffer of its own, valid until the
// next call.
const char *xinetNtoa(struct in_addr addr);

// Text put together piece by piece in a caller's buffer of cap bytes (cap
// > 0), always terminated, cut at cap - 1 characters: for texts made for
// every request, where interpreting a printf format costs more than the
// copies.
struct TextBuilder {
    char *buf;
    size_t cap;
    size_t len = 0;

    TextBuilder(char *b, size_t c) : buf(b), cap(c) { buf[0] = '\0'; }
    void add(const char *s, size_t n);
    void add(const char *s);
    void add(char c) { add(&c, 1); }
    // printf's "%<width>lld", or "%0<width>lld" when zero is set.
    void addNumber(long long v, int width = 0, bool zero = false);
};
long tvDiffMsec(struct timeval t1, struct timeval t2);
long long tvDiffUsec(struct timeval t1, struct timeval t2);
double tvDiffSeconds(struct timeval t1, struct timeval t2);
// Writes the message and a newline to descriptor 2, then aborts.
[[noreturn]] void xfailDefault(const char *message);

// Calls cb(size, count, previous count, data) for sizes 0, 4, ..., 256 and
// then 256, 272, ..., 1048576, each with the counts of allocations up to that
// size (1048576 also takes everything larger); then the current counts
// become the previous ones.
typedef void XMHCB(int size, int count, int prev, void *data);
void xmallocHistogramReport(XMHCB *cb, void *data);

#endif
