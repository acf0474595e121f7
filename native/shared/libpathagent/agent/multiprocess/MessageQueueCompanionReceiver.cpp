/*
 * Runs the companion's receive thread for the message-queue transport. run() takes one message per
 * pass from the shared queue; chunks go through a reassembly processor, other messages straight
 * on, and both paths end in dispatch(), which hands the frame to the base class's processEvent.
 * The reassembly state is local to run() and so belongs to the receive thread alone, while the
 * atomic stop flag is how other threads reach the loop. That flag is not cleared again here, so a
 * receiver serves for one start and one stop.
 */
#include <agent/multiprocess/MessageQueueCompanionReceiver.h>

#include <agent/multiprocess/MessageQueueChunkedEventProcessor.h>
#include <agent/multiprocess/detail/ExceptionTraceText.h>

#include <util/BaseException.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <exception>
#include <vector>

namespace agent::multiprocess {

MessageQueueCompanionReceiver::MessageQueueCompanionReceiver(util::Log* log,
                                                             std::shared_ptr<MessageQueue> queue,
                                                             std::function<bool()> debugFunction,
                                                             IMultiProcessHandler* handler,
                                                             int timeoutMs, SteadyClock clock)
    : CompanionReceiverBase(log, handler), messageQueue(std::move(UTIL_REQUIRE_NOT_NULL(queue))),
      debugEnabled(std::move(debugFunction)), receiveTimeoutMs(timeoutMs), m_clock(std::move(clock))
{
}

MessageQueueCompanionReceiver::~MessageQueueCompanionReceiver()
{
    // The flag has to be set before the reset, because the loop ends by seeing it. The explicit
    // reset matters too: m_thread is declared before the queue, the debug function and the clock,
    // so left to member destruction it would go after them, while run() still uses them.
    stopRequested.store(true);
    m_thread.reset();
}

void MessageQueueCompanionReceiver::start()
{
    // A second start() keeps the running thread. After stop() a new thread would find the flag
    // still set and leave its loop at once.
    if (m_thread != nullptr) {
        return;
    }
    m_thread = std::make_unique<util::thread::ThreadWithResult<void>>(
        util::thread::AgentThreadAttributes{getLog(), "messagequeuecompanionreceiver", 0}, [this] {
            try {
                run();
            } catch (...) {
                util::Log::logUnexpectedException(getLog(), "MessageQueueCompanionReceiver thread");
            }
        });
}

void MessageQueueCompanionReceiver::stop()
{
    // The exchange lets exactly one caller go on to the join, even when two threads stop the
    // receiver together.
    if (stopRequested.exchange(true)) {
        return;
    }
    m_thread.reset();
}

void MessageQueueCompanionReceiver::dispatch(const unsigned char* begin, const unsigned char* end)
{
    util::Log* log = getLog();
    // Exceptions of a frame's handling end here, so they do not unwind through the processor's
    // storeChunk when it hands over a completed frame.
    try {
        processEvent(begin, end);
    } catch (const util::BaseException& e) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                log, util::Log::LEVEL_WARNING,
                "MessageQueueCompanionReceiver: could not process message: {}. Stacktrace: {}",
                e.getMessage(), detail::exceptionTraceText(e));
        }
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                    "MessageQueueCompanionReceiver {}", e.what());
        }
    }
}

void MessageQueueCompanionReceiver::run()
{
    util::Log* log = getLog();
    const std::size_t maxSize = messageQueue->maxMessageSize();
    std::vector<unsigned char> message(maxSize);
    MessageQueueChunkedEventProcessor processor(log, maxSize, debugEnabled, m_clock);
    const MessageQueueChunkedEventProcessor::FrameFunction onFrame =
        [this](const unsigned char* begin, const unsigned char* end) { dispatch(begin, end); };
    while (!stopRequested.load()) {
        onReceiveRound();
        try {
            std::size_t size = 0;
            unsigned int priority = 0;
            // Each wait is bounded, so a stop request is noticed after at most about one time-out,
            // and onReceiveRound also runs while the queue is idle.
            if (!messageQueue->receive(message.data(), message.size(), size, priority,
                                       receiveTimeoutMs)) {
                // A time-out on an empty queue is normal and stays silent; messages waiting
                // although none was received are worth a warning.
                const std::size_t waiting = messageQueue->messageCount();
                if (waiting != 0 && util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
                    util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                            "MessageQueueCompanionReceiver timeout ({} msec), "
                                            "messages in queue: {} max size: {}",
                                            receiveTimeoutMs, waiting, maxSize);
                }
                continue;
            }
            if (size <= 3) {
                if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
                    util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                            "MessageQueueCompanionReceiver: Received too small "
                                            "message of size {}",
                                            size);
                }
                continue;
            }
            // MessageQueueWorkerEventSender puts its chunks with priority 1; a message of another
            // priority is taken as a whole frame without chunk header.
            if (priority == 1) {
                processor.storeChunk(message.data(), message.data() + size, onFrame);
            } else {
                dispatch(message.data(), message.data() + size);
            }
        } catch (const std::exception& e) {
            // storeChunk throws for a malformed chunk. Caught inside the loop, that costs this one
            // message and the thread goes on receiving.
            if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(log, util::Log::LEVEL_WARNING,
                                        "MessageQueueCompanionReceiver exception {}", e.what());
            }
        }
    }
}

} // namespace agent::multiprocess
