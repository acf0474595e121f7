#include <agent/communication/dispatcher/detail/BackupQueue.h>

#include <agent/communication/DispatcherStatistics.h>
#include <agent/communication/dispatcher/detail/SenderLog.h>
#include <util/IClockProvider.h>
#include <util/IllegalArgumentException.h>

namespace agent::communication::dispatcher::detail {

BackupMessage::~BackupMessage()
{
    if (statistics != nullptr && messageCount != 0) {
        try {
            statistics->recordSkipped(messageCount, true);
        } catch (...) {
            // Only a lock failure could end here; the count is lost, nothing else.
        }
    }
}

void BackupQueue::enqueue(std::unique_ptr<BackupMessage> message)
{
    if (message == nullptr) {
        UTIL_THROW(util::IllegalArgumentException("msg != nullptr"));
    }
    const auto size = static_cast<std::int64_t>(message->bytes.size());
    if (size == 0 || size > m_limit) {
        logAt(m_log, util::Log::LEVEL_INFO, "Message is empty or too large for queue.");
        return;
    }
    if (m_limit < usedBytes() + size) {
        while (!m_messages.empty() && usedBytes() + size > m_limit) {
            countDropped(*pop());
        }
        reportDrops();
    }
    // A new message goes after every message with a stamp not greater than its own. One that
    // comes back from a failed re-send goes before those of equal stamp: they were queued
    // after it, and it must stay the first to be re-sent.
    const bool returning = message->timestamp != 0;
    if (!returning) {
        message->timestamp = m_clock.nowMillis();
    }
    const std::int64_t timestamp = message->timestamp;
    const auto position =
        returning ? m_messages.lower_bound(timestamp) : m_messages.upper_bound(timestamp);
    m_messages.emplace_hint(position, timestamp, std::move(message));
    m_usedBytes.fetch_add(size, std::memory_order_relaxed);
}

void BackupQueue::countDropped(const BackupMessage& dropped)
{
    m_unreportedMessages += dropped.messageCount;
    m_unreportedBytes += dropped.bytes.size();
}

void BackupQueue::reportDrops()
{
    // While the server stays away every failed envelope pushes out an old one, several times
    // a second: one line a while, with what went since the last, says the same.
    const std::int64_t now = m_clock.nowMillis();
    if (m_reportedDrops && now - m_lastDropReportMs < DROP_REPORT_INTERVAL_MS) {
        return;
    }
    logAt(m_log, util::Log::LEVEL_INFO,
          "Backup message queue is full. Skipping old messages. Dropped {} messages ({} bytes) "
          "since the last report.",
          m_unreportedMessages, m_unreportedBytes);
    m_reportedDrops = true;
    m_lastDropReportMs = now;
    m_unreportedMessages = 0;
    m_unreportedBytes = 0;
}

std::unique_ptr<BackupMessage> BackupQueue::pop()
{
    if (m_messages.empty()) {
        return nullptr;
    }
    auto oldest = m_messages.begin();
    std::unique_ptr<BackupMessage> message = std::move(oldest->second);
    m_messages.erase(oldest);
    m_usedBytes.fetch_sub(static_cast<std::int64_t>(message->bytes.size()),
                          std::memory_order_relaxed);
    return message;
}

void BackupQueue::dropExpired()
{
    const std::int64_t now = m_clock.nowMillis();
    while (!m_messages.empty() && now - m_messages.begin()->first > MAX_AGE_MS) {
        pop();
    }
}

BackupQueue::Cleared BackupQueue::clear()
{
    Cleared cleared;
    while (std::unique_ptr<BackupMessage> message = pop()) {
        cleared.messages += message->messageCount;
        if (message->unanswered) {
            cleared.unanswered += message->messageCount;
        }
    }
    return cleared;
}

} // namespace agent::communication::dispatcher::detail
