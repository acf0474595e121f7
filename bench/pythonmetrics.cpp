// Cost of handing one Python measurement to a metric collector, as the metric exports' content
// handlers do for every report: the store rule, then one copy under the collector's spin lock.
#include <technology/python/PythonAgentFlags.h>
#include <technology/python/metrics/PythonMetricsCollector.h>

#include <agent/AgentCapability.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

namespace {

namespace tp = technology::python;
namespace tpm = technology::python::metrics;

class QuietLog : public util::Log {
public:
    QuietLog() : Log(LEVEL_FINEST) {}
    void write(const std::string&, int) override {}
};

struct Rig {
    Rig()
        : flags(tp::PythonAgentFlags::create(store)),
          collector(
              "VornV2", &log, flags,
              tpm::makeVornV2Predicate([] { return true; }, flags->optionEnableVornV2ModuleNative,
                                       [] {
                                           return static_cast<std::uint16_t>(agent::capabilityBit(
                                               agent::AgentCapability::Metrics_TechSpecific));
                                       }))
    {
        store.setBoolean("optionEnableVornV2ModuleNative", true,
                         util::RuntimeConfig::PRIORITY_HIGHEST, false);
    }

    util::RuntimeConfig store;
    QuietLog log;
    std::shared_ptr<tp::PythonAgentFlags> flags;
    tpm::PythonMetricsCollector collector;
};

tpm::PythonGcMeasurement gcMeasurement(std::uint64_t n)
{
    tpm::PythonGcMeasurement m;
    m.pid = 1234;
    m.metrics.collectionCount = {n, n / 10, n / 100};
    m.metrics.collectedObjects = {n * 3, n, 1};
    return m;
}

// The steady state of a reader that is late: the buffer is full and each store overwrites.
void BM_PythonMetricsCollectorStoreGc(benchmark::State& state)
{
    static Rig* rig = nullptr;
    if (state.thread_index() == 0) {
        rig = new Rig();
        for (std::uint64_t i = 0; i < tpm::PythonMetricsCollector::CAPACITY; ++i) {
            rig->collector.storeGcMetrics(gcMeasurement(i));
        }
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
        rig->collector.storeGcMetrics(gcMeasurement(++n));
    }
    if (state.thread_index() == 0) {
        delete rig;
        rig = nullptr;
    }
}
BENCHMARK(BM_PythonMetricsCollectorStoreGc)->Threads(1)->Threads(4)->UseRealTime();

// A refused store (the kind switched off): the rule and nothing else.
void BM_PythonMetricsCollectorRefusedStore(benchmark::State& state)
{
    Rig rig;
    rig.store.setBoolean("debugPythonDisableGcMetrics", true, util::RuntimeConfig::PRIORITY_HIGHEST,
                         false);
    std::uint64_t n = 0;
    for (auto _ : state) {
        rig.collector.storeGcMetrics(gcMeasurement(++n));
    }
}
BENCHMARK(BM_PythonMetricsCollectorRefusedStore);

// One reporting period of a busy process: 100 stores and the reader's drain, per iteration.
void BM_PythonMetricsCollectorFillAndDrain(benchmark::State& state)
{
    Rig rig;
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < tpm::PythonMetricsCollector::CAPACITY; ++i) {
            rig.collector.storeGcMetrics(gcMeasurement(i));
        }
        benchmark::DoNotOptimize(rig.collector.getGcMetrics());
    }
    state.SetItemsProcessed(state.iterations() *
                            static_cast<std::int64_t>(tpm::PythonMetricsCollector::CAPACITY));
}
BENCHMARK(BM_PythonMetricsCollectorFillAndDrain);

} // namespace
