// The records that the processes of a forking server share: the workers' change test (one
// unlocked 64-bit load), an uncontended read lock, an unchanged read of the sub-path resource
// attributes (no new parse, no allocation beyond the returned copy), and forked readers
// against one writer (reads per second, and the writer's stores keep coming).

#include "CountingAllocator.h"

#include <agent/multiprocess/RecordLock.h>
#include <agent/multiprocess/SharedMemoryManager.h>
#include <agent/multiprocess/SharedRuntimeConfiguration.h>
#include <agent/multiprocess/SubPathResourceAttributesSyncManager.h>

#include <AgentDouble.h>

#include <ForkedChildren.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

namespace {

using agent::multiprocess::RecordLock;
using agent::multiprocess::SharedMemoryManager;
using agent::multiprocess::SharedRuntimeConfiguration;

void BM_RecordChangeTest(benchmark::State& state)
{
    SharedMemoryManager memory(0, "", 0);
    SharedRuntimeConfiguration record(memory.getSharedRuntimeConfiguration());
    record.store(7, "{}", 2);
    for (auto _ : state) {
        benchmark::DoNotOptimize(record.hasChanged(7));
    }
}
BENCHMARK(BM_RecordChangeTest);

void BM_RecordUncontendedReadLock(benchmark::State& state)
{
    SharedMemoryManager memory(0, "", 0);
    SharedRuntimeConfiguration::S* record = memory.getSharedRuntimeConfiguration();
    RecordLock lock(record->lock, record->writer);
    for (auto _ : state) {
        lock.lockRead({});
        benchmark::DoNotOptimize(record->revision);
        lock.unlockRead();
    }
}
BENCHMARK(BM_RecordUncontendedReadLock);

void BM_UnchangedSubPathResourceAttributes(benchmark::State& state)
{
    SharedMemoryManager memory(0, "", 0);
    agentdouble::AgentDouble agent;
    agent::multiprocess::SubPathResourceAttributesSyncManager companion(&memory);
    agent::multiprocess::SubPathResourceAttributesSyncManager worker(&memory);
    companion.initWorker(&agent);
    worker.initWorker(&agent);
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<std::string> strings;
    for (std::size_t i = 0; i < count; ++i) {
        strings.insert(strings.end(), {"key" + std::to_string(i), "1209", "value", "1209"});
    }
    companion.write(strings);
    worker.getSubPathResourceAttributes(); // parsed once
    const std::size_t before = benchsupport::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(worker.getSubPathResourceAttributes());
    }
    // With no attributes the returned copy is empty: then nothing at all may be allocated.
    const double perIteration = static_cast<double>(benchsupport::allocations() - before) /
                                static_cast<double>(state.iterations());
    state.counters["allocs/iter"] = perIteration;
    if (count == 0 && perIteration != 0) {
        state.SkipWithError("an unchanged read allocated");
    }
}
BENCHMARK(BM_UnchangedSubPathResourceAttributes)->Arg(0)->Arg(2);

struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> reads{0};
};

void BM_ForkedReadersOneWriter(benchmark::State& state)
{
    SharedMemoryManager memory(0, "", 0);
    SharedRuntimeConfiguration record(memory.getSharedRuntimeConfiguration());
    auto* shared = memory.findOrConstruct<Shared>("bench counters");
    shared->stop = false;
    shared->reads = 0;
    const std::string text(2000, 'x');
    record.store(1, text.data(), text.size());
    std::vector<pid_t> readers;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            SharedRuntimeConfiguration::Content content;
            std::uint64_t reads = 0;
            while (!shared->stop.load(std::memory_order_relaxed)) {
                record.read(content);
                ++reads;
            }
            shared->reads += reads;
            ::_exit(0);
        }
        readers.push_back(child);
    }
    const auto start = std::chrono::steady_clock::now();
    std::int64_t revision = 2;
    for (auto _ : state) {
        record.store(revision++, text.data(), text.size());
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    shared->stop = true;
    int hung = 0;
    for (pid_t child : readers) {
        int status = 0;
        hung += testsupport::reaped(child, status, std::chrono::seconds(30)) ? 0 : 1;
    }
    if (hung != 0) {
        state.SkipWithError((std::to_string(hung) + " readers did not stop").c_str());
        return;
    }
    state.counters["reads/s"] = static_cast<double>(shared->reads.load()) / seconds;
    state.counters["stores/s"] = static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_ForkedReadersOneWriter)->Arg(1)->Arg(4)->UseRealTime();

} // namespace
