#pragma once

#include <util/LogThrottle.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace technology::python::tracing {

/// The warnings about invalid limit codes, which a faulty sensor passes on every call: the first
/// use of a code by an operation is written, then at most one line a minute, which tells how
/// many uses it stands for. Shared by all threads. Up to MAX_TRACKED pairs of operation and code
/// are told apart; the codes beyond share one line per operation (shown with the code of the
/// use that made it due), so that a sensor that counts through the codes cannot grow the table.
class LimitWarnings {
public:
    static constexpr std::int64_t INTERVAL_NANOS = 60'000'000'000;
    static constexpr std::size_t MAX_TRACKED = 32;

    /// The clock is monotonic nanoseconds (basics::time::monotonicNanos unless given).
    explicit LimitWarnings(std::function<std::int64_t()> clock = {});

    /// Counts one use of the code; when a line is due, the note to append to it (empty for the
    /// first, "(occurred <n> times in the last 1m)" after), else nothing.
    std::optional<std::string> due(std::string_view operation, std::int32_t limit);

private:
    /// The code of the entry per operation that the codes beyond MAX_TRACKED share: no 32-bit
    /// code takes it. (A plain number rather than an empty optional: g++ 12 at -O3 warns that the
    /// map's comparison may read an empty optional's value.)
    static constexpr std::int64_t SHARED_CODE = std::numeric_limits<std::int64_t>::min();
    using Key = std::pair<std::string, std::int64_t>;

    std::function<std::int64_t()> m_clock;
    std::mutex m_mutex;
    std::map<Key, util::LogThrottle> m_throttles;
};

} // namespace technology::python::tracing
