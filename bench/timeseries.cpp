// The timeseries pipeline's steady state: one sending period of 200 series with six samples
// each (six sampling calls, the last one composing the message from the periodic centre's
// allocator), and booking one sample into a registered series. Composition takes nothing from
// the general heap: the period reports its heap allocations per iteration (goal: 0).

#include "CountingAllocator.h"

#include <agent/communication/MessageAllocator.h>
#include <agent/metrics/ManagedMetricsDispatcher.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>

#include <AgentDouble.h>
#include <ManualOsClock.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Ten seconds in nanoseconds, the clock step before each sampling call; six steps move the clock
// on by 60 s, one sending period.
constexpr std::int64_t SAMPLING_NS = 10'000'000'000;

// Each iteration is a whole period, so the reported time covers six sampling calls, the composed
// message and its release. The heap count covers the six calls alone.
void timeseriesPeriod(benchmark::State& state)
{
    const auto seriesCount = static_cast<std::size_t>(state.range(0));
    testsupport::ManualOsClock clock(1'000'000'000'000);
    util::ManualClockProvider cluster(1'765'000'000'000'000'000, true);
    agentdouble::PeriodicMessageCenterDouble center;
    util::RuntimeConfig runtime;
    // 16 MiB, shared by all periods; each message goes back to it before the next period composes
    // its own.
    agent::communication::MessageAllocator allocator(16 << 20);
    agent::metrics::ManagedMetricsDispatcher dispatcher("BenchDispatcher");
    dispatcher.init({}, runtime, nullptr, clock, cluster, center, 1, 2);
    std::vector<agent::metrics::TimeSeriesObjectHandle> series;
    for (std::size_t i = 0; i < seriesCount; ++i) {
        // Every series gets its own identity: i = 0 gives 50000 and 0x1000, i = 199 gives 50199
        // and 0x10C7, and the PID dimension differs as well.
        agent::metrics::TimeSeriesObject::Options options(static_cast<std::int64_t>(50000 + i),
                                                          0x1000 + i);
        options.reportingPeriods = 1;
        options.aggregationType = 1;
        options.dimensions.add(agent::metrics::DimensionKeyType::PID, i);
        series.push_back(dispatcher.addTimeSeries(options));
    }
    std::uint64_t value = 0;
    // The callback holds series and value by reference, and value rises with every sample, so no
    // two samples are equal. With 200 series and six calls a period adds 1200 samples.
    dispatcher.startSampling(
        [&](agent::metrics::IMetricsDispatcher&,
            osapi::IClock::time_point t) -> std::optional<osapi::IClock::time_point> {
            for (auto& each : series) {
                each->addSample(t, ++value, true);
            }
            return std::nullopt;
        });
    std::size_t allocations = 0;
    std::size_t messages = 0;
    for (auto _ : state) {
        // Read anew in every period, so that releasing the message and the benchmark's own
        // bookkeeping stay out of the sum.
        const std::size_t before = benchsupport::allocations();
        ProtobufCMessage* message = nullptr;
        for (int call = 0; call < 6; ++call) {
            clock.advance(std::chrono::nanoseconds(SAMPLING_NS));
            // Each call overwrites the result of the one before; what the check below sees is the
            // sixth call's message.
            message = center.run(0, allocator);
        }
        allocations += benchsupport::allocations() - before;
        if (message == nullptr) {
            state.SkipWithError("the sixth call sent nothing");
            break;
        }
        ++messages;
        // Must come after the counter is read and before the next period, which composes from the
        // same allocator.
        agent::communication::MessageAllocator::freeMessage(message, allocator);
    }
    // If the very first period sends nothing, messages is still 0; dividing by 1 then avoids a
    // division by zero.
    state.counters["heapAllocs/period"] = benchmark::Counter(
        static_cast<double>(allocations) / static_cast<double>(messages == 0 ? 1 : messages));
    state.counters["series"] = static_cast<double>(seriesCount);
    // Checks the sum and not the average: one allocation in 1000 periods shows as 0.001 above but
    // still fails the run. No warm-up precedes the loop, so the first period counts too.
    if (allocations != 0) {
        state.SkipWithError("a sending period allocated from the general heap");
    }
}

// No sampling callback is registered and the centre never runs, so the loop times addSample alone
// on one series.
void timeseriesAddSample(benchmark::State& state)
{
    testsupport::ManualOsClock clock;
    util::ManualClockProvider cluster(0, true);
    agentdouble::PeriodicMessageCenterDouble center;
    util::RuntimeConfig runtime;
    agent::metrics::MetricsDispatcher dispatcher("BenchDispatcher");
    dispatcher.init({}, runtime, nullptr, clock, cluster, center, 1, 2);
    agent::metrics::TimeSeriesObject::Options options(50000, 1);
    options.reportingPeriods = 1;
    options.aggregationType = 1;
    const agent::metrics::TimeSeriesObjectHandle series = dispatcher.addTimeSeries(options);
    std::int64_t t = 0;
    std::uint64_t value = 0;
    for (auto _ : state) {
        // Time and value both rise by one per iteration, so samples arrive in time order and none
        // repeats its predecessor.
        series->addSample(osapi::IClock::time_point(osapi::IClock::duration(++t)), ++value, true);
    }
    benchmark::DoNotOptimize(series->getAggregate());
}

} // namespace

BENCHMARK(timeseriesPeriod)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(timeseriesAddSample);
