// Checked allocation with an allocation-size histogram, and small helpers.
#include "util.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// When set, this receives the message of a failed allocation or a null xstrdup instead of stderr.
// The process still exits with status 1 if the hook returns.
void (*xfailureHook)(const char *message) = nullptr;

// Buckets of 4 bytes up to 256, of 16 bytes up to 1 MiB, then one for
// everything larger; a bucket is named by the largest size it holds.
enum { HIST_N = 65585 };
// histCur only ever grows, as releasing memory subtracts nothing; histPrev holds its values as of
// the last report.
static int histCur[HIST_N];
static int histPrev[HIST_N];

// Rounds up to the bucket's largest size. The offset 48 joins the two ranges: 256 gives bucket 64
// and 257 gives 272 / 16 + 48 = 65. The size 1048575 gives 65584, the last index.
static int histBucket(size_t s)
{
    if (s <= 256)
        return (int)((s + 3) / 4);
    if (s <= 1048575)
        return (int)((s + 15) / 16 + 48);
    return HIST_N - 1;
}

[[noreturn]] static void xallocFailed(const char *message, const char *perrorText)
{
    if (xfailureHook)
        xfailureHook(message);
    else
        perror(perrorText);
    exit(1);
}

void *xmalloc(size_t sz)
{
    // malloc(0) may return NULL, which would be taken for a failure below.
    if (sz < 1)
        sz = 1;
    void *p = malloc(sz);
    if (!p) {
        char msg[128];
        snprintf(msg, sizeof(msg), "xmalloc: Unable to allocate %d bytes!\n", (int)sz);
        xallocFailed(msg, "malloc");
    }
    ++histCur[histBucket(sz)];
    return p;
}

void *xcalloc(size_t n, size_t sz)
{
    if (n < 1)
        n = 1;
    if (sz < 1)
        sz = 1;
    void *p = calloc(n, sz);
    if (!p) {
        char msg[128];
        snprintf(msg, sizeof(msg), "xcalloc: Unable to allocate %u blocks of %u bytes!\n", (unsigned)n, (unsigned)sz);
        xallocFailed(msg, "xcalloc");
    }
    // The product cannot have wrapped here, since calloc fails when n * sz overflows.
    ++histCur[histBucket(n * sz)];
    return p;
}

void *xrealloc(void *s, size_t sz)
{
    // A size of 0 could make realloc free the block and return NULL, so it is raised to 1.
    if (sz < 1)
        sz = 1;
    void *p = realloc(s, sz);
    if (!p) {
        char msg[128];
        snprintf(msg, sizeof(msg), "xrealloc: Unable to reallocate %d bytes!\n", (int)sz);
        xallocFailed(msg, "realloc");
    }
    ++histCur[histBucket(sz)];
    return p;
}

char *xstrdup(const char *s)
{
    if (!s) {
        const char *msg = "xstrdup: tried to dup a NULL pointer!\n";
        if (xfailureHook)
            xfailureHook(msg);
        else
            fputs(msg, stderr);
        exit(1);
    }
    size_t sz = strlen(s) + 1;
    char *p = (char *)xmalloc(sz);
    memcpy(p, s, sz);
    return p;
}

// Here n counts the NUL too: "hello" with n = 3 gives "he". The source must be terminated even
// when n is small, because strlen reads all of it.
char *xstrndup(const char *s, size_t n)
{
    if (!s || n == 0)
        xfailDefault("xstrndup: s && n");
    size_t len = strlen(s) + 1;
    if (len > n)
        len = n;
    char *p = (char *)xmalloc(len);
    return xstrcopy(p, s, len);
}

void xrelease(void *p)
{
    if (p)
        free(p);
}

void xreleaseNonNull(void *p)
{
    free(p);
}

char *xstrcopy(char *dst, const char *src, size_t n)
{
    if (!dst || n == 0)
        return dst;
    // strnlen keeps the read within n - 1 bytes, so src needs no NUL if it is at least that long.
    // A null src gives an empty string.
    const size_t len = src ? strnlen(src, n - 1) : 0;
    if (len)
        memcpy(dst, src, len);
    dst[len] = '\0';
    return dst;
}

const char *xerrnoText(void)
{
    static char buf[256];
    // errno is saved first, before the library calls below can change it. The text lives in a
    // static buffer that the next call overwrites.
    int e = errno;
    snprintf(buf, sizeof(buf), "(%d) %s", e, strerror(e));
    return buf;
}

void xstrtolower(char *s)
{
    for (; *s; ++s)
        *s = (char)tolower((unsigned char)*s);
}

int xleadingSpaces(const char *s)
{
    if (!s)
        return 0;
    int n = 0;
    while (isspace((unsigned char)s[n]))
        ++n;
    return n;
}

