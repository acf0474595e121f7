#include <agent/multiprocess/MessageQueueChunkedEventProcessor.h>

#include <agent/multiprocess/PrimitiveSerializer.h>

#include <osapi/ProcessId.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace agent::multiprocess {

namespace {

template <class T>
unsigned char* putChunkField(unsigned char* out, T value)
{
    std::memcpy(out, &value, sizeof(value));
    return out + sizeof(value);
}

} // namespace

MessageQueueChunkedEventProcessor::MessageQueueChunkedEventProcessor(
    util::Log* log, std::size_t maxQueueMessageSize, std::function<bool()> debugEnabledFunction,
    SteadyClock clock)
    : m_log(log), maxQueueMessageSize_(maxQueueMessageSize), chunkDataSize(0),
      debugEnabled(std::move(debugEnabledFunction)), m_clock(std::move(clock)),
      lastCleanup(readSteadyClock(m_clock))
{
    UTIL_ASSERT_MSG(maxQueueMessageSize_ > getEventChunkBufferHeaderSize(),
                    "MQ max message size less than chunk header size");
    chunkDataSize = maxQueueMessageSize_ - getEventChunkBufferHeaderSize();
    pendingMessages.max_load_factor(1.0F);
}

bool MessageQueueChunkedEventProcessor::debug() const
{
    return debugEnabled && debugEnabled() && util::Log::isLoggable(m_log, util::Log::LEVEL_DEBUG);
}

bool MessageQueueChunkedEventProcessor::sendChunked(const std::vector<unsigned char>& frame,
                                                    const SendFunction& send)
{
    if (frame.size() > MESSAGE_QUEUE_MAX_EVENT_SIZE) {
        throw std::runtime_error("Maximum message size exceedeed");
    }
    static_assert(sizeof(MAGIC) + sizeof(std::int32_t) + 3 * sizeof(std::uint32_t) ==
                  getEventChunkBufferHeaderSize());
    m_chunk.reserve(maxQueueMessageSize_);
    const std::size_t count = (frame.size() + chunkDataSize - 1) / chunkDataSize;
    const std::uint32_t messageId = nextMessageId++;
    const std::int32_t pid = ::getpid();
    const auto total = static_cast<std::uint32_t>(frame.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t offset = i * chunkDataSize;
        const std::size_t dataSize = std::min(chunkDataSize, frame.size() - offset);
        // Sized once and filled in place: the header's five fields, then this chunk's data.
        m_chunk.resize(getEventChunkBufferHeaderSize() + dataSize);
        unsigned char* out = m_chunk.data();
        out = putChunkField(out, MAGIC);
        out = putChunkField(out, pid);
        out = putChunkField(out, messageId);
        out = putChunkField(out, static_cast<std::uint32_t>(offset));
        out = putChunkField(out, total);
        std::memcpy(out, frame.data() + offset, dataSize);
        if (debug()) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG,
                                    "MessageQueueWorkerEventSender complete msg size {} chunk: "
                                    "{}/{}, pure data size: {} packet size: {}",
                                    frame.size(), i + 1, count, dataSize, m_chunk.size());
        }
        if (!send(m_chunk.data(), m_chunk.size())) {
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                        "MessageQueueWorkerEventSender timeout size:{}",
                                        frame.size());
            }
            return false;
        }
    }
    return true;
}

