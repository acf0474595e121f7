/*
 * Sends a worker's command frames to the companion through the shared message queue. beginEvent()
 * starts a frame in the one reused buffer, the caller appends the command's bytes to it, and
 * send() cuts the buffer into chunks which the stored send function puts into the queue. Since
 * buffer and processor are shared between these calls without a lock, one thread has to make them,
 * in this order.
 */
#include <agent/multiprocess/MessageQueueWorkerEventSender.h>

#include <util/Log.h>
#include <util/Preconditions.h>

#include <exception>

namespace agent::multiprocess {

namespace {

// Capacity set aside once, so that frames up to this size are built without the buffer growing.
constexpr std::size_t MQ_SENDER_RESERVED_BYTES = 8192;
// Ten minutes between two warnings about oversized commands.
constexpr std::int64_t MQ_SENDER_OVERSIZE_INTERVAL_NANOS = 600'000'000'000;

} // namespace

// The processor is built from messageQueue and debugFlag, so both must stay declared before it in
// the class: members are initialised in declaration order, whatever this list says. A null queue
// is refused before its message size is asked for.
MessageQueueWorkerEventSender::MessageQueueWorkerEventSender(util::Log* log,
                                                             std::function<bool()> startFunction,
                                                             std::shared_ptr<MessageQueue> queue,
                                                             util::RuntimeBooleanProperty flag,
                                                             int sendTimeoutMs)
    : m_log(log), startCommandQueueFunction(std::move(startFunction)),
      messageQueue(std::move(UTIL_REQUIRE_NOT_NULL(queue))), debugFlag(std::move(flag)),
      processor(log, messageQueue->maxMessageSize(), [flag = debugFlag] { return flag.get(); }),
      m_oversizeThrottle(MQ_SENDER_OVERSIZE_INTERVAL_NANOS)
{
    buffer.reserve(MQ_SENDER_RESERVED_BYTES);
    // The lambda holds a plain pointer; the messageQueue member keeps the queue alive for as long
    // as the lambda exists. Priority 1 is what makes the receiver treat the message as a chunk.
    sendFunction = [queue = messageQueue.get(), sendTimeoutMs](const unsigned char* data,
                                                               std::size_t size) {
        return queue->send(data, size, 1, sendTimeoutMs);
    };
}

MessageQueueWorkerEventSender::~MessageQueueWorkerEventSender() = default;

std::vector<unsigned char>& MessageQueueWorkerEventSender::beginEvent(std::uint32_t commandId)
{
    // The caller gets the member itself, not a copy: what it appends is what send() reads.
    startFrame(buffer, commandId);
    return buffer;
}

// True means that this frame is done with, either sent or dropped as too large; false means that
// it did not go out completely. After false some chunks may already be in the queue, as
// sendChunked stops at the first one it cannot put.
bool MessageQueueWorkerEventSender::send()
{
    try {
        if (debugFlag.get() && util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG,
                                    "MessageQueueWorkerEventSender buffer size {}", buffer.size());
        }
        if (buffer.size() > MessageQueueChunkedEventProcessor::MESSAGE_QUEUE_MAX_EVENT_SIZE) {
            // No later attempt could send it, and it would hold back every later command.
            if (m_oversizeThrottle.shouldLog() &&
                util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(
                    m_log, util::Log::LEVEL_WARNING,
                    "MessageQueueWorkerEventSender: dropping a command of {} bytes, more than "
                    "the companion accepts ({}) {}",
                    buffer.size(), MessageQueueChunkedEventProcessor::MESSAGE_QUEUE_MAX_EVENT_SIZE,
                    m_oversizeThrottle.occurrenceNote());
            }
            return true;
        }
        return processor.sendChunked(buffer, sendFunction);
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "MessageQueueWorkerEventSender: Exception while sending buffer "
                                    "with size {}: '{}'",
                                    buffer.size(), e.what());
        }
    } catch (...) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "MessageQueueWorkerEventSender: Unknown exception while "
                                    "sending buffer with size {}",
                                    buffer.size());
        }
    }
    // Both handlers end here, so an exception counts as a failed send and does not reach the
    // caller.
    return false;
}

bool MessageQueueWorkerEventSender::startCommandQueue(util::Log* /*debugLog*/)
{
    // An empty function is allowed and counts as not started; calling it would throw
    // std::bad_function_call.
    return startCommandQueueFunction ? startCommandQueueFunction() : false;
}

} // namespace agent::multiprocess
