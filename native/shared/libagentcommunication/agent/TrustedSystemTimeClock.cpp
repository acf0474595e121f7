#include <agent/TrustedSystemTimeClock.h>

#include <osapi/IClock.h>
#include <osapi/clocks/StdChronoSystemClock.h>
#include <util/detail/SpinLockWord.h>

#include <utility>

namespace agent {

TrustedSystemTimeClock::TrustedSystemTimeClock(std::shared_ptr<osapi::IClock> baseClock,
                                               std::shared_ptr<osapi::IClock> systemClock)
    : m_baseClock(std::move(baseClock)), m_systemClock(std::move(systemClock)),
      m_lastBaseTime(m_baseClock->now().time_since_epoch().count()),
      m_trustedTime(m_systemClock->now().time_since_epoch().count())
{
}

void TrustedSystemTimeClock::refresh() const
{
    const std::int64_t system = m_systemClock->now().time_since_epoch().count();
    m_lastBaseTime = m_baseClock->now().time_since_epoch().count();
    if (system > m_trustedTime) {
        m_trustedTime = system;
    }
}

util::IClockProvider::time_point TrustedSystemTimeClock::now() const
{
    const util::detail::SpinWordGuard guard(m_lock);
    refresh();
    return time_point(duration(m_trustedTime));
}

util::IClockProvider::time_point TrustedSystemTimeClock::interpolate(os_time_point baseTime) const
{
    const util::detail::SpinWordGuard guard(m_lock);
    refresh();
    return time_point(
        duration(baseTime.time_since_epoch().count() + m_trustedTime - m_lastBaseTime));
}

boost::signals2::connection
TrustedSystemTimeClock::onTimeAvailable(const TimeAvailableFunction& function)
{
    // boost::function throws bad_function_call when empty.
    function();
    return {};
}

std::shared_ptr<TrustedSystemTimeClock>
makeTrustedSystemTimeClock(std::shared_ptr<osapi::IClock> baseClock)
{
    return std::make_shared<TrustedSystemTimeClock>(
        std::move(baseClock), std::make_shared<osapi::clocks::StdChronoSystemClock>());
}

} // namespace agent
