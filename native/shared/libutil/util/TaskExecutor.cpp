#include <util/TaskExecutor.h>

#include <util/Log.h>
#include <util/detail/LogStream.h>

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace util {

TaskExecutor::TaskExecutor(Log* log) : m_log(log), m_mutex(m_pool) {}

TaskExecutor::~TaskExecutor()
{
    if (!m_halted.load()) {
        shutdown();
    }
    // A halted executor (or one whose shutdown failed) may still have a worker waiting on the
    // signal and the queue: it must be gone before they are.
    stopWorker();
}

void TaskExecutor::addTask(std::function<void()> job)
{
    if (m_shutdown.load()) {
        throw std::runtime_error("TaskExecutor addTask not allowed after shutdown");
    }
    std::lock_guard lock(m_mutex);
    // Again under the mutex: a shutdown that has already looked for the worker would never
    // join one started now.
    if (m_shutdown.load()) {
        throw std::runtime_error("TaskExecutor addTask not allowed after shutdown");
    }
    m_queue.push_back(std::move(job));
    m_jobSignal.signal();
    if (!m_worker) {
        m_worker = std::make_unique<Worker>(thread::AgentThreadAttributes{m_log, "taskexecutor", 0},
                                            &TaskExecutor::threadMain, this);
    }
}

void TaskExecutor::shutdown() noexcept
{
    if (m_shutdown.exchange(true)) {
        return;
    }
    try {
        m_jobSignal.signal(); // the worker drains the queue, finds the flag and ends
        Worker* worker = nullptr;
        {
            std::lock_guard lock(m_mutex);
            worker = m_worker.get();
        }
        if (worker == nullptr) {
            return;
        }
        // Only this call and the destructor take the worker away, never at once.
        worker->thread().join();
        if (!worker->result().has_value()) {
            throw std::bad_optional_access();
        }
        std::unique_ptr<Worker> joined;
        {
            std::lock_guard lock(m_mutex);
            joined = std::move(m_worker);
        }
    } catch (const std::exception& e) {
        try {
            ZQ_LOG_STREAM(m_log, Log::LEVEL_WARNING)
                << "TaskExecutor: exception during shutdown: " << e.what();
        } catch (...) {
        }
    } catch (...) {
        Log::logUnexpectedException(m_log, "during TaskExecutor shutdown");
    }
}

bool TaskExecutor::halt() noexcept
{
    m_halted.store(true);
    return m_shutdown.exchange(true);
}

void TaskExecutor::stopWorker() noexcept
{
    try {
        std::unique_ptr<Worker> worker;
        {
            std::lock_guard lock(m_mutex);
            worker = std::move(m_worker);
        }
        if (!worker) {
            return;
        }
        m_jobSignal.signal();
        // The worker's destructor joins without limit.
    } catch (...) {
        Log::logUnexpectedException(m_log, "stopping the TaskExecutor thread");
    }
}

void TaskExecutor::threadMain()
{
    try {
        runTasks();
    } catch (...) {
        Log::logUnexpectedException(m_log, "TaskExecutor thread");
    }
}

void TaskExecutor::runTasks()
{
    for (;;) {
        m_jobSignal.wait();
        for (;;) {
            const std::function<void()>* job = nullptr;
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
                // Only this thread removes jobs, and appending keeps references valid, so the
                // job stays in place while it runs outside the mutex.
                job = &m_queue.front();
            }
            runJob(*job);
            {
                std::lock_guard lock(m_mutex);
                m_queue.pop_front();
            }
        }
    }
}

void TaskExecutor::runJob(const std::function<void()>& job) noexcept
{
    try {
        job();
    } catch (const std::exception& e) {
        try {
            ZQ_LOG_STREAM(m_log, Log::LEVEL_INFO) << "TaskExecutor: exception in task " << e.what();
        } catch (...) {
        }
    } catch (...) {
        // Anything else must not end the worker either: later jobs would be queued and never
        // run.
        try {
            ZQ_LOG_STREAM(m_log, Log::LEVEL_INFO) << "TaskExecutor: non-standard exception in task";
        } catch (...) {
        }
    }
}

} // namespace util
