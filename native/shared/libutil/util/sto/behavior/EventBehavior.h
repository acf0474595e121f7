#pragma once

#include <util/LocalClockProvider.h>
#include <util/MonotonicClockProvider.h>

#include <atomic>
#include <cstdint>

namespace util::sto::behavior {

/// What producers consult before they emit on a channel: two flags that the configuration
/// sets, an event counter, and the clocks that time stamp the events. The configuration may
/// derive from it to attach its outputs. Flags and counter may be read while the
/// configuration changes them.
class EventBehavior {
public:
    EventBehavior() = default;
    virtual ~EventBehavior();

    EventBehavior(const EventBehavior&) = delete;
    EventBehavior& operator=(const EventBehavior&) = delete;

    std::uint8_t getFirstFlag() const noexcept { return m_firstFlag.load(); }
    std::uint8_t getSecondFlag() const noexcept { return m_secondFlag.load(); }
    void setFlags(std::uint8_t first, std::uint8_t second) noexcept
    {
        m_firstFlag.store(first);
        m_secondFlag.store(second);
    }

    /// Starts at 0.
    std::atomic<std::uint32_t>& counter() noexcept { return m_counter; }

    /// Monotonic time expressed as wall-clock time of the behaviour's creation onwards.
    const MonotonicClockProvider& getMonotonicClock() const noexcept { return m_monotonicClock; }
    const LocalClockProvider& getLocalClock() const noexcept { return m_localClock; }

private:
    std::atomic<std::uint8_t> m_firstFlag{0};
    std::atomic<std::uint8_t> m_secondFlag{0};
    std::atomic<std::uint32_t> m_counter{0};
    MonotonicClockProvider m_monotonicClock;
    LocalClockProvider m_localClock;
};

} // namespace util::sto::behavior
