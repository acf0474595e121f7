// Method nodes on a running path: one method enter and exit (the per-call cost of an
// instrumented function), and a whole request of path start, ten nested methods and path end
// with the release of the sending cycle. Nodes come from the node pool, so the steady state
// must not allocate: this binary counts every global operator new and reports the count per
// iteration; the enter-and-exit benchmark fails when an iteration allocates.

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

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

std::atomic<std::size_t> g_allocations{0};

} // namespace

void* operator new(std::size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size == 0 ? 1 : size);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace {

struct Core : correlationtest::CorrelationCollaborators {
    Core() { core = build(config, correlation::CorrelationStartupConfig{}, log); }
    util::RuntimeConfig config;
    util::NoLog log;
    std::unique_ptr<correlation::Correlation> core;
};

correlation::HTrelline startPath(correlation::Correlation& core)
{
    correlation::SubPathUniquePtr path = core.allocateSubPath();
    path->setTagId(core.nextTagId());
    path->start(core, correlation::SubPath::Type::PATH, {});
    return core.accessor().startPathProcessing(core, 1, path, false);
}

void endPath(correlation::Correlation& core, correlation::HTrelline h)
{
    correlation::PathAccessGuard guard;
    correlation::SubPath* p = core.accessor().accessPath(core, h, guard, "endPath");
    if (p != nullptr) {
        p->end(core, std::chrono::nanoseconds(1));
    }
    core.accessor().endPath(core, h, guard);
}

void releaseFinished(correlation::Correlation& core, std::vector<correlation::SubPath*>& finished)
{
    core.accessor().takeFinishedPaths(finished);
    for (correlation::SubPath* p : finished) {
        core.releaseSubPath(p);
    }
}

/// The exported enter: the next serial number, the caller's method, times measured here.
correlation::MethodNodeParameter enterParameter(correlation::Correlation& core)
{
    correlation::MethodNodeParameter p;
    p.serialNo = core.nextNodeSerialNo();
    p.methodValue = 1;
    p.methodId = 42;
    p.cpuTime = -1000;
    return p;
}

/// A path with an open root node, so that each node of the benchmark is a child as in a real
/// request.
correlation::HTrelline startPathWithRoot(correlation::Correlation& core)
{
    const correlation::HTrelline h = startPath(core);
    core.methodEnter(h, enterParameter(core), true);
    return h;
}

void BM_MethodEnterExit(benchmark::State& state)
{
    Core core;
    correlation::HTrelline h = startPathWithRoot(*core.core);
    std::vector<correlation::SubPath*> finished;
    std::int64_t n = 0;
    // The sending cycle sends and returns finished nodes; without it a path would run into
    // its node limit. Stand in for it every 4096 nodes.
    const auto cycle = [&] {
        endPath(*core.core, h);
        releaseFinished(*core.core, finished);
        h = startPathWithRoot(*core.core);
    };
    const auto enterExit = [&] {
        correlation::MethodNodeParameter p = enterParameter(*core.core);
        benchmark::DoNotOptimize(core.core->methodEnter(h, p, true));
        p.methodValue = 0;
        p.methodId = 0;
        benchmark::DoNotOptimize(core.core->methodExitInternal(h, p, false));
    };
    // Warm-up: the pool holds the nodes of one cycle afterwards.
    for (int i = 0; i < 2 * 4096; ++i) {
        enterExit();
        if ((++n & 4095) == 0) {
            cycle();
        }
    }
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        enterExit();
        if ((++n & 4095) == 0) {
            state.PauseTiming();
            cycle();
            state.ResumeTiming();
        }
    }
    const std::size_t allocations = g_allocations.load() - before;
    state.counters["allocs/iter"] = benchmark::Counter(static_cast<double>(allocations) /
                                                       static_cast<double>(state.iterations()));
    if (allocations != 0) {
        state.SkipWithError("method enter and exit allocated in the steady state");
    }
}
BENCHMARK(BM_MethodEnterExit);

void BM_PathWithTenNestedMethods(benchmark::State& state)
{
    Core core;
    std::vector<correlation::SubPath*> finished;
    finished.reserve(1024);
    std::array<std::uint32_t, 10> serials{};
    std::int64_t n = 0;
    const auto request = [&] {
        const correlation::HTrelline h = startPath(*core.core);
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
        endPath(*core.core, h);
        // The sending cycle releases finished paths in batches.
        if ((++n & 255) == 0) {
            releaseFinished(*core.core, finished);
        }
    };
    for (int i = 0; i < 512; ++i) {
        request();
    }
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        request();
    }
    state.counters["allocs/iter"] =
        benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                           static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PathWithTenNestedMethods);

} // namespace
