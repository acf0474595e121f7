#include <agent/communication/DispatcherStatistics.h>

#include <algorithm>
#include <utility>

namespace agent::communication {

void DispatcherStatistics::Summary::record(std::uint64_t value) noexcept
{
    min = count == 0 ? value : std::min(min, value);
    max = count == 0 ? value : std::max(max, value);
    sum += value;
    last = value;
    ++count;
    sumOfSquares += static_cast<double>(value) * static_cast<double>(value);
}

util::SummaryStatistics DispatcherStatistics::Summary::toSummaryStatistics() const noexcept
{
    util::SummaryStatistics statistics;
    statistics.count = count;
    statistics.sum = static_cast<double>(sum);
    statistics.min = static_cast<double>(min);
    statistics.max = static_cast<double>(max);
    statistics.sumOfSquares = sumOfSquares;
    return statistics;
}

void DispatcherStatistics::recordSkipped(std::uint64_t value, bool counted)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Block* block : {&m_sinceStart, &m_period}) {
        block->skippedMessages.record(value);
        if (counted) {
            ++block->droppedMessageBuffers;
        }
    }
}

void DispatcherStatistics::recordEnvelope(std::uint64_t payloadBytes, std::uint64_t messageCount)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (Block* block : {&m_sinceStart, &m_period}) {
        block->envelopePayloadBytes.record(payloadBytes);
        block->envelopeMessageCount.record(messageCount);
    }
}

void DispatcherStatistics::countReconnect()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_sinceStart.reconnects;
    ++m_period.reconnects;
}

DispatcherStatistics::Block DispatcherStatistics::cumulativeSnapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sinceStart;
}

DispatcherStatistics::Block DispatcherStatistics::takePeriodSnapshot()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_period, Block{});
}

} // namespace agent::communication
