#pragma once

#include <util/thread/AgentThread.h>
#include <util/thread/AgentThreadAttributes.h>
#include <util/thread/detail/Task.h>
#include <util/thread/detail/TaskOutcome.h>

#include <utility>

namespace util::thread {

/// A started agent thread together with the slot its task's outcome lands in. The slot comes
/// first so that it outlives the thread, which the destructor joins.
template <class R>
class ThreadWithResult {
public:
    /// Starts a thread that calls `f` with `args` (taken by value).
    template <class F, class... Args>
    ThreadWithResult(const AgentThreadAttributes& attributes, F&& f, Args&&... args)
        : m_thread(attributes, detail::makeTask<R>(std::forward<F>(f), std::forward<Args>(args)...),
                   &m_result)
    {
    }

    ThreadWithResult(const ThreadWithResult&) = delete;
    ThreadWithResult& operator=(const ThreadWithResult&) = delete;

    /// Read it after the thread has been joined or reported done.
    detail::TaskOutcome<R>& result() noexcept { return m_result; }
    AgentThread& thread() noexcept { return m_thread; }

private:
    detail::TaskOutcome<R> m_result;
    AgentThread m_thread;
};

} // namespace util::thread
