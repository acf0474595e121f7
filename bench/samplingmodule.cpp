// The sampler: what share of a busy CPython 3.12's CPU (20 threads running Python code) the
// capture loop of the sampler thread takes at 1000 ms and at 10 ms (through the test-only
// sampling library, loaded by the interpreter itself), and how the cycle starts of the
// sampling module's own thread spread around the rate against the ±2.5 % jitter.

#include "PythonChild.h"

#include <technology/python/PythonAgent.h>
#include <technology/python/sampling/SamplingModule.h>

#include <agent/AgentCapability.h>
#include <agent/Configuration.h>
#include <agent/config/structured/ConfigHandles.h>
#include <agent/config/structured/ConfigHive.h>
#include <util/ForkableLog.h>
#include <util/RuntimeConfig.h>

#include "../native/shared/libagent/test/AgentTestSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>


namespace {

namespace tp = technology::python;
namespace tps = technology::python::sampling;

// argv: library, rate in ms, seconds measured. 20 threads run Python code three calls deep;
// the 3.12 reader's capture loop runs at the rate; prints the loop thread's time on the CPU as
// a percentage of the process's CPU time over the window.
constexpr const char* kBusyScript = R"(
import ctypes, os, sys, threading, time
library, rate, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
locked, free = ctypes.PyDLL(library), ctypes.CDLL(library)
locked.zq_sampling_create.argtypes = [ctypes.c_int] * 5
locked.zq_sampling_create.restype = ctypes.c_void_p
free.zq_sampling_start_loop.argtypes = [ctypes.c_void_p, ctypes.c_int]
stop = False
def three():
    x = 0
    while not stop:
        x += sum(range(50))
def two():
    three()
def one():
    two()
for _ in range(20):
    threading.Thread(target=one, daemon=True).start()
time.sleep(0.2)
reader = locked.zq_sampling_create(2, 1000, 1000, 0, 0)
if not reader:
    sys.exit(3)
before = set(os.listdir('/proc/self/task'))
free.zq_sampling_start_loop(reader, rate)
time.sleep(0.05)
loop = [t for t in os.listdir('/proc/self/task') if t not in before][0]
def on_cpu():
    with open('/proc/self/task/%s/schedstat' % loop) as f:
        return int(f.read().split()[0])
s0, p0 = on_cpu(), time.process_time_ns()
time.sleep(seconds)
s1, p1 = on_cpu(), time.process_time_ns()
print(100.0 * (s1 - s0) / (p1 - p0), flush=True)
os._exit(0)
)";

void BM_SamplerCpuShareBusy312With20Threads(benchmark::State& state)
{
    const std::string python = benchsupport::releaseBuildPython(state, "3.12");
    if (python.empty()) {
        return;
    }
    const auto rate = static_cast<int>(state.range(0));
    const double seconds = rate >= 1000 ? 10.0 : 3.0;
    const std::string arguments = std::string("'") + ZQ_PYTHON_SAMPLING_TEST_LIBRARY + "' " +
                                  std::to_string(rate) + " " + std::to_string(seconds);
    double percent = -1;
    for (auto _ : state) {
        const std::optional<double> figure =
            benchsupport::interpreterFigure(state, python, kBusyScript, arguments);
        if (!figure.has_value()) {
            return;
        }
        percent = *figure;
        state.SetIterationTime(seconds);
    }
    state.counters["sampler_cpu_percent"] = percent;
}
BENCHMARK(BM_SamplerCpuShareBusy312With20Threads)
    ->Arg(1000)
    ->Arg(10)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

/// Notes when each capture begins.
class StampingReader final : public tps::ISampleReader {
public:
    explicit StampingReader(std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> s)
        : m_stamps(std::move(s))
    {
    }
    void capture(tps::CapturedInterpreterSample& out) override
    {
        m_stamps->push_back(std::chrono::steady_clock::now());
        out.threads.clear();
        out.frames.clear();
    }

private:
    std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> m_stamps;
};

