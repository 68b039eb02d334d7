// Histograms: set-up of the three bin rules, counting, snapshot copies,
// delta medians and the bin dump of the cache-manager reports.
#include "StatHist.h"

#include "Packer.h"
#include "debug.h"
#include "util.h"

#include <cmath>
#include <cstring>
#include <vector>

void statHistSetup(StatHist *H, int capacity, hbase_f *val_in, hbase_f *val_out, double min, double max)
{
    assert(H);
    assert(capacity > 0);
    assert(val_in && val_out);
    // A range that maps to nothing would make every scale infinite.
    assert(val_in(max - min) > 0);
    H->bins = static_cast<int *>(xcalloc(capacity, sizeof(int)));
    H->min = min;
    H->max = max;
    H->capacity = capacity;
    H->scale = capacity / val_in(max - min);
    H->val_in = val_in;
    H->val_out = val_out;
    // The rounding in statHistBin must still send the range's ends to the
    // first and last bins, and bin 0 must start at min.
    assert(statHistBin(H, min) == 0);
    assert(statHistBin(H, max) == H->capacity - 1);
    assert(floor(0.99 + statHistVal(H, 0) - min) == 0);
}

void statHistFreeBins(StatHist *H)
{
    assert(H);
    xrelease(H->bins);
    H->bins = nullptr;
}

void statHistCopy(StatHist *Dest, const StatHist *Orig)
{
    assert(Dest);
    assert(Orig);
    debug(62, 3, "statHistCopy: Dest=%p, Orig=%p\n", static_cast<void *>(Dest), static_cast<const void *>(Orig));
    assert(Dest->bins);
    debug(62, 3, "statHistCopy: capacity %d %d\n", Dest->capacity, Orig->capacity);
    assert(Dest->capacity == Orig->capacity);
    debug(62, 3, "statHistCopy: min %f %f\n", Dest->min, Orig->min);
    assert(Dest->min == Orig->min);
    debug(62, 3, "statHistCopy: max %f %f\n", Dest->max, Orig->max);
    assert(Dest->max == Orig->max);
    debug(62, 3, "statHistCopy: scale %f %f\n", Dest->scale, Orig->scale);
    assert(fabs(Dest->scale - Orig->scale) < 0.0000001);
    assert(Dest->val_in == Orig->val_in);
    assert(Dest->val_out == Orig->val_out);
    const size_t n = Dest->capacity * sizeof(*Dest->bins);
    debug(62, 3, "statHistCopy: copying %ld bytes to %p from %p\n", static_cast<long>(n),
          static_cast<void *>(Dest->bins), static_cast<void *>(Orig->bins));
    memcpy(Dest->bins, Orig->bins, n);
}

void statHistTally(StatHist *H, double val)
{
    assert(H->bins);
    const int bin = statHistBin(H, val);
    assert(0 <= bin && bin < H->capacity);
    H->bins[bin]++;
}

int statHistBin(const StatHist *H, double v)
{
    v -= H->min;
    if (v <= 0.0)
        return 0;
    // Clamped while still a double: a value far beyond max does not fit an
    // int, and converting it would not give the last bin.
    const double bin = floor(H->scale * H->val_in(v) + 0.5);
    if (bin >= H->capacity)
        return H->capacity - 1;
    if (!(bin >= 0.0))
        return 0;
    return static_cast<int>(bin);
}

double statHistVal(const StatHist *H, int bin)
{
    return H->val_out(static_cast<double>(bin) / H->scale) + H->min;
}

double statHistDeltaMedianOf(const StatHist *A, const StatHist *B)
{
    assert(A->capacity == B->capacity);
    std::vector<int> D(A->capacity);
    int s1 = 0;
    for (int i = 0; i < A->capacity; i++) {
        D[i] = B->bins[i] - A->bins[i];
        assert(D[i] >= 0);
        s1 += D[i];
    }
    const int h = s1 >> 1;
    int I = 0, J = 0, K = 0;
    for (I = 0; I < A->capacity; I++) {
        J = K;
        K += D[I];
        if (J <= h && h <= K)
            break;
    }
    // Nothing counted, no bin reached, an empty stopping bin, or the walk
    // stopped in bin 0: the median is 0, never min.
    if (s1 == 0 || I == A->capacity || J == K || I == 0)
        return 0.0;
    // Interpolating between the stopping bin and the one before it in
    // integers: the left one below K, the stopping one exactly at K.
    return statHistVal(A, h == K ? I : I - 1);
}

void statHistReport(const StatHist *H, Packer *p, StatHistBinDumper *bd)
{
    if (!bd)
        bd = statHistDumpBin;
    double left_border = H->min;
    for (int i = 0; i < H->capacity; i++) {
        const double right_border = statHistVal(H, i + 1);
        assert(right_border - left_border > 0.0);
        bd(p, i, left_border, right_border - left_border, H->bins[i]);
        left_border = right_border;
    }
}

void statHistDumpBin(Packer *p, int idx, double val, double size, int count)
{
    if (count)
        packerAppendf(p, "\t%3d/%f\t%d\t%f\n", idx, val, count, count / size);
}

void statHistDumpIntBin(Packer *p, int, double val, double, int count)
{
    if (count)
        packerAppendf(p, "%9d\t%9d\n", static_cast<int>(val), count);
}

double statHistLogIn(double x)
{
    assert((x + 1.0) >= 0.0);
    return log(x + 1.0);
}

double statHistLogOut(double x)
{
    return exp(x) - 1.0;
}

double statHistIdent(double x)
{
    return x;
}

void statHistInitLog(StatHist *H, int capacity, double min, double max)
{
    statHistSetup(H, capacity, statHistLogIn, statHistLogOut, min, max);
}

void statHistInitEnum(StatHist *H, int last_enum)
{
    // -1 gets a bin of its own, and the +2 keeps the last code's bin clear of
    // the rounding at max.
    statHistSetup(H, last_enum + 3, statHistIdent, statHistIdent, -1.0, last_enum + 2);
}

void statHistInitInt(StatHist *H, int n)
{
    statHistSetup(H, n, statHistIdent, statHistIdent, 0, n - 1);
}
