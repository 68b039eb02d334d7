// Cost of a pooled allocation and release against the heap (new/delete) for
// record-sized and buffer-sized objects: one object at a time, and a burst of
// 256 held together as a request's records are. Prints the time ratios.
#include "mem.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

const int kBurst = 256;

void pooledOn()
{
    memTypesInit();
    memPoolsEnabled = 1;
    memPoolsLimit = 0; // no limit: the steady state of a running server
    memPoolsApplyLimit();
}

void BM_Pool(benchmark::State &state)
{
    pooledOn();
    const size_t size = (size_t)state.range(0);
    const int burst = (int)state.range(1);
    MemPool *pool = memPoolNew("bench", size);
    std::vector<void *> held(burst);
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) {
            held[i] = memPoolAlloc(pool);
            static_cast<char *>(held[i])[0] = 1; // touch it, as a user would
        }
        for (int i = 0; i < burst; ++i)
            memPoolFree(pool, held[i]);
    }
    state.SetItemsProcessed(state.iterations() * burst);
    memPoolDispose(pool);
}

// new char[] value-initialised, since pooled objects come zero-filled too.
void BM_NewDelete(benchmark::State &state)
{
    const size_t size = (size_t)state.range(0);
    const int burst = (int)state.range(1);
    std::vector<char *> held(burst);
    for (auto _ : state) {
        for (int i = 0; i < burst; ++i) {
            held[i] = new char[size]();
            held[i][0] = 1;
            benchmark::DoNotOptimize(held[i]);
        }
        for (int i = 0; i < burst; ++i)
            delete[] held[i];
    }
    state.SetItemsProcessed(state.iterations() * burst);
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    const long sizes[] = {64, 512, 4096};
    const long bursts[] = {1, kBurst};
    for (long sz : sizes)
        for (long b : bursts) {
            benchmark::RegisterBenchmark("pool", BM_Pool)->Args({sz, b});
            benchmark::RegisterBenchmark("new_delete", BM_NewDelete)->Args({sz, b});
        }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\ntime ratio, pool / new+delete (below 1: the pool is faster)\n");
    for (long sz : sizes)
        for (long b : bursts) {
            char pool[64], heap[64];
            snprintf(pool, sizeof(pool), "pool/%ld/%ld", sz, b);
            snprintf(heap, sizeof(heap), "new_delete/%ld/%ld", sz, b);
            const double base = reporter.ns[heap];
            if (base > 0)
                printf("size %-5ld burst %-4ld %.2f\n", sz, b, reporter.ns[pool] / base);
        }
    benchmark::Shutdown();
    return 0;
}
