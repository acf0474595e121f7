#include <util/LogRateLimiter.h>

#include <basics/time/Clocks.h>

#include <fmt/format.h>

#include <limits>
#include <ostream>

namespace util {

LogRateLimiter::LogRateLimiter(const Config& config)
    // A negative count becomes a size beyond max_size(), which the vector rejects.
    : m_slots(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(config.maxLines))),
      m_interval(config.intervalMicros)
{
}

bool LogRateLimiter::shouldLog(std::int64_t nowMicros) noexcept
{
    // Without slots no line is allowed at all.
    if (m_slots.empty() || m_slots[m_index] > nowMicros) {
        ++m_count;
        return false;
    }
    m_lastCount = m_count;
    m_count = 0;
    // An interval that reaches beyond the clock's range saturates: past its end it never ends,
    // before its start it is over at once.
    std::int64_t next = 0;
    if (__builtin_add_overflow(nowMicros, m_interval, &next)) {
        next = m_interval > 0 ? std::numeric_limits<std::int64_t>::max()
                              : std::numeric_limits<std::int64_t>::min();
    }
    m_slots[m_index] = next;
    m_index = m_index == 0 ? m_slots.size() - 1 : m_index - 1;
    return true;
}

bool LogRateLimiter::shouldLogNow() noexcept
{
    const std::int64_t nanos = basics::time::monotonicNanos();
    std::int64_t micros = nanos / 1000;
    if (nanos % 1000 < 0) {
        --micros;
    }
    return shouldLog(micros);
}

std::string LogRateLimiter::discardedNote() const
{
    return fmt::format("({} events discarded since last log)", m_lastCount);
}

void LogRateLimiter::appendDiscardedNote(std::ostream& out) const
{
    out << " (" << m_lastCount << " events discarded since last log)";
}

} // namespace util
