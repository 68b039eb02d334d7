// Cost of moving objects through the store against a plain memcpy of the
// same bytes: a 64 KB miss (storeAppend into pages while the client's reader,
// attached before the first byte as the client side does, takes each 4 KB as
// it arrives), and memory hits of 64 KB and 1 MB (one table lookup, then
// each page copied once into the reader's buffer, 4 KB per copy). Also
// counts heap allocations per hit. Prints the time ratios; reading a hit is
// linear in its size when the 1 MB hit costs about 16 times the 64 KB one.
#include "HttpRequest.h"
#include "cbdata.h"
#include "heap_allocations_testlib.h"
#include "mem.h"
#include "store.h"
#include "store_client.h"
#include "url.h"
#include "wiring.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

const int kObject = 64 * 1024;
const int kLargeObject = 1024 * 1024;
const int kCopy = 4096; // CLIENT_SOCK_SZ

struct Sink {
    char buf[kCopy];
    int64_t offset;
    ssize_t last;
};
CBDATA_TYPE(Sink);

std::vector<char> source(kLargeObject);

void sinkCallback(void *data, char *, ssize_t size)
{
    Sink *s = cbdataCast<Sink>(data);
    s->last = size;
    if (size > 0)
        s->offset += size;
}

void storeOn()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    memTypesInit();
    memPoolsEnabled = 1;
    memPoolsLimit = 0; // no idle limit: the steady state of a running server
    memPoolsApplyLimit();
    StoreConfig.cache_mem = 256 << 20;
    storeStartup();
    CBDATA_INIT_TYPE(Sink);
    for (int i = 0; i < kLargeObject; i++)
        source[i] = static_cast<char>(i * 7);
}

// Reads the whole entry through one reader; returns the bytes read.
int64_t readAll(StoreEntry *e, Sink *sink)
{
    store_client *sc = storeClientAttach(e, sink);
    sink->offset = 0;
    do {
        storeClientCopy(sc, e, sink->offset, sink->offset, kCopy, sink->buf, sinkCallback, sink);
        benchmark::DoNotOptimize(sink->buf);
    } while (sink->last > 0);
    storeUnregister(sc, e, sink);
    return sink->offset;
}

// A miss: the reader is attached and waiting before the first byte comes,
// and asks for the next 4 KB each time it has been given some.
void BM_StoreAppendRead(benchmark::State &state)
{
    storeOn();
    Sink *sink = cbdataAlloc(Sink);
    for (auto _ : state) {
        // Not cachable: destroyed at its last unlock, so every round is alike.
        StoreEntry *e = storeCreateEntry("http://bench/object", "http://bench/object", 0, METHOD_GET);
        store_client *sc = storeClientAttach(e, sink);
        sink->offset = 0;
        sink->last = 0;
        storeClientCopy(sc, e, 0, 0, kCopy, sink->buf, sinkCallback, sink);
        for (int off = 0; off < kObject; off += kCopy) {
            storeAppend(e, source.data() + off, kCopy); // answers the waiting request
            benchmark::DoNotOptimize(sink->buf);
            if (sink->last > 0)
                storeClientCopy(sc, e, sink->offset, sink->offset, kCopy, sink->buf, sinkCallback, sink);
        }
        storeComplete(e); // answers the last request with the end of the object
        if (sink->offset != kObject || sink->last != 0)
            state.SkipWithError("short read");
        storeUnregister(sc, e, sink);
        storeUnlockObject(e);
    }
    state.SetBytesProcessed(state.iterations() * kObject);
    cbdataFree(sink);
}

// A memory hit of state.range(0) bytes.
void BM_StoreHit(benchmark::State &state)
{
    storeOn();
    const int size = static_cast<int>(state.range(0));
    Sink *sink = cbdataAlloc(Sink);
    const std::string url = "http://bench/hot/" + std::to_string(size);
    StoreEntry *hot = storeCreateEntry(url.c_str(), url.c_str(), REQ_CACHABLE | REQ_HIERARCHICAL, METHOD_GET);
    use_private_keys = 0;
    storeSetPublicKey(hot);
    storeAppend(hot, source.data(), size);
    storeComplete(hot);
    storeUnlockObject(hot); // now a hot object
    const StoreKey key = storeEntryKey(hot);
    long allocations = 0;
    for (auto _ : state) {
        const long before = heap_allocations;
        StoreEntry *e = storeGet(key);
        storeLockObject(e);
        if (readAll(e, sink) != size)
            state.SkipWithError("short read");
        storeUnlockObject(e);
        allocations += heap_allocations - before;
    }
    state.counters["heap_allocs_per_hit"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(state.iterations() * size);
    cbdataFree(sink);
}

void BM_Memcpy(benchmark::State &state)
{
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
    void ReportRuns(const std::vector<Run> &runs) override
    {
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

int main(int argc, char **argv)
{
    wiringSetHooks();
    benchmark::RegisterBenchmark("memcpy_64k", BM_Memcpy);
    benchmark::RegisterBenchmark("store_append_read_64k", BM_StoreAppendRead);
    benchmark::RegisterBenchmark("store_hit_64k", BM_StoreHit)->Arg(kObject);
    benchmark::RegisterBenchmark("store_hit_1m", BM_StoreHit)->Arg(kLargeObject);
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
    const double hit64k = reporter.ns["store_hit_64k"];
    if (hit64k > 0)
        printf("1 MB hit / 64 KB hit  %.1f (16 when reading is linear in the object's size)\n",
               reporter.ns["store_hit_1m"] / hit64k);
    benchmark::Shutdown();
    return 0;
}
