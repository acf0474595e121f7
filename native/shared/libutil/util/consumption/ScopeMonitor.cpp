#include <util/consumption/ScopeMonitor.h>

#include <basics/time/Clocks.h>
#include <osapi/info/CpuTimes.h>
#include <util/consumption/ConsumptionLevel.h>
#include <util/consumption/ScopeCounters.h>

namespace util::consumption {

namespace {

/// A difference of two readings; a failed end reading (0) must not wrap around.
std::uint64_t elapsed(std::int64_t start, std::int64_t end) noexcept
{
    return end > start ? static_cast<std::uint64_t>(end - start) : 0;
}

} // namespace

ScopeMonitor::ScopeMonitor(ScopeCounters& counters) noexcept
    : m_mode(counters.getLevel()), m_counters(counters)
{
    if (m_mode < LEVEL_REAL_TIME) {
        return;
    }
    m_startSteady = basics::time::monotonicNanos();
    if (m_mode >= LEVEL_CPU_TIME) {
        osapi::info::CpuTimes times;
        (void)m_counters.getOsInfo().threadCpuTimes(times); // a failure counts as 0
        m_startUser = times.user;
        m_startSystem = times.system;
    }
}

ScopeMonitor::~ScopeMonitor()
{
    if (m_mode < LEVEL_COUNT) {
        return;
    }
    if (m_mode == LEVEL_COUNT) {
        m_counters.addCall();
        return;
    }
    const std::int64_t steadyNow = basics::time::monotonicNanos();
    if (m_mode == LEVEL_REAL_TIME) {
        m_counters.addCall(elapsed(m_startSteady, steadyNow));
        return;
    }
    osapi::info::CpuTimes times;
    (void)m_counters.getOsInfo().threadCpuTimes(times);
    m_counters.addCall(elapsed(m_startUser, times.user), elapsed(m_startSystem, times.system),
                       elapsed(m_startSteady, steadyNow));
}

} // namespace util::consumption
