// Task executor hand-off: from addTask until the job runs on the worker. One job at a time
// measures the wake-up of an idle worker; a batch measures the cost per job of a busy queue.
#include <util/AprInitializer.h>
#include <util/TaskExecutor.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

namespace {

util::AprInitializer& apr()
{
    static util::AprInitializer initializer;
    return initializer;
}

// Waits until the worker has counted up to `target`.
void awaitCount(const std::atomic<std::uint64_t>& counter, std::uint64_t target)
{
    for (std::uint64_t seen = counter.load(); seen < target; seen = counter.load()) {
        counter.wait(seen);
    }
}

void BM_ExecutorHandOffIdleWorker(benchmark::State& state)
{
    apr();
    util::TaskExecutor executor(nullptr);
    std::atomic<std::uint64_t> ran{0};
    auto job = [&ran] {
        ran.fetch_add(1);
        ran.notify_one();
    };
    executor.addTask(job); // starts the worker outside the timing
    std::uint64_t expected = 1;
    awaitCount(ran, expected);
    for (auto _ : state) {
        executor.addTask(job);
        awaitCount(ran, ++expected);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExecutorHandOffIdleWorker)->UseRealTime();

void BM_ExecutorBatch(benchmark::State& state)
{
    apr();
    const auto batch = static_cast<std::uint64_t>(state.range(0));
    util::TaskExecutor executor(nullptr);
    std::atomic<std::uint64_t> ran{0};
    auto job = [&ran] {
        ran.fetch_add(1);
        ran.notify_one();
    };
    executor.addTask(job);
    std::uint64_t expected = 1;
    awaitCount(ran, expected);
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < batch; ++i) {
            executor.addTask(job);
        }
        expected += batch;
        awaitCount(ran, expected);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_ExecutorBatch)->Arg(64)->Arg(1024)->UseRealTime();

} // namespace
