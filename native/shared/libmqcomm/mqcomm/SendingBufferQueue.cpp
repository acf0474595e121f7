/*
 * Turns messages into frames, keeps them as chunks of at most 64 KiB in a bounded queue and hands
 * the chunks to the endpoint's raw write, oldest first. sendMessage collects the result of a write
 * still in flight, queues the new frame and then lets sendBufferedMessages write for a limited
 * time; whatever is left goes out on a later call. A chunk stays at the head until its write is
 * known to be done, so the head is the chunk that a pending write belongs to. With a capacity of
 * zero the queue is bypassed and one frame at a time is written from the scratch buffer. The
 * public entry points take the mutex, and the helpers they call rely on it being held.
 */
#include <mqcomm/SendingBufferQueue.h>

#include <mqcomm/MQException.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace mqcomm {

// The capacity counts chunks, not bytes or messages: with 10, at most 10 chunks (655360 bytes) can
// wait. Zero selects the unbuffered path in sendMessage.
SendingBufferQueue::SendingBufferQueue(const std::string& queueName, int32_t pid, apr_pool_t* pool,
                                       util::Log* log, const bool* debugLogFlag,
                                       std::size_t sendBufferCapacity)
    : SocketPipeMessageQueue(queueName, pid, pool, log, debugLogFlag),
      _sendBufferCapacity(sendBufferCapacity),
      _stagingBuffer(std::make_unique<uint8_t[]>(CHUNK_SIZE))
{
}

// Forgets only the write in flight. Queued chunks stay, so a caller that must not go on with a
// half-sent frame has to clear the queue itself.
void SendingBufferQueue::disconnect()
{
    pendingIO = false;
}

uint8_t* SendingBufferQueue::getStagingBuffer()
{
    return _stagingBuffer.get();
}

// In buffered mode true means that the message was accepted, not that it was written: its chunks
// may still be waiting when this returns.
bool SendingBufferQueue::sendMessage(std::unique_ptr<MQMessage> message)
{
    if (!_mutex) {
        logAt(util::Log::LEVEL_WARNING, "SendingBufferQueue::sendMessage missing mutex");
        throw MQException(20, "Missing mutex in SendingBufferQueue::sendMessage", _fullName);
    }
    std::lock_guard lock(*_mutex);
    // A finished earlier write must be settled before anything is queued, because its chunk still
    // holds a slot and a set pendingIO protects the head from being dropped.
    if (pendingIO && checkPreviousOperationResult(_sizeBeingSent, pendingIO) &&
        !_sendBuffer.empty()) {
        dropLastSentMessage();
    }
    if (_sendBufferCapacity > 0) {
        prepareMessageForSending(*message);
        sendBufferedMessages();
        return true;
    }
    // Without a queue the frame lives in the single scratch buffer, so framing a second message
    // now would overwrite the bytes of the pending one.
    if (pendingIO) {
        throw MQException(30, "SendingBufferQueue::sendMessage - pendingIO and buffer size 0",
                          _fullName);
    }
    // The size is kept in a member because a later call passes it to checkPreviousOperationResult
    // when the write does not finish at once.
    _sizeBeingSent = prepareBufferForSending(*message, _scratchBuffer.get(), SCRATCH_BUFFER_SIZE);
    sendRawMessage(_scratchBuffer.get(), _sizeBeingSent, pendingIO);
    return true;
}

// Header layout: byte 0 is the format mark 2, byte 1 the kind, bytes 2-5 the payload size, 6-13
// the pid and 14-17 the check value; the payload follows at HEADER_SIZE. parseHeader reads the
// same offsets, so both must change together.
std::size_t SendingBufferQueue::prepareBufferForSending(MQMessage& message, uint8_t* target,
                                                        std::size_t limit)
{
    const std::size_t payloadSize = message.getDataSize();
    const std::size_t frameSize = payloadSize + HEADER_SIZE;
    if (frameSize > limit) {
        throw MQException(30,
                          fmt::format("Too small buffer for message size in "
                                      "SocketPipeMessageQueue::prepareBufferForSending, message "
                                      "size:{} bytes, max message size:{} bytes",
                                      frameSize, limit),
                          _fullName);
    }
    const std::vector<uint8_t> payload = message.getData();
    const uint32_t size32 = static_cast<uint32_t>(payload.size());
    const int64_t pid = _pid;
    const uint32_t check = computeCheckValue(payload.data(), payload.size(), pid);
    target[0] = 2;
    target[1] = static_cast<uint8_t>(message.getKind());
    // The fields lie at unaligned offsets, hence memcpy. They are written in the byte order of the
    // host.
    std::memcpy(target + 2, &size32, sizeof size32);
    std::memcpy(target + 6, &pid, sizeof pid);
    std::memcpy(target + 14, &check, sizeof check);
    // An empty vector may return a null data pointer, which must not reach memcpy.
    if (!payload.empty()) {
        std::memcpy(target + HEADER_SIZE, payload.data(), payload.size());
    }
    debugLine("SocketPipeMessageQueue::prepareBufferForSending realMessageSize:{}, with "
              "header:{}, {}",
              payloadSize, frameSize, _fullName);
    return frameSize;
}

