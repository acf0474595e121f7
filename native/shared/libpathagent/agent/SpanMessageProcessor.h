#pragma once

#include <agent/SpanExportBackoffController.h>
#include <agent/SpanExportSettings.h>
#include <agent/SubPathMessageProcessor.h>
#include <agent/TransferRetryDecision.h>

#include <cstdint>
#include <deque>
#include <memory>

namespace agent::communication::exporter {
class HttpExporter;
} // namespace agent::communication::exporter

namespace util {
class Log;
} // namespace util

namespace agent {

/// Sends the span export messages of the sub-path sender: each new message joins a bounded
/// retry queue, and every pass sends what is due. A failed transfer is retried at once, later
/// or never by its curl code and duration; a server that refuses the token (401, 403) ends
/// exporting for the life of the process. Belongs to the sub-path sender thread.
class SpanMessageProcessor final : public SubPathMessageProcessor {
public:
    using Clock = SpanExportBackoffController::Clock;

    /// Neither the allocator nor the exporter may be null; the exporter is made verbose as
    /// asked. Without a clock the steady clock is read.
    SpanMessageProcessor(communication::MessageAllocator* messageAllocator,
                         std::shared_ptr<communication::exporter::HttpExporter> exporter,
                         std::unique_ptr<SpanExportBackoffController> controller, bool verbose,
                         util::Log* log, const SpanExportSettings& settings, Clock clock = {});

    /// Queues the cycle's span export message (its shared block, or the bytes taken over).
    void visit(const communication::SendContext& sendContext,
               correlation::ISubPathMessageVisitor::Data& data) override;
    void sendPaths(correlation::Correlation& correlation, SubPathSender& sender,
                   correlation::SendState state) override;

    /// Queues one message and sends what is due.
    void processMessage(const SharedMessage& message);

    std::size_t getRetryQueueSize() const noexcept { return m_retryQueue.size(); }
    bool isAuthRejected() const noexcept { return m_authRejected; }

    /// What a failed transfer leads to.
    using RetryDecision = TransferRetryDecision;
    /// The rule for a curl failure: the code, the transfer's total time in seconds (negative:
    /// unknown) and the attempts that failed before this one.
    static RetryDecision decideRetry(const SpanExportSettings& settings, int curlCode,
                                     double totalTimeSeconds, std::int64_t attempts);

private:
    struct RetryItem {
        SharedMessage message;
        std::int64_t attempts = 0;
        /// Monotonic nanoseconds; 0: due at once.
        std::int64_t nextAttempt = 0;
    };

    void processingPass();
    /// Sends the due item; false when the pass must end.
    bool sendItem(std::deque<RetryItem>::iterator& item, std::int64_t now);
    std::int64_t retryTime(std::int64_t now, std::int64_t attempts) const;

    communication::MessageAllocator* m_messageAllocator;
    std::shared_ptr<communication::exporter::HttpExporter> m_exporter;
    std::unique_ptr<SpanExportBackoffController> m_controller;
    SpanExportSettings m_settings;
    bool m_verbose;
    util::Log* m_log;
    Clock m_clock;
    std::deque<RetryItem> m_retryQueue;
    bool m_authRejected = false;
};

} // namespace agent
