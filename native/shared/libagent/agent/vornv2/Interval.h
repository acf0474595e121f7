#pragma once

#include <osapi/IClock.h>
#include <util/IClockProvider.h>

#include <optional>

namespace agent::communication {
class ICommunication;
}

namespace agent::vornv2 {

/// The sampling times of one provider: cluster time of this sampling, and the OS-clock times of
/// this and the previous sampling (empty for a first sampling and after reset).
class Interval {
public:
    /// Both clocks set.
    bool isStarted() const noexcept { return m_clusterClock != nullptr && m_osClock != nullptr; }

    /// Takes the agent's cluster clock provider and OS clock; throws
    /// util::IllegalArgumentException when either is null.
    void start(communication::ICommunication& agent);
    void start(util::IClockProvider* clusterClock, osapi::IClock* osClock);

    /// timestamp = cluster now; previous measure timestamp = measure timestamp; measure
    /// timestamp = OS now.
    void advance();

    /// Clears the timestamps, keeps the clocks.
    void reset() noexcept;

    util::IClockProvider* clusterClock() const noexcept { return m_clusterClock; }
    osapi::IClock* osClock() const noexcept { return m_osClock; }
    util::IClockProvider::time_point timestamp() const noexcept { return m_timestamp; }
    const std::optional<osapi::IClock::time_point>& measureTimestamp() const noexcept
    {
        return m_measureTimestamp;
    }
    const std::optional<osapi::IClock::time_point>& previousMeasureTimestamp() const noexcept
    {
        return m_previousMeasureTimestamp;
    }

private:
    util::IClockProvider* m_clusterClock = nullptr;
    osapi::IClock* m_osClock = nullptr;
    util::IClockProvider::time_point m_timestamp{};
    std::optional<osapi::IClock::time_point> m_measureTimestamp;
    std::optional<osapi::IClock::time_point> m_previousMeasureTimestamp;
};

} // namespace agent::vornv2
