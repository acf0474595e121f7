// Costs of the tracing core's per-call reads: a setting (one relaxed load of a field the
// configuration thread rewrites), a debug switch (one load through the property's cell), the
// coarse clock's stamp (one atomic load), and, as yardsticks, a fresh monotonic clock read and
// a counter increment. Then a whole path through the path API: startPath and endPath on its
// handle, with the sending cycle's release of finished paths every 256 paths; alone, and on 8
// threads sharing the default 4 accessor lanes (the time is per path and thread). This binary
// counts every global operator new and reports the count per path.

#include <CorrelationTestSupport.h>

#include <correlation/CoarseClock.h>
#include <correlation/Correlation.h>
#include <correlation/CorrelationDebugFlags.h>
#include <correlation/CorrelationRuntimeConfig.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/subpath/ExternalPathData.h>
#include <correlation/subpath/OptionalPathData.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <basics/time/Clocks.h>
#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include "CountingAllocator.h"

#include <memory>
#include <vector>

namespace {

void BM_SettingRead(benchmark::State& state)
{
    static util::RuntimeConfig config;
    static util::NoLog log;
    static const correlation::CorrelationRuntimeConfig settings(
        config, correlation::CorrelationRuntimeConfig::ExternDefaults{},
        correlation::CorrelationStartupConfig{}, log);
    for (auto _ : state) {
        benchmark::DoNotOptimize(settings.current().maxNodesPerPath.get());
    }
}
BENCHMARK(BM_SettingRead);
BENCHMARK(BM_SettingRead)->Threads(4);

void BM_DebugSwitchRead(benchmark::State& state)
{
    static util::RuntimeConfig config;
    static const correlation::CorrelationDebugFlags flags =
        correlation::createCorrelationDebugFlags(config);
    for (auto _ : state) {
        benchmark::DoNotOptimize(flags.logPath.get());
    }
}
BENCHMARK(BM_DebugSwitchRead);

void BM_CoarseClockNow(benchmark::State& state)
{
    correlation::CoarseClock::update(true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(correlation::CoarseClock::now());
    }
}
BENCHMARK(BM_CoarseClockNow);
BENCHMARK(BM_CoarseClockNow)->Threads(4);

void BM_MonotonicNanosYardstick(benchmark::State& state)
{
    for (auto _ : state) {
        benchmark::DoNotOptimize(basics::time::monotonicNanos());
    }
}
BENCHMARK(BM_MonotonicNanosYardstick);

void BM_CounterIncrement(benchmark::State& state)
{
    static correlation::CorrelationState::PoolData pools;
    static correlation::SimpleCorrelationState correlationState(nullptr, &pools);
    for (auto _ : state) {
        correlationState.counters().increment(correlation::CorrelationState::ALLOCS);
    }
}
BENCHMARK(BM_CounterIncrement);
BENCHMARK(BM_CounterIncrement)->Threads(4);

/// One tracing core for all threads of a run: thread 0 builds it before the timed loop and
/// drops it after (the loop's start and end wait for every thread).
struct PathApiCore {
    correlationtest::CorrelationCollaborators collaborators;
    util::RuntimeConfig config;
    util::NoLog log;
    std::unique_ptr<correlation::Correlation> core;

    PathApiCore()
    {
        core = collaborators.build(config, correlation::CorrelationStartupConfig{}, log);
        correlation::Correlation::InitializeArgs args;
        args.clusterId = 1;
        core->initialize(args);
    }
};

/// Paths of a run before its pool holds all it needs.
constexpr std::int64_t WARM_PATHS = 4096;

void BM_PathStartEndThroughApi(benchmark::State& state)
{
    static std::unique_ptr<PathApiCore> shared;
    if (state.thread_index() == 0) {
        shared = std::make_unique<PathApiCore>();
    }
    const correlation::ExternalPathData external;
    const correlation::OptionalPathData optional;
    std::vector<correlation::SubPath*> finished;
    finished.reserve(4096);
    std::int64_t n = 0;
    std::size_t allocations = 0;
    std::int64_t counted = 0;
    for (auto _ : state) {
        correlation::Correlation& core = *shared->core;
        const std::size_t before = benchsupport::allocations();
        const correlation::HTrelline h =
            core.startPath(1, -1, correlation::INVALID_LINK, external, optional);
        benchmark::DoNotOptimize(core.endPath(h, -1));
        // Each run builds a new core: its pool makes its paths during the first cycles, so
        // only paths after them are the steady state.
        if (n >= WARM_PATHS) {
            allocations += benchsupport::allocations() - before;
            ++counted;
        }
        if ((++n & 255) == 0) {
            // As the sending cycle gives written paths back: all at once.
            core.accessor().takeFinishedPaths(finished);
            core.releaseSubPaths(finished);
        }
    }
    // Other threads' allocations fall into a thread's window too: per path, the figure is
    // exact for one thread and an upper bound for several (averaged over the threads).
    if (counted > 0) {
        state.counters["allocs/iter"] = benchmark::Counter(
            static_cast<double>(allocations) / static_cast<double>(counted),
            benchmark::Counter::kAvgThreads);
    }
    if (state.thread_index() == 0) {
        shared.reset();
    }
}
BENCHMARK(BM_PathStartEndThroughApi);
BENCHMARK(BM_PathStartEndThroughApi)->Threads(8)->UseRealTime();

} // namespace
