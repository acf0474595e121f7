/*
 * Binds the two-way channel to one socket endpoint and picks the endpoint's type from the role and
 * the permitted directions. The client connects and greets at the end of create, while the server
 * does so only when connect is called. A client that can receive reads the socket in the calling
 * thread right before it takes a message; the other cases go to the base class.
 */
#include <mqcomm/SocketPipeBidirectionalMessageQueue.h>

#include <mqcomm/MQException.h>

namespace mqcomm {

SocketPipeBidirectionalMessageQueue::SocketPipeBidirectionalMessageQueue(
    const std::string& queueName, bool isServer, bool canReceive, bool canSend, int32_t pid,
    apr_pool_t* pool, util::Log* log, const bool* debugLogFlag, std::size_t sendBufferCapacity,
    IUnixDomainSocketProxy* socketProxy)
    : BidirectionalMessageQueue(isServer, log, debugLogFlag)
{
    // An unsupported combination throws while the type is being determined, before any endpoint
    // exists.
    _endpoint = SocketPipeMessageQueue::newInstance(
        queueName, pid, determineTypeOfQueue(isServer, canReceive, canSend, queueName), pool, log,
        debugLogFlag, sendBufferCapacity, socketProxy);
}

// A server must receive and a client must send; the other direction is optional. The numbers are
// the cases of SocketPipeMessageQueue::newInstance, so both places must agree.
int SocketPipeBidirectionalMessageQueue::determineTypeOfQueue(bool isServer, bool canReceive,
                                                              bool canSend, const std::string& name)
{
    if (isServer) {
        if (!canReceive) {
            throw MQException(20,
                              "SocketPipeBidirectionalMessageQueue::determineTypeOfQueue - server "
                              "queue must be able to receive messages",
                              name);
        }
        return canSend ? 3 : 1;
    }
    if (!canSend) {
        throw MQException(20,
                          "SocketPipeBidirectionalMessageQueue::determineTypeOfQueue - client "
                          "queue must be able to send messages",
                          name);
    }
    return canReceive ? 2 : 0;
}

void SocketPipeBidirectionalMessageQueue::create()
{
    if (!_endpoint) {
        return;
    }
    _endpoint->create();
    if (!_isServer) {
        connectAndGreet();
    }
}

// Does nothing for a client, which has already connected in create.
void SocketPipeBidirectionalMessageQueue::connect()
{
    if (_isServer) {
        connectAndGreet();
    }
}

bool SocketPipeBidirectionalMessageQueue::canReceive()
{
    return _endpoint && _endpoint->canReceive();
}

bool SocketPipeBidirectionalMessageQueue::canSend()
{
    return _endpoint && _endpoint->canSend();
}

std::string SocketPipeBidirectionalMessageQueue::getName()
{
    return _endpoint ? _endpoint->getFullName() : std::string();
}

bool SocketPipeBidirectionalMessageQueue::handleManagementMessage(int32_t type)
{
    // Nothing is closed here; the false result leaves the reaction to the caller.
    if (!_isServer && type == MQMessage::TYPE_BYE) {
        debugLine("Received BYE message from the server - disconnecting");
        return false;
    }
    return BidirectionalMessageQueue::handleManagementMessage(type);
}

// Null is a normal result when the read brought no message.
std::unique_ptr<MQMessage> SocketPipeBidirectionalMessageQueue::receiveMessage()
{
    if (!_isServer && _endpoint && _endpoint->canReceive()) {
        _endpoint->readFromSocketPipeWithoutReceiverThread();
        return _endpoint->popMessage();
    }
    return BidirectionalMessageQueue::receiveMessage();
}

std::unique_ptr<MQMessage> SocketPipeBidirectionalMessageQueue::receiveManagementMessage()
{
    if (!_isServer && _endpoint && _endpoint->canReceive()) {
        _endpoint->readFromSocketPipeWithoutReceiverThread();
        // Looks only at the head of the queue, so a regular message waiting there hides later
        // management messages until receiveMessage takes it.
        return _endpoint->popManagementMessage();
    }
    return BidirectionalMessageQueue::receiveManagementMessage();
}

SocketPipeMessageQueue* SocketPipeBidirectionalMessageQueue::getSendQueue()
{
    // A server that can also write answers through the endpoint it receives on.
    if (_isServer && _endpoint && _endpoint->canSend()) {
        return _endpoint.get();
    }
    return BidirectionalMessageQueue::getSendQueue();
}

void SocketPipeBidirectionalMessageQueue::readFromSocketPipeWithoutReceiverThread()
{
    if (_isServer && _endpoint) {
        _endpoint->readFromSocketPipeWithoutReceiverThread();
    }
}

} // namespace mqcomm
