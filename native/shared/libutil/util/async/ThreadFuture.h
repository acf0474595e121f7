#pragma once

// Values computed on threads of their own: slow, blocking work (platform detection) runs on a
// named agent thread, and its caller decides how long it waits for the result.

#include <util/AprInitializer.h>
#include <util/thread/AgentThread.h>
#include <util/thread/ThreadWithResult.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace util::detail {

/// A result that becomes available once; get hands out a copy or rethrows the exception the
/// computation ended with.
template <class R>
class FutureImpl {
public:
    virtual ~FutureImpl() = default;
    FutureImpl(const FutureImpl&) = delete;
    FutureImpl& operator=(const FutureImpl&) = delete;

    /// The computation has ended, with a value or an exception.
    virtual bool isReady() = 0;
    /// Waits without limit for the end of the computation.
    virtual void wait() = 0;
    /// Waits at most the time; true when the computation has ended with a stored outcome.
    virtual bool waitFor(std::chrono::microseconds timeout) = 0;
    /// Waits, then returns the value or rethrows the stored exception.
    virtual R get() = 0;

protected:
    FutureImpl() = default;
};

/// A future whose value is known when it is made: always ready, never waits.
template <class R>
class PreWrittenFutureImpl final : public FutureImpl<R> {
public:
    explicit PreWrittenFutureImpl(R value) : m_value(std::move(value)) {}

    bool isReady() override { return true; }
    void wait() override {}
    bool waitFor(std::chrono::microseconds) override { return true; }
    R get() override { return m_value; }

private:
    R m_value;
};

} // namespace util::detail

namespace util::async {

/// The name of every future's thread.
inline constexpr std::string_view THREAD_FUTURE_NAME = "sorbanixfuture";

namespace detail {

/// The future of a call that runs on an agent thread of its own. A default-constructed future
/// has no thread; each of its operations throws util::IllegalStateException ("Operation not
/// permitted on an empty AgentThread object."), as an empty agent thread does. Destroying a
/// future waits for its thread. One consumer at a time.
template <class R>
class ThreadFutureImpl final : public util::detail::FutureImpl<R> {
public:
    ThreadFutureImpl() = default;

    /// Starts the thread at once; the arguments are taken by value.
    template <class F, class... Args>
    explicit ThreadFutureImpl(std::string_view name, F&& f, Args&&... args)
        : m_state(std::make_unique<State>(name, std::forward<F>(f), std::forward<Args>(args)...))
    {
    }

    bool isReady() override { return thread().isDone(); }

    void wait() override { thread().join(); }

    /// The time is rounded up to whole milliseconds.
    bool waitFor(std::chrono::microseconds timeout) override
    {
        const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(
            std::max(timeout, std::chrono::microseconds::zero()));
        return thread().tryJoin(milliseconds) && m_state->result.result().has_value();
    }

    /// std::bad_optional_access when the thread ended without an outcome.
    R get() override
    {
        wait();
        const auto& outcome = m_state->result.result().value();
        if (!outcome) {
            std::rethrow_exception(outcome.error());
        }
        if constexpr (!std::is_void_v<R>) {
            return *outcome;
        }
    }

private:
    struct State {
        template <class F, class... Args>
        State(std::string_view name, F&& f, Args&&... args)
            : result(util::thread::AgentThreadAttributes{nullptr, name, 0}, std::forward<F>(f),
                     std::forward<Args>(args)...)
        {
        }

        // Agent threads need APR; a future keeps it initialised while its thread may run.
        util::AprInitializer apr;
        util::thread::ThreadWithResult<R> result;
    };

    util::thread::AgentThread& thread()
    {
        if (!m_state) {
            util::thread::detail::throwEmptyAgentThreadException();
        }
        return m_state->result.thread();
    }

    std::unique_ptr<State> m_state;
};

} // namespace detail

/// Calls `f` with `args` (copied) on a new "sorbanixfuture" thread and returns its future.
/// Throws when the thread cannot be started.
template <class F, class... Args>
auto startThreadFuture(F&& f, Args&&... args)
{
    // The thread calls the stored copies.
    using R = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
    return std::shared_ptr<util::detail::FutureImpl<R>>(
        std::make_shared<detail::ThreadFutureImpl<R>>(THREAD_FUTURE_NAME, std::forward<F>(f),
                                                      std::forward<Args>(args)...));
}

} // namespace util::async
