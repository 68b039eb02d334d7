// Byte counters that never overflow (KB and GB carries) and the small
// arithmetic of reports: percentages and running averages.
#ifndef QUARN_COUNTERS_H
#define QUARN_COUNTERS_H

#include <cstdint>

struct KbCounter {
    int64_t bytes; // below 1024 after every add
    int64_t kb;
};

struct GbCounter {
    int64_t count;
    int64_t bytes;
    int64_t gb; // whole 2^30-byte units
};

void kbCounterAdd(KbCounter *c, int64_t bytes);
void gbCounterNormalize(GbCounter *c);
// One more event of delta bytes, carrying into gb before bytes could overflow.
void gbCounterAdd(GbCounter *c, int64_t delta);
double gbCounterValue(const GbCounter *c);
// "%.2f MB", "GB" or "TB"; five buffers in rotation.
const char *gbCounterText(const GbCounter *c);

int percentRounded(double a, double b);
double percentDouble(double a, double b);
int runningAverageInt(int oldAvg, int newValue, int n, int max);
double runningAverageDouble(double oldAvg, double newValue, int n, int max);
int isPowerOfTen(int n);

#endif