void MessageQueueChunkedEventProcessor::storeChunk(const unsigned char* begin,
                                                   const unsigned char* end,
                                                   const FrameFunction& onFrame)
{
    ByteView view(begin, end);
    const auto magic = PrimitiveSerializer::toInt<std::uint32_t>(view);
    const auto pid = PrimitiveSerializer::toInt<std::int32_t>(view);
    const auto messageId = PrimitiveSerializer::toInt<std::uint32_t>(view);
    const auto offset = PrimitiveSerializer::toInt<std::uint32_t>(view);
    const auto total = PrimitiveSerializer::toInt<std::uint32_t>(view);
    if (magic != MAGIC) {
        throw std::runtime_error("Unable to unserialize malformed chunk buffer");
    }
    if (total > MESSAGE_QUEUE_MAX_EVENT_SIZE) {
        throw std::length_error("Message size exceeded MESSAGE_QUEUE_MAX_EVENT_SIZE");
    }
    if (offset % chunkDataSize != 0) {
        throw std::length_error("Chunk offset doesn't match");
    }
    const unsigned char* data = view.first;
    const auto dataSize = static_cast<std::size_t>(end - data);
    // The data must be exactly the part of the frame its index stands for: anything else would
    // be copied beyond the frame or leave a hole that still counts as received.
    if (offset >= total || dataSize != std::min<std::size_t>(chunkDataSize, total - offset)) {
        throw std::length_error("Chunk data doesn't fit its message");
    }
    const std::int64_t now = readSteadyClock(m_clock);

    if (total <= chunkDataSize) {
        if (debug()) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG,
                                    "MessageQueueCompanionReceiver: storeChunk pid {} msgId {} "
                                    "{}/{} processing single chunk msg",
                                    pid, messageId, offset, total);
        }
        onFrame(data, end);
    } else {
        storePart(pid, messageId, offset, total, data, dataSize, now, onFrame);
    }
    if (now - lastCleanup > CLEANUP_INTERVAL_NANOS) {
        cleanup(now);
    }
}

void MessageQueueChunkedEventProcessor::storePart(std::int32_t pid, std::uint32_t messageId,
                                                  std::uint32_t offset, std::uint32_t total,
                                                  const unsigned char* data, std::size_t dataSize,
                                                  std::int64_t now, const FrameFunction& onFrame)
{
    MessagesOfPid& messages = pendingMessages[pid];
    messages.max_load_factor(1.0F);
    const std::size_t index = offset / chunkDataSize;
    const std::uint64_t bit = std::uint64_t{1} << (index % 64);
    auto found = messages.find(messageId);
    if (found != messages.end() &&
        (found->second.total != total || (found->second.received[index / 64] & bit) != 0)) {
        // A writer sends each chunk of a frame once: this one begins another frame under
        // the same pid and id (a new process under a dead one's pid, or an id that wrapped).
        // The partial frame can no longer be finished and must not take this one's chunks.
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "MessageQueueCompanionReceiver: removing msg id {} pid "
                                    "{}, a chunk came again",
                                    messageId, pid);
        }
        eraseMessage(messages, found);
        found = messages.end();
    }
    if (found == messages.end()) {
        if (m_pendingFrames >= MAX_PENDING_FRAMES) {
            reportOverBound(pid, messageId, "too many frames in progress");
            if (messages.empty()) {
                pendingMessages.erase(pid);
            }
            return;
        }
        found = messages.try_emplace(messageId).first;
        ++m_pendingFrames;
        PendingMessage& message = found->second;
        message.total = total;
        message.expectedChunks =
            static_cast<std::uint32_t>((total + chunkDataSize - 1) / chunkDataSize);
        message.received.assign((message.expectedChunks + 63) / 64, 0);
        message.lastUpdate = now;
        (void)osapi::getProcessStartTicks(pid, message.writerStart);
    }
    PendingMessage& message = found->second;
    const std::size_t chunkEnd = offset + dataSize;
    if (!reserveFrameBytes(message, chunkEnd)) {
        eraseMessage(messages, found);
        if (messages.empty()) {
            pendingMessages.erase(pid);
        }
        reportOverBound(pid, messageId, "partial frames would pass the byte bound");
        return;
    }
    if (message.buffer.size() < chunkEnd) {
        message.buffer.resize(chunkEnd);
    }
    message.received[index / 64] |= bit;
    std::memcpy(message.buffer.data() + offset, data, dataSize);
    message.lastUpdate = now;
    ++message.receivedChunks;
    if (message.receivedChunks == message.expectedChunks) {
        if (debug()) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG,
                                    "MessageQueueCompanionReceiver: storeChunk pid {} "
                                    "msgId {} {}/{} last, processing",
                                    pid, messageId, offset, total);
        }
        // Taken out first: the frame is handed on once, whatever onFrame does. Every chunk
        // index arrived, the last one included, so the buffer holds the whole frame.
        std::vector<unsigned char> frame = std::move(message.buffer);
        eraseMessage(messages, found);
        if (messages.empty()) {
            if (debug()) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG,
                                        "MessageQueueCompanionReceiver: no more messages "
                                        "for pid {}, removing",
                                        pid);
            }
            pendingMessages.erase(pid);
        }
        onFrame(frame.data(), frame.data() + frame.size());
    } else if (debug()) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_DEBUG,
                                "MessageQueueCompanionReceiver: storeChunk pid {} msgId "
                                "{} {}/{} (buffer size: {})",
                                pid, messageId, offset, total, dataSize);
    }
}

