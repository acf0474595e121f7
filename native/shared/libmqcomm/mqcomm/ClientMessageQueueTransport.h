#pragma once

#include <mqcomm/MQMessage.h>
#include <mqcomm/MessageQueueTransport.h>

#include <util/AprPool.h>
#include <util/Mutex.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace mqcomm {

class IUnixDomainSocketProxy;
class SocketPipeBidirectionalMessageQueue;

/// The dispatcher's way to the OS agent. Creates the channel at first use (and again after a
/// failed creation), sends byte buffers as regular messages, and keeps creation failures from
/// flooding the log: failures 1 to 9 are logged, the tenth announces the suppression, then only
/// every 200th. Every operation holds the transport's mutex, taken before the endpoint's.
class ClientMessageQueueTransport : public MessageQueueTransport {
public:
    /// mode 2: the channel also receives. socketProxy null: the real system calls.
    ClientMessageQueueTransport(util::Log* log, const std::string& queueName, int32_t mode,
                                const bool* debugLogFlag, std::size_t sendBufferCapacity,
                                IUnixDomainSocketProxy* socketProxy);
    ~ClientMessageQueueTransport() override;

    /// Sends the bytes (copied) as one regular message. Throws MQException when the channel
    /// cannot be created or refuses the message.
    virtual void send(const void* data, std::size_t size);
    virtual bool send(std::unique_ptr<MQMessage> message);
    /// The next received regular message, or null.
    virtual std::unique_ptr<MQMessage> receive();
    virtual int32_t getProcessId();

    /// Disconnects the channel's sending side, if there is a channel.
    void disconnect();

    uint32_t getFailureCount() const noexcept { return _failures; }

private:
    void createMessageQueue();
    bool shouldLogFailure();
    void processManagementMessagesWhileSending();

    std::string _queueName;
    std::shared_ptr<SocketPipeBidirectionalMessageQueue> _queue;
    uint32_t _failures = 0;
    bool _suppressionAnnounced = false;
    int32_t _mode;
    std::unique_ptr<util::AprPool> _pool;
    std::size_t _sendBufferCapacity;
    IUnixDomainSocketProxy* _socketProxy;
    std::unique_ptr<util::Mutex> _mutex;
};

} // namespace mqcomm
