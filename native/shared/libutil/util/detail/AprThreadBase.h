#pragma once

#include <util/AprPool.h>
#include <util/thread/AgentThreadScheduling.h>

#include <apr_thread_proc.h>
#include <apr_time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

namespace util {

class Log;

namespace detail {

/// A joinable thread on the APR thread layer that runs `run` once. Start and exit are logged
/// with the kernel thread id, the thread carries its name as kernel name, signals that no agent
/// thread may receive are blocked from its first instruction, and an exception escaping `run`
/// is kept for the joiner. Time-outs are microseconds; a negative one means no limit.
class AprThreadBase {
public:
    /// `log` may be null: then nothing is logged.
    AprThreadBase(Log* log, std::string name);
    virtual ~AprThreadBase();

    AprThreadBase(const AprThreadBase&) = delete;
    AprThreadBase& operator=(const AprThreadBase&) = delete;

    /// Starts the thread; a stack size of 0 (or below 1 MiB) takes the default policy.
    void start(std::size_t stackSize);
    /// Waits for the thread to end and releases it; a bounded wait that runs out throws
    /// util::AprException with ETIMEDOUT and leaves the thread attached.
    void join0(apr_interval_time_t timeoutMicros);
    /// join0 when a thread is attached, then rethrows the exception that escaped `run`, if any
    /// (on every later call too).
    void join(apr_interval_time_t timeoutMicros);

    /// Hands the object to its thread, which deletes it once its body has returned (at once
    /// when it already has), without a joiner; start and exit are no longer logged, so the log
    /// may go. The object must come from new.
    static void detach(std::unique_ptr<AprThreadBase> self) noexcept;

    bool isSame(apr_thread_t* thread) const noexcept;
    bool hasThread() const noexcept;
    bool isDone() const noexcept;

    /// Threads created and not yet finished with their body, process-wide.
    static int getRunningThreadCount() noexcept;

    /// The stack size start gives the thread attribute for a request, where the system's default
    /// is `systemDefault`; 0 leaves the attribute alone. Requests below 1 MiB count as none;
    /// a system default of at most 1 MiB is raised to 1 MiB.
    static std::size_t stackSizeFor(std::size_t requested, std::size_t systemDefault) noexcept;

protected:
    /// The thread body.
    virtual void run() = 0;

private:
    // Who deletes the object: its owner, or the thread (detached); finished once the thread
    // is through with it.
    enum class Owner { CALLER, THREAD, FINISHED };

    static void* APR_THREAD_FUNC threadFunc0(apr_thread_t* thread, void* data);
    void markDone() noexcept;
    void runBody(apr_thread_t* thread) noexcept;
    void logStartOrExit(bool start) noexcept;

    AprPool m_pool;
    std::mutex m_logMutex; // detach clears the log under it
    Log* m_log;
    std::string m_name;
    // Held by start across thread creation; the new thread takes it once before it looks at
    // m_thread, so it never sees the handle unset.
    std::int32_t m_startWord = 0;
    std::atomic<apr_thread_t*> m_thread{nullptr};
    // Written by the thread before m_done is set, read by the joiner after seeing m_done.
    std::exception_ptr m_exception;
    std::atomic<bool> m_done{false};
    std::atomic<Owner> m_owner{Owner::CALLER};
    // Taken by start in the starting thread, applied by the new thread to itself.
    util::thread::SchedulingBase m_schedulingBase;
    util::thread::AgentThreadScheduling m_scheduling;
};

} // namespace detail
} // namespace util
