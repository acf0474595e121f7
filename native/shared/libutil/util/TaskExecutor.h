#pragma once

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
    /// `log` may be null; it must outlive the executor, not its worker.
    explicit TaskExecutor(Log* log);
    /// Shuts down unless halted, then drops the jobs still queued unrun. The worker of a halted
    /// executor is not waited for: a running job (an upload to a server that doesn't answer)
    /// may outlast the executor, and the worker then ends by itself when the job returns,
    /// without another job or another line in the log.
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
    // What the worker uses; it shares ownership, so that it may outlive the executor.
    class State;

    void release() noexcept;

    std::shared_ptr<State> m_state;
};

} // namespace util
