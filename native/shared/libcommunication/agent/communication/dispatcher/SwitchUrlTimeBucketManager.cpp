/*
 * Parses the bucket text and does the clock arithmetic that spaces URL tests and switch passes.
 * Parsed buckets go in through setBuckets(); startInterval() then stamps an interval, and
 * intervalElapsed() and remaining() let advance() pick the bucket before they measure against its
 * length. These calls share the bucket index and the start times without a lock, so one instance
 * must not be used from several threads at once.
 */
#include <agent/communication/dispatcher/SwitchUrlTimeBucketManager.h>

#include <osapi/IClock.h>

#include <fmt/format.h>

#include <sstream>
#include <stdexcept>

namespace agent::communication::dispatcher {

namespace timebuckets {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

/// Reads the bucket's integers; the text names the first step that failed.
const char* readBucket(std::istream& in, SwitchUrlTimeBucketManager::Bucket& bucket)
{
    char c = 0;
    if (!(in >> c) || c != '{') {
        return "expected '{'";
    }
    std::int64_t values[3] = {};
    const char separators[3] = {';', ';', '}'};
    const char* faults[3] = {"expected first semicolon", "expected second semicolon",
                             "expected '}'"};
    for (int i = 0; i < 3; ++i) {
        // Each number is checked together with the separator behind it: "{10;60}" reads 60, finds
        // '}' in place of ';' and reports the second semicolon.
        if (!(in >> values[i]) || !(in >> c) || c != separators[i]) {
            return faults[i];
        }
    }
    std::int64_t* targets[3] = {&bucket.singleUrlInterval, &bucket.urlListInterval,
                                &bucket.duration};
    // 9223372036 seconds still fit into 64 bits as nanoseconds, 9223372037 do not.
    for (int i = 0; i < 3; ++i) {
        // Seconds that do not fit as nanoseconds would wrap to a wrong (even negative) time.
        if (__builtin_mul_overflow(values[i], NANOS_PER_SECOND, targets[i])) {
            return "value out of range";
        }
    }
    return nullptr;
}

} // namespace timebuckets

using timebuckets::NANOS_PER_SECOND;

SwitchUrlTimeBucketManager::SwitchUrlTimeBucketManager(const osapi::IClock* clock) : m_clock(clock)
{
    if (clock == nullptr) {
        throw std::invalid_argument("clock pointer cannot be null");
    }
}

std::vector<SwitchUrlTimeBucketManager::Bucket>
SwitchUrlTimeBucketManager::parse(std::string_view text)
{
    if (text.size() > MAX_TEXT_LENGTH) {
        throw std::invalid_argument(
            fmt::format("Input too long - exceeds {} characters.", MAX_TEXT_LENGTH));
    }
    std::istringstream in{std::string(text)};
    std::vector<Bucket> buckets;
    while (true) {
        in >> std::ws;
        // Skipping white space before this test lets blank text or trailing blanks end the loop
        // instead of failing on a missing '{'.
        if (in.eof()) {
            break;
        }
        Bucket bucket;
        if (const char* fault = timebuckets::readBucket(in, bucket)) {
            throw std::invalid_argument(
                fmt::format("Invalid input format for buckets: \"{}\" - {}", text, fault));
        }
        buckets.push_back(bucket);
    }
    return buckets;
}

std::string SwitchUrlTimeBucketManager::describe(const std::vector<Bucket>& buckets)
{
    std::string text;
    for (const Bucket& b : buckets) {
        text += fmt::format("{{{}; {}; {}}}", b.singleUrlInterval / NANOS_PER_SECOND,
                            b.urlListInterval / NANOS_PER_SECOND, b.duration / NANOS_PER_SECOND);
    }
    return text;
}

std::int64_t SwitchUrlTimeBucketManager::now() const
{
    return m_clock->now().time_since_epoch().count();
}

// Indexes the list without a check, so callers must rule out an empty one first.
std::int64_t SwitchUrlTimeBucketManager::interval(IntervalKind kind) const
{
    const Bucket& bucket = m_buckets[m_bucketIndex];
    return kind == IntervalKind::SINGLE_URL ? bucket.singleUrlInterval : bucket.urlListInterval;
}

bool SwitchUrlTimeBucketManager::setBuckets(std::vector<Bucket> buckets)
{
    // An equal list keeps the index and bucket start, so applying the same configuration again
    // does not throw a running wait back to the first bucket.
    if (buckets == m_buckets) {
        return false;
    }
    m_buckets = std::move(buckets);
    m_bucketIndex = 0;
    if (!m_buckets.empty()) {
        m_bucketStart = now();
    }
    return true;
}

void SwitchUrlTimeBucketManager::resetTimes()
{
    m_singleUrlStart = NOT_STARTED;
    m_urlListStart = NOT_STARTED;
    m_bucketStart = NOT_STARTED;
    m_bucketIndex = 0;
    m_lastOsAgentCheck = 0;
}

std::int64_t SwitchUrlTimeBucketManager::advance()
{
    if (m_buckets.empty()) {
        return 0;
    }
    const std::int64_t t = now();
    if (m_bucketStart == NOT_STARTED) {
        return t;
    }
    std::int64_t elapsed = t - m_bucketStart;
    // With durations 300 and 0, 310 seconds after the start: 310 >= 300 leaves 10 and moves to
    // index 1, where the loop stops because the last bucket's duration is not looked at. One call
    // can pass several buckets.
    while (m_bucketIndex + 1 < m_buckets.size() && elapsed >= m_buckets[m_bucketIndex].duration) {
        elapsed -= m_buckets[m_bucketIndex].duration;
        ++m_bucketIndex;
    }
    // The remainder counts towards the new bucket, so a late call does not lengthen it.
    m_bucketStart = t - elapsed;
    return t;
}

std::pair<std::int64_t, std::size_t> SwitchUrlTimeBucketManager::startInterval(IntervalKind kind)
{
    if (m_buckets.empty()) {
        return {0, 0};
    }
    const std::int64_t t = now();
    // After a reset the first bucket's time runs from the first interval started, not from the
    // reset itself.
    if (m_bucketStart == NOT_STARTED) {
        m_bucketStart = t;
    }
    (kind == IntervalKind::SINGLE_URL ? m_singleUrlStart : m_urlListStart) = t;
    return {interval(kind), m_bucketIndex};
}

bool SwitchUrlTimeBucketManager::intervalElapsed(IntervalKind kind)
{
    if (!intervalStarted(kind)) {
        return false;
    }
    if (m_buckets.empty()) {
        return true;
    }
    // advance() must come before interval(), since a bucket change also alters a wait in progress.
    // An interval begun at 290 s with length 60 would end at 350, but if a 600 s bucket takes over
    // at 300 it ends at 890.
    const std::int64_t t = advance();
    return t >= start(kind) + interval(kind);
}

std::int64_t SwitchUrlTimeBucketManager::remaining(IntervalKind kind)
{
    if (!intervalStarted(kind) || m_buckets.empty()) {
        return 0;
    }
    const std::int64_t t = advance();
    const std::int64_t left = start(kind) + interval(kind) - t;
    return left < 0 ? 0 : left;
}

bool SwitchUrlTimeBucketManager::osAgentCheckDue(std::int64_t intervalNanos)
{
    const std::int64_t t = now();
    if (t - m_lastOsAgentCheck < intervalNanos) {
        return false;
    }
    // A true answer uses up the turn: the next one comes only after another full interval.
    m_lastOsAgentCheck = t;
    return true;
}

} // namespace agent::communication::dispatcher
