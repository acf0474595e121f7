// Task executor hand-off: from addTask until the job runs on the worker. One job at a time
// measures the wake-up of an idle worker; a batch measures the cost per job of a busy queue.
#include <util/AprInitializer.h>
#include <util/TaskExecutor.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

util::AprInitializer& apr()
{
    static util::AprInitializer initializer;
    return initializer;
}

// Waits until the worker has counted up to `target`. The atomic's wait has no time-out, and a
// timed wait would change what is measured: a guard thread beside it ends the run, saying what
// was missing, when the count stands still for a minute, so a lost job is a failure with its
// cause rather than a hung entry.
class StallGuard {
public:
    explicit StallGuard(const std::atomic<std::uint64_t>& counter)
        : m_counter(counter), m_thread([this] { watch(); })
    {
    }
    ~StallGuard()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    StallGuard(const StallGuard&) = delete;
    StallGuard& operator=(const StallGuard&) = delete;

    void expect(std::uint64_t target) { m_target.store(target); }

private:
    void watch()
    {
        std::unique_lock lock(m_mutex);
        std::uint64_t last = m_counter.load();
        for (int stillSeconds = 0; !m_done;) {
            m_wake.wait_for(lock, std::chrono::seconds(1));
            const std::uint64_t now = m_counter.load();
            stillSeconds = now == last && now < m_target.load() ? stillSeconds + 1 : 0;
            last = now;
            if (stillSeconds >= 60) {
                std::fprintf(stderr,
                             "executor benchmark: the worker ran %llu of %llu jobs and no more "
                             "within 60 s\n",
                             static_cast<unsigned long long>(now),
                             static_cast<unsigned long long>(m_target.load()));
                std::_Exit(1);
            }
        }
    }

    const std::atomic<std::uint64_t>& m_counter;
    std::atomic<std::uint64_t> m_target{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

void awaitCount(StallGuard& guard, const std::atomic<std::uint64_t>& counter, std::uint64_t target)
{
    guard.expect(target);
    for (std::uint64_t seen = counter.load(); seen < target; seen = counter.load()) {
        counter.wait(seen);
    }
}

void BM_ExecutorHandOffIdleWorker(benchmark::State& state)
{
    apr();
    util::TaskExecutor executor(nullptr);
    std::atomic<std::uint64_t> ran{0};
    StallGuard guard(ran);
    auto job = [&ran] {
        ran.fetch_add(1);
        ran.notify_one();
    };
    executor.addTask(job); // starts the worker outside the timing
    std::uint64_t expected = 1;
    awaitCount(guard, ran, expected);
    for (auto _ : state) {
        executor.addTask(job);
        awaitCount(guard, ran, ++expected);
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
    StallGuard guard(ran);
    auto job = [&ran] {
        ran.fetch_add(1);
        ran.notify_one();
    };
    executor.addTask(job);
    std::uint64_t expected = 1;
    awaitCount(guard, ran, expected);
    for (auto _ : state) {
        for (std::uint64_t i = 0; i < batch; ++i) {
            executor.addTask(job);
        }
        expected += batch;
        awaitCount(guard, ran, expected);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
}
BENCHMARK(BM_ExecutorBatch)->Arg(64)->Arg(1024)->UseRealTime();

} // namespace
