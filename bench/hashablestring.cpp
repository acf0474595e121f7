// Hashing a hashable string: the protocol hash of texts of typical attribute lengths, the
// container hash, and the shortcut of a stored hash.

#include <util/HashableString.h>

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

void protocolHash(benchmark::State& state)
{
    const util::HashableString value(text(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(value.getHash());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void containerHash(benchmark::State& state)
{
    const util::HashableString value(text(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) {
        benchmark::DoNotOptimize(util::hash_value(value));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void storedHash(benchmark::State& state)
{
    util::HashableString value(text(64));
    value.setHash(value.getHash());
    for (auto _ : state) {
        benchmark::DoNotOptimize(value.getHash());
    }
}

} // namespace

BENCHMARK(protocolHash)->Arg(3)->Arg(16)->Arg(63)->Arg(1024);
BENCHMARK(containerHash)->Arg(3)->Arg(16)->Arg(63)->Arg(1024);
BENCHMARK(storedHash);
