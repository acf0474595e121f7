#pragma once

#include <mqcomm/MQMessage.h>
#include <mqcomm/MessageQueue.h>

#include <util/Log.h>
#include <util/Mutex.h>

#include <apr_pools.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mqcomm {

class IUnixDomainSocketProxy;

/// Base of every endpoint of the channel: the received-message buffer, the frame header, the
/// unbuffered decoding, the warning rate limit, the pending-write time-out, and refusing
/// defaults for what an endpoint type does not support.
///
/// Frame: format byte (2; 1 accepted), kind byte, payload size (u32), sender pid (i64), check
/// value (u32), all in host byte order and unaligned, then the payload.
class SocketPipeMessageQueue : public MessageQueue {
public:
    static constexpr std::size_t HEADER_SIZE = 18;
    static constexpr std::size_t SCRATCH_BUFFER_SIZE = 65536;
    static constexpr std::size_t MAX_UNBUFFERED_PAYLOAD = SCRATCH_BUFFER_SIZE - HEADER_SIZE;
    static constexpr std::size_t RECEIVED_MESSAGES_CAPACITY = 1001;
    static constexpr int64_t WARNING_INTERVAL_NS = 180'000'000'000;
    static constexpr int64_t PENDING_IO_TIMEOUT_NS = 15'000'000'000;

    using LabelledMessage = std::pair<std::string, std::unique_ptr<MQMessage>>;

    struct Header {
        uint8_t kind = 0;
        uint32_t payloadSize = 0;
        int32_t senderPid = 0;
        uint32_t checkValue = 0;
    };

    /// Types of newInstance: 0 client writer, 1 server reader, 2 client writer with reader,
    /// 3 server reader with writer.
    static std::unique_ptr<SocketPipeMessageQueue>
    newInstance(const std::string& name, int32_t pid, int type, apr_pool_t* pool, util::Log* log,
                const bool* debugLogFlag, std::size_t sendBufferCapacity,
                IUnixDomainSocketProxy* socketProxy);

    /// The socket path for a queue name: "discovery_entry_point" lives in the OS agent's
    /// configuration directory; any other name is the path itself.
    static std::string socketPathFor(const std::string& queueName);

    SocketPipeMessageQueue(const std::string& queueName, int32_t pid, apr_pool_t* pool,
                           util::Log* log, const bool* debugLogFlag);
    ~SocketPipeMessageQueue() override;

    virtual void create();
    virtual void connect();
    virtual void disconnect();
    virtual bool onByeFromClient();
    virtual std::size_t countReceivedMessages();
    virtual bool sendMessage(std::unique_ptr<MQMessage> message);
    virtual std::unique_ptr<MQMessage> popMessage();
    virtual void moveMessagesTo(std::vector<LabelledMessage>& target);
    virtual std::unique_ptr<MQMessage> popManagementMessage();
    virtual bool isConnected();
    virtual bool canSend();
    virtual bool canReceive();
    virtual void readFromSocketPipeWithoutReceiverThread();
    virtual std::size_t getMemoryUsage();
    virtual bool hasNewDiscoveredQueue();
    /// A listening endpoint hands the accepted connection over as a queue of its own that
    /// accepts frames only from the pid; the caller owns it.
    virtual std::unique_ptr<SocketPipeMessageQueue> getNewDiscoveredQueue(int32_t pid, int fd);
    virtual int32_t processReceiveBuffer(std::size_t length);
    virtual void lockAndSendBufferedMessages();
    virtual std::size_t countMessagesInSendingBuffer();
    virtual int getAcceptedConnection();
    virtual std::vector<int> getAllConnections();
    virtual int getMainSocket();
    virtual void addAcceptedConnection(int fd);
    virtual void forceCloseAcceptedConnection(int fd);
    virtual void* getSocketAddressAsVoid();
    virtual void* getEventAsVoid();
    virtual void* getPipeInstAsVoid();
    virtual bool isConnectionEstablished();
    /// Decodes whole frames from the bytes; returns the sender pid of the last one, or 0.
    virtual int32_t handleReceivedBuffer(const uint8_t* bytes, std::size_t length);
    virtual void sleepBeforeRetry();
    virtual bool pendingIOOperationTimeoutReached();
    virtual void markIOPending();

    /// Appends a decoded message (null for an unknown management type), marked with the
    /// connection being read; the oldest waiting one goes when the buffer is full.
    void pushReceivedMessage(std::unique_ptr<MQMessage> message);
    /// Reads an 18-byte header; false (with a rate-limited line) for an unknown format or a
    /// sender this queue does not accept. Throws MQException 20 when fewer than 18 bytes.
    bool parseHeader(const uint8_t* bytes, std::size_t length, Header& header);
    /// The frame's check value over the payload, seeded with the sender pid.
    static uint32_t computeCheckValue(const uint8_t* payload, std::size_t size, int64_t pid);
    /// The message a frame's payload stands for: HELLO, BYE, null for another management type,
    /// or a regular message with a copy of the payload.
    static std::unique_ptr<MQMessage> decodeMessage(uint8_t kind, const uint8_t* payload,
                                                    std::size_t size);
    static std::string formatErrorText(int code);
    static std::string formatErrorText();

    bool isDebugLogEnabled() const noexcept
    {
        return _log != nullptr && _debugLogFlag != nullptr && *_debugLogFlag;
    }
    /// At most one rate-limited warning per three minutes, unless debug lines are on.
    bool shouldLogWarning();

    int32_t getPid() const noexcept { return _pid; }
    util::Mutex* getMutex() const noexcept { return _mutex.get(); }
    uint8_t* getScratchBuffer() const noexcept { return _scratchBuffer.get(); }

protected:
    static int64_t nowNanos() noexcept;

    template <typename... Args>
    void logAt(int level, fmt::format_string<Args...> format, Args&&... args) const
    {
        if (util::Log::isLoggable(_log, level)) {
            util::Log::logFormatted(_log, level, format, std::forward<Args>(args)...);
        }
    }
    template <typename... Args>
    void debugLine(fmt::format_string<Args...> format, Args&&... args) const
    {
        if (isDebugLogEnabled()) {
            logAt(util::Log::LEVEL_DEBUG, format, std::forward<Args>(args)...);
        }
    }
    void invalidCall(const char* operation) const;

    int64_t _lastWarningTime = 0;
    /// The connection whose bytes are being decoded (a listening endpoint reads several), -1
    /// for an endpoint with one connection.
    int _receivingConnection = -1;
    int64_t _lastTimeIOWasPending = 0;
    std::unique_ptr<uint8_t[]> _scratchBuffer;
    std::deque<std::unique_ptr<MQMessage>> _receivedMessages;
    std::unique_ptr<util::Mutex> _mutex;
    util::Log* _log;
    int32_t _pid;
    const bool* _debugLogFlag;
};

} // namespace mqcomm
