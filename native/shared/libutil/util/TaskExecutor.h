#pragma once

#include <util/AprPool.h>
#include <util/Condition.h>
#include <util/Mutex.h>
#include <util/thread/ThreadWithResult.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>

namespace util {

class Log;

/// Runs one-off jobs in the background, one at a time and in the order they were added, on a
/// single worker thread "taskexecutor" that starts with the first job. A job's exception is
/// logged and the next job runs. shutdown lets the worker finish every queued job; halt stops
/// taking jobs at once and leaves the queued ones unrun. APR must be initialised.
class TaskExecutor {
public:
    /// `log` may be null.
    explicit TaskExecutor(Log* log);
    /// Shuts down unless halted; a halted executor's worker is woken and joined once its
    /// running job, if any, has returned. Jobs still queued are dropped unrun.
    ~TaskExecutor();

    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;

    /// Queues the job and starts the worker when there is none. Throws std::runtime_error after
    /// shutdown or halt (the job is not queued); a failure to start the worker passes on with
    /// the job left queued, and the next call tries again.
    void addTask(std::function<void()> job);
    /// Once: lets the worker run every queued job, then joins it. Never throws.
    void shutdown() noexcept;
    /// Stops taking jobs without waking or joining anything; the previous shutdown state.
    bool halt() noexcept;

private:
    using Worker = thread::ThreadWithResult<void>;

    void threadMain();
    void runTasks();
    void runJob(const std::function<void()>& job) noexcept;
    void stopWorker() noexcept;

    AprPool m_pool;
    Log* m_log;
    Condition m_jobSignal{false};
    Mutex m_mutex;
    // Guarded by m_mutex, as is the queue.
    std::unique_ptr<Worker> m_worker;
    std::deque<std::function<void()>> m_queue;
    std::atomic<bool> m_shutdown{false};
    std::atomic<bool> m_halted{false};
};

} // namespace util
