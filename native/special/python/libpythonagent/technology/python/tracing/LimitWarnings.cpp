/*
 * Decides whether a warning is due by giving a pair of operation and code its own throttle, made
 * on first use and kept from then on. The mutex covers the map and the throttles in it, while the
 * clock is read before locking.
 */
#include <technology/python/tracing/LimitWarnings.h>

#include <basics/time/Clocks.h>

namespace technology::python::tracing {

LimitWarnings::LimitWarnings(std::function<std::int64_t()> clock)
    : m_clock(clock ? std::move(clock)
                    : std::function<std::int64_t()>(&basics::time::monotonicNanos))
{
}

std::optional<std::string> LimitWarnings::due(std::string_view operation, std::int32_t limit)
{
    const std::int64_t now = m_clock();
    const std::lock_guard<std::mutex> lock(m_mutex);
    Key key{std::string(operation), limit};
    auto found = m_throttles.find(key);
    if (found == m_throttles.end()) {
        if (m_throttles.size() >= MAX_TRACKED) {
            // With 32 entries held, a new code 77 falls back to its operation's shared entry,
            // which try_emplace finds or adds.
            key.second = SHARED_CODE;
        }
        found = m_throttles.try_emplace(std::move(key), INTERVAL_NANOS).first;
    }
    util::LogThrottle& throttle = found->second;
    if (!throttle.triggerAt(now)) {
        return std::nullopt;
    }
    return throttle.occurrenceNote();
}

} // namespace technology::python::tracing