// A frame of 150000 bytes becomes chunks of 65536, 65536 and 18928 bytes with the indexes 0, 1 and
// 2. A frame that fits into one chunk gets index 0 and is built in the reusable staging buffer.
void SendingBufferQueue::prepareMessageForSending(MQMessage& message)
{
    const std::size_t frameSize = message.getDataSize() + HEADER_SIZE;
    if (frameSize <= CHUNK_SIZE) {
        prepareBufferForSending(message, _stagingBuffer.get(), CHUNK_SIZE);
        MessageChunk chunk{std::make_unique<uint8_t[]>(frameSize), frameSize, 0};
        std::memcpy(chunk.data.get(), _stagingBuffer.get(), frameSize);
        addMessageToBuffer(std::move(chunk));
        return;
    }
    // Room for the whole frame is made before its first chunk is queued. Otherwise
    // addMessageToBuffer could hit the limit halfway and drop chunks of the very message being
    // added. Each pass removes at least one chunk, so the loop ends.
    std::size_t space = getAvailableSpace();
    while (space < frameSize && _sendBufferCapacity > 0 && !_sendBuffer.empty()) {
        dropNotSentMessageWithRemainingChunks();
        space = getAvailableSpace();
    }
    if (space < frameSize) {
        throw MQException(30,
                          fmt::format("Too large message in "
                                      "SendingBufferQueue::prepareMessageForSending, message "
                                      "size:{} bytes, current available space:{} bytes",
                                      frameSize, space),
                          _fullName);
    }
    // The frame is built in one piece before it is cut, since the header in chunk 0 carries a
    // check value over the entire payload.
    const auto frame = std::make_unique<uint8_t[]>(frameSize);
    prepareBufferForSending(message, frame.get(), frameSize);
    uint64_t index = 0;
    for (std::size_t offset = 0; offset < frameSize; offset += CHUNK_SIZE, ++index) {
        const std::size_t size = std::min(CHUNK_SIZE, frameSize - offset);
        MessageChunk chunk{std::make_unique<uint8_t[]>(size), size, index};
        std::memcpy(chunk.data.get(), frame.get() + offset, size);
        addMessageToBuffer(std::move(chunk));
    }
}

void SendingBufferQueue::addMessageToBuffer(MessageChunk chunk)
{
    if (_sendBufferCapacity == 0) {
        logAt(util::Log::LEVEL_WARNING,
              "Unexpected buffer size in SendingBufferQueue::addMessageToBuffer");
        return;
    }
    if (_sendBuffer.size() >= _sendBufferCapacity) {
        dropNotSentMessageWithRemainingChunks();
    }
    _sendBuffer.push_back(std::move(chunk));
    reportUndeliveredCount();
}

