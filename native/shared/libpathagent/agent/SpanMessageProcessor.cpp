/*
 * Exports span messages over HTTP and keeps those worth another attempt in a queue. visit passes
 * each message to processMessage, which appends it and runs one pass over the whole queue;
 * sendItem makes the attempts and decides whether an item leaves, waits or ends the pass. Waiting
 * items have no timer of their own, so they are retried only when a later message starts a pass. A
 * back-off pauses sending for a time, while a rejected token sets m_authRejected, after which
 * messages are dropped at once.
 */
#include <agent/SpanMessageProcessor.h>
#include <agent/SubPathSender.h>

#include <agent/communication/exporter/HttpExporter.h>
#include <communication/detail/CurlException.h>
#include <communication/detail/HttpTransportException.h>
#include <correlation/Correlation.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace agent {

SpanMessageProcessor::SpanMessageProcessor(
    communication::MessageAllocator* messageAllocator,
    std::shared_ptr<communication::exporter::HttpExporter> exporter,
    std::unique_ptr<SpanExportBackoffController> controller, bool verbose, util::Log* log,
    const SpanExportSettings& settings, Clock clock)
    : m_messageAllocator(UTIL_REQUIRE_NOT_NULL(messageAllocator)), m_exporter(std::move(exporter)),
      m_controller(std::move(controller)), m_settings(settings), m_verbose(verbose), m_log(log),
      m_clock(std::move(clock))
{
    // The checks look at the members because the parameters were already moved from in the
    // initializer list.
    UTIL_REQUIRE_NOT_NULL(m_exporter.get());
    UTIL_REQUIRE_NOT_NULL(m_controller.get());
    if (m_settings.spanExportRetryQueueLimit < 0) {
        // Read as a size it would keep every failed message for good.
        const std::int64_t fallback = SpanExportSettings{}.spanExportRetryQueueLimit;
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "Span export retry queue limit {} is negative, using {}",
                                m_settings.spanExportRetryQueueLimit, fallback);
        m_settings.spanExportRetryQueueLimit = fallback;
    }
    m_exporter->setVerbose(verbose);
}

void SpanMessageProcessor::sendPaths(correlation::Correlation& correlation, SubPathSender& sender,
                                     correlation::SendState state)
{
    correlation.sendPaths(*m_messageAllocator, sender, state);
}

// A message that already has a shared owner is shared further. Otherwise the bytes are moved out
// of data into a new shared pointer, so that they can outlive this call in the retry queue. Data
// with neither is ignored.
void SpanMessageProcessor::visit(const communication::SendContext& /*sendContext*/,
                                 correlation::ISubPathMessageVisitor::Data& data)
{
    if (data.owner != nullptr) {
        processMessage(data.owner);
    } else if (data.bytes.data() != nullptr) {
        processMessage(
            std::make_shared<communication::MessageAllocator::AutoPointer>(std::move(data.bytes)));
    }
}

void SpanMessageProcessor::processMessage(const SharedMessage& message)
{
    // Tested before the back-off, so messages dropped after a rejected token are not counted as
    // back-off drops.
    if (m_authRejected) {
        return;
    }
    // This call also ends a back-off whose time is over, in which case the current message goes on
    // to be sent.
    if (m_controller->isInBackoff()) {
        m_controller->recordDropped();
        return;
    }
    // The new item joins at the end, behind older ones that may be due as well. Its zero time
    // makes it due in the pass that follows.
    m_retryQueue.push_back(RetryItem{message, 0, 0});
    processingPass();
    if (m_controller->isInBackoff()) {
        // Dropped with the back-off, not counted as dropped during it.
        m_retryQueue.clear();
        return;
    }
    // The limit is applied after the pass, so even with a limit of 0 a new message gets its
    // attempt and merely cannot wait for another. With a limit of 2 and three items waiting, the
    // oldest goes. The cast relies on the constructor having replaced a negative limit.
    while (m_retryQueue.size() > static_cast<std::size_t>(m_settings.spanExportRetryQueueLimit)) {
        m_retryQueue.pop_front();
        if (m_verbose && util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logMessage(m_log, util::Log::LEVEL_WARNING,
                                  "Span export retry queue full, dropping oldest message");
        }
    }
}

void SpanMessageProcessor::processingPass()
{
    // Read once, so that every item is judged against the same moment and a slow send does not
    // make further items due within this pass.
    const std::int64_t passStart = monotonicNanos(m_clock);
    // There is no increment here because sendItem erases from the deque, which invalidates
    // iterators; each branch leaves item at the next element itself.
    for (auto item = m_retryQueue.begin(); item != m_retryQueue.end();) {
        if (item->message == nullptr) {
            item = m_retryQueue.erase(item);
        } else if (item->nextAttempt > passStart) {
            ++item;
        } else if (!sendItem(item, passStart)) {
            // The pass ends without touching item again, since the queue may have been cleared and
            // the iterator with it.
            return;
        }
    }
}

