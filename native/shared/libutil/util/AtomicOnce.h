#pragma once

#include <util/RecursionException.h>

#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace util {

/// Runs a callable exactly once, under its mutex; later calls return at once after the first
/// has finished. A call from inside the callable throws RecursionException instead of
/// deadlocking. A callable that throws leaves the once not done.
class AtomicOnce {
public:
    template <typename F>
    void run(F&& f)
    {
        if (m_done.load(std::memory_order_acquire)) {
            return;
        }
        if (m_runner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            UTIL_THROW(RecursionException("AtomicOnce: recursive call detected"));
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_done.load(std::memory_order_relaxed)) {
            return;
        }
        m_runner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        struct Clear {
            std::atomic<std::thread::id>& runner;
            ~Clear() { runner.store(std::thread::id(), std::memory_order_relaxed); }
        } clear{m_runner};
        std::forward<F>(f)();
        m_done.store(true, std::memory_order_release);
    }

    bool isDone() const noexcept { return m_done.load(std::memory_order_acquire); }
    /// Whether the calling thread is inside the callable now (a call would throw).
    bool isRunningOnThisThread() const noexcept
    {
        return m_runner.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

    /// In a forked child only, where the calling thread is the only one: a run that another
    /// thread of the parent had under way is gone with that thread, so its mutex is made
    /// anew and the once is done only if the parent finished it.
    void resetAfterFork() noexcept
    {
        new (&m_mutex) std::mutex();
        m_runner.store(std::thread::id(), std::memory_order_relaxed);
    }

private:
    std::mutex m_mutex;
    std::atomic<std::thread::id> m_runner{};
    std::atomic<bool> m_done{false};
};

} // namespace util
