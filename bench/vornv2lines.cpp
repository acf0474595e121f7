// Writing one vorn v2 report: 200 gauge metrics with 10 dimensions each (integers, a boolean,
// plain and quoted strings, a list), one reading per metric. Reported per line: the time
// (the "per_line" counter, in seconds) and the heap allocations ("allocs_per_line"); the report
// text is reused from one report to the next, as the module reuses its buffer.

#include "CountingAllocator.h"

#include <vornv2/MetricBuilder.h>
#include <vornv2/Resource.h>
#include <vornv2/VornV2Options.h>

#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int METRICS = 200;

std::vector<vornv2::Metric> reportMetrics(const std::shared_ptr<vornv2::VornV2Options>& options)
{
    std::vector<vornv2::Metric> metrics;
    for (int m = 0; m < METRICS; ++m) {
        vornv2::MetricBuilder builder(nullptr, options, vornv2::Type::gauge,
                                      "zq.bench.metric_" + std::to_string(m % 20),
                                      vornv2::type::NonBillable{});
        const auto add = [&](std::string_view key, const vornv2::Kvp& value) {
            builder.addDimension(vornv2::DimensionTarget::own, key, value, builder.keyHandler(),
                                 builder.dataHandler());
        };
        add("process.pid", 4000 + m);
        add("python.gc.generation", "gen" + std::to_string(m % 3));
        add("host.name", "worker-node-17.example.internal");
        add("container.id", "3f4e9a0c2b1d");
        add("k8s.namespace", "payments");
        add("k8s.pod.name", "api-7d9f8c6b5-x2kq9");
        add("service.version", "2.14.1");
        add("is.primary", m % 2 == 0);
        add("label", "say \"hi\" \\ there");
        add("tags", vornv2::Kvp::Strings{"blue", "canary"});
        metrics.push_back(builder.build());
    }
    return metrics;
}

void reportCounters(benchmark::State& state, std::size_t allocations)
{
    const double lines = static_cast<double>(state.iterations()) * METRICS;
    state.counters["per_line"] = benchmark::Counter(
        METRICS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_line"] = static_cast<double>(allocations) / lines;
}

/// Formatting the lines of 200 metrics that hold one reading each.
void BM_WriteReportLines(benchmark::State& state)
{
    util::RuntimeConfig config;
    auto options = std::make_shared<vornv2::VornV2Options>(config);
    std::vector<vornv2::Metric> metrics = reportMetrics(options);
    for (vornv2::Metric& metric : metrics) {
        metric.addPayload(12.5, vornv2::Metric::TimePoint(std::chrono::seconds(1700000000)));
    }
    std::string report;
    report.reserve(256 * 1024);
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        report.clear();
        auto out = std::back_inserter(report);
        for (const vornv2::Metric& metric : metrics) {
            fmt::format_to(out, "{}", metric);
        }
        benchmark::DoNotOptimize(report.data());
    }
    reportCounters(state, benchsupport::allocations() - before);
    state.counters["bytes_per_line"] = static_cast<double>(report.size()) / METRICS;
}
BENCHMARK(BM_WriteReportLines);

/// One whole send cycle per metric: a reading, the line, and the payloads cleared.
void BM_SampleWriteAndClear(benchmark::State& state)
{
    util::RuntimeConfig config;
    auto options = std::make_shared<vornv2::VornV2Options>(config);
    std::vector<vornv2::Metric> metrics = reportMetrics(options);
    std::string report;
    report.reserve(256 * 1024);
    std::int64_t second = 1700000000;
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        report.clear();
        auto out = std::back_inserter(report);
        const vornv2::Metric::TimePoint now{std::chrono::seconds(++second)};
        for (vornv2::Metric& metric : metrics) {
            metric.addPayload(42.0, now);
            fmt::format_to(out, "{}", metric);
            metric.clearPayloads();
        }
        benchmark::DoNotOptimize(report.data());
    }
    reportCounters(state, benchsupport::allocations() - before);
}
BENCHMARK(BM_SampleWriteAndClear);

/// Admitting the ten dimensions of one metric under the normalize handlers and building it.
void BM_BuildMetricWithTenDimensions(benchmark::State& state)
{
    util::RuntimeConfig config;
    auto options = std::make_shared<vornv2::VornV2Options>(config);
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(reportMetrics(options));
    }
    state.counters["allocs_per_metric"] =
        static_cast<double>(benchsupport::allocations() - before) /
        (static_cast<double>(state.iterations()) * METRICS);
    state.counters["per_metric"] = benchmark::Counter(
        METRICS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BuildMetricWithTenDimensions);

} // namespace
