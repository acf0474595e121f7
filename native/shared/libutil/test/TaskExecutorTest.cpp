#include <util/AprInitializer.h>
#include <util/TaskExecutor.h>
#include <util/thread/AgentThread.h>

#include "ThreadTestSupport.h"

#include <basics/thread/ThreadId.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using threadtest::CapturingLog;
using threadtest::kGetsThrough;
using threadtest::kStaysBlocked;

namespace {

class UtilTaskExecutor : public testing::Test {
protected:
    util::AprInitializer m_apr;
    CapturingLog m_log;
};

// A job that blocks the worker until released (bounded, so a bug fails instead of hanging).
// Jobs share ownership of the gate, so a job that outlives a failed test touches nothing freed.
class Gate : public std::enable_shared_from_this<Gate> {
public:
    std::function<void()> job()
    {
        return [self = shared_from_this()] {
            self->m_entered = true;
            const auto deadline = std::chrono::steady_clock::now() + kGetsThrough;
            while (!self->m_open.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(1ms);
            }
        };
    }
    bool waitEntered() const
    {
        const auto deadline = std::chrono::steady_clock::now() + kGetsThrough;
        while (!m_entered.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return m_entered.load();
    }
    void open() { m_open = true; }

private:
    std::atomic<bool> m_entered{false};
    std::atomic<bool> m_open{false};
};

// Destroys the executor on a thread of its own and tells whether that finished in time; a
// destructor that hangs is left hanging there instead of blocking the test binary.
bool destroyedInTime(std::unique_ptr<util::TaskExecutor> executor,
                     std::chrono::milliseconds limit = kGetsThrough)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([executor = std::move(executor), done]() mutable {
        executor.reset();
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

// Whether the agent threads running are back to `count` in time: a halted executor's worker
// ends on its own, after the executor.
bool runningThreadsBackTo(int count)
{
    const auto deadline = std::chrono::steady_clock::now() + kGetsThrough;
    while (util::thread::AgentThread::getRunningThreadCount() != count &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    return util::thread::AgentThread::getRunningThreadCount() == count;
}

// Records the jobs in the order they ran and the threads they ran on.
class Journal {
public:
    std::function<void()> job(int id)
    {
        return [this, id] {
            std::lock_guard lock(m_mutex);
            m_order.push_back(id);
            m_threads.insert(basics::thread::gettid());
            m_names.insert(threadtest::kernelNameOf(basics::thread::gettid()));
        };
    }
    std::vector<int> order() const
    {
        std::lock_guard lock(m_mutex);
        return m_order;
    }
    std::set<std::int64_t> threads() const
    {
        std::lock_guard lock(m_mutex);
        return m_threads;
    }
    std::set<std::string> names() const
    {
        std::lock_guard lock(m_mutex);
        return m_names;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<int> m_order;
    std::set<std::int64_t> m_threads;
    std::set<std::string> m_names;
};

void expectRefused(util::TaskExecutor& executor)
{
    try {
        executor.addTask([] {});
        ADD_FAILURE() << "a job was accepted after shutdown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TaskExecutor addTask not allowed after shutdown");
    }
}

TEST_F(UtilTaskExecutor, RunsJobsInOrderOnceEachOnOneNamedWorker)
{
    Journal journal;
    {
        util::TaskExecutor executor(&m_log);
        for (int i = 0; i < 50; ++i) {
            executor.addTask(journal.job(i));
        }
        executor.shutdown();
        EXPECT_EQ(journal.order().size(), 50U); // shutdown returned after all of them
    }
    std::vector<int> expected(50);
    for (int i = 0; i < 50; ++i) {
        expected[i] = i;
    }
    EXPECT_EQ(journal.order(), expected);
    ASSERT_EQ(journal.threads().size(), 1U);
    EXPECT_NE(*journal.threads().begin(), basics::thread::gettid());
    EXPECT_EQ(journal.names(), std::set<std::string>{"QVtaskexecutor"});
    const std::vector<threadtest::LogLine> lines = m_log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const threadtest::LogLine& line) {
        return line.text.starts_with("Thread 'taskexecutor' started (kernel thread ID ");
    }));
}

TEST_F(UtilTaskExecutor, AFailingJobIsLoggedAndTheNextOneRuns)
{
    Journal journal;
    util::TaskExecutor executor(&m_log);
    executor.addTask([] { throw std::runtime_error("disk full"); });
    executor.addTask(journal.job(1));
    executor.addTask([] { throw 42; });        // not a std::exception
    executor.addTask(std::function<void()>()); // empty: std::bad_function_call
    executor.addTask(journal.job(2));
    executor.shutdown();
    EXPECT_EQ(journal.order(), (std::vector<int>{1, 2}));
    EXPECT_TRUE(m_log.contains("TaskExecutor: exception in task disk full", util::Log::LEVEL_INFO));
    EXPECT_TRUE(
        m_log.contains("TaskExecutor: non-standard exception in task", util::Log::LEVEL_INFO));
}

TEST_F(UtilTaskExecutor, ANonStandardExceptionDoesNotStopTheWorker)
{
    Journal journal;
    util::TaskExecutor executor(&m_log);
    executor.addTask([] { throw 1; });
    // Added only after the throwing job has run, when the worker would be gone if it ended.
    std::promise<void> thrown;
    executor.addTask([&thrown] { thrown.set_value(); });
    ASSERT_EQ(thrown.get_future().wait_for(kGetsThrough), std::future_status::ready);
    executor.addTask(journal.job(7));
    const auto deadline = std::chrono::steady_clock::now() + kGetsThrough;
    while (journal.order().empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(journal.order(), std::vector<int>{7});
}

TEST_F(UtilTaskExecutor, ShutdownDrainsWhatIsQueuedAndRefusesMore)
{
    auto gate = std::make_shared<Gate>();
    std::atomic<int> ran{0};
    util::TaskExecutor executor(&m_log);
    executor.addTask(gate->job());
    ASSERT_TRUE(gate->waitEntered());
    for (int i = 0; i < 100; ++i) {
        executor.addTask([&ran] { ++ran; });
    }
    std::thread opener([gate] {
        std::this_thread::sleep_for(kStaysBlocked);
        gate->open();
    });
    executor.shutdown();
    EXPECT_EQ(ran.load(), 100);
    opener.join();

    const auto before = std::chrono::steady_clock::now();
    executor.shutdown(); // once only
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    expectRefused(executor);
    EXPECT_TRUE(executor.halt());
}

TEST_F(UtilTaskExecutor, AnUnusedExecutorStartsNoThread)
{
    const int running = util::thread::AgentThread::getRunningThreadCount();
    {
        util::TaskExecutor executor(&m_log);
        EXPECT_EQ(util::thread::AgentThread::getRunningThreadCount(), running);
        executor.shutdown();
    }
    {
        util::TaskExecutor untouched(&m_log);
    }
    EXPECT_EQ(util::thread::AgentThread::getRunningThreadCount(), running);
    EXPECT_TRUE(m_log.lines().empty());
}

TEST_F(UtilTaskExecutor, AfterHaltQueuedJobsNeverRunAndDestructionIsClean)
{
    const int running = util::thread::AgentThread::getRunningThreadCount();
    auto gate = std::make_shared<Gate>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    // On the heap, so that a worker touching the executor after its destruction shows up.
    auto executor = std::make_unique<util::TaskExecutor>(&m_log);
    executor->addTask(gate->job());
    ASSERT_TRUE(gate->waitEntered());
    executor->addTask([ran] { ++*ran; });
    EXPECT_FALSE(executor->halt());
    EXPECT_TRUE(executor->halt());
    expectRefused(*executor);
    executor->shutdown(); // nothing left to do: halting counts as shut down
    std::thread opener([gate] {
        std::this_thread::sleep_for(10ms); // the destructor is waiting by now
        gate->open();
    });
    // The worker returns from its running job, runs nothing more and ends by itself.
    EXPECT_TRUE(destroyedInTime(std::move(executor)));
    opener.join();
    EXPECT_TRUE(runningThreadsBackTo(running));
    EXPECT_EQ(ran->load(), 0);
}

TEST_F(UtilTaskExecutor, AHaltedExecutorIsDestroyedAtOnceWhileItsJobHangs)
{
    const int running = util::thread::AgentThread::getRunningThreadCount();
    auto gate = std::make_shared<Gate>();
    auto queued = std::make_shared<int>(0);
    auto executor = std::make_unique<util::TaskExecutor>(&m_log);
    executor->addTask(gate->job());
    ASSERT_TRUE(gate->waitEntered());
    executor->addTask([queued] { ++*queued; });
    executor->halt();
    // The job is an upload to a server that doesn't answer: the host's exit must not wait
    // for it.
    ASSERT_TRUE(destroyedInTime(std::move(executor), std::chrono::milliseconds(5000)));
    EXPECT_EQ(queued.use_count(), 1) << "the queued job outlived the executor";
    const std::size_t linesAtDestruction = m_log.lines().size();

    // When the job returns, the worker ends by itself, runs nothing more, releases its job
    // and writes no more to the owner's log, which may be gone by then.
    gate->open();
    EXPECT_TRUE(runningThreadsBackTo(running));
    const auto deadline = std::chrono::steady_clock::now() + kGetsThrough;
    while (gate.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(gate.use_count(), 1);
    EXPECT_EQ(*queued, 0);
    EXPECT_EQ(m_log.lines().size(), linesAtDestruction);
}

TEST_F(UtilTaskExecutor, HaltingAnIdleWorkerAndDestroyingIsClean)
{
    const int running = util::thread::AgentThread::getRunningThreadCount();
    std::promise<void> done;
    auto executor = std::make_unique<util::TaskExecutor>(&m_log);
    executor->addTask([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kGetsThrough), std::future_status::ready);
    std::this_thread::sleep_for(10ms); // back to waiting for the next job
    executor->halt();
    EXPECT_TRUE(destroyedInTime(std::move(executor)));
    EXPECT_TRUE(runningThreadsBackTo(running));
}

TEST_F(UtilTaskExecutor, ManyProducersLoseNothingAndKeepTheirOrder)
{
    constexpr int kProducers = 4;
    constexpr int kJobsEach = 250;
    std::mutex mutex;
    std::vector<std::vector<int>> seen(kProducers);
    {
        util::TaskExecutor executor(&m_log);
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&, p] {
                for (int i = 0; i < kJobsEach; ++i) {
                    executor.addTask([&, p, i] {
                        std::lock_guard lock(mutex);
                        seen[p].push_back(i);
                    });
                }
            });
        }
        for (std::thread& t : producers) {
            t.join();
        }
    } // destruction shuts down and drains
    for (int p = 0; p < kProducers; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kJobsEach)) << p;
        for (int i = 0; i < kJobsEach; ++i) {
            EXPECT_EQ(seen[p][i], i);
        }
    }
}

TEST_F(UtilTaskExecutor, HaltAndDestroyUnderLoad)
{
    const int running = util::thread::AgentThread::getRunningThreadCount();
    for (int round = 0; round < 20; ++round) {
        auto ran = std::make_shared<std::atomic<int>>(0);
        std::atomic<int> accepted{0};
        auto executor = std::make_unique<util::TaskExecutor>(&m_log);
        std::vector<std::thread> producers;
        for (int p = 0; p < 3; ++p) {
            producers.emplace_back([&] {
                for (int i = 0; i < 200; ++i) {
                    try {
                        executor->addTask([ran] { ++*ran; });
                        ++accepted;
                    } catch (const std::runtime_error&) {
                        return; // halted
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 5)));
        executor->halt();
        for (std::thread& t : producers) {
            t.join();
        }
        ASSERT_TRUE(destroyedInTime(std::move(executor))) << "round " << round;
        EXPECT_LE(ran->load(), accepted.load());
    }
    EXPECT_TRUE(runningThreadsBackTo(running));
}

} // namespace
