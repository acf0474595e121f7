// Reservoir sampling of aggregated durations (Algorithm L): the cost per offered sample for a
// reservoir of 10, as node aggregation writes it, and of 100.

#include <correlation/attachments/AggregationAttachment.h>

#include <basics/random/Generator.h>

#include <benchmark/benchmark.h>

#include <numeric>
#include <vector>

namespace {

void BM_ReservoirSampling(benchmark::State& state)
{
    std::vector<std::int64_t> samples(static_cast<std::size_t>(state.range(0)));
    std::iota(samples.begin(), samples.end(), 1000);
    const auto k = static_cast<std::size_t>(state.range(1));
    basics::random::Generator generator(1, 2, 3, 4);
    for (auto _ : state) {
        benchmark::DoNotOptimize(correlation::chooseReservoirSamples(samples, k, generator));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReservoirSampling)->Args({100, 10})->Args({10'000, 10})->Args({10'000, 100});

} // namespace
