#pragma once

// The counters that the senders and the core dispatcher feed, read by the heartbeat (since
// start) and the self-monitoring figures (per period).

#include <util/SummaryStatistics.h>

#include <cstdint>
#include <mutex>

namespace agent::communication {

class DispatcherStatistics {
public:
    /// Smallest, largest, sum, last value and number of values recorded.
    struct Summary {
        std::uint64_t min = 0;
        std::uint64_t max = 0;
        std::uint64_t sum = 0;
        std::uint64_t last = 0;
        std::uint64_t count = 0;
        double sumOfSquares = 0.0;

        void record(std::uint64_t value) noexcept;
        /// The five-value record of the self-monitoring sink.
        util::SummaryStatistics toSummaryStatistics() const noexcept;
    };

    struct Block {
        std::uint64_t droppedMessageBuffers = 0;
        std::uint64_t reconnects = 0;
        Summary skippedMessages;
        Summary envelopePayloadBytes;
        Summary envelopeMessageCount;
    };

    /// Messages that were not sent; `counted` also counts them as dropped message buffers.
    void recordSkipped(std::uint64_t value, bool counted);
    void recordEnvelope(std::uint64_t payloadBytes, std::uint64_t messageCount);
    void countReconnect();
    /// The figures since start.
    Block cumulativeSnapshot() const;
    /// The figures since the last call; they start from zero again.
    Block takePeriodSnapshot();

private:
    mutable std::mutex m_mutex;
    Block m_sinceStart;
    Block m_period;
};

} // namespace agent::communication
