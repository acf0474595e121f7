// A path's way through the accessor as the tracing API walks it: a sub-path from the pool is
// started, put into a slot (handle out), looked up by its handle, ended into the lane's
// finished vector and released by the sending cycle. Single-threaded (the per-path cost) and
// with 8 threads on 4 and on 1 shared lane (lane contention).

#include "PathCore.h"

#include <CorrelationTestSupport.h>
#include <correlation/Correlation.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/core/CorrelationState.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <osapi/ICurrentThreadCpuTime.h>
#include <osapi/clocks/StdChronoSteadyClock.h>
#include <util/ManualClockProvider.h>
#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

struct Core : benchsupport::CorrelationCore {
    explicit Core(int lanes)
        : CorrelationCore([lanes](util::RuntimeConfig& options) {
              options.setInteger("correlation.subPathAccessorLaneCnt", lanes, 100, false);
          })
    {
    }
};

void startAndEnd(correlation::Correlation& core, std::uint32_t selector)
{
    correlationtest::endPlainPath(core, correlationtest::startPlainPath(core, selector));
}

void BM_PathStartEndThroughHandle(benchmark::State& state)
{
    Core core(4);
    std::vector<correlation::SubPath*> finished;
    finished.reserve(1024);
    std::int64_t n = 0;
    for (auto _ : state) {
        startAndEnd(*core.core, 1);
        if ((++n & 255) == 0) {
            correlationtest::releaseFinishedPaths(*core.core, finished);
        }
    }
}
BENCHMARK(BM_PathStartEndThroughHandle);

template <int LANES>
void BM_LaneContention(benchmark::State& state)
{
    static std::unique_ptr<Core> core;
    if (state.thread_index() == 0) {
        core = std::make_unique<Core>(LANES);
    }
    // Threads wait for thread 0's setup at the first iteration of the loop.
    std::vector<correlation::SubPath*> finished;
    finished.reserve(4096);
    std::int64_t n = 0;
    const auto selector = static_cast<std::uint32_t>(state.thread_index());
    for (auto _ : state) {
        startAndEnd(*core->core, selector);
        if ((++n & 255) == 0) {
            correlationtest::releaseFinishedPaths(*core->core, finished);
        }
    }
    if (state.thread_index() == 0) {
        core.reset();
    }
}
BENCHMARK(BM_LaneContention<4>)->Threads(8)->UseRealTime();
BENCHMARK(BM_LaneContention<1>)->Threads(8)->UseRealTime();

} // namespace
