#pragma once

#include <mqcomm/BidirectionalMessageQueue.h>

namespace mqcomm {

class IUnixDomainSocketProxy;

/// The channel over a Unix-domain socket endpoint whose type follows from the role and the
/// directions (see determineTypeOfQueue). A client connects and greets in create.
class SocketPipeBidirectionalMessageQueue : public BidirectionalMessageQueue {
public:
    SocketPipeBidirectionalMessageQueue(const std::string& queueName, bool isServer,
                                        bool canReceive, bool canSend, int32_t pid,
                                        apr_pool_t* pool, util::Log* log, const bool* debugLogFlag,
                                        std::size_t sendBufferCapacity,
                                        IUnixDomainSocketProxy* socketProxy);

    /// 0 client writer, 1 server reader, 2 client writer with reader, 3 server with both.
    static int determineTypeOfQueue(bool isServer, bool canReceive, bool canSend,
                                    const std::string& name);

    void create() override;
    void connect() override;
    bool onByeFromClient() override { return true; }
    bool canReceive() override;
    bool canSend() override;
    std::string getName() override;
    bool handleManagementMessage(int32_t type) override;
    std::size_t getObjectSize() override { return 112; }
    std::unique_ptr<MQMessage> receiveMessage() override;
    std::unique_ptr<MQMessage> receiveManagementMessage() override;
    SocketPipeMessageQueue* getSendQueue() override;
    virtual void readFromSocketPipeWithoutReceiverThread();

    SocketPipeMessageQueue* getEndpoint() const noexcept { return _endpoint.get(); }
};

} // namespace mqcomm
