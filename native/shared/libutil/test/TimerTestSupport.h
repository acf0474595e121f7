#pragma once

// A test runtime and a wake-up event that lets a test step a timer thread tick by tick on a
// manual clock.

#include <util/Condition.h>
#include <util/IRuntime.h>
#include <util/ManualClockProvider.h>
#include <util/RuntimeConfig.h>

#include "ThreadTestSupport.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace timertest {

class TestRuntime : public util::IRuntime {
public:
    util::Log* getLog() override { return &log; }
    util::RuntimeConfig& getRuntimeConfig() override { return config; }

    threadtest::CapturingLog log;
    util::RuntimeConfig config;
};

/// Stands in for the timer's wake-up event. A wait blocks until the test releases it (after
/// moving the clock) or the event is signalled, so each tick happens exactly when the test
/// says and at the clock time it chose.
class SteppedWakeUp final : public util::Condition {
public:
    explicit SteppedWakeUp(util::ManualClockProvider& clock) : Condition(true), m_clock(clock) {}

    bool tryWait(std::chrono::nanoseconds timeout) override
    {
        std::unique_lock lock(m_mutex);
        if (!m_signalled) {
            m_requests.push_back(timeout.count());
            m_waiting = true;
            m_changed.notify_all();
            m_changed.wait_for(lock, threadtest::kGetsThrough,
                               [this] { return m_released || m_signalled; });
            m_waiting = false;
            const bool released = m_released;
            m_released = false;
            if (released || !m_signalled) {
                return false; // the wait ran out (a signal stays pending for the next one)
            }
        }
        m_signalled = false;
        return true;
    }

    void wait() override { tryWait(threadtest::kGetsThrough); }

    void signal() override
    {
        std::lock_guard lock(m_mutex);
        m_signalled = true;
        m_changed.notify_all();
    }

    /// Waits until the timer thread waits; false when it does not within the bound.
    bool awaitWaiting()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, threadtest::kGetsThrough,
                                  [this] { return m_waiting && !m_released; });
    }

    /// Ends the wait the thread is in: the clock moves by `advance` (by default the time the
    /// thread asked to wait). With `awaitNext` returns once the thread waits again, that is,
    /// once the tick is processed.
    bool tick(std::optional<std::int64_t> advance = std::nullopt, bool awaitNext = true)
    {
        if (!awaitWaiting()) {
            return false;
        }
        std::unique_lock lock(m_mutex);
        m_clock.advanceNanos(advance ? *advance : m_requests.back());
        m_released = true;
        const std::size_t before = m_requests.size();
        m_changed.notify_all();
        if (!awaitNext) {
            return true;
        }
        return m_changed.wait_for(lock, threadtest::kGetsThrough,
                                  [&] { return m_requests.size() > before && m_waiting; });
    }

    /// The waits asked for so far, in nanoseconds.
    std::vector<std::int64_t> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    util::ManualClockProvider& m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::int64_t> m_requests;
    bool m_waiting = false;
    bool m_released = false;
    bool m_signalled = false;
};

} // namespace timertest
