#pragma once

#include <agent/communication/dispatcher/detail/BackupMessage.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

namespace util {
class IClockProvider;
class Log;
} // namespace util

namespace agent::communication::dispatcher::detail {

/// Envelopes that failed, oldest first, bounded in bytes and in age. Used by the sender's
/// worker only; usedBytes may be read from any thread.
class BackupQueue {
public:
    /// 50 minutes.
    static constexpr std::int64_t MAX_AGE_MS = 3000000;
    /// The least time between two lines about envelopes dropped for room; the drops between
    /// them are counted into the next line.
    static constexpr std::int64_t DROP_REPORT_INTERVAL_MS = 60000;

    BackupQueue(util::Log* log, const util::IClockProvider& clock, std::int64_t limit) noexcept
        : m_log(log), m_clock(clock), m_limit(limit)
    {
    }
    BackupQueue(const BackupQueue&) = delete;
    BackupQueue& operator=(const BackupQueue&) = delete;

    /// Keeps the message, dropping the oldest ones while it would not fit; a message that is
    /// empty or larger than the limit is dropped instead. One that comes back after a failed
    /// re-send keeps its time stamp, and so its place. Null: IllegalArgumentException.
    void enqueue(std::unique_ptr<BackupMessage> message);
    /// The oldest message, or null.
    std::unique_ptr<BackupMessage> pop();
    /// Drops the messages older than MAX_AGE_MS.
    void dropExpired();
    struct Cleared {
        /// Messages the envelopes held.
        std::size_t messages = 0;
        /// Of them, those in envelopes that went out without an answer.
        std::size_t unanswered = 0;
    };
    /// Drops every envelope.
    Cleared clear();
    std::size_t size() const noexcept { return m_messages.size(); }
    std::int64_t usedBytes() const noexcept { return m_usedBytes.load(std::memory_order_relaxed); }
    std::int64_t limit() const noexcept { return m_limit; }

private:
    /// Counts the envelope dropped for room and writes the line when the last one is at least
    /// DROP_REPORT_INTERVAL_MS old.
    void countDropped(const BackupMessage& dropped);
    void reportDrops();

    util::Log* m_log;
    const util::IClockProvider& m_clock;
    std::int64_t m_limit;
    /// By time stamp; equal stamps keep their insertion order.
    std::multimap<std::int64_t, std::unique_ptr<BackupMessage>> m_messages;
    std::atomic<std::int64_t> m_usedBytes{0};
    /// Dropped for room since the last line.
    std::uint64_t m_unreportedMessages = 0;
    std::uint64_t m_unreportedBytes = 0;
    bool m_reportedDrops = false;
    std::int64_t m_lastDropReportMs = 0;
};

} // namespace agent::communication::dispatcher::detail
