// Cluster time on the path of every time stamp: interpolate takes a spin word, compares twice
// and stores at most twice; it never allocates. Also now() with the clock read, the trusted
// system clock for comparison, and the reference pair of a forking server's segment read on its
// own and through interpolate (and the server ids every path start copies from the segment).

#include "CountingAllocator.h"

#include <agent/ClusterTimeProvider.h>
#include <agent/DefaultClusterTimeContainer.h>
#include <agent/TrustedSystemTimeClock.h>
#include <agent/multiprocess/SharedClusterRuntimeInfoContainer.h>
#include <agent/multiprocess/SharedClusterTimeContainer.h>
#include <agent/multiprocess/SharedMemoryManager.h>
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

/// A provider synchronised once against the steady clock, over the process's own container or
/// over the record of a forking server's segment.
struct SynchronisedProvider {
    explicit SynchronisedProvider(bool shared = false)
        : memory(shared ? std::make_unique<agent::multiprocess::SharedMemoryManager>(0, "", 0)
                        : nullptr),
          provider{std::make_shared<util::NoLog>(), clock, runtime,
                   shared ? std::unique_ptr<agent::IClusterTimeContainer>(
                                std::make_unique<agent::multiprocess::SharedClusterTimeContainer>(
                                    *memory))
                          : std::make_unique<agent::DefaultClusterTimeContainer>()}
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
    std::unique_ptr<agent::multiprocess::SharedMemoryManager> memory;
    agent::ClusterTimeProvider provider;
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

/// interpolate alone, over a moving local time point (no clock read); argument 1: over the
/// segment's record.
void BM_ClusterTimeInterpolate(benchmark::State& state)
{
    SynchronisedProvider synchronised(state.range(0) != 0);
    std::int64_t local = synchronised.clock->now().time_since_epoch().count();
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        local += 100;
        benchmark::DoNotOptimize(synchronised.provider.interpolate(
            util::IClockProvider::os_time_point(std::chrono::nanoseconds(local))));
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_ClusterTimeInterpolate)->Arg(0)->Arg(1);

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

/// The segment's reference pair read alone, as every process of a forking server reads it.
void BM_SharedClusterTimeReference(benchmark::State& state)
{
    agent::multiprocess::SharedMemoryManager memory(0, "", 0);
    agent::multiprocess::SharedClusterTimeContainer container(memory);
    container.setReference(1'000, 1'765'000'000'000'000'000);
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(container.getReference());
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_SharedClusterTimeReference);

/// The server ids a path start copies from the segment (a cluster of 8 servers).
void BM_SharedServerIdsCopy(benchmark::State& state)
{
    agent::multiprocess::SharedMemoryManager memory(0, "", 0);
    agent::multiprocess::SharedClusterRuntimeInfoContainer container(memory);
    container.setInfo({1, 2, 3, 4, 5, 6, 7, 8}, id::ClusterId(1), 15);
    std::int32_t ids[64];
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(container.copyServerIds(ids, 64));
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_SharedServerIdsCopy);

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
