#include <agent/configuration/KeyedThrottledLog.h>

#include <util/Log.h>

#include <fmt/format.h>

#include <algorithm>

namespace agent::configuration {

KeyedThrottledLog::KeyedThrottledLog(util::Log* log, util::RuntimeBooleanProperty debugSwitch,
                                     std::size_t maxLines, std::int64_t intervalMicros,
                                     multiprocess::SteadyClock clock)
    : m_log(log), m_debugSwitch(std::move(debugSwitch)), m_maxLines(std::max<std::size_t>(maxLines, 1)),
      m_intervalMicros(intervalMicros), m_clock(std::move(clock))
{
}

util::Log* KeyedThrottledLog::get(std::uint32_t key)
{
    if (m_log == nullptr || !m_debugSwitch.get()) {
        return nullptr;
    }
    auto [found, created] = m_throttles.try_emplace(key);
    EventThrottle& throttle = found->second;
    if (created) {
        throttle.slots.assign(m_maxLines, 0);
    }
    const std::int64_t now = multiprocess::readSteadyClock(m_clock) / 1000;
    std::int64_t& slot = throttle.slots[throttle.current];
    if (now < slot) {
        ++throttle.refused;
        return nullptr;
    }
    throttle.refusedAtAdmission = throttle.refused;
    throttle.refused = 0;
    slot = now + m_intervalMicros;
    throttle.current = throttle.current == 0 ? throttle.slots.size() - 1 : throttle.current - 1;
    m_lastKey = key;
    return m_log;
}

util::Log* KeyedThrottledLog::get(std::uint32_t key, int level)
{
    util::Log* log = get(key);
    return util::Log::isLoggable(log, level) ? log : nullptr;
}

std::string KeyedThrottledLog::discardCount() const
{
    if (!m_lastKey.has_value()) {
        return {};
    }
    const auto found = m_throttles.find(*m_lastKey);
    if (found == m_throttles.end()) {
        return {};
    }
    return fmt::format("({} events discarded since last log)", found->second.refusedAtAdmission);
}

std::string KeyedThrottledLog::discardNote() const
{
    std::string count = discardCount();
    return count.empty() ? count : " " + count;
}

} // namespace agent::configuration
