/*
 * Reads two clocks for one provider and keeps the last two OS-clock readings, from which elapsed
 * time can be derived. start has to come before advance, which uses both clocks.
 */
#include <agent/vornv2/Interval.h>

#include <agent/communication/ICommunication.h>
#include <util/IllegalArgumentException.h>

namespace agent::vornv2 {

void Interval::start(communication::ICommunication& agent)
{
    start(agent.getClockProvider(), agent.getTimeProvider());
}

void Interval::start(util::IClockProvider* clusterClock, osapi::IClock* osClock)
{
    if (clusterClock == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("clusterClock != nullptr"));
    }
    if (osClock == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("osClock != nullptr"));
    }
    m_clusterClock = clusterClock;
    m_osClock = osClock;
}

void Interval::advance()
{
    m_timestamp = m_clusterClock->now();
    // Has to precede the new reading: with readings at 10 s and then 20 s, previous becomes 10 s
    // and current 20 s.
    m_previousMeasureTimestamp = m_measureTimestamp;
    m_measureTimestamp = m_osClock->now();
}

void Interval::reset() noexcept
{
    m_timestamp = {};
    m_measureTimestamp.reset();
    m_previousMeasureTimestamp.reset();
}

} // namespace agent::vornv2