bool MessageQueueChunkedEventProcessor::reserveFrameBytes(PendingMessage& message, std::size_t end)
{
    const std::size_t capacity = message.buffer.capacity();
    if (end <= capacity) {
        return true;
    }
    const std::size_t others = m_bufferedBytes - message.charged;
    std::size_t room = std::min<std::size_t>(std::max(end, 2 * capacity), message.total);
    if (others + room > m_bufferLimit) {
        room = end;
    }
    if (others + room > m_bufferLimit) {
        return false;
    }
    message.buffer.reserve(room);
    m_bufferedBytes = others + message.buffer.capacity();
    message.charged = message.buffer.capacity();
    return true;
}

MessageQueueChunkedEventProcessor::MessagesOfPid::iterator
MessageQueueChunkedEventProcessor::eraseMessage(MessagesOfPid& messages,
                                                MessagesOfPid::iterator entry)
{
    m_bufferedBytes -= entry->second.charged;
    --m_pendingFrames;
    return messages.erase(entry);
}

void MessageQueueChunkedEventProcessor::reportOverBound(std::int32_t pid, std::uint32_t messageId,
                                                        const char* reason)
{
    ++m_overBoundCount;
    if (m_overBoundThrottle.shouldLog() && util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "MessageQueueCompanionReceiver: dropping msg id {} pid {}: {} "
                                "(at most {} bytes in {} frames; {} chunks dropped since the last "
                                "report, {} in all)",
                                messageId, pid, reason, m_bufferLimit, MAX_PENDING_FRAMES,
                                m_overBoundThrottle.lastCount, m_overBoundCount);
    }
}

bool MessageQueueChunkedEventProcessor::writerGone(std::int32_t pid, std::uint64_t writerStart)
{
    bool running = true;
    if (osapi::isProcessRunning(pid, running).isSuccess() && !running) {
        return true;
    }
    // The pid names another process now, which started after the frame's writer. Where /proc
    // cannot tell (another user's process hidden from us), the writer counts as alive.
    std::uint64_t start = 0;
    return writerStart != 0 && osapi::getProcessStartTicks(pid, start) && start != writerStart;
}

void MessageQueueChunkedEventProcessor::cleanup(std::int64_t now)
{
    for (auto pidEntry = pendingMessages.begin(); pidEntry != pendingMessages.end();) {
        MessagesOfPid& messages = pidEntry->second;
        for (auto entry = messages.begin(); entry != messages.end();) {
            const std::int64_t idle = now - entry->second.lastUpdate;
            const bool stale = idle > STALE_AFTER_NANOS;
            // A writer that ended right after its sends still has its last chunks in the queue:
            // its frame goes only once no chunk of it came for a whole cleanup interval.
            if (stale || (idle > CLEANUP_INTERVAL_NANOS &&
                          writerGone(pidEntry->first, entry->second.writerStart))) {
                if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
                    util::Log::logFormatted(
                        m_log, util::Log::LEVEL_WARNING,
                        "MessageQueueCompanionReceiver: removing msg id {} pid {}{}", entry->first,
                        pidEntry->first, stale ? "" : ", its writer is gone");
                }
                entry = eraseMessage(messages, entry);
            } else {
                ++entry;
            }
        }
        pidEntry = messages.empty() ? pendingMessages.erase(pidEntry) : std::next(pidEntry);
    }
    lastCleanup = now;
}

} // namespace agent::multiprocess
