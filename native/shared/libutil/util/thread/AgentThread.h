#pragma once

#include <util/thread/AgentThreadAttributes.h>
#include <util/thread/detail/StartedThread.h>
#include <util/thread/detail/TaskBase.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace util::thread {

namespace detail {

/// Throws util::IllegalArgumentException when the attributes cannot start a thread.
void checkAttributes(const AgentThreadAttributes& attributes);

/// Throws util::IllegalStateException "Operation not permitted on an empty AgentThread object."
[[noreturn]] void throwEmptyAgentThreadException();

} // namespace detail

/// A named thread of the agent running one task. It starts with SIGPIPE blocked, carries its
/// name as kernel name, logs its start and exit, and never lets an exception escape its body:
/// the task's own exception lands in the outcome slot, anything else is rethrown by join.
/// Destroying it waits for the thread without limit. APR must be initialised
/// (util::AprInitializer). A moved-from object is empty: its operations throw
/// util::IllegalStateException.
class AgentThread {
public:
    /// Starts the thread at once. The task is destroyed when the attributes are refused or the
    /// thread cannot be started, and the exception passes on. `outcome` points to the
    /// TaskOutcome of the task's result type and must outlive the thread.
    AgentThread(const AgentThreadAttributes& attributes, std::unique_ptr<detail::TaskBase> task,
                void* outcome);
    ~AgentThread();

    AgentThread(AgentThread&&) noexcept;
    AgentThread& operator=(AgentThread&&) noexcept;
    AgentThread(const AgentThread&) = delete;
    AgentThread& operator=(const AgentThread&) = delete;

    /// True once the thread has finished its body.
    bool isDone() const;
    /// Waits without limit; rethrows an exception that escaped the thread body.
    void join();
    /// Waits at most the duration (rounded up to microseconds; negative counts as 0) and tells
    /// whether the thread is done. Never throws for the wait or the body.
    bool tryJoin(std::chrono::nanoseconds timeout);

    /// Lets the thread run on without an owner, for a body that may not return soon: it is
    /// never joined and releases itself when its body returns; its exit is not logged. This
    /// object becomes empty. The outcome slot must stay valid until the body has returned (the
    /// task may own it).
    void detach() noexcept;

    /// Agent threads created and not yet through their body, process-wide.
    static int getRunningThreadCount() noexcept;

private:
    std::unique_ptr<detail::StartedThread::Impl> m_impl;
};

/// Asked by thread bodies before stack-hungry work: whether the calling thread's stack has at
/// least this many bytes left below the caller. True when the stack cannot be measured.
bool hasStackSpace(std::size_t bytes) noexcept;

} // namespace util::thread
