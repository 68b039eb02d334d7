// Building the local digest of 1,000,000 cached objects (the goal: under a
// second), against a bare walk of the same store table, the part of the
// work the digest cannot avoid; and digest lookups, which must allocate
// nothing. Prints the build time, its ratio to the walk and the allocations
// per lookup.
#include "CacheDigest.h"
#include "cbdata.h"
#include "clock.h"
#include "event.h"
#include "globals.h"
#include "heap_allocations_testlib.h"
#include "mem.h"
#include "refresh.h"
#include "store.h"
#include "store_digest.h"
#include "cache_cf.h"
#include "wiring.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

const int kObjects = 1000000;

void storeWithObjects()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    wiringSetHooks();
    memTypesInit();
    cbdataInit();
    eventModuleInit();
    clockUpdate();
    StoreConfig.cache_mem = 256 << 20;
    storeStartup();
    Config.digest_generation = 1;
    Config.digest_bits_per_entry = 5;
    Config.digest_rebuild_period = 3600;
    Config.digest_rebuild_chunk_percentage = 10;
    for (int i = 0; i < kObjects; i++) {
        const std::string url = "http://origin" + std::to_string(i % 1000) + ".test/object/" + std::to_string(i);
        StoreEntry *e = new_StoreEntry(0, nullptr, nullptr);
        storeHashInsert(e, storeKeyPublicForUrl(url.c_str(), 1));
        EBIT_SET(e->flags, ENTRY_CACHABLE);
        e->store_status = STORE_OK;
        e->timestamp = e->lastref = curtime;
        e->expires = curtime + 86400;
        e->swap_file_sz = 13 * 1024;
    }
    storeDigestSetup();
}

// One whole rebuild, event by event as the server runs it.
void rebuildOnce()
{
    storeDigestRebuildStart(nullptr);
    while (eventMsecToNext() <= 0 || !eventIsScheduled(storeDigestRebuildStart, nullptr))
        eventRun();
    eventDelete(storeDigestRebuildStart, nullptr);
}

void BM_DigestRebuild(benchmark::State &state)
{
    storeWithObjects();
    for (auto _ : state)
        rebuildOnce();
    state.counters["entries"] = store_digest->count;
}
BENCHMARK(BM_DigestRebuild)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_TableWalk(benchmark::State &state)
{
    storeWithObjects();
    for (auto _ : state) {
        int n = 0;
        for (unsigned int b = 0; b < store_table->size; b++)
            for (hash_link *l = hash_bucket_head(store_table, b); l; l = l->next)
                n += EBIT_TEST(reinterpret_cast<StoreEntry *>(l)->flags, ENTRY_CACHABLE) != 0;
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_TableWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_DigestLookup(benchmark::State &state)
{
    storeWithObjects();
    if (store_digest->count == 0)
        rebuildOnce();
    StoreKey k = storeKeyPublicForUrl("http://origin1.test/object/1", 1);
    const long before = heap_allocations;
    int64_t lookups = 0;
    for (auto _ : state) {
        k.bytes[0]++;
        benchmark::DoNotOptimize(cacheDigestContains(store_digest, k.bytes));
        lookups++;
    }
    state.counters["allocs_per_lookup"] = static_cast<double>(heap_allocations - before) / static_cast<double>(lookups);
}
BENCHMARK(BM_DigestLookup);

} // namespace

BENCHMARK_MAIN();
