#pragma once

#include <mqcomm/AioReceivingBufferQueue.h>

#include <string>

namespace mqcomm {

/// Client end of the channel (endpoint type 0): connects a Unix-domain stream socket to the
/// socket path, writes chunks asynchronously, confirms them, and reconnects when the
/// connection breaks or a write hangs for more than 15 s.
///
/// After connecting it checks who listens (SO_PEERCRED): only root or this process's own user
/// may be the peer; any other is refused, because whatever it answers would be trusted.
class SocketPipeMessageQueueWriterImpl : public AioReceivingBufferQueue {
public:
    static constexpr int CONFIRM_POLLS = 90;
    static constexpr int CONFIRM_POLL_MS = 5;
    static constexpr int DISCONNECT_WAIT_MS = 20000;

    SocketPipeMessageQueueWriterImpl(const std::string& queueName, int32_t pid, apr_pool_t* pool,
                                     util::Log* log, const bool* debugLogFlag,
                                     std::size_t sendBufferCapacity,
                                     IUnixDomainSocketProxy* socketProxy);
    ~SocketPipeMessageQueueWriterImpl() override;

    void create() override {}
    void connect() override;
    void disconnect() override;
    bool canSend() override { return true; }
    bool canReceive() override { return false; }
    void readFromSocketPipeWithoutReceiverThread() override;
    std::size_t getMemoryUsage() override;
    bool isConnectionEstablished() override { return _connected; }
    bool sendRawMessage(const uint8_t* bytes, std::size_t size, bool& pending) override;
    bool checkPreviousOperationResult(std::size_t size, bool& pending) override;
    int releaseDescriptor(int& fd) override;
    /// The kernel thread id, for log lines.
    virtual long getThreadId();

    const std::string& getSocketPath() const noexcept { return _socketPath; }

protected:
    void reportReconnected();
    long secondsSinceFirstConnectFailure();

    std::string _socketPath;
    bool _connected = false;
    bool _reconnected = false;
};

} // namespace mqcomm
