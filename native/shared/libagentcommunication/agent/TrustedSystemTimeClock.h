#pragma once

#include <agent/ISynchronizedClock.h>

#include <cstdint>
#include <memory>

namespace osapi {
class IClock;
} // namespace osapi

namespace agent {

/// The agent's clock provider when cluster time is not used: the system real-time clock made
/// monotonic. It never reports a system time below one it reported before (time stands still
/// while the system clock is set back) and translates time points of the agent's own clock
/// into that time base. Always available; it never talks to the server.
class TrustedSystemTimeClock final : public ISynchronizedClock {
public:
    /// The base clock is the agent's; the system clock gives nanoseconds since the Unix epoch.
    TrustedSystemTimeClock(std::shared_ptr<osapi::IClock> baseClock,
                           std::shared_ptr<osapi::IClock> systemClock);
    TrustedSystemTimeClock(const TrustedSystemTimeClock&) = delete;
    TrustedSystemTimeClock& operator=(const TrustedSystemTimeClock&) = delete;

    time_point now() const override;
    bool isSynchronized() const override { return true; }
    time_point interpolate(os_time_point baseTime) const override;

    /// Runs the function at once and returns an empty connection.
    boost::signals2::connection onTimeAvailable(const TimeAvailableFunction& function) override;
    void sendInitialSyncRequest(communication::dispatcher::DispatcherEasy&) override {}
    void registerPeriodicSyncRequests(communication::PeriodicMessageCenter&) override {}
    bool isTimeAvailable() const override { return true; }
    /// The word guards two time values, each written whole: free, they are still usable.
    void resetLocksAfterFork() noexcept override { m_lock = 0; }

private:
    /// With m_lock held: reads the system clock, then the base clock.
    void refresh() const;

    std::shared_ptr<osapi::IClock> m_baseClock;
    std::shared_ptr<osapi::IClock> m_systemClock;
    mutable std::int32_t m_lock = 0;
    mutable std::int64_t m_lastBaseTime;
    mutable std::int64_t m_trustedTime;
};

/// The trusted clock over the agent's clock and the system real-time clock.
std::shared_ptr<TrustedSystemTimeClock>
makeTrustedSystemTimeClock(std::shared_ptr<osapi::IClock> baseClock);

} // namespace agent
