#include <agent/multiprocess/CommandTransportFactory.h>

#include <agent/multiprocess/IMultiProcessHandler.h>
#include <agent/multiprocess/MessageQueueCompanionReceiver.h>
#include <agent/multiprocess/MessageQueueWorkerEventSender.h>
#include <agent/multiprocess/SocketCompanionReceiver.h>
#include <agent/multiprocess/SocketWorkerEventSender.h>

#include <limits>

namespace agent::multiprocess {

CommandTransportFactory::CommandTransportFactory(bool disableSocket, Settings settings)
    : m_useMessageQueue(disableSocket && settings.messageQueue != nullptr),
      m_settings(std::move(settings))
{
}

std::unique_ptr<IWorkerEventSender> CommandTransportFactory::buildWorkerSender() const
{
    if (m_useMessageQueue) {
        IMultiProcessHandler* handler = m_settings.handler;
        return std::make_unique<MessageQueueWorkerEventSender>(
            m_settings.log,
            [handler] { return handler != nullptr && handler->startWorkerThreads(); },
            m_settings.messageQueue, m_settings.communicationDebug, QUEUE_SEND_TIMEOUT_MS);
    }
    return std::make_unique<SocketWorkerEventSender>(m_settings.log, m_settings.communicationName,
                                                     m_settings.handler);
}

std::unique_ptr<CompanionReceiverBase> CommandTransportFactory::buildCompanionReceiver() const
{
    if (m_useMessageQueue) {
        return std::make_unique<MessageQueueCompanionReceiver>(
            m_settings.log, m_settings.messageQueue,
            [flag = m_settings.communicationDebug] { return flag.get(); }, m_settings.handler,
            QUEUE_RECEIVE_TIMEOUT_MS);
    }
    // The socket receiver takes frames up to the transport's cap; no lower limit.
    return std::make_unique<SocketCompanionReceiver>(m_settings.log, m_settings.communicationName,
                                                     m_settings.handler,
                                                     std::numeric_limits<std::size_t>::max());
}

} // namespace agent::multiprocess
