// Cluster time on the path of every time stamp: interpolate takes a spin word, compares twice
// and stores at most twice; it never allocates. Also now() with the clock read, and the
// trusted system clock for comparison.

#include "CountingAllocator.h"

#include <agent/ClusterTimeProvider.h>
#include <agent/DefaultClusterTimeContainer.h>
#include <agent/TrustedSystemTimeClock.h>
#include <agent/communication/MessageAllocator.h>
#include <osapi/clocks/StdChronoSteadyClock.h>
#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <CannedSyncDispatcher.h>

#include <protocols/messages/shared/ClusterTimeRequest.pb-c.h>
#include <protocols/messages/shared/ClusterTimeResponse.pb-c.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

namespace {

/// A provider synchronised once against the steady clock.
struct SynchronisedProvider {
    SynchronisedProvider()
    {
        agent::communication::MessageAllocator allocator(1 << 16);
        agent::communication::MessageAllocator::freeMessage(
            &provider.createSyncRequest(allocator)->base, allocator);
        Protocols__Messages__Shared__ClusterTimeResponse response;
        protocols__messages__shared__cluster_time_response__init(&response);
        response.clustertime = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
        provider.handleSyncResponse(testsupport::receivedMessage(allocator, response.base));
    }

    std::shared_ptr<osapi::IClock> clock = std::make_shared<osapi::clocks::StdChronoSteadyClock>();
    util::RuntimeConfig runtime;
    agent::ClusterTimeProvider provider{std::make_shared<util::NoLog>(), clock, runtime,
                                        std::make_unique<agent::DefaultClusterTimeContainer>()};
};

void reportAllocations(benchmark::State& state, std::size_t before)
{
    const std::size_t allocations = benchsupport::allocations() - before;
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocations) /
                                                       static_cast<double>(state.iterations()));
    if (allocations != 0) {
        state.SkipWithError("reading cluster time allocated");
    }
}

/// interpolate alone, over a moving local time point (no clock read).
void BM_ClusterTimeInterpolate(benchmark::State& state)
{
    SynchronisedProvider synchronised;
    std::int64_t local = synchronised.clock->now().time_since_epoch().count();
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        local += 100;
        benchmark::DoNotOptimize(synchronised.provider.interpolate(
            util::IClockProvider::os_time_point(std::chrono::nanoseconds(local))));
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_ClusterTimeInterpolate);

/// now(): the clock read and interpolate.
void BM_ClusterTimeNow(benchmark::State& state)
{
    SynchronisedProvider synchronised;
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(synchronised.provider.now());
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_ClusterTimeNow);

void BM_TrustedSystemTimeNow(benchmark::State& state)
{
    static const auto clock =
        agent::makeTrustedSystemTimeClock(std::make_shared<osapi::clocks::StdChronoSteadyClock>());
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(clock->now());
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_TrustedSystemTimeNow);

} // namespace