// Frees space by removing the oldest message that has not started. With the chunk indexes 1, 2, 0,
// 0, 1 the head message has started, so the search skips to position 2 and removes just that
// one-chunk message, leaving 1, 2, 0, 1.
void SendingBufferQueue::dropNotSentMessageWithRemainingChunks()
{
    if (_sendBuffer.empty()) {
        return;
    }
    // The message at the head has started on the wire when its chunk is in flight or an
    // earlier chunk of it was written; it spans up to the next first chunk.
    auto nextMessage = [this](std::size_t from) {
        while (from < _sendBuffer.size() && _sendBuffer[from].chunkIndex != 0) {
            ++from;
        }
        return from;
    };
    // A head index other than 0 shows that earlier chunks of this message have already left the
    // queue.
    const bool headStarted = pendingIO || _sendBuffer.front().chunkIndex != 0;
    const std::size_t begin = headStarted ? nextMessage(1) : 0;
    if (begin < _sendBuffer.size()) {
        const std::size_t end = nextMessage(begin + 1);
        for (std::size_t i = begin; i < end; ++i) {
            debugLine("SendingBufferQueue::dropNotSentMessageWithRemainingChunks - removing "
                      "message to make space for new messages, message size {}, chunkIndex:{}",
                      _sendBuffer[i].size, _sendBuffer[i].chunkIndex);
        }
        _sendBuffer.erase(_sendBuffer.begin() + static_cast<std::ptrdiff_t>(begin),
                          _sendBuffer.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
        // Only the started message is left: its rest cannot be dropped without cutting its
        // frame, so the connection goes with it and the peer forgets the partial frame.
        if (shouldLogWarning()) {
            logAt(util::Log::LEVEL_WARNING,
                  "Sending buffer of {} is full with a partly sent message; dropping it and "
                  "reconnecting",
                  _fullName);
        }
        disconnect();
        _sendBuffer.clear();
    }
    // Counts one per call, however many chunks the message had.
    ++_droppedMessages;
    reportUndeliveredCount();
}

// Removes one chunk, not a whole message. The queue must not be empty.
void SendingBufferQueue::dropLastSentMessage()
{
    debugLine("SendingBufferQueue::dropLastSentMessage - removing successfully sent message of "
              "size {}, chunkIndex:{}",
              _sendBuffer.front().size, _sendBuffer.front().chunkIndex);
    _sendBuffer.pop_front();
    reportUndeliveredCount();
}

void SendingBufferQueue::sendBufferedMessages()
{
    // A lone chunk that is already in flight leaves nothing new to write, so the call returns at
    // once instead of waiting for it.
    auto nothingToStart = [this] {
        return _sendBuffer.empty() || (_sendBuffer.size() == 1 && pendingIO);
    };
    if (nothingToStart()) {
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    auto elapsedMs = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    debugLine("SendingBufferQueue::sendBufferedMessages, trying to send {} buffered messages",
              _sendBuffer.size() - (pendingIO ? 1 : 0));
    // The budget is tested only between rounds, so a round that has begun runs to its end even
    // when the time is up.
    while (elapsedMs() < getSendTimeBudget()) {
        if (pendingIO) {
            // On a timeout pendingIO and the head chunk are left as they are, and the next call
            // takes up the same write again.
            if (!waitForResultOfPreviousOperation(PREVIOUS_WRITE_WAIT_MS)) {
                return;
            }
            if (!checkPreviousOperationResult(_sizeBeingSent, pendingIO)) {
                return;
            }
            if (!_sendBuffer.empty()) {
                dropLastSentMessage();
            }
            if (pendingIO) {
                logAt(util::Log::LEVEL_WARNING,
                      "Unexpected pending I/O in SendingBufferQueue::sendBufferedMessages");
                return;
            }
        }
        if (nothingToStart()) {
            return;
        }
        const MessageChunk& chunk = _sendBuffer.front();
        _sizeBeingSent = chunk.size;
        // After a failed write the chunk remains at the head, to be tried again by a later call.
        if (!sendRawMessage(chunk.data.get(), chunk.size, pendingIO)) {
            pendingIO = false;
            return;
        }
        if (!pendingIO) {
            dropLastSentMessage();
        }
    }
    debugLine("SendingBufferQueue::sendBufferedMessages - could not send all waiting messages in "
              "one cycle, time spent sending:{} ms, buffered messages still not sent:{}",
              elapsedMs(), _sendBuffer.size());
}

// Reports in steps of REPORT_STEP, so that a count moving around one value does not fill the log.
// From a last report of 200, the next comes at 300 or at 100.
void SendingBufferQueue::reportUndeliveredCount()
{
    if (_sendBufferCapacity == 0) {
        return;
    }
    const uint64_t count = _sendBuffer.size();
    // Without debug logging a step is written only above half the capacity: with 300 slots, 100
    // passes silently and 200 is logged. The reported count moves on in both cases.
    const bool worthLogging = isDebugLogEnabled() || count > _sendBufferCapacity / 2;
    if (count >= _lastReportedCount + REPORT_STEP) {
        _lastReportedCount = count;
        if (worthLogging) {
            logAt(util::Log::LEVEL_DEBUG,
                  "Number of not delivered messages increased to {} ({} bytes) for Special Agent "
                  "with PID:{}, buffer capacity:{}",
                  count, getBufferedBytes(), _pid, _sendBufferCapacity);
        }
    } else if (count + REPORT_STEP <= _lastReportedCount) {
        _lastReportedCount = count;
        if (worthLogging) {
            logAt(util::Log::LEVEL_DEBUG,
                  "Number of not delivered messages decreased to {} for Special Agent with PID:{}",
                  count, _pid);
        }
    }
}

void SendingBufferQueue::lockAndSendBufferedMessages()
{
    std::lock_guard lock(*_mutex);
    if (pendingIO && checkPreviousOperationResult(_sizeBeingSent, pendingIO) &&
        !_sendBuffer.empty()) {
        _sendBuffer.pop_front();
    }
    sendBufferedMessages();
}

// Counts chunks, so a waiting frame of 150000 bytes adds 3.
std::size_t SendingBufferQueue::countMessagesInSendingBuffer()
{
    std::lock_guard lock(*_mutex);
    return _sendBuffer.size();
}

// Measures free slots, not free bytes, as a short chunk takes a full slot too: capacity 10 with 7
// chunks queued gives 3 * 65536 = 196608.
std::size_t SendingBufferQueue::getAvailableSpace() const
{
    if (_sendBufferCapacity == 0) {
        return CHUNK_SIZE;
    }
    return (_sendBufferCapacity - std::min(_sendBufferCapacity, _sendBuffer.size())) * CHUNK_SIZE;
}

std::size_t SendingBufferQueue::getBufferedBytes() const
{
    std::size_t bytes = 0;
    for (const auto& chunk : _sendBuffer) {
        bytes += chunk.size;
    }
    return bytes;
}

std::size_t SendingBufferQueue::getMemoryUsage()
{
    // The base method takes and releases the same mutex, so it has to run before the lock below.
    // It also throws when there is no mutex.
    std::size_t usage = SocketPipeMessageQueue::getMemoryUsage();
    std::lock_guard lock(*_mutex);
    return usage + 24 * _sendBuffer.size() + getBufferedBytes() + 65585;
}

} // namespace mqcomm
