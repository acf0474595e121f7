// Method nodes on a running path: one method enter and exit (the per-call cost of an
// instrumented function), a whole request of path start, ten nested methods and path end
// with the release of the sending cycle, and one node's own life (create, enter, exit,
// release) on the node pool. Nodes come from the node pool, so the steady state
// must not allocate: this binary counts every global operator new and reports the count per
// iteration; the enter-and-exit benchmark fails when an iteration allocates.

#include "PathCore.h"

#include <CorrelationTestSupport.h>
#include <correlation/Correlation.h>
#include <correlation/MethodNodeParameter.h>
#include <correlation/PathAccessGuard.h>
#include <correlation/node/NodePool.h>
#include <correlation/subpath/SubPath.h>
#include <correlation/subpath/SubPathAccessor.h>

#include <util/NoLog.h>
#include <util/RuntimeConfig.h>

#include <benchmark/benchmark.h>

#include "CountingAllocator.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

using Core = benchsupport::CorrelationCore;

using correlationtest::endPlainPath;
using correlationtest::releaseFinishedPaths;
using correlationtest::startPlainPath;

using benchsupport::enterParameter;

/// A path with an open root node, so that each node of the benchmark is a child as in a real
/// request.
correlation::HTrelline startPathWithRoot(correlation::Correlation& core)
{
    const correlation::HTrelline h = startPlainPath(core);
    core.methodEnter(h, enterParameter(core), true);
    return h;
}

/// With range(0) set, the caller supplies the times (no clock read in the core), which shows
/// the core's own cost apart from the two reads of the Correlation's clock.
void BM_MethodEnterExit(benchmark::State& state)
{
    const bool givenTimes = state.range(0) != 0;
    std::int64_t fakeTime = 1'000'000;
    Core core;
    correlation::HTrelline h = startPathWithRoot(*core.core);
    std::vector<correlation::SubPath*> finished;
    std::int64_t n = 0;
    // The sending cycle sends and returns finished nodes; without it a path would run into
    // its node limit. Stand in for it every 256 nodes.
    const auto cycle = [&] {
        endPlainPath(*core.core, h);
        releaseFinishedPaths(*core.core, finished);
        h = startPathWithRoot(*core.core);
    };
    const auto enterExit = [&] {
        correlation::MethodNodeParameter p = enterParameter(*core.core);
        if (givenTimes) {
            p.time = fakeTime;
            fakeTime += 100;
        }
        benchmark::DoNotOptimize(core.core->methodEnter(h, p, true));
        p.methodValue = 0;
        p.methodId = 0;
        if (givenTimes) {
            p.time = fakeTime;
        }
        benchmark::DoNotOptimize(core.core->methodExitInternal(h, p, false));
    };
    // Warm-up: the pool holds the nodes of one cycle afterwards.
    for (int i = 0; i < 2 * 4096; ++i) {
        enterExit();
        if ((++n & 255) == 0) {
            cycle();
        }
    }
    const std::size_t before = benchsupport::allocations();
    std::size_t cycleAllocations = 0; // the path's end, release and start are not counted
    for (auto _ : state) {
        enterExit();
        if ((++n & 255) == 0) {
            state.PauseTiming();
            const std::size_t cycleStart = benchsupport::allocations();
            cycle();
            cycleAllocations += benchsupport::allocations() - cycleStart;
            state.ResumeTiming();
        }
    }
    const std::size_t allocations = benchsupport::allocations() - before - cycleAllocations;
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocations) /
                                                       static_cast<double>(state.iterations()));
    if (allocations != 0) {
        state.SkipWithError("method enter and exit allocated in the steady state");
    }
}
BENCHMARK(BM_MethodEnterExit)->ArgName("givenTimes")->Arg(0)->Arg(1);

void BM_PathWithTenNestedMethods(benchmark::State& state)
{
    Core core;
    std::vector<correlation::SubPath*> finished;
    finished.reserve(1024);
    std::array<std::uint32_t, 10> serials{};
    std::int64_t n = 0;
    const auto request = [&] {
        const correlation::HTrelline h = startPlainPath(*core.core);
        for (std::uint32_t& serial : serials) {
            const correlation::MethodNodeParameter p = enterParameter(*core.core);
            serial = p.serialNo;
            core.core->methodEnter(h, p, true);
        }
        for (auto it = serials.rbegin(); it != serials.rend(); ++it) {
            correlation::MethodNodeParameter p;
            p.serialNo = *it;
            p.cpuTime = -1000;
            core.core->methodExitInternal(h, p, false);
        }
        endPlainPath(*core.core, h);
        // The sending cycle releases finished paths in batches.
        if ((++n & 255) == 0) {
            releaseFinishedPaths(*core.core, finished);
        }
    };
    for (int i = 0; i < 512; ++i) {
        request();
    }
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        request();
    }
    state.counters["allocs/iter"] =
        benchmark::Counter(static_cast<double>(benchsupport::allocations() - before) /
                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PathWithTenNestedMethods);

/// One node's life on its own: taken from the pool, entered below an open parent, exited
/// (duration and CPU time folded into the parent), its resources released and the node given
/// back. The pool keeps the freed node, so the steady state must not allocate.
void BM_NodeCreateEnterExitRelease(benchmark::State& state)
{
    Core core;
    const correlation::HTrelline h = startPathWithRoot(*core.core);
    correlation::SubPath* path = core.core->accessor().find(h).first;
    if (path == nullptr) {
        state.SkipWithError("no path");
        return;
    }
    correlation::NodePool& pool = core.core->nodePool();
    correlation::Node* parent = path->currentNode();
    std::int64_t time = 1'000'000;
    const auto life = [&] {
        correlation::Node::UniquePtr node = pool.take();
        if (!node) {
            return false;
        }
        node->type = correlation::Node::Method;
        node->methodId = 42;
        node->parent = parent;
        node->depth = 1;
        node->entryTime = time;
        node->entryCpuTime = time / 2;
        time += 1000;
        node->setExitTimes(*core.core, *path, parent, time, time / 2 + 300);
        node->setCompleted();
        node->releaseResources(*core.core, path);
        return true;
    };
    for (int i = 0; i < 1024; ++i) {
        life();
    }
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(life());
    }
    const std::size_t allocations = benchsupport::allocations() - before;
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocations) /
                                                       static_cast<double>(state.iterations()));
    if (allocations != 0) {
        state.SkipWithError("a node's life cycle allocated in the steady state");
    }
    endPlainPath(*core.core, h);
}
BENCHMARK(BM_NodeCreateEnterExitRelease);

/// The node pool alone, shared by all threads of the run: each iteration takes four nodes and
/// gives them back, as a thread entering and leaving nested methods does. With 8 threads the
/// figure shows whether takes and give-backs of different threads contend.
void BM_NodePoolTakeGiveBack(benchmark::State& state)
{
    static std::atomic<std::uint32_t> limit{1'000'000};
    static correlation::CorrelationState::PoolData poolData;
    static std::unique_ptr<correlation::NodePool> pool;
    if (state.thread_index() == 0) {
        pool = std::make_unique<correlation::NodePool>(&limit, &poolData);
    }
    // The benchmark's start barrier orders the set-up before every thread's first iteration.
    std::array<correlation::Node::UniquePtr, 4> held;
    for (auto _ : state) {
        for (correlation::Node::UniquePtr& node : held) {
            node = pool->take();
        }
        benchmark::DoNotOptimize(held.data());
        for (correlation::Node::UniquePtr& node : held) {
            node.reset();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(held.size()));
}
BENCHMARK(BM_NodePoolTakeGiveBack)->Threads(1)->Threads(8)->UseRealTime();

} // namespace
