// The virtual-server table: building it for a server list and size exponent, and one lookup
// of a TraceId (one hash and one array access). Each build costs 2^e x servers hashes, so
// the widest combinations are left to explicit runs (--benchmark_filter).

#include <agent/serveridlogic/ServerIdLogicBrev.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<std::int32_t> serverList(std::int64_t count)
{
    std::vector<std::int32_t> ids;
    for (std::int64_t i = 0; i < count; ++i) {
        ids.push_back(static_cast<std::int32_t>(i * 7 + 1));
    }
    return ids;
}

void serverIdTableBuild(benchmark::State& state)
{
    const auto ids = serverList(state.range(1));
    for (auto _ : state) {
        agent::serveridlogic::ServerIdLogicBrev table(std::size_t{1} << state.range(0));
        table.setServerIds(ids);
        benchmark::DoNotOptimize(table.entries().data());
        state.counters["bytes"] = static_cast<double>(table.entries().size());
    }
}

void serverIdTableLookup(benchmark::State& state)
{
    agent::serveridlogic::ServerIdLogicBrev table(std::size_t{1} << 16);
    table.setServerIds(serverList(state.range(0)));
    agent::serveridlogic::ServerIdLogicBrev::TraceIdBytes traceId{};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        traceId[0] = static_cast<std::uint8_t>(++counter);
        traceId[1] = static_cast<std::uint8_t>(counter >> 8);
        benchmark::DoNotOptimize(table.lookupTraceId(traceId));
    }
}

} // namespace

BENCHMARK(serverIdTableBuild)
    ->Args({16, 16})
    ->Args({16, 256})
    ->Args({20, 16})
    ->Args({24, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(serverIdTableLookup)->Arg(16)->Arg(256);
