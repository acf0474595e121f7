// The Python runtime metrics on their metric threads, for a forking server with 64 processes
// that report: one measuring cycle of the timeseries module (drain, contribute, aggregate and
// book the fourteen series), and composing the vorn v2 lines of the three providers.
#include <technology/python/PythonAgentFlags.h>
#include <technology/python/metrics/PythonMetricsCollector.h>
#include <technology/python/metrics/PythonMetricsProviders.h>
#include <technology/python/metrics/PythonTimeseriesModule.h>

#include <agent/metrics/IMetricsDispatcher.h>
#include <agent/metrics/TimeSeriesObject.h>
#include <agent/vornv2/Interval.h>
#include <osapi/Info.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <AgentDouble.h>
#include <ManualOsClock.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace tp = technology::python;
namespace tpm = technology::python::metrics;

constexpr std::uint32_t PROCESSES = 64;

class QuietLog : public util::Log {
public:
    QuietLog() : Log(LEVEL_INFO) {}
    void write(const std::string&, int) override {}
};

/// Creates real series; the benchmark runs the measuring calls itself.
class SeriesOnlyDispatcher final : public agent::metrics::IMetricsDispatcher {
public:
    const std::string& getName() const override { return m_name; }
    void setDebugProperty(const util::RuntimeBooleanProperty*) override {}
    void init(const agent::metrics::MetricsDispatcherOptions&, agent::IAgentModule*) override {}
    void init(const agent::metrics::MetricsDispatcherOptions&, util::RuntimeConfig&, util::Log*,
              agent::metrics::MeasuringClock&, util::IClockProvider&,
              agent::communication::PeriodicMessageCenter&, std::uint64_t, std::uint64_t) override
    {
    }
    std::uint64_t getSamplingInterval() const override { return 10000; }
    std::uint64_t getSendingInterval() const override { return 60000; }
    void startSampling(const MeasureFnPtr&) override {}
    agent::metrics::TimeSeriesObjectHandle
    addTimeSeries(const agent::metrics::TimeSeriesObject::Options& options) override
    {
        return std::make_shared<agent::metrics::TimeSeriesObject>(options, nullptr);
    }
    void removeTimeSeries(const agent::metrics::TimeSeriesObjectHandle&) override {}
    osapi::IClock::time_point now() const override { return {}; }

private:
    std::string m_name = "bench";
};

class BenchModule final : public tpm::PythonTimeseriesModule {
public:
    using PythonTimeseriesModule::PythonTimeseriesModule;
    std::unique_ptr<agent::metrics::IMetricsDispatcher> createMetricsDispatcher() override
    {
        return std::make_unique<SeriesOnlyDispatcher>();
    }
};

struct Rig {
    Rig()
    {
        agent.log = &log;
        agent.runtime = &store;
    }

    util::IClockProvider::time_point at(std::int64_t nanos)
    {
        return util::IClockProvider::time_point(std::chrono::nanoseconds(nanos));
    }

    /// One measurement of every kind from each of the 64 processes.
    void report(tpm::PythonMetricsCollector& collector, std::int64_t nanos)
    {
        for (std::uint32_t pid = 1000; pid < 1000 + PROCESSES; ++pid) {
            tpm::PythonGcMeasurement gc;
            gc.pid = pid;
            gc.timePoint = at(nanos);
            const auto n = static_cast<std::uint64_t>(nanos / 1000 + pid);
            gc.metrics.collectionCount = {n, n / 10, n / 100};
            gc.metrics.collectedObjects = {n * 3, n, 1};
            gc.metrics.uncollectableObjects = {1, 0, 0};
            gc.metrics.collectionTimeMs = {n / 7, n / 70, n / 700};
            collector.storeGcMetrics(gc);
            tpm::PythonHeapMeasurement heap;
            heap.pid = pid;
            heap.timePoint = at(nanos);
            heap.metrics.allocatedBlocks = n;
            collector.storeHeapMetrics(heap);
            tpm::PythonThreadMeasurement threads;
            threads.pid = pid;
            threads.timePoint = at(nanos);
            threads.metrics.active = 4;
            collector.storeThreadMetrics(threads);
        }
    }

    util::RuntimeConfig store;
    QuietLog log;
    std::shared_ptr<tp::PythonAgentFlags> flags = tp::PythonAgentFlags::create(store);
    agentdouble::AgentDouble agent;
};

// One measuring cycle of the timeseries module over 64 processes: the 192 stores that fill
// the collector (as the content handlers make them) are in the figure too; the
// pythonmetrics benchmark gives the cost of one store alone.
void BM_PythonTimeseriesCycle64Processes(benchmark::State& state)
{
    Rig rig;
    tpm::PythonMetricsCollector collector("TimeSeriesV3", &rig.log, rig.flags,
                                          [](bool disabled) { return !disabled; });
    testsupport::ManualOsClock steady(1'000'000'000);
    BenchModule module(&rig.log, rig.flags, &collector, std::chrono::seconds(10), &steady);
    module.init(&rig.agent);
    std::int64_t nanos = 1'000'000'000;
    for (auto _ : state) {
        nanos += 1'000'000;
        steady.set(nanos);
        rig.report(collector, nanos);
        module.measure({}, {});
    }
    benchmark::DoNotOptimize(module.threadTimeseries()->getLastSample());
    state.SetItemsProcessed(state.iterations() * PROCESSES);
}
BENCHMARK(BM_PythonTimeseriesCycle64Processes);

// The vorn v2 lines of the GC, thread and heap providers with one measurement from each of 64
// processes booked (12 + 1 + 1 series per process): what the module composes per report.
void BM_PythonVornV2Compose64Processes(benchmark::State& state)
{
    Rig rig;
    tpm::PythonMetricsCollector collector("VornV2", &rig.log, rig.flags,
                                          [](bool disabled) { return !disabled; });
    std::vector<std::unique_ptr<agent::vornv2::Provider>> providers;
    providers.push_back(tpm::createPythonGcMetricsProvider(&rig.agent, rig.flags, collector));
    providers.push_back(tpm::createPythonThreadMetricsProvider(&rig.agent, rig.flags, collector));
    providers.push_back(tpm::createPythonHeapMetricsProvider(&rig.agent, rig.flags, collector));
    rig.report(collector, 5'000'000'000);
    const agent::vornv2::Interval interval;
    const osapi::Info info;
    for (auto& provider : providers) {
        provider->addPayloads(interval, info);
    }
    std::string report;
    for (auto _ : state) {
        report.clear();
        for (const auto& provider : providers) {
            provider->composeMetrics(std::back_inserter(report));
        }
        benchmark::DoNotOptimize(report.data());
    }
    state.counters["bytes"] = static_cast<double>(report.size());
    state.SetItemsProcessed(state.iterations() * PROCESSES);
}
BENCHMARK(BM_PythonVornV2Compose64Processes);

} // namespace
