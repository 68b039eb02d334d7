// StatHist: the server's one histogram type. Values are counted into a fixed
// number of bins whose widths follow a logarithmic, an enumeration or an
// integer rule; the median of what was counted between two snapshots, a
// bin-by-bin copy for snapshots and a text dump are all it offers.
//
// The record is embedded in its owner; only the bins are allocated (by the
// set-up functions) and freed (statHistFreeBins). Misuse (no bins, shapes
// that differ) is an assertion; values out of range are clamped into the
// first or last bin, so counting never fails.
#ifndef QUARN_STATHIST_H
#define QUARN_STATHIST_H

struct Packer;

typedef double hbase_f(double);

struct StatHist {
    int *bins; // capacity counters; NULL before set-up and after statHistFreeBins
    int capacity;
    double min; // the value range
    double max;
    double scale;     // capacity / val_in(max - min)
    hbase_f *val_in;  // value offset -> bin axis
    hbase_f *val_out; // its inverse
};

// Writes one bin: (sink, bin index, left value, bin width, count). Dumpers
// write nothing for an empty bin.
typedef void StatHistBinDumper(Packer *p, int idx, double val, double size, int count);

// Common set-up of the three kinds; allocates zeroed bins.
void statHistSetup(StatHist *H, int capacity, hbase_f *val_in, hbase_f *val_out, double min, double max);
// ln(1 + x) bins over [min, max].
void statHistInitLog(StatHist *H, int capacity, double min, double max);
// One bin per code -1 .. last_enum + 1: code c lands in bin c + 1.
void statHistInitEnum(StatHist *H, int last_enum);
// n bins over 0 .. n - 1. Not one bin per integer: the scale is n / (n - 1).
void statHistInitInt(StatHist *H, int n);
void statHistFreeBins(StatHist *H);
// Dest must be set up with Orig's shape; its counts become Orig's.
void statHistCopy(StatHist *Dest, const StatHist *Orig);
// Counts val once. No allocation: it is on every request's path.
void statHistTally(StatHist *H, double val);
int statHistBin(const StatHist *H, double val);
// The value at the left edge of bin.
double statHistVal(const StatHist *H, int bin);
// Median of the values counted between snapshot A and the later B of one
// histogram; 0 when nothing was counted in between.
double statHistDeltaMedianOf(const StatHist *A, const StatHist *B);
// Every bin through bd (statHistDumpBin when NULL).
void statHistReport(const StatHist *H, Packer *p, StatHistBinDumper *bd);

// "\t%3d/%f\t%d\t%f\n": index, left value, count, count per unit of width.
void statHistDumpBin(Packer *p, int idx, double val, double size, int count);
// "%9d\t%9d\n": left value as an integer, count.
void statHistDumpIntBin(Packer *p, int idx, double val, double size, int count);

double statHistLogIn(double x);
double statHistLogOut(double x);
double statHistIdent(double x);

#endif
