#include <mqcomm/BidirectionalMessageQueue.h>

#include <mqcomm/MQException.h>

namespace mqcomm {

BidirectionalMessageQueue::BidirectionalMessageQueue(bool isServer, util::Log* log,
                                                     const bool* debugLogFlag)
    : _isServer(isServer), _log(log), _debugLogFlag(debugLogFlag)
{
}

BidirectionalMessageQueue::~BidirectionalMessageQueue()
{
    if (_isServer || !_endpoint) {
        return;
    }
    // Say goodbye, reconnecting once if a BYE of the peer had disconnected us.
    try {
        if (_disconnected && !_endpoint->isConnected()) {
            _endpoint->connect();
            if (_endpoint->isConnected()) {
                _disconnected = false;
            }
        }
        if (_endpoint->isConnected()) {
            _endpoint->sendMessage(std::make_unique<MQByeMessage>());
        }
    } catch (...) {
    }
}

void BidirectionalMessageQueue::debugLine(const std::string& text) const
{
    if (isDebugLogEnabled() && util::Log::isLoggable(_log, util::Log::LEVEL_DEBUG)) {
        util::Log::logMessage(_log, util::Log::LEVEL_DEBUG, text.c_str());
    }
}

std::unique_ptr<MQMessage> BidirectionalMessageQueue::receive()
{
    if (!canReceive()) {
        throw MQException(27, "", getName());
    }
    for (;;) {
        auto message = receiveMessage();
        if (!message || message->getKind() != MQMessage::KIND_MANAGEMENT) {
            return message;
        }
        if (!handleManagementMessage(message->getType())) {
            disconnect();
            return nullptr;
        }
    }
}

void BidirectionalMessageQueue::receiveMessages(std::vector<LabelledMessage>& target)
{
    if (!canReceive()) {
        throw MQException(27, "", getName());
    }
    std::size_t index = target.size();
    receiveAllMessages(target);
    while (index < target.size()) {
        const auto& message = target[index].second;
        if (!message || message->getKind() != MQMessage::KIND_MANAGEMENT) {
            ++index;
            continue;
        }
        if (handleManagementMessage(message->getType())) {
            target.erase(target.begin() + static_cast<std::ptrdiff_t>(index));
        } else {
            target.erase(target.begin() + static_cast<std::ptrdiff_t>(index), target.end());
            disconnect();
        }
    }
}

void BidirectionalMessageQueue::processManagementMessages()
{
    if (!canReceive()) {
        throw MQException(27, "", getName());
    }
    try {
        while (auto message = receiveManagementMessage()) {
            if (!handleManagementMessage(message->getType())) {
                disconnect();
                break;
            }
        }
    } catch (const MQException& e) {
        throw MQException(e);
    }
}

bool BidirectionalMessageQueue::sendMessage(std::unique_ptr<MQMessage> message)
{
    if (!canSend()) {
        throw MQException(28, "", getName());
    }
    SocketPipeMessageQueue* queue = getSendQueue();
    if (_disconnected && queue != nullptr && !queue->isConnected()) {
        // A reconnect after the peer's BYE: the peer knows this client, so no new HELLO.
        queue->connect();
        if (queue->isConnected()) {
            _disconnected = false;
        }
    }
    if (queue == nullptr) {
        if (util::Log::isLoggable(_log, util::Log::LEVEL_WARNING)) {
            util::Log::logMessage(_log, util::Log::LEVEL_WARNING,
                                  "BidirectionalMessageQueue::sendMessage, sendQueue missing");
        }
        return false;
    }
    if (!queue->isConnected()) {
        return false;
    }
    if (!queue->sendMessage(std::move(message))) {
        throw MQException(25, "Send queue is full.", getName());
    }
    return true;
}

bool BidirectionalMessageQueue::isReceiveQueueEmpty()
{
    SocketPipeMessageQueue* queue = _isServer ? _endpoint.get() : nullptr;
    return queue == nullptr || !queue->isConnected() || queue->countReceivedMessages() == 0;
}

void BidirectionalMessageQueue::create()
{
    if (_endpoint) {
        _endpoint->create();
    }
}

void BidirectionalMessageQueue::connect()
{
    connectAndGreet();
}

void BidirectionalMessageQueue::connectAndGreet()
{
    if (!_endpoint) {
        return;
    }
    _endpoint->connect();
    if (canSend()) {
        sendMessage(std::make_unique<MQHelloMessage>());
    }
}

void BidirectionalMessageQueue::disconnect()
{
    SocketPipeMessageQueue* queue = canSend() ? getSendQueue() : nullptr;
    if (queue != nullptr && queue->isConnected()) {
        queue->disconnect();
        _disconnected = true;
    }
}

bool BidirectionalMessageQueue::onByeFromClient()
{
    return _endpoint ? _endpoint->onByeFromClient() : false;
}

bool BidirectionalMessageQueue::canReceive()
{
    return _isServer && _endpoint != nullptr;
}

bool BidirectionalMessageQueue::canSend()
{
    return !_isServer && _endpoint != nullptr;
}

std::string BidirectionalMessageQueue::getName()
{
    return _endpoint ? _endpoint->getSecondName() : std::string();
}

bool BidirectionalMessageQueue::handleManagementMessage(int32_t type)
{
    if (type == MQMessage::TYPE_HELLO) {
        debugLine("Received HELLO message, queue name:" + getName());
    } else if (type == MQMessage::TYPE_BYE) {
        debugLine("Received BYE message, queue name:" + getName());
        if (_isServer) {
            onByeFromClient();
        }
    }
    return true;
}

std::size_t BidirectionalMessageQueue::getMemoryUsage()
{
    return _endpoint ? _endpoint->getMemoryUsage() : 0;
}

std::unique_ptr<MQMessage> BidirectionalMessageQueue::receiveMessage()
{
    if (_isServer && _endpoint && _endpoint->isConnected()) {
        return _endpoint->popMessage();
    }
    return nullptr;
}

void BidirectionalMessageQueue::receiveAllMessages(std::vector<LabelledMessage>& target)
{
    if (_isServer && _endpoint && _endpoint->isConnected()) {
        _endpoint->moveMessagesTo(target);
    }
}

std::unique_ptr<MQMessage> BidirectionalMessageQueue::receiveManagementMessage()
{
    if (_isServer && _endpoint) {
        return _endpoint->popManagementMessage();
    }
    return nullptr;
}

SocketPipeMessageQueue* BidirectionalMessageQueue::getSendQueue()
{
    return _isServer ? nullptr : _endpoint.get();
}

} // namespace mqcomm
