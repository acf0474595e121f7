#pragma once

#include <mqcomm/SocketPipeMessageQueueWriterImpl.h>

#include <memory>

namespace mqcomm {

/// Client end that also reads the peer's frames (endpoint type 2), by a 10 ms poll on the same
/// socket from the caller's thread; there is no receiver thread.
class SocketPipeWriterWithReaderImpl : public SocketPipeMessageQueueWriterImpl {
public:
    static constexpr std::size_t READ_BUFFER_SIZE = 65536;
    static constexpr int READ_POLL_MS = 10;

    SocketPipeWriterWithReaderImpl(const std::string& queueName, int32_t pid, apr_pool_t* pool,
                                   util::Log* log, const bool* debugLogFlag,
                                   std::size_t sendBufferCapacity,
                                   IUnixDomainSocketProxy* socketProxy);
    ~SocketPipeWriterWithReaderImpl() override;

    bool canReceive() override { return true; }
    /// Reads what the peer sent until it is quiet for 10 ms.
    void readFromSocketPipeWithoutReceiverThread() override;
    std::size_t getMemoryUsage() override;

private:
    std::unique_ptr<uint8_t[]> _readBuffer;
    UnixDomainSocketProxy _readProxy;
};

} // namespace mqcomm
