// Cost of one random draw from the calling thread's generator, and of the draws built on it.

#include <basics/random/Id.h>
#include <basics/random/Random.h>

#include <benchmark/benchmark.h>

namespace {

void nextUint64(benchmark::State& state)
{
    basics::random::nextUint64(); // seeding happens at the first draw, outside the timing
    for (auto _ : state) {
        benchmark::DoNotOptimize(basics::random::nextUint64());
    }
}

void nextBelow(benchmark::State& state)
{
    basics::random::Generator& generator = basics::random::threadGenerator();
    for (auto _ : state) {
        benchmark::DoNotOptimize(generator.nextBelow(1000));
    }
}

void chooseIndex(benchmark::State& state)
{
    basics::random::nextUint64();
    for (auto _ : state) {
        benchmark::DoNotOptimize(basics::random::chooseIndex(7));
    }
}

void idGenerate(benchmark::State& state)
{
    basics::random::nextUint64();
    for (auto _ : state) {
        benchmark::DoNotOptimize(basics::random::Id::generate());
    }
}

} // namespace

BENCHMARK(nextUint64);
BENCHMARK(nextBelow);
BENCHMARK(chooseIndex);
BENCHMARK(idGenerate);
