#pragma once
// A cluster clock that the test sets: unavailable until the test makes it available (which
// runs the waiting onTimeAvailable functions once), then at the time the test sets.
// interpolate maps an OS time point by the offset the test sets.

#include <agent/ISynchronizedClock.h>
#include <util/IllegalStateException.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace testsupport {

class ManualSynchronizedClock final : public agent::ISynchronizedClock {
public:
    explicit ManualSynchronizedClock(std::int64_t startNanos = 0, bool available = false)
        : m_nanos(startNanos), m_available(available)
    {
    }

    time_point now() const override
    {
        if (!m_available.load()) {
            throw util::IllegalStateException("Cluster time is not available yet.");
        }
        return time_point(duration(m_nanos.load()));
    }
    bool isSynchronized() const override { return m_available.load(); }
    time_point interpolate(os_time_point osTime) const override
    {
        if (!m_available.load()) {
            throw util::IllegalStateException("Cluster time is not available yet.");
        }
        return time_point(duration(osTime.time_since_epoch().count() + m_offset.load()));
    }
    boost::signals2::connection onTimeAvailable(const TimeAvailableFunction& function) override
    {
        if (function.empty()) {
            throw boost::bad_function_call();
        }
        {
            std::lock_guard lock(m_mutex);
            if (!m_available.load()) {
                return m_signal.connect(function);
            }
        }
        function();
        return {};
    }
    void sendInitialSyncRequest(agent::communication::dispatcher::DispatcherEasy&) override {}
    void registerPeriodicSyncRequests(agent::communication::PeriodicMessageCenter&) override {}
    bool isTimeAvailable() const override { return m_available.load(); }
    /// Its mutex is only taken by the test's own calls.
    void resetLocksAfterFork() noexcept override {}

    /// Makes time available (once) and runs the waiting functions on this thread.
    void makeAvailable()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_available.exchange(true)) {
                return;
            }
        }
        m_signal();
        m_signal.disconnect_all_slots();
    }
    void set(std::int64_t nanos) noexcept { m_nanos.store(nanos); }
    void advance(std::int64_t nanos) noexcept { m_nanos.fetch_add(nanos); }
    /// What interpolate adds to an OS time point.
    void setOffset(std::int64_t nanos) noexcept { m_offset.store(nanos); }

private:
    std::atomic<std::int64_t> m_nanos;
    std::atomic<std::int64_t> m_offset{0};
    std::atomic<bool> m_available;
    std::mutex m_mutex;
    boost::signals2::signal<void()> m_signal;
};

} // namespace testsupport
