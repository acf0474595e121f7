#pragma once

#include <mqcomm/AioReceivingBufferQueue.h>

#include <sys/un.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace mqcomm {

/// Listening end of the channel (endpoint type 1): creates the Unix-domain socket at the socket
/// path, accepts connections and reads frames from all of them by a 10 ms poll from the
/// caller's thread (no receiver thread). An accepted connection can be handed over as a queue
/// of its own, a discovered queue, which reads only that connection.
///
/// The socket file is mode 0660 and an accepted peer must be root or this process's user
/// (SO_PEERCRED); any other connection is closed at once. Each connection reassembles its own
/// frames, and each received message carries the connection it came on, so that a hand-over
/// takes exactly that connection's messages and unread bytes.
///
/// Accepted descriptors are counted: the list holds one reference and a write in flight another,
/// so a descriptor is closed only when nothing uses it (releaseDescriptor drops a reference).
class SocketPipeMessageQueueReaderImpl : public AioReceivingBufferQueue {
public:
    static constexpr std::size_t READ_BUFFER_SIZE = 65536;
    static constexpr int READ_POLL_MS = 10;
    static constexpr int LISTEN_BACKLOG = 5;
    static constexpr int RECEIVE_TIMEOUT_S = 5;
    static constexpr mode_t SOCKET_MODE = 0660;
    static constexpr std::size_t MANY_CONNECTIONS = 500;

    SocketPipeMessageQueueReaderImpl(const std::string& queueName, int32_t pid, apr_pool_t* pool,
                                     util::Log* log, const bool* debugLogFlag,
                                     std::size_t sendBufferCapacity,
                                     IUnixDomainSocketProxy* socketProxy);
    /// A discovered queue: reads `acceptedFd` (from now on its own) and never accepts on the
    /// listening descriptor, which stays the listening endpoint's. Its name is
    /// "<queue name>#<acceptedFd>_<random id>".
    SocketPipeMessageQueueReaderImpl(int listeningFd, int acceptedFd,
                                     std::deque<std::unique_ptr<MQMessage>> messages,
                                     const std::string& queueName, int32_t pid, apr_pool_t* pool,
                                     util::Log* log, const bool* debugLogFlag,
                                     std::size_t sendBufferCapacity,
                                     std::vector<uint8_t> unreadBytes,
                                     IUnixDomainSocketProxy* socketProxy);
    ~SocketPipeMessageQueueReaderImpl() override;

    void create() override {}
    /// Creates the listening socket; nothing when it exists already.
    void connect() override;
    void disconnect() override;
    bool isConnected() override { return _fd != -1; }
    bool canSend() override { return false; }
    bool canReceive() override { return true; }
    /// Accepts and reads until a poll of 10 ms sees nothing new.
    void readFromSocketPipeWithoutReceiverThread() override;
    std::size_t getMemoryUsage() override;
    bool hasNewDiscoveredQueue() override;
    std::unique_ptr<SocketPipeMessageQueue> getNewDiscoveredQueue(int32_t pid, int fd) override;
    int getAcceptedConnection() override;
    std::vector<int> getAllConnections() override { return _acceptedConnections; }
    int getMainSocket() override { return _fd; }
    void addAcceptedConnection(int fd) override;
    void forceCloseAcceptedConnection(int fd) override;
    void* getSocketAddressAsVoid() override { return &_socketAddress; }
    /// Drops one reference of the descriptor and sets the field to -1; never closes.
    int releaseDescriptor(int& fd) override;

    const std::string& getSocketPath() const noexcept { return _socketPath; }
    /// References held on an accepted descriptor (0 when unknown).
    int32_t getReferenceCount(int fd) const;

protected:
    /// The endpoint's class name, for log lines and exception texts.
    virtual const char* endpointName() const { return "SocketPipeMessageQueueReaderImpl"; }
    virtual std::unique_ptr<SocketPipeMessageQueueReaderImpl>
    makeDiscoveredQueue(int acceptedFd, std::deque<std::unique_ptr<MQMessage>> messages,
                        int32_t pid, std::vector<uint8_t> unreadBytes);

    bool isAccepted(int fd) const;
    void forgetConnection(int fd);
    int getFirstAcceptedConnection();

    struct sockaddr_un _socketAddress {};
    int _fd = -1;
    std::vector<int> _acceptedConnections;
    std::unordered_map<int, int32_t> _connectionRefCounts;
    apr_pool_t* _pool;
    std::string _queueName;
    std::string _socketPath;
    bool _closeFileDescriptorOnExit;

private:
    /// Decodes bytes of one connection against that connection's partial frame.
    void handleConnectionBytes(int fd, const uint8_t* bytes, std::size_t length);
    void acceptConnection();
    void closeListeningSocket() noexcept;

    struct PartialFrame {
        std::unique_ptr<uint8_t[]> bytes;
        std::size_t length = 0;
    };
    std::unordered_map<int, PartialFrame> _partialFrames;
    std::unique_ptr<uint8_t[]> _readBuffer;
    std::vector<struct pollfd> _pollSet;
};

} // namespace mqcomm
