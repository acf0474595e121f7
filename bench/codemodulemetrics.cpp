// Code-module metrics: Top-X selection over a large bucket (partial selection, not a full
// sort), and one report cycle (collect, Top-X, serialise) after warm-up with its heap
// allocations per cycle; the working lists are reused, so only the per-bucket report buffer
// and the outgoing message list should allocate.

#include "CountingAllocator.h"

#include <agent/communication/MessageAllocator.h>
#include <agent/metrics2/CodeModuleMetricRegistry.h>
#include <agent/metrics2/detail/CodeModuleMetricSubscriptionManager.h>
#include <agent/metrics2/detail/CustomMetricsReportSerializer.h>
#include <agent/metrics2/detail/MetricsClock.h>
#include <agent/metrics2/detail/TypedTopXProcessor.h>
#include <util/ManualClockProvider.h>

#include <CodeModuleMetricRecorder.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using namespace agent::metrics2;
using namespace agent::metrics2::detail;

void topXSelection(benchmark::State& state)
{
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto limit = static_cast<std::uint32_t>(state.range(1));
    TimeBucket<std::int64_t> bucket(1);
    std::uint64_t seed = 88172645463325252ULL;
    for (std::size_t i = 0; i < count; ++i) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        const auto value = static_cast<std::int64_t>(seed % 1000000);
        bucket.entries()[metrics2test::packedKey({std::to_string(i)})] =
            metrics2test::stats<std::int64_t>(1, value, value, value);
    }
    std::vector<const TimeBucketEntry<std::int64_t>*> entries;
    bucket.getEntries(entries);
    TypedTopXProcessor<std::int64_t, std::int64_t> processor;
    std::vector<const TimeBucketEntry<std::int64_t>*> selected;
    SummaryStatistics<std::int64_t> remainder;
    for (auto _ : state) {
        processor.process(entries, {TopXCriterion::MAX, TopXDirection::UPPER, limit}, selected,
                          remainder);
        benchmark::DoNotOptimize(selected.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(topXSelection)->Args({100000, 10})->Args({100000, 100000})->Unit(benchmark::kMicrosecond);

void reportCycle(benchmark::State& state)
{
    constexpr std::int64_t MINUTE_NANOS = 60'000'000'000;
    const auto metricCount = static_cast<int>(state.range(0));
    util::ManualClockProvider provider(100 * MINUTE_NANOS, true);
    MetricsClock clock(&provider, 60000);
    CodeModuleMetricRegistry registry(nullptr, 100000);
    CodeModuleMetricSubscriptionManager manager(nullptr, registry, clock, 2);
    CustomMetricsReportSerializer::Impl serializer(nullptr, {}, clock, {2, 1, 1});
    agent::communication::MessageAllocator allocator(64 << 20);
    std::vector<CodeModuleMetricSubscriptionManager::Subscription> subscriptions;
    for (int i = 0; i < metricCount; ++i) {
        subscriptions.push_back({"metric" + std::to_string(i), 1, 3, 1,
                                 static_cast<std::uint64_t>(i + 1), 2, 1, 10});
    }
    manager.update(subscriptions, 1);
    std::vector<std::shared_ptr<Metric<std::int64_t>>> metrics;
    for (const auto& s : subscriptions) {
        metrics.push_back(registry.getOrCreateIntegerMetric(
            {s.metricName, CodeModuleMetricsProvider::SORBANIXSDK, MetricType::INTEGER_GAUGE, 1}));
    }
    std::vector<std::string> keys;
    for (int d = 0; d < 50; ++d) {
        keys.push_back(metrics2test::packedKey({"host-" + std::to_string(d)}));
    }
    std::int64_t bucketIndex = 99;
    std::size_t cycleAllocations = 0;
    std::size_t messages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The recorder's work (a new bucket per metric) is not part of the cycle.
        for (auto& metric : metrics) {
            for (std::size_t d = 0; d < keys.size(); ++d) {
                metrics2test::record(*metric, bucketIndex, keys[d],
                                     metrics2test::stats<std::int64_t>(1, static_cast<std::int64_t>(d),
                                                                       static_cast<std::int64_t>(d),
                                                                       static_cast<std::int64_t>(d)));
            }
        }
        provider.setNanos((bucketIndex + 1) * MINUTE_NANOS);
        ++bucketIndex;
        const std::size_t before = benchsupport::allocations();
        state.ResumeTiming();
        serializer.reset();
        manager.collect(serializer);
        auto out = serializer.serialize(allocator);
        messages += out.size();
        state.PauseTiming();
        cycleAllocations += benchsupport::allocations() - before;
        out.clear();
        state.ResumeTiming();
    }
    state.counters["allocs/cycle"] = benchmark::Counter(static_cast<double>(cycleAllocations) /
                                                        static_cast<double>(state.iterations()));
    state.counters["messages/cycle"] =
        benchmark::Counter(static_cast<double>(messages) / static_cast<double>(state.iterations()));
}
BENCHMARK(reportCycle)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

} // namespace
