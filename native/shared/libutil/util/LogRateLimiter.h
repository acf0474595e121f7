#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace util {

/// Burst limit for a log line: at most N lines in any interval. Each of the N slots holds the
/// time from which it may be used again; the slots are used in turn. Not thread-safe: used
/// under the owner's lock or from one thread.
class LogRateLimiter {
public:
    struct Config {
        /// Lines allowed per interval; 0 allows none, a negative count is rejected with the
        /// standard vector length error.
        int maxLines;
        std::int64_t intervalMicros;
    };

    explicit LogRateLimiter(const Config& config);

    /// Whether a line may be written at that time (monotonic microseconds); a refused line is
    /// counted.
    bool shouldLog(std::int64_t nowMicros) noexcept;
    /// shouldLog at the current time of basics::time::monotonicNanos.
    bool shouldLogNow() noexcept;

    /// "(<n> events discarded since last log)" with the count refused before the last
    /// allowed line.
    std::string discardedNote() const;
    /// Streams the same note with a leading blank.
    void appendDiscardedNote(std::ostream& out) const;

    /// Lines refused since the last allowed one.
    std::uint64_t getCount() const noexcept { return m_count; }
    /// The refused count that the last allowed line ended.
    std::uint64_t getLastCount() const noexcept { return m_lastCount; }

private:
    std::vector<std::int64_t> m_slots;
    std::size_t m_index = 0;
    std::uint64_t m_count = 0;
    std::uint64_t m_lastCount = 0;
    std::int64_t m_interval;
};

} // namespace util
