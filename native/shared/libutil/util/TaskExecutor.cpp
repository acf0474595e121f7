#include <util/TaskExecutor.h>

#include <util/AprPool.h>
#include <util/Condition.h>
#include <util/Log.h>
#include <util/Mutex.h>
#include <util/detail/LogStream.h>
#include <util/thread/ThreadWithResult.h>

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace util {

class TaskExecutor::State {
public:
    using Worker = thread::ThreadWithResult<void>;

    explicit State(Log* log) : m_log(log), m_mutex(m_pool) {}

    /// The worker body; `self` keeps the state alive while it runs.
    static void threadMain(const std::shared_ptr<State>& self);

    /// From now on nothing is written to the log: its owner may destroy it.
    void forgetLog() noexcept
    {
        std::lock_guard lock(m_logMutex);
        m_log = nullptr;
    }

    AprPool m_pool;
    // Set by the owner; the worker writes to it only under m_logMutex.
    Log* m_log;
    std::mutex m_logMutex;
    Condition m_jobSignal{false};
    Mutex m_mutex;
    // Guarded by m_mutex, as is the queue.
    std::unique_ptr<Worker> m_worker;
    std::deque<std::function<void()>> m_queue;
    std::atomic<bool> m_shutdown{false};
    std::atomic<bool> m_halted{false};

private:
    void runTasks();
    void runJob(const std::function<void()>& job) noexcept;
};

TaskExecutor::TaskExecutor(Log* log) : m_state(std::make_shared<State>(log)) {}

TaskExecutor::~TaskExecutor()
{
    if (!m_state->m_halted.load()) {
        shutdown();
    }
    release();
}

void TaskExecutor::addTask(std::function<void()> job)
{
    State& state = *m_state;
    if (state.m_shutdown.load()) {
        throw std::runtime_error("TaskExecutor addTask not allowed after shutdown");
    }
    std::lock_guard lock(state.m_mutex);
    // Again under the mutex: a shutdown that has already looked for the worker would never
    // join one started now.
    if (state.m_shutdown.load()) {
        throw std::runtime_error("TaskExecutor addTask not allowed after shutdown");
    }
    state.m_queue.push_back(std::move(job));
    state.m_jobSignal.signal();
    if (!state.m_worker) {
        state.m_worker = std::make_unique<State::Worker>(
            thread::AgentThreadAttributes{state.m_log, "taskexecutor", 0}, &State::threadMain,
            m_state);
    }
}

void TaskExecutor::shutdown() noexcept
{
    State& state = *m_state;
    if (state.m_shutdown.exchange(true)) {
        return;
    }
    try {
        state.m_jobSignal.signal(); // the worker drains the queue, finds the flag and ends
        State::Worker* worker = nullptr;
        {
            std::lock_guard lock(state.m_mutex);
            worker = state.m_worker.get();
        }
        if (worker == nullptr) {
            return;
        }
        // Only this call and the destructor take the worker away, never at once.
        worker->thread().join();
        if (!worker->result().has_value()) {
            throw std::bad_optional_access();
        }
        std::unique_ptr<State::Worker> joined;
        {
            std::lock_guard lock(state.m_mutex);
            joined = std::move(state.m_worker);
        }
    } catch (const std::exception& e) {
        try {
            ZQ_LOG_STREAM(state.m_log, Log::LEVEL_WARNING)
                << "TaskExecutor: exception during shutdown: " << e.what();
        } catch (...) {
        }
    } catch (...) {
        Log::logUnexpectedException(state.m_log, "during TaskExecutor shutdown");
    }
}

bool TaskExecutor::halt() noexcept
{
    m_state->m_halted.store(true);
    return m_state->m_shutdown.exchange(true);
}

void TaskExecutor::release() noexcept
{
    State& state = *m_state;
    // A worker still attached (halted, or its shutdown failed) runs nothing more and logs
    // nothing more; it is left to end by itself, holding the state until then.
    state.m_halted.store(true);
    state.m_shutdown.store(true);
    state.forgetLog();
    std::deque<std::function<void()>> dropped;
    try {
        std::lock_guard lock(state.m_mutex);
        dropped.swap(state.m_queue);
        if (state.m_worker) {
            state.m_jobSignal.signal(); // an idle worker wakes and ends
            state.m_worker->thread().detach();
        }
    } catch (...) {
        // Neither the mutex nor the condition fails once built; nothing may leave a destructor.
    }
    // The dropped jobs go here, in the owner's thread, with whatever they hold.
}

void TaskExecutor::State::threadMain(const std::shared_ptr<State>& self)
{
    try {
        self->runTasks();
    } catch (...) {
        std::lock_guard lock(self->m_logMutex);
        Log::logUnexpectedException(self->m_log, "TaskExecutor thread");
    }
}

void TaskExecutor::State::runTasks()
{
    for (;;) {
        m_jobSignal.wait();
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock(m_mutex);
                if (m_halted.load()) {
                    return; // a halted executor runs nothing more
                }
                if (m_queue.empty()) {
                    if (m_shutdown.load()) {
                        return;
                    }
                    break;
                }
                // Taken out, so that an owner that goes while the job runs can drop the rest.
                job = std::move(m_queue.front());
                m_queue.pop_front();
            }
            runJob(job);
        }
    }
}

void TaskExecutor::State::runJob(const std::function<void()>& job) noexcept
{
    try {
        job();
    } catch (const std::exception& e) {
        try {
            std::lock_guard lock(m_logMutex);
            ZQ_LOG_STREAM(m_log, Log::LEVEL_INFO) << "TaskExecutor: exception in task " << e.what();
        } catch (...) {
        }
    } catch (...) {
        // Anything else must not end the worker either: later jobs would be queued and never
        // run.
        try {
            std::lock_guard lock(m_logMutex);
            ZQ_LOG_STREAM(m_log, Log::LEVEL_INFO) << "TaskExecutor: non-standard exception in task";
        } catch (...) {
        }
    }
}

} // namespace util