class SamplingAgent : public tp::PythonAgent {
public:
    using PythonAgent::PythonAgent;
    ~SamplingAgent() override
    {
        try {
            shutdown();
        } catch (...) {
        }
    }
    std::uint16_t getAgentCapabilities() const override
    {
        return static_cast<std::uint16_t>(
            agent::capabilityBit(agent::AgentCapability::CpuSampling));
    }
    bool isClusterTimeAvailable() const override { return true; }
};

void ignoreText(const char*) {}

/// The module's own thread at the rate (the autosensor switched on by the server, no thread
/// registered): the gaps between cycle starts against the bounds the jitter allows.
void BM_CycleStartSpread(benchmark::State& state)
{
    const auto rate = static_cast<int>(state.range(0));
    const int cycles = rate >= 1000 ? 8 : 400;
    auto log = std::make_shared<util::ForkableLog>(false);
    log->setConsoleLogLevel(util::Log::LEVEL_NONE);
    log->setFileLogLevel(util::Log::LEVEL_NONE);
    auto configuration = agenttestsupport::makePythonConfiguration(log, "bench");
    configuration->detectedPaths.dataStoragePath = agenttestsupport::scratchLogDirectory();
    configuration->enableHostnameResolution = false;
    auto agent = agent::makeAgent<SamplingAgent>(log, std::move(configuration),
                                                 tp::PyAbiId::cpy312, &ignoreText, nullptr, false);
    agent->getRuntimeConfig().setBoolean("optionPythonStackSamplingAutoSensorEnabled", true, 100,
                                         false);
    agent->getRuntimeConfig().setInteger("optionPythonStackSamplingAmbientSampleRateMillis", rate,
                                         100, false);

    std::vector<double> gapsMs;
    for (auto _ : state) {
        auto stamps = std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
        stamps->reserve(static_cast<std::size_t>(cycles) + 8);
        agent->samplingModule = std::make_unique<tps::SamplingModule>(
            agent.get(), false, false, true, agent::ProcessType::DEFAULT,
            std::make_unique<StampingReader>(stamps));
        const auto start = std::chrono::steady_clock::now();
        agent->getConfiguration()
            ->hub.resolveHive(agent::config::structured::CONFIG_HIVE_1)
            .update(R"({"agentOptionMap":{"autoSensor.enabled":true}})");
        // The reader writes the stamps on the sampler thread; they are read after its join.
        std::this_thread::sleep_for(std::chrono::milliseconds(rate) * (cycles + 1));
        agent->samplingModule.reset();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        for (std::size_t i = 1; i < stamps->size(); ++i) {
            gapsMs.push_back(
                std::chrono::duration<double, std::milli>((*stamps)[i] - (*stamps)[i - 1])
                    .count());
        }
    }
    if (gapsMs.empty()) {
        state.SkipWithError("no two cycles");
        return;
    }
    const auto [low, high] = std::minmax_element(gapsMs.begin(), gapsMs.end());
    const double mean = std::accumulate(gapsMs.begin(), gapsMs.end(), 0.0) /
                        static_cast<double>(gapsMs.size());
    double squares = 0;
    for (const double gap : gapsMs) {
        squares += (gap - mean) * (gap - mean);
    }
    // The jitter alone allows [0.975, 1.025] of the rate, truncated to whole milliseconds; the
    // rest is the cycle's own time and the wake-up's lateness.
    const double lowest = std::floor(0.975 * rate);
    const double highest = std::floor(1.025 * rate);
    const auto inside = std::count_if(gapsMs.begin(), gapsMs.end(), [&](double gap) {
        return gap >= lowest && gap < highest + 1.0;
    });
    state.counters["gaps"] = static_cast<double>(gapsMs.size());
    state.counters["gap_min_ms"] = *low;
    state.counters["gap_mean_ms"] = mean;
    state.counters["gap_max_ms"] = *high;
    state.counters["gap_stddev_ms"] = std::sqrt(squares / static_cast<double>(gapsMs.size()));
    state.counters["jitter_bound_low_ms"] = lowest;
    state.counters["jitter_bound_high_ms"] = highest;
    state.counters["share_within_bounds"] =
        static_cast<double>(inside) / static_cast<double>(gapsMs.size());
}
BENCHMARK(BM_CycleStartSpread)
    ->Arg(10)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
