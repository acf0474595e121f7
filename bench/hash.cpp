// Hashing cost of a short (16 B) and a longer (1 KiB) text with each hash function.

#include <basics/hash/MurmurHash.h>
#include <basics/hash/Wyhash.h>
#include <util/TextHash.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

namespace {

std::string text(std::size_t length)
{
    std::string s(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        s[i] = static_cast<char>('a' + i % 26);
    }
    return s;
}

void murmurHash64A(benchmark::State& state)
{
    const std::string input = text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            basics::hash::murmurHash64A(input.data(), input.size(), basics::hash::MURMUR_SEED));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void murmurHash3x64_128(benchmark::State& state)
{
    const std::string input = text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(basics::hash::murmurHash3x64_128(input.data(), input.size(), 0));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void wyhash(benchmark::State& state)
{
    const std::string input = text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(basics::hash::wyhash(input.data(), input.size(), 0));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void hashText(benchmark::State& state)
{
    const std::string input = text(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(util::hashText(input));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(murmurHash64A)->Arg(16)->Arg(1024);
BENCHMARK(murmurHash3x64_128)->Arg(16)->Arg(1024);
BENCHMARK(wyhash)->Arg(16)->Arg(1024);
BENCHMARK(hashText)->Arg(16)->Arg(1024);
