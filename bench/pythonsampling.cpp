// The stack-sample readers: a capture at the limits (1000 threads of 1000 frames) over an
// interpreter image laid out in this process's memory, the cost of one frame, how long the
// interpreter's creation of a code object waits while a capture holds the code registry, and a
// capture of a live CPython 3.12 with 50 parked threads (through the test-only sampling
// library, loaded by the interpreter itself).

#include "PythonChild.h"
#include "Skip.h"
#include "WaitUntil.h"

#include <SyntheticInterpreter.h>

#include <technology/python/PythonAgentFlags.h>
#include <technology/python/sampling/detail/SampleReaderImpl.h>

#include <instrumentation/core/MethodRegistry.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace tp = technology::python;
namespace sampling = technology::python::sampling;
using Layout = technology::python::sampling::layout::Py314;
using syntheticinterpreter::FakeInterpreterApi;

/// A reader of the 3.14 build over `threads` threads of `frames` distinct frames each, every
/// code object enlisted and every function registered by a first capture.
class CaptureSetup {
public:
    CaptureSetup(int threads, int frames) : m_api("3.14.0 (bench)")
    {
        m_store.setInteger(tp::flags::optionPythonStackSamplingFrameReadLimit, frames,
                           util::RuntimeConfig::PRIORITY_OPTION, false);
        m_store.setInteger(tp::flags::optionPythonStackSamplingThreadReadLimit, threads,
                           util::RuntimeConfig::PRIORITY_OPTION, false);
        std::vector<std::uintptr_t> codes;
        for (int i = 0; i < frames; ++i) {
            codes.push_back(m_image.code("Module.function_" + std::to_string(i),
                                         "/srv/app/module_" + std::to_string(i % 10) + ".py"));
        }
        for (int t = 0; t < threads; ++t) {
            m_image.thread(static_cast<std::uint64_t>(t + 1), m_image.chain(codes));
        }
        m_image.enlistAll();
        m_reader = sampling::detail::createSampleReader<Layout>(nullptr, *m_flags, m_methods);
        m_reader->capture(m_sample);
    }
    ~CaptureSetup()
    {
        m_reader.reset();
        FakeInterpreterApi::releaseRegistry();
    }

    void capture() { m_reader->capture(m_sample); }
    const sampling::CapturedInterpreterSample& sample() const { return m_sample; }
    std::uintptr_t someCode() const { return m_image.codes().front(); }

private:
    FakeInterpreterApi m_api;
    util::RuntimeConfig m_store;
    std::shared_ptr<tp::PythonAgentFlags> m_flags = tp::PythonAgentFlags::create(m_store);
    instrumentation::core::MethodRegistry m_methods;
    syntheticinterpreter::SyntheticInterpreter<Layout> m_image;
    std::unique_ptr<sampling::ISampleReader> m_reader;
    sampling::CapturedInterpreterSample m_sample;
};

void BM_CaptureSynthetic(benchmark::State& state)
{
    const auto threads = static_cast<int>(state.range(0));
    const auto frames = static_cast<int>(state.range(1));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (threads * frames > 10000) {
        // A capture at the limits takes minutes there: the figure is a Release build's.
        benchsupport::skip(state, "sanitizer build");
        return;
    }
#endif
    CaptureSetup setup(threads, frames);
    for (auto _ : state) {
        setup.capture();
        benchmark::DoNotOptimize(setup.sample().frames.data());
    }
    if (setup.sample().frames.size() != static_cast<std::size_t>(threads) * frames) {
        state.SkipWithError("the capture missed frames");
    }
    // Items are frames: the inverse rate is the cost of one frame (one frame copy, one code
    // copy, two string decodes and the registration of a known method).
    state.SetItemsProcessed(state.iterations() * threads * frames);
}
BENCHMARK(BM_CaptureSynthetic)
    ->Args({1, 1000})
    ->Args({1000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/// One interpreter thread creates code objects while the sampler thread captures 50 threads of
/// 100 frames every 10 ms: each iteration is one creation's code event, which waits for the
/// registry's lock as long as the capture under way still holds it.
void BM_CodeCreationDuringCaptures(benchmark::State& state)
{
    CaptureSetup setup(50, 100);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> captures{0};
    std::thread sampler([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            setup.capture();
            captures.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    if (!testsupport::waitUntil([&] { return captures.load() != 0; },
                                "the sampler's first capture")) {
        stop = true;
        sampler.join();
        state.SkipWithError("the sampler never captured");
        return;
    }
    double longest = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        FakeInterpreterApi::codeEvent(0, setup.someCode());
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(waited.count());
        longest = std::max(longest, waited.count());
        // The interpreter does other work between two creations.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    stop = true;
    sampler.join();
    state.counters["longest_wait_ms"] = longest * 1e3;
    state.counters["captures"] = static_cast<double>(captures.load());
}
BENCHMARK(BM_CodeCreationDuringCaptures)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The interpreter parks 50 threads three functions deep, makes the 3.12 reader and prints the
// mean nanoseconds of one capture, measured over argv[2] captures after a warm-up.
constexpr const char* kLiveScript = R"(
import ctypes, sys, threading
locked, free = ctypes.PyDLL(sys.argv[1]), ctypes.CDLL(sys.argv[1])
locked.zq_sampling_create.argtypes = [ctypes.c_int] * 5
locked.zq_sampling_create.restype = ctypes.c_void_p
free.zq_sampling_time_captures.argtypes = [ctypes.c_void_p, ctypes.c_int]
free.zq_sampling_time_captures.restype = ctypes.c_double
release = threading.Event()
def three(ready):
    ready.set()
    release.wait()
def two(ready):
    three(ready)
def one(ready):
    two(ready)
for _ in range(50):
    ready = threading.Event()
    threading.Thread(target=one, args=(ready,), daemon=True).start()
    ready.wait()
reader = locked.zq_sampling_create(2, 1000, 1000, 0, 0)
if not reader:
    sys.exit(3)
free.zq_sampling_time_captures(reader, 100)
print(free.zq_sampling_time_captures(reader, int(sys.argv[2])), flush=True)
import os
os._exit(0)
)";

void BM_CaptureLive312With50Threads(benchmark::State& state)
{
    const std::string python = benchsupport::releaseBuildPython(state, "3.12");
    if (python.empty()) {
        return;
    }
    benchsupport::timeInterpreterRuns(
        state, python, kLiveScript, std::string("'") + ZQ_PYTHON_SAMPLING_TEST_LIBRARY + "' 2000");
}
// One interpreter run is one iteration whose time is that of one capture.
BENCHMARK(BM_CaptureLive312With50Threads)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMicrosecond);

} // namespace
