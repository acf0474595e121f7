/*
 * Detects a sudden change of root-path traffic from two figures: the paths of the last window and
 * a decaying average of paths per second. Path threads feed the average through addPath under its
 * own lock. shouldTrigger turns the caller's running total into a per-window difference and
 * compares both figures with those kept from the check before, which have no lock and so belong to
 * one thread.
 */
#include <correlation/sampling/PathThroughputObserver.h>

#include <correlation/Correlation.h>
#include <correlation/CorrelationDebugFlags.h>

#include <basics/time/Duration.h>
#include <util/Log.h>
#include <util/detail/SpinLockWord.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace correlation::sampling {

namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000LL;
constexpr std::int32_t BURST_CHANGE_PERCENT = 500;
constexpr std::int32_t AVERAGE_CHANGE_PERCENT = 25;

} // namespace

// The product is formed in 128 bits because difference * 100 can exceed 64. 150 after 100 gives
// 50, 50 after 200 gives -75; a drop never goes below -100.
std::int32_t PathThroughputObserver::changePercent(std::uint64_t current,
                                                   std::uint64_t previous) noexcept
{
    if (previous == 0) {
        return 0;
    }
    constexpr std::int64_t LIMIT = std::numeric_limits<std::int32_t>::max();
    const bool up = current > previous;
    const std::uint64_t difference = up ? current - previous : previous - current;
    const unsigned __int128 percent = static_cast<unsigned __int128>(difference) * 100 / previous;
    const auto magnitude = static_cast<std::int64_t>(
        percent > static_cast<unsigned __int128>(LIMIT) ? LIMIT : static_cast<std::int64_t>(percent));
    return static_cast<std::int32_t>(up ? magnitude : -magnitude);
}

void PathThroughputObserver::addPathLocked(std::int64_t now) noexcept
{
    // At a rate of 0.1, ten seconds without a path leave about 37 % of the average, and a steady
    // 50 paths per second settle near 50. While the rate is still 0, before the first check, paths
    // add nothing.
    if (now > m_lastPathTime) {
        m_average *= std::exp(-m_rate * static_cast<double>(now - m_lastPathTime) /
                              static_cast<double>(NANOS_PER_SECOND));
    }
    m_average += m_rate;
    m_lastPathTime = now;
}

void PathThroughputObserver::addPath(std::int64_t now) noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    addPathLocked(now);
}

double PathThroughputObserver::average() const noexcept
{
    util::detail::SpinWordGuard guard(m_lock);
    return m_average;
}

bool PathThroughputObserver::shouldTrigger(Correlation& correlation, std::uint64_t overall,
                                           std::uint64_t threshold, std::int64_t now,
                                           std::int64_t period)
{
    // Refusing periods shorter than a window also keeps windowsPerPeriod below from being 0.
    if (period < WINDOW || now - m_lastCheck < WINDOW) {
        return false;
    }
    m_lastCheck = now;
    double average = 0;
    {
        util::detail::SpinWordGuard guard(m_lock);
        if (m_window != WINDOW) {
            m_average = 0;
            m_lastPathTime = 0;
            m_rate = RATE;
            m_window = WINDOW;
        }
        addPathLocked(now); // the check itself counts as one path
        average = m_average;
    }
    const auto averageNow = static_cast<std::int64_t>(average);
    const auto average32 = static_cast<std::uint32_t>(averageNow);
    const std::uint64_t delta = overall - m_lastOverall;
    // Without a previous value the change is 0, so the first check only records its figures and
    // cannot trigger.
    const std::int32_t deltaPercent = changePercent(delta, m_lastDelta);
    const std::int32_t averagePercent = changePercent(average32, m_lastAverage);
    m_lastOverall = overall;
    m_lastDelta = delta;
    m_lastAverage = average32;

    const std::uint64_t windowsPerPeriod = static_cast<std::uint64_t>(period / WINDOW);
    // A rise beyond six-fold is enough alone, say from 10 paths to 70. Otherwise the average must
    // have moved by more than 25 % in a window that carried its share of the threshold: 100 paths
    // for a threshold of 600 and a 60 s period.
    const bool trigger = std::abs(deltaPercent) > BURST_CHANGE_PERCENT ||
                         (delta >= threshold / windowsPerPeriod &&
                          std::abs(averagePercent) > AVERAGE_CHANGE_PERCENT);
    if (!trigger) {
        return false;
    }
    util::Log* log = &correlation.log();
    if (correlation.debugFlags().logAdaptiveSampling.get() &&
        util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(
            log, util::Log::LEVEL_DEBUG,
            "PathThroughputObserver Trigger Refresh Period={}: Paths/sec: {} => {} %  --- "
            "ExpMoveAvg={} => {} %",
            basics::time::durationToString(WINDOW), static_cast<double>(delta) / 10.0,
            deltaPercent, static_cast<std::int32_t>(averageNow), averagePercent);
    }
    return true;
}

} // namespace correlation::sampling
