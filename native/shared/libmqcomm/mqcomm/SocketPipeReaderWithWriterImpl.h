#pragma once

#include <mqcomm/SocketPipeMessageQueueReaderImpl.h>

namespace mqcomm {

/// Listening end that can also write (endpoint type 3), to its first accepted connection. Each
/// sendMessage starts at most one chunk; the rest goes with later calls or
/// lockAndSendBufferedMessages. A write in flight holds its descriptor open across disconnect.
class SocketPipeReaderWithWriterImpl : public SocketPipeMessageQueueReaderImpl {
public:
    using SocketPipeMessageQueueReaderImpl::SocketPipeMessageQueueReaderImpl;
    ~SocketPipeReaderWithWriterImpl() override;

    bool canSend() override { return true; }
    bool sendMessage(std::unique_ptr<MQMessage> message) override;
    bool sendRawMessage(const uint8_t* bytes, std::size_t size, bool& pending) override;
    bool checkPreviousOperationResult(std::size_t size, bool& pending) override;

protected:
    const char* endpointName() const override { return "SocketPipeReaderWithWriterImpl"; }
    std::unique_ptr<SocketPipeMessageQueueReaderImpl>
    makeDiscoveredQueue(int acceptedFd, std::deque<std::unique_ptr<MQMessage>> messages,
                        int32_t pid, std::vector<uint8_t> unreadBytes) override;

private:
    void lowerReferenceCount(int fd);
};

} // namespace mqcomm