double xsafeDiv(double a, double b)
{
    // -1 marks a zero divisor, so a caller can tell it from a true ratio of non-negative values.
    return b ? a / b : -1.0;
}

double xsafePercent(double a, double b)
{
    return b ? 100.0 * a / b : -1.0;
}

int xsafePercentInt(double a, double b)
{
    return (int)lround(xsafePercent(a, b));
}

// Digits of n backwards from end (end itself is not written); returns the
// first digit. Called for several numbers of every request: no format to
// interpret.
static char *xdigitsBefore(char *end, unsigned long long n)
{
    // The body runs once even for 0, which gives "0" rather than no digits.
    do {
        *--end = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    return end;
}

const char *xintToText(int n)
{
    static char buf[24];
    // Negating as unsigned keeps the smallest int defined: -2147483648 becomes 2147483648.
    const unsigned long long magnitude = n < 0 ? 0ULL - (unsigned long long)(long long)n : (unsigned long long)n;
    buf[sizeof(buf) - 1] = '\0';
    char *p = xdigitsBefore(buf + sizeof(buf) - 1, magnitude);
    if (n < 0)
        *--p = '-';
    // The result points into the static buffer, usually not at its start, and lasts until the next
    // call.
    return p;
}

void TextBuilder::add(const char *s, size_t n)
{
    // One byte is kept for the NUL and text that does not fit is cut. This relies on len never
    // passing cap - 1, or the subtraction would wrap.
    n = std::min(n, cap - 1 - len);
    memcpy(buf + len, s, n);
    len += n;
    buf[len] = '\0';
}

void TextBuilder::add(const char *s)
{
    add(s, strlen(s));
}

// The width is a minimum that includes the sign. Zeros go after the sign and blanks before it: -5
// in width 4 gives "-005" or "  -5".
void TextBuilder::addNumber(long long v, int width, bool zero)
{
    char digits[24];
    char *end = digits + sizeof(digits);
    char *p = xdigitsBefore(end, v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v);
    const int total = (int)(end - p) + (v < 0);
    if (v < 0 && zero)
        add('-');
    if (total < width) {
        const size_t pad = std::min((size_t)(width - total), cap - 1 - len);
        memset(buf + len, zero ? '0' : ' ', pad);
        len += pad;
        buf[len] = '\0';
    }
    if (v < 0 && !zero)
        add('-');
    add(p, (size_t)(end - p));
}

const char *xinetNtoa(struct in_addr addr)
{
    static char buf[16];
    // s_addr is in network order, so b[0] is the first part on any machine. The text is built from
    // the last part backwards, and the longest, 15 characters and a NUL, just fills the buffer.
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr.s_addr);
    char *p = buf + sizeof(buf) - 1;
    *p = '\0';
    for (int i = 3; i >= 0; i--) {
        p = xdigitsBefore(p, b[i]);
        if (i > 0)
            *--p = '.';
    }
    return p;
}

long tvDiffMsec(struct timeval t1, struct timeval t2)
{
    // The microsecond part may be negative and corrects the seconds: from 1.9 s to 2.1 s gives
    // 1000 - 800 = 200. Its division truncates toward zero.
    return (t2.tv_sec - t1.tv_sec) * 1000L + (t2.tv_usec - t1.tv_usec) / 1000;
}

long long tvDiffUsec(struct timeval t1, struct timeval t2)
{
    return (t2.tv_sec - t1.tv_sec) * 1000000LL + (t2.tv_usec - t1.tv_usec);
}

double tvDiffSeconds(struct timeval t1, struct timeval t2)
{
    return (double)(t2.tv_sec - t1.tv_sec) + (double)(t2.tv_usec - t1.tv_usec) / 1e6;
}

void xfailDefault(const char *message)
{
    // Writes straight to descriptor 2, without stdio or allocation, and then aborts without
    // calling xfailureHook.
    if (write(2, message, strlen(message)) < 0 || write(2, "\n", 1) < 0) {
        // nothing more we can do
    }
    abort();
}

void xmallocHistogramReport(XMHCB *cb, void *data)
{
    // Size 256 is reported in both ranges, with the same bucket: the counts
    // become the previous ones only after the whole report.
    for (int size = 0; size <= 256; size += 4)
        cb(size, histCur[histBucket((size_t)size)], histPrev[histBucket((size_t)size)], data);
    for (int size = 256; size <= 1048576; size += 16)
        cb(size, histCur[histBucket((size_t)size)], histPrev[histBucket((size_t)size)], data);
    // From here on, the current count minus the previous one gives the allocations made since this
    // report.
    memcpy(histPrev, histCur, sizeof(histPrev));
}
