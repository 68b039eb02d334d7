// Lookup cost of the chained hash table against std::unordered_map on the
// same text keys (URL-like, as the store and caches use), hits and misses.
// Prints the time ratio of each pair after the runs.
#include "hash.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The table links entries through the embedded node instead of copying them, so an Entry must keep
// its address while it is linked.
struct Entry {
    hash_link hash; // first member, as the table requires
    std::string url;
};

struct Keys {
    std::vector<std::string> present, absent;
    explicit Keys(int n)
    {
        for (int i = 0; i < n; ++i) {
            present.push_back("http://host" + std::to_string(i % 97) + ".example.com/path/" + std::to_string(i) +
                              "/index.html");
            absent.push_back("http://other" + std::to_string(i % 89) + ".example.net/" + std::to_string(i));
        }
    }
};

int keyCmp(const void *a, const void *b)
{
    return strcmp((const char *)a, (const char *)b);
}

// The hash function is a template parameter, so each one gets its own instantiation to register
// under its own name. Filling and measuring the table happen before the timed loop and stay out of
// the result.
template <HASHHASH *HashFn>
void BM_HashTable(benchmark::State &state, bool hits)
{
    const int n = (int)state.range(0);
    Keys keys(n);
    // Sized once and never grown: the table keeps pointers into these elements, which a
    // reallocation would leave dangling.
    std::vector<Entry> entries(n);
    hash_table_t *t = hash_new_table(keyCmp, hashPickPrime((unsigned)n), HashFn);
    for (int i = 0; i < n; ++i) {
        entries[i].url = keys.present[i];
        // The key borrows the string's own buffer, so it is taken after the assignment and the url
        // must not change afterwards.
        entries[i].hash.key = entries[i].url.data();
        hash_add_link(t, &entries[i].hash);
    }
    // Chain shape explains the timings: the XOR hash clusters URL keys.
    int used = 0, longest = 0;
    for (unsigned int b = 0; b < t->size; ++b) {
        int len = 0;
        for (hash_link *l = hash_bucket_head(t, b); l; l = l->next)
            ++len;
        used += len > 0;
        longest = std::max(longest, len);
    }
    state.counters["buckets_used"] = used;
    state.counters["longest_chain"] = longest;
    const std::vector<std::string> &probe = hits ? keys.present : keys.absent;
    // Probes follow insertion order and wrap by comparison, which keeps a division out of the
    // timed loop.
    size_t i = 0;
    for (auto _ : state) {
        // Without this the compiler could drop a lookup whose result nobody reads.
        benchmark::DoNotOptimize(hash_lookup(t, probe[i].c_str()));
        if (++i == probe.size())
            i = 0;
    }
    // The entries belong to the vector, which outlives this call.
    hashFreeMemory(t);
}

void BM_UnorderedMap(benchmark::State &state, bool hits)
{
    const int n = (int)state.range(0);
    Keys keys(n);
    std::vector<Entry> entries(n);
    std::unordered_map<std::string, Entry *> map;
    for (int i = 0; i < n; ++i) {
        entries[i].url = keys.present[i];
        // Unlike the table, the map owns a copy of each key.
        map.emplace(keys.present[i], &entries[i]);
    }
    const std::vector<std::string> &probe = hits ? keys.present : keys.absent;
    size_t i = 0;
    for (auto _ : state) {
        auto it = map.find(probe[i]);
        benchmark::DoNotOptimize(it);
        if (++i == probe.size())
            i = 0;
    }
}

// Keeps each run's time per iteration so the ratios can be printed after
// the ordinary report.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by the full run name, such as hash_text/hit/1000; main rebuilds the same names to find
    // its pairs.
    std::map<std::string, double> nsPerLookup;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            nsPerLookup[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    const int sizes[] = {1000, 20000, 200000};
    for (bool hits : {true, false}) {
        const char *kind = hits ? "hit" : "miss";
        // The trailing argument is passed on as the hits parameter, while each Arg becomes
        // state.range(0) and the last part of the name.
        benchmark::RegisterBenchmark((std::string("hash_text/") + kind).c_str(), BM_HashTable<hash_text>, hits)
            ->Arg(sizes[0])
            ->Arg(sizes[1])
            ->Arg(sizes[2]);
        benchmark::RegisterBenchmark((std::string("hash_text33/") + kind).c_str(), BM_HashTable<hash_text33>, hits)
            ->Arg(sizes[0])
            ->Arg(sizes[1])
            ->Arg(sizes[2]);
        benchmark::RegisterBenchmark((std::string("unordered_map/") + kind).c_str(), BM_UnorderedMap, hits)
            ->Arg(sizes[0])
            ->Arg(sizes[1])
            ->Arg(sizes[2]);
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nlookup time ratio, hash table / std::unordered_map (below 1: the table is faster)\n");
    for (const char *kind : {"hit", "miss"})
        for (int n : sizes) {
            std::string suffix = std::string("/") + kind + "/" + std::to_string(n);
            // A run left out by a filter has no entry, so operator[] yields 0 and the check below
            // skips the row instead of dividing by zero.
            double base = reporter.nsPerLookup["unordered_map" + suffix];
            if (base <= 0)
                continue;
            printf("%-5s n=%-7d hash_text %.2f   hash_text33 %.2f\n", kind, n,
                   reporter.nsPerLookup["hash_text" + suffix] / base,
                   reporter.nsPerLookup["hash_text33" + suffix] / base);
        }
    benchmark::Shutdown();
    return 0;
}
