// The root-path gate on the path start, and the sampling decision of a path's first node.

#include <CorrelationTestSupport.h>

#include <correlation/RootPathGate.h>
#include <correlation/sampling/Entry.h>
#include <correlation/sampling/SamplingController.h>
#include <correlation/subpath/TraceCaptureReason.h>

#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

namespace {

using namespace correlation;

// One gate shared by all threads, as the tracing core has it.
RootPathGate& sharedGate(std::uint32_t exponent)
{
    static RootPathGate gate;
    static const bool configured = (gate.configure(exponent), true);
    (void)configured;
    return gate;
}

void BM_RootPathGateOff(benchmark::State& state)
{
    RootPathGate gate;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gate.allow());
    }
}
BENCHMARK(BM_RootPathGateOff);

void BM_RootPathGate(benchmark::State& state)
{
    RootPathGate& gate = sharedGate(3);
    std::int64_t allowed = 0;
    for (auto _ : state) {
        allowed += gate.allow() ? 1 : 0;
    }
    state.counters["allowed"] =
        benchmark::Counter(static_cast<double>(allowed), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RootPathGate);
BENCHMARK(BM_RootPathGate)->Threads(4);

void BM_RootPathGateByPathInfo(benchmark::State& state)
{
    RootPathGate& gate = sharedGate(3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(gate.allow(5 << 16));
    }
}
BENCHMARK(BM_RootPathGateByPathInfo);

void BM_EntryShouldSample(benchmark::State& state)
{
    sampling::Entry entry(sampling::SamplingKey{}, 0, sampling::AnalyzerType::None,
                          TraceCaptureReason::ATM, std::nullopt);
    entry.setExponent(3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(entry.shouldSample(-1));
    }
}
BENCHMARK(BM_EntryShouldSample);

// One root path's adaptive decision: notify the controller and ask its entry.
void BM_ControllerNotify(benchmark::State& state)
{
    util::RuntimeConfig config;
    util::NoLog log;
    correlationtest::CorrelationCollaborators collaborators;
    auto core = collaborators.build(config, CorrelationStartupConfig{}, log);
    sampling::SamplingController controller(std::make_shared<sampling::SamplingControllerKey>(1));
    std::uint64_t hash = 0;
    for (auto _ : state) {
        sampling::SamplingKey key;
        key.hash = (hash++ & 63) + 1;
        const sampling::NotifyResult result =
            controller.notify(*core, key, sampling::AnalyzerType::MethodOnly, nullptr);
        benchmark::DoNotOptimize(result.entry->shouldSample(-1));
    }
}
BENCHMARK(BM_ControllerNotify);

} // namespace
