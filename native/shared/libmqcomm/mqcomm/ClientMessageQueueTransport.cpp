#include <mqcomm/ClientMessageQueueTransport.h>

#include <mqcomm/MQException.h>
#include <mqcomm/SocketPipeBidirectionalMessageQueue.h>

#include <unistd.h>

#include <mutex>
#include <new>

namespace mqcomm {

ClientMessageQueueTransport::ClientMessageQueueTransport(util::Log* log,
                                                         const std::string& queueName, int32_t mode,
                                                         const bool* debugLogFlag,
                                                         std::size_t sendBufferCapacity,
                                                         IUnixDomainSocketProxy* socketProxy)
    : MessageQueueTransport(log, debugLogFlag), _queueName(queueName), _mode(mode),
      _sendBufferCapacity(sendBufferCapacity), _socketProxy(socketProxy)
{
    try {
        _pool = std::make_unique<util::AprPool>();
    } catch (const std::bad_alloc&) {
        throw MQException(20, "Cannot create APR pool in ClientMessageQueueTransport constructor",
                          queueName);
    }
    _mutex = std::make_unique<util::Mutex>(_pool->get());
}

ClientMessageQueueTransport::~ClientMessageQueueTransport()
{
    try {
        // The channel says BYE as it goes; its endpoint's mutex lives in the pool.
        _queue.reset();
    } catch (...) {
    }
    _mutex.reset();
    _pool.reset();
}

int32_t ClientMessageQueueTransport::getProcessId()
{
    return static_cast<int32_t>(::getpid());
}

bool ClientMessageQueueTransport::shouldLogFailure()
{
    // Announced once: the next creation attempt asks again before the count moves on.
    if (_failures == 10 && !_suppressionAnnounced) {
        _suppressionAnnounced = true;
        if (util::Log::isLoggable(_log, util::Log::LEVEL_WARNING)) {
            util::Log::logMessage(_log, util::Log::LEVEL_WARNING,
                                  "Further ClientMessageQueueTransport warnings will be "
                                  "suppressed");
        }
    }
    return _failures <= 9 || _failures % 200 == 0;
}

void ClientMessageQueueTransport::createMessageQueue()
{
    if (_queue) {
        return;
    }
    if (shouldLogFailure()) {
        util::Log::logPrintf(_log, util::Log::LEVEL_INFO, "Creating message queue '%s' ...",
                             _queueName.c_str());
    }
    try {
        _queue = std::make_shared<SocketPipeBidirectionalMessageQueue>(
            _queueName, false, _mode == 2, true, getProcessId(), _pool->get(), _log, _debugLogFlag,
            _sendBufferCapacity, _socketProxy);
        _queue->create();
    } catch (const MQException& e) {
        _queue.reset();
        ++_failures;
        if (shouldLogFailure()) {
            util::Log::logPrintf(_log, util::Log::LEVEL_WARNING,
                                 "Failed to create message queue %s. Reason: %s (failures: %d)",
                                 _queueName.c_str(), e.what(), static_cast<int>(_failures));
        }
        throw MQException(e);
    }
}

void ClientMessageQueueTransport::processManagementMessagesWhileSending()
{
    // A BYE of the peer is acted upon during sending: the next send reconnects.
    if (_queue->canReceive()) {
        _queue->processManagementMessages();
    }
}

void ClientMessageQueueTransport::send(const void* data, std::size_t size)
{
    std::lock_guard lock(*_mutex);
    createMessageQueue();
    if (_queue->sendMessage(std::make_unique<MQRegularMessage>(data, size))) {
        _failures = 0;
        _suppressionAnnounced = false;
    } else if (shouldLogFailure()) {
        util::Log::logPrintf(_log, util::Log::LEVEL_WARNING,
                             "Failed to send MQ message in ClientMessageQueueTransport::send. "
                             "Queue %s not initialized. (failures: %d)",
                             _queueName.c_str(), static_cast<int>(_failures));
    }
    processManagementMessagesWhileSending();
}

bool ClientMessageQueueTransport::send(std::unique_ptr<MQMessage> message)
{
    std::lock_guard lock(*_mutex);
    createMessageQueue();
    const bool sent = _queue->sendMessage(std::move(message));
    processManagementMessagesWhileSending();
    return sent;
}

std::unique_ptr<MQMessage> ClientMessageQueueTransport::receive()
{
    std::lock_guard lock(*_mutex);
    createMessageQueue();
    return _queue->receive();
}

void ClientMessageQueueTransport::disconnect()
{
    std::lock_guard lock(*_mutex);
    if (_queue) {
        _queue->disconnect();
    }
}

} // namespace mqcomm
