// The agent's string cache: lookups (get, contains) from 1, 4 and 16 reader threads on a full
// cache, which take only the shared side of the cache word, and a put into a full cache (one
// eviction, one insertion) with the allocations it makes.

#include "CountingAllocator.h"

#include <agent/ConcurrentCachedStrings.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

namespace {

constexpr std::uint64_t CACHE_SIZE = 5120;

struct FullCache {
    FullCache()
    {
        // A threshold of 0 keeps a full cache caching however fast it turns over.
        cache = std::make_unique<agent::ConcurrentCachedStrings>(&log, CACHE_SIZE, 0, &runtime,
                                                                 nullptr, false);
        for (std::uint64_t key = 1; key <= CACHE_SIZE; ++key) {
            cache->put(
                key, std::make_unique<const util::HashableString>("string " + std::to_string(key)));
        }
    }
    util::Log log{util::Log::LEVEL_NONE};
    util::RuntimeConfig runtime;
    std::unique_ptr<agent::ConcurrentCachedStrings> cache;
};

FullCache& sharedCache()
{
    static FullCache full;
    return full;
}

/// Looks the cached keys up in turn, each thread from its own starting key.
template <class Lookup>
void lookUpCachedKeys(benchmark::State& state, Lookup lookup)
{
    agent::ConcurrentCachedStrings& cache = *sharedCache().cache;
    std::uint64_t key = static_cast<std::uint64_t>(state.thread_index()) * 97 + 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lookup(cache, key));
        key = key % CACHE_SIZE + 1;
    }
}

void BM_StringCacheGet(benchmark::State& state)
{
    lookUpCachedKeys(state, [](auto& cache, std::uint64_t key) { return cache.get(key); });
}
BENCHMARK(BM_StringCacheGet)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_StringCacheContains(benchmark::State& state)
{
    lookUpCachedKeys(state, [](auto& cache, std::uint64_t key) { return cache.contains(key); });
}
BENCHMARK(BM_StringCacheContains)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_StringCachePutIntoFullCache(benchmark::State& state)
{
    FullCache full;
    std::uint64_t key = CACHE_SIZE;
    std::size_t allocations = 0;
    for (auto _ : state) {
        // The caller's string is made outside the count: put takes it over.
        auto text = std::make_unique<const util::HashableString>("new string");
        const std::size_t before = benchsupport::allocations();
        benchmark::DoNotOptimize(full.cache->put(++key, std::move(text)));
        allocations += benchsupport::allocations() - before;
    }
    state.counters["allocs_per_put"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StringCachePutIntoFullCache);

} // namespace
