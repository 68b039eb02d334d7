// Cost of moving a 64 KB object through the store against a plain memcpy of
// the same bytes: appending it (storeAppend into pages) and reading it back
// (storeClientCopy, 4 KB per copy as the client side asks), and a memory hit
// alone (one table lookup, then each page copied once into the reader's
// buffer). Also counts heap allocations per hit. Prints the time ratios.
#include "HttpRequest.h"
#include "cbdata.h"
#include "heap_allocations_testlib.h"
#include "mem.h"
#include "store.h"
#include "store_client.h"
#include "url.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const int kObject = 64 * 1024;
const int kCopy = 4096;  // CLIENT_SOCK_SZ

struct Sink {
    char buf[kCopy];
    int64_t offset;
    ssize_t last;
};
CBDATA_TYPE(Sink);

std::vector<char> source(kObject);

void sinkCallback(void *data, char *, ssize_t size) {
    Sink *s = cbdataCast<Sink>(data);
    s->last = size;
    if (size > 0)
        s->offset += size;
}

void storeOn() {
    static bool started = false;
    if (started)
        return;
    started = true;
    memTypesInit();
    memPoolsEnabled = 1;
    memPoolsLimit = 0;  // no idle limit: the steady state of a running server
    memPoolsApplyLimit();
    StoreConfig.cache_mem = 256 << 20;
    storeStartup();
    CBDATA_INIT_TYPE(Sink);
    for (int i = 0; i < kObject; i++)
        source[i] = static_cast<char>(i * 7);
}

// Reads the whole entry through one reader; returns the bytes read.
int64_t readAll(StoreEntry *e, Sink *sink) {
    store_client *sc = storeClientAttach(e, sink);
    sink->offset = 0;
    do {
        storeClientCopy(sc, e, sink->offset, sink->offset, kCopy, sink->buf, sinkCallback, sink);
        benchmark::DoNotOptimize(sink->buf);
    } while (sink->last > 0);
    storeUnregister(sc, e, sink);
    return sink->offset;
}

void BM_StoreAppendRead(benchmark::State &state) {
    storeOn();
    Sink *sink = cbdataAlloc(Sink);
    for (auto _ : state) {
        // Not cachable: destroyed at its last unlock, so every round is alike.
        StoreEntry *e = storeCreateEntry("http://bench/object", "http://bench/object", 0, METHOD_GET);
        for (int off = 0; off < kObject; off += kCopy)
            storeAppend(e, source.data() + off, kCopy);
        storeComplete(e);
        if (readAll(e, sink) != kObject)
            state.SkipWithError("short read");
        storeUnlockObject(e);
    }
    state.SetBytesProcessed(state.iterations() * kObject);
    cbdataFree(sink);
}

void BM_StoreHit(benchmark::State &state) {
    storeOn();
    Sink *sink = cbdataAlloc(Sink);
    StoreEntry *hot = storeCreateEntry("http://bench/hot", "http://bench/hot", REQ_CACHABLE | REQ_HIERARCHICAL,
                                       METHOD_GET);
    use_private_keys = 0;
    storeSetPublicKey(hot);
    storeAppend(hot, source.data(), kObject);
    storeComplete(hot);
    storeUnlockObject(hot);  // now a hot object
    const StoreKey key = storeEntryKey(hot);
    long allocations = 0;
    for (auto _ : state) {
        const long before = heap_allocations;
        StoreEntry *e = storeGet(key);
        storeLockObject(e);
        if (readAll(e, sink) != kObject)
            state.SkipWithError("short read");
        storeUnlockObject(e);
        allocations += heap_allocations - before;
    }
    state.counters["heap_allocs_per_hit"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(state.iterations() * kObject);
    cbdataFree(sink);
}

void BM_Memcpy(benchmark::State &state) {
    storeOn();
    std::vector<char> dest(kObject);
    for (auto _ : state) {
        memcpy(dest.data(), source.data(), kObject);
        benchmark::DoNotOptimize(dest.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kObject);
}

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run> &runs) override {
        // Plain runs, or the medians of repeated ones.
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median")
                continue;
            ns[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("memcpy_64k", BM_Memcpy);
    benchmark::RegisterBenchmark("store_append_read_64k", BM_StoreAppendRead);
    benchmark::RegisterBenchmark("store_hit_64k", BM_StoreHit);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double base = reporter.ns["memcpy_64k"];
    if (base > 0) {
        printf("\ntime ratio against one memcpy of the 64 KB (the store copies each byte twice on\n"
               "append+read: into the pages, then out to the reader; once on a hit)\n");
        printf("append+read / memcpy  %.2f\n", reporter.ns["store_append_read_64k"] / base);
        printf("hit / memcpy          %.2f\n", reporter.ns["store_hit_64k"] / base);
    }
    benchmark::Shutdown();
    return 0;
}
