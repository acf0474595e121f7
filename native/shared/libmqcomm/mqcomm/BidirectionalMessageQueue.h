#pragma once

#include <mqcomm/SocketPipeMessageQueue.h>

#include <memory>
#include <string>
#include <vector>

namespace mqcomm {

/// The channel over one endpoint: a role (client or server), the HELLO/BYE handshake, the
/// reaction to management messages and reconnecting after a disconnect. It has no lock of its
/// own; its owner serialises the calls.
class BidirectionalMessageQueue {
public:
    using LabelledMessage = SocketPipeMessageQueue::LabelledMessage;

    BidirectionalMessageQueue(bool isServer, util::Log* log, const bool* debugLogFlag);
    virtual ~BidirectionalMessageQueue();

    BidirectionalMessageQueue(const BidirectionalMessageQueue&) = delete;
    BidirectionalMessageQueue& operator=(const BidirectionalMessageQueue&) = delete;

    /// The next regular message, or null; management messages are handled on the way.
    virtual std::unique_ptr<MQMessage> receive();
    virtual void receiveMessages(std::vector<LabelledMessage>& target);
    virtual void processManagementMessages();
    /// Takes ownership. False when the send side is disconnected and cannot reconnect.
    virtual bool sendMessage(std::unique_ptr<MQMessage> message);
    virtual bool isReceiveQueueEmpty();
    virtual void create();
    virtual void connect();
    virtual void disconnect();
    virtual bool onByeFromClient();
    virtual bool canReceive();
    virtual bool canSend();
    virtual std::string getName();
    /// False when the channel must disconnect.
    virtual bool handleManagementMessage(int32_t type);
    virtual std::size_t getObjectSize() { return 72; }
    virtual std::size_t getMemoryUsage();
    virtual std::unique_ptr<MQMessage> receiveMessage();
    virtual void receiveAllMessages(std::vector<LabelledMessage>& target);
    virtual std::unique_ptr<MQMessage> receiveManagementMessage();
    virtual SocketPipeMessageQueue* getSendQueue();

    SocketPipeMessageQueue* getReceiveQueue() const noexcept
    {
        return _isServer ? _endpoint.get() : nullptr;
    }
    bool isDisconnected() const noexcept { return _disconnected; }

protected:
    /// The endpoint's connect, then a HELLO when this side sends.
    void connectAndGreet();
    bool isDebugLogEnabled() const noexcept
    {
        return _log != nullptr && _debugLogFlag != nullptr && *_debugLogFlag;
    }
    void debugLine(const std::string& text) const;

    std::unique_ptr<SocketPipeMessageQueue> _endpoint;
    bool _isServer;
    bool _disconnected = false;
    util::Log* _log;
    const bool* _debugLogFlag;
};

} // namespace mqcomm
