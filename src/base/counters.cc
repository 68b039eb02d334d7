// Byte counters and report arithmetic; see counters.h.
#include "counters.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

void kbCounterAdd(KbCounter *c, int64_t bytes)
{
    c->bytes += bytes;
    c->kb += c->bytes >> 10;
    c->bytes &= 0x3FF;
}

void gbCounterNormalize(GbCounter *c)
{
    const int64_t GB = (int64_t)1 << 30;
    if (c->bytes >= GB) {
        c->gb += c->bytes / GB;
        c->bytes %= GB;
    }
}

void gbCounterAdd(GbCounter *c, int64_t delta)
{
    ++c->count;
    if (c->bytes > 0x3FFFFFFF || delta > 0x3FFFFFFF)
        gbCounterNormalize(c);
    c->bytes += delta;
}

double gbCounterValue(const GbCounter *c)
{
    return (double)c->gb * (double)(1 << 30) + (double)c->bytes;
}

const char *gbCounterText(const GbCounter *c)
{
    static char bufs[5][32];
    static int next = 0;
    char *buf = bufs[next];
    next = (next + 1) % 5;
    double v = gbCounterValue(c);
    if (v < 1e9)
        snprintf(buf, 32, "%.2f MB", v / 1e6);
    else if (v < 1e12)
        snprintf(buf, 32, "%.2f GB", v / 1e9);
    else
        snprintf(buf, 32, "%.2f TB", v / 1e12);
    return buf;
}

int percentRounded(double a, double b)
{
    return b ? (int)(100.0 * a / b + 0.5) : 0;
}

double percentDouble(double a, double b)
{
    return b ? 100.0 * a / b : 0.0;
}

int runningAverageInt(int oldAvg, int newValue, int n, int max)
{
    int m = n < max ? n : max;
    if (m < 1)
        return newValue;
    // The sum of a large value (a helper's half-hour answer, in
    // microseconds) and the weighted average does not fit an int; the
    // average itself lies between the two.
    return static_cast<int>((static_cast<int64_t>(newValue) + static_cast<int64_t>(oldAvg) * (m - 1)) / m);
}

double runningAverageDouble(double oldAvg, double newValue, int n, int max)
{
    int m = n < max ? n : max;
    if (m < 1)
        return newValue;
    return (newValue + oldAvg * (m - 1)) / m;
}

int isPowerOfTen(int n)
{
    // Integer form of "log10(n) has no fractional part": exact for every int.
    if (n <= 0)
        return 0;
    while (n % 10 == 0)
        n /= 10;
    return n == 1;
}