// Takes the number of attempts before the failed one: 0 selects the first delay, anything else the
// second. With a delay of 1000 ms and a jitter of 200 ms the item becomes due 1000 to 1199 ms
// after now.
std::int64_t SpanMessageProcessor::retryTime(std::int64_t now, std::int64_t attempts) const
{
    const std::int64_t delay = attempts == 0 ? m_settings.spanExportFirstRetryDelayMs
                                             : m_settings.spanExportSecondRetryDelayMs;
    const std::int64_t jitter = attempts == 0 ? m_settings.spanExportFirstRetryJitterMs
                                              : m_settings.spanExportSecondRetryJitterMs;
    return nanosAfter(now, jitteredMillis(delay, jitter));
}

// Returns true when the pass may go on, with item moved to the next element, and false when it
// must stop, after which item must not be used. The loop repeats only for an immediate retry of
// the same message.
bool SpanMessageProcessor::sendItem(std::deque<RetryItem>::iterator& item, std::int64_t passStart)
{
    const bool warn = m_verbose && util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING);
    while (true) {
        const std::size_t size = item->message->size();
        if (m_verbose && util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "HttpExporter: Sending SpanExport message of {} bytes "
                                    "(attempt #{})",
                                    size, item->attempts + 1);
        }
        // Any other failure drops the message and counts towards the back-off.
        auto discard = [&](const char* reason) {
            if (warn) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                        "HttpExporter: Failed to send SpanExport message of {} "
                                        "bytes, discarding. Reason: {}",
                                        size, reason);
            }
            // Erasing first gives item its next valid position before the failure is recorded. The
            // result is negated because recordFailure returns true when exporting is suspended,
            // which must end the pass.
            item = m_retryQueue.erase(item);
            return !m_controller->recordFailure();
        };
        try {
            m_exporter->send(item->message->data(), size);
            item = m_retryQueue.erase(item);
            m_controller->recordSuccess();
            return true;
        } catch (const ::communication::detail::CurlException& e) {
            // Each failed transfer counts, immediate retries included, so one message can reach
            // the threshold alone. Once the back-off starts no retry is considered; the item stays
            // where it is because processMessage clears the queue during a back-off.
            if (m_controller->recordFailure()) {
                if (warn) {
                    util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                            "HttpExporter: Failed to send SpanExport message of "
                                            "{} bytes, discarding",
                                            size);
                }
                return false;
            }
            const RetryDecision decision =
                decideRetry(m_settings, e.getCode(), e.getTotalTime(), item->attempts);
            if (warn) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                        "HttpExporter: Failed to send SpanExport message of {} "
                                        "bytes, {}",
                                        size, toString(decision));
            }
            if (decision == RetryDecision::DISCARD) {
                item = m_retryQueue.erase(item);
                return true;
            }
            // The count goes up for immediate retries too, so they use up scheduled delays: after
            // one immediate retry, the next failure arrives here with before = 1 and gets the
            // second delay.
            const std::int64_t before = item->attempts++;
            if (decision == RetryDecision::RETRY_NOW) {
                continue;
            }
            // From the third attempt on nextAttempt is left alone. It was already due for this
            // pass, so the item is tried again in the next one.
            if (before <= 1) {
                item->nextAttempt = retryTime(passStart, before);
            }
            ++item;
            return true;
        } catch (const ::communication::detail::HttpTransportException& e) {
            const std::int64_t status = e.getHttpStatus();
            // A rejected token is no passing fault, so it bypasses the back-off count and stops
            // the export. Other statuses, 500 for example, are discarded without a retry and do
            // count.
            if (status == 401 || status == 403) {
                if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
                    util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                            "HttpExporter: BREV auth token rejected by cluster "
                                            "(HTTP {}), agent won't export any more",
                                            status);
                }
                m_authRejected = true;
                // Clearing invalidates item, which is why the pass has to end with false here.
                m_retryQueue.clear();
                return false;
            }
            return discard(e.what());
        } catch (const std::exception& e) {
            return discard(e.what());
        }
    }
}

// Works from its arguments alone: it maps the span export settings onto the shared transfer rule
// and leaves the decision to classifyTransferError.
SpanMessageProcessor::RetryDecision
SpanMessageProcessor::decideRetry(const SpanExportSettings& settings, int curlCode,
                                  double totalTimeSeconds, std::int64_t attempts)
{
    // The exporter's own option names for the one rule; its exception carries -1 for a
    // transfer libcurl never performed.
    TransferRetrySettings limits;
    limits.immediateRetryTimeLimitMs = settings.spanExportQuickRetryWindowMs;
    limits.scheduledRetryTimeLimitMs = settings.spanExportTimeoutMs;
    // The clamp keeps a negative retry count from becoming a huge unsigned limit; it acts as 0
    // instead.
    limits.scheduledRetryAttemptLimit =
        static_cast<std::uint64_t>(std::max<std::int64_t>(settings.spanExportMaxRetries, 0));
    // A negative time means that none was measured, so it is passed on as absent and not compared
    // with the limits as if it were a very short transfer.
    const std::optional<double> time =
        totalTimeSeconds >= 0.0 ? std::optional<double>(totalTimeSeconds) : std::nullopt;
    return classifyTransferError(static_cast<CURLcode>(curlCode), time, limits,
                                 static_cast<std::uint64_t>(std::max<std::int64_t>(attempts, 0)),
                                 false);
}

} // namespace agent
