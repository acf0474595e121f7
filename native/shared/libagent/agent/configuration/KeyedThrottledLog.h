#pragma once

#include <agent/multiprocess/SteadyClock.h>
#include <util/RuntimeProperty.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent::configuration {

/// The diagnostic log of a configuration kind: a line is written only while the kind's debug
/// switch is on, and then at most `maxLines` times per call site (a key) in any interval. No lock:
/// used by the sequences of ConfigFromServer, which run one at a time.
class KeyedThrottledLog {
public:
    static constexpr std::int64_t SIX_HOURS_MICROS = 6LL * 3600 * 1000 * 1000;

    /// Times come from the steady clock (the process's monotonic clock when empty).
    KeyedThrottledLog(util::Log* log, util::RuntimeBooleanProperty debugSwitch,
                      std::size_t maxLines, std::int64_t intervalMicros,
                      multiprocess::SteadyClock clock = {});

    /// The log when a line of this call site may be written now, else null (the switch is off,
    /// or the site used up its lines of the interval: the refusal is counted).
    util::Log* get(std::uint32_t key);
    /// get, and null as well when the log does not take the level.
    util::Log* get(std::uint32_t key, int level);
    /// " (<n> events discarded since last log)": the lines the last admitted site had refused
    /// before it; empty before any line was admitted.
    std::string discardNote() const;
    /// The same without the leading blank, "(<n> events discarded since last log)", for messages
    /// that place it themselves.
    std::string discardCount() const;

    void setClock(multiprocess::SteadyClock clock) { m_clock = std::move(clock); }

private:
    /// A ring of one slot per line allowed: each holds when it may be used again.
    struct EventThrottle {
        std::vector<std::int64_t> slots;
        std::size_t current = 0;
        std::uint64_t refused = 0;
        std::uint64_t refusedAtAdmission = 0;
    };

    util::Log* m_log;
    util::RuntimeBooleanProperty m_debugSwitch;
    std::size_t m_maxLines;
    std::int64_t m_intervalMicros;
    multiprocess::SteadyClock m_clock;
    std::unordered_map<std::uint32_t, EventThrottle> m_throttles;
    std::optional<std::uint32_t> m_lastKey;
};

} // namespace agent::configuration
