#pragma once

#include <agent/multiprocess/IWorkerEventSender.h>
#include <agent/multiprocess/MessageQueueChunkedEventProcessor.h>

#include <util/LogThrottle.h>
#include <util/RuntimeProperty.h>

#include <agent/multiprocess/RecoverableMessageQueue.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

/// A worker's end of the message-queue transport: every frame goes as chunks of priority 1 into
/// the shared queue, each put waiting at most the send time-out while the queue is full. Used
/// only by the thread that runs the command queue's sendPending.
class MessageQueueWorkerEventSender final : public IWorkerEventSender {
public:
    using MessageQueue = RecoverableMessageQueue;

    MessageQueueWorkerEventSender(util::Log* log, std::function<bool()> startCommandQueueFunction,
                                  std::shared_ptr<MessageQueue> messageQueue,
                                  util::RuntimeBooleanProperty debugFlag, int sendTimeoutMs);
    ~MessageQueueWorkerEventSender() override;

    std::vector<unsigned char>& beginEvent(std::uint32_t commandId) override;
    bool send() override;
    bool startCommandQueue(util::Log* debugLog) override;
    void disconnect() override {}

private:
    util::Log* m_log;
    std::vector<unsigned char> buffer;
    std::function<bool()> startCommandQueueFunction;
    std::shared_ptr<MessageQueue> messageQueue;
    util::RuntimeBooleanProperty debugFlag;
    MessageQueueChunkedEventProcessor processor;
    MessageQueueChunkedEventProcessor::SendFunction sendFunction;
    util::LogThrottle m_oversizeThrottle;
};

} // namespace agent::multiprocess
