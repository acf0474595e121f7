#pragma once

#include <mqcomm/SocketPipeMessageQueue.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace mqcomm {

/// One piece of a frame in the sending buffer.
struct MessageChunk {
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
    /// 0 for a frame's first piece, then 1, 2, ...
    uint64_t chunkIndex = 0;
};

/// Frames messages, cuts frames over 64 KiB into chunks, keeps them in a bounded ring and
/// writes them through the endpoint's sendRawMessage within a time budget, one write in flight.
///
/// Overflow drops only whole messages that have not started on the wire: a message whose first
/// chunk was written (or is being written) is never cut, because a truncated frame would put the
/// peer out of step. When such a message must go after all, the connection is dropped so that
/// the peer discards the partial frame with it.
class SendingBufferQueue : public SocketPipeMessageQueue {
public:
    static constexpr std::size_t CHUNK_SIZE = 65536;
    static constexpr int PREVIOUS_WRITE_WAIT_MS = 500;
    static constexpr int SEND_TIME_BUDGET_MS = 7000;
    static constexpr uint64_t REPORT_STEP = 100;

    SendingBufferQueue(const std::string& queueName, int32_t pid, apr_pool_t* pool, util::Log* log,
                       const bool* debugLogFlag, std::size_t sendBufferCapacity);

    void disconnect() override;
    bool sendMessage(std::unique_ptr<MQMessage> message) override;
    std::size_t getMemoryUsage() override;
    void lockAndSendBufferedMessages() override;
    std::size_t countMessagesInSendingBuffer() override;

    virtual uint8_t* getStagingBuffer();
    virtual bool sendRawMessage(const uint8_t* bytes, std::size_t size, bool& pending) = 0;
    virtual bool checkPreviousOperationResult(std::size_t size, bool& pending) = 0;
    virtual bool waitForResultOfPreviousOperation(int timeoutMs) = 0;
    /// Writes waiting chunks for up to the budget; the caller holds the mutex.
    virtual void sendBufferedMessages();
    virtual int getSendTimeBudget() { return SEND_TIME_BUDGET_MS; }

    /// Builds the frame of the message into target; throws MQException 30 when it is longer
    /// than limit. Returns the frame length.
    std::size_t prepareBufferForSending(MQMessage& message, uint8_t* target, std::size_t limit);
    std::size_t getAvailableSpace() const;
    std::size_t getBufferedBytes() const;
    /// Messages dropped from the sending buffer to make room (whole messages only).
    uint64_t getDroppedMessageCount() const noexcept { return _droppedMessages; }

protected:
    void prepareMessageForSending(MQMessage& message);
    void addMessageToBuffer(MessageChunk chunk);
    /// Removes one whole message to make room; see the class comment.
    void dropNotSentMessageWithRemainingChunks();
    void dropLastSentMessage();
    void reportUndeliveredCount();

    std::size_t _sendBufferCapacity;
    std::deque<MessageChunk> _sendBuffer;
    std::unique_ptr<uint8_t[]> _stagingBuffer;
    bool pendingIO = false;
    uint64_t _sizeBeingSent = 0;
    uint64_t _lastReportedCount = 0;
    uint64_t _droppedMessages = 0;
    /// Steady-clock time of the first logged failed connect, 0 when none is running.
    int64_t _firstConnectFailureTime = 0;
};

} // namespace mqcomm
