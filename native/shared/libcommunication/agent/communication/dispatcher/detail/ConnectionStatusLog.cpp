#include <agent/communication/dispatcher/detail/ConnectionStatusLog.h>

#include <agent/communication/dispatcher/detail/SenderLog.h>
#include <util/IClockProvider.h>

#include <fmt/format.h>

#include <algorithm>

namespace agent::communication::dispatcher::detail {

namespace statuslog {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
constexpr std::int64_t SLOTS_PER_LABEL = 5;

} // namespace statuslog

using statuslog::SECONDS_PER_DAY;
using statuslog::SLOTS_PER_LABEL;

ConnectionStatusLog::ConnectionStatusLog(std::int64_t switchUrlIntervalMs, util::Log* log,
                                         const util::IClockProvider* clusterClock,
                                         const util::IClockProvider* localClock)
    : m_interval(switchUrlIntervalMs < 1000 ? 1 : switchUrlIntervalMs / 1000), m_log(log),
      m_clusterClock(clusterClock), m_localClock(localClock)
{
    reset(now(), false);
}

std::int64_t ConnectionStatusLog::now() const
{
    const util::IClockProvider* clock =
        m_clusterClock != nullptr && m_clusterClock->isSynchronized() ? m_clusterClock
                                                                      : m_localClock;
    return clock == nullptr ? 0 : clock->nowMicros() / 1'000'000;
}

void ConnectionStatusLog::reset(std::int64_t t, bool periodic)
{
    m_entries.clear();
    m_start = t;
    m_last = t;
    m_columnStart = t - margin();
    m_aligned = periodic;
}

std::int64_t ConnectionStatusLog::slot(std::int64_t t) const
{
    return t < m_columnStart ? 0 : (t - m_columnStart) / m_interval + 1;
}

void ConnectionStatusLog::record(SwitchUrlReason reason, const std::string& url, bool ok)
{
    const std::int64_t t = now();
    const bool periodic = reason == SwitchUrlReason::PERIODIC_SWITCH;
    if (t >= m_last) {
        m_last = t;
        if (m_entries.empty()) {
            reset(t, periodic);
        } else if (t - m_columnStart < SLOTS * m_interval) {
            if (!m_aligned && periodic) {
                // Align the slot grid to the periodic switches from now on.
                m_columnStart = m_start + ((t - m_start) % m_interval) - margin();
                m_aligned = true;
            }
        } else {
            writeTable(t, periodic);
        }
    } else {
        writeTable(t, periodic);
    }
    m_entries[url].push_back({t, ok});
}

void ConnectionStatusLog::logStatus()
{
    writeTable(now(), false);
}

void ConnectionStatusLog::writeTable(std::int64_t t, bool periodic)
{
    if (!m_entries.empty() && util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
        const std::string title =
            fmt::format("Connection Status ({} times {}s)", SLOTS, m_interval);
        std::size_t width = title.size();
        for (const auto& [url, attempts] : m_entries) {
            width = std::max(width, url.size());
        }
        std::string labels;
        const std::int64_t labelSpan = SLOTS_PER_LABEL * m_interval;
        const std::int64_t labelCount = (m_last - m_columnStart) / labelSpan + 1;
        for (std::int64_t k = 0; k < labelCount; ++k) {
            std::int64_t ofDay = (m_columnStart + k * labelSpan) % SECONDS_PER_DAY;
            if (ofDay < 0) {
                ofDay += SECONDS_PER_DAY;
            }
            labels += fmt::format("{:02}{:02} ", ofDay / 3600, ofDay / 60 % 60);
        }
        logAt(m_log, util::Log::LEVEL_INFO, "{:<{}}: {}", title, width, labels);
        for (const auto& [url, attempts] : m_entries) {
            std::string row;
            for (const Attempt& attempt : attempts) {
                const auto index = static_cast<std::size_t>(slot(attempt.time));
                if (row.size() <= index) {
                    row.resize(index + 1, ' ');
                }
                const char mark = attempt.ok ? '*' : '-';
                char& cell = row[index];
                cell = cell == ' ' || cell == mark ? mark : '?';
            }
            logAt(m_log, util::Log::LEVEL_INFO, "{:<{}}:{}", url, width, row);
        }
    }
    reset(t, periodic);
}

} // namespace agent::communication::dispatcher::detail
