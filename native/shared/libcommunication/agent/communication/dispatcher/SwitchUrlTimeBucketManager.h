#pragma once

// The time buckets that slow URL switching down during a connection loss: each bucket gives
// the least time between two single-URL tests and between two switch passes, and how long it
// applies before the next bucket takes over. The last bucket lasts until the next reset.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace osapi {
class IClock;
} // namespace osapi

namespace agent::communication::dispatcher {

class SwitchUrlTimeBucketManager {
public:
    /// Nanoseconds each.
    struct Bucket {
        std::int64_t singleUrlInterval = 0;
        std::int64_t urlListInterval = 0;
        std::int64_t duration = 0;
        bool operator==(const Bucket&) const = default;
    };
    enum class IntervalKind : int { SINGLE_URL = 0, URL_LIST = 1 };
    static constexpr std::int64_t NOT_STARTED = std::numeric_limits<std::int64_t>::max();
    static constexpr std::size_t MAX_TEXT_LENGTH = 1024;

    /// std::invalid_argument "clock pointer cannot be null".
    explicit SwitchUrlTimeBucketManager(const osapi::IClock* clock);

    /// "{a;b;c}" buckets in seconds, white space allowed before every token; blank: none.
    /// std::invalid_argument with the fault's text.
    static std::vector<Bucket> parse(std::string_view text);
    /// "{10; 60; 300}{30; 600; 0}".
    static std::string describe(const std::vector<Bucket>& buckets);

    /// False when the list equals the current one; otherwise the first bucket starts now.
    bool setBuckets(std::vector<Bucket> buckets);
    void resetTimes();
    /// The current bucket's interval of that kind and the bucket's index; (0, 0) without
    /// buckets.
    std::pair<std::int64_t, std::size_t> startInterval(IntervalKind kind);
    bool intervalStarted(IntervalKind kind) const { return start(kind) != NOT_STARTED; }
    /// Without buckets an interval counts as elapsed: there is nothing left to wait for.
    bool intervalElapsed(IntervalKind kind);
    std::int64_t remaining(IntervalKind kind);
    /// Moves on to the bucket the elapsed time falls in; returns now (0 without buckets).
    std::int64_t advance();
    bool osAgentCheckDue(std::int64_t intervalNanos);

    const std::vector<Bucket>& buckets() const noexcept { return m_buckets; }
    std::size_t bucketIndex() const noexcept { return m_bucketIndex; }

private:
    std::int64_t now() const;
    std::int64_t start(IntervalKind kind) const
    {
        return kind == IntervalKind::SINGLE_URL ? m_singleUrlStart : m_urlListStart;
    }
    std::int64_t interval(IntervalKind kind) const;

    const osapi::IClock* m_clock;
    std::size_t m_bucketIndex = 0;
    std::int64_t m_singleUrlStart = NOT_STARTED;
    std::int64_t m_urlListStart = NOT_STARTED;
    std::int64_t m_bucketStart = NOT_STARTED;
    std::int64_t m_lastOsAgentCheck = 0;
    std::vector<Bucket> m_buckets;
};

} // namespace agent::communication::dispatcher
