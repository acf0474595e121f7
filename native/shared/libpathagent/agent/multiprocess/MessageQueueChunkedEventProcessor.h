#pragma once

#include <agent/multiprocess/CommandFrame.h>
#include <agent/multiprocess/SteadyClock.h>

#include <util/LogThrottle.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

/// Cuts command frames into message-queue chunks (sender) and puts them together again
/// (receiver; each side has an instance of its own). A chunk is a 20-byte header — magic
/// "ECQM", the sender's pid, its message id, the data's offset in the frame, the frame's size,
/// all native byte order — and at most `maxQueueMessageSize - 20` data bytes.
///
/// Reassembly is keyed by (pid, message id); the pid is only a key, never taken as who sent it.
/// A frame is complete when every chunk index has arrived once; a chunk whose length does not
/// fit its index or one reaching beyond the frame is dropped, so that no frame is handed on
/// with holes. A writer sends each chunk once, so a chunk index that comes again (or a chunk
/// of another frame size) begins a new frame: the partial one is dropped rather than finished
/// with another writer's chunks, as when a new process got a dead writer's pid. Partial frames
/// whose last chunk is 60 s old, or whose writer is gone (its pid free, or naming a process
/// that started later), go at the next cleanup (at most every 10 s, when a chunk arrives).
///
/// The frame size in a chunk header is never allocated: a partial frame holds the bytes up to
/// its furthest chunk. All partial frames together stay within one bound of bytes
/// (MAX_BUFFERED_FRAME_BYTES unless set) and of count (MAX_PENDING_FRAMES); a chunk that would
/// pass either is dropped with its writer's partial frame, counted in a throttled warning.
class MessageQueueChunkedEventProcessor {
public:
    using SendFunction = std::function<bool(const unsigned char* data, std::size_t size)>;
    using FrameFunction = std::function<void(const unsigned char* begin, const unsigned char* end)>;

    static constexpr std::uint32_t MAGIC = 0x4D514345;
    static constexpr std::uint32_t MESSAGE_QUEUE_MAX_EVENT_SIZE = MAX_COMMAND_FRAME_SIZE;
    static constexpr std::int64_t CLEANUP_INTERVAL_NANOS = 10'000'000'000;
    static constexpr std::int64_t STALE_AFTER_NANOS = 60'000'000'000;
    /// Most partial frames at once: every worker has at most one in flight, a few more after
    /// time-outs.
    static constexpr std::size_t MAX_PENDING_FRAMES = 1024;

    static constexpr std::size_t getEventChunkBufferHeaderSize() noexcept { return 20; }

    /// Throws util::AssertionErrorException when the queue's messages cannot hold a header.
    MessageQueueChunkedEventProcessor(util::Log* log, std::size_t maxQueueMessageSize,
                                      std::function<bool()> debugEnabled, SteadyClock clock = {});

    /// Sends the frame as chunks through `send`; false when a chunk could not be put (the rest
    /// is not sent). Throws std::runtime_error for a frame above MESSAGE_QUEUE_MAX_EVENT_SIZE.
    bool sendChunked(const std::vector<unsigned char>& frame, const SendFunction& send);
    /// Takes one received queue message; `onFrame` gets every frame it completes. Throws for a
    /// malformed chunk (short header, wrong magic, size or offset out of bounds).
    void storeChunk(const unsigned char* begin, const unsigned char* end,
                    const FrameFunction& onFrame);

    /// Frames begun and not yet complete.
    std::size_t pendingCount() const noexcept { return m_pendingFrames; }
    /// The bound of all partial frames' bytes together.
    void limitBufferedBytes(std::size_t bytes) noexcept { m_bufferLimit = bytes; }
    /// Bytes held now by partial frames.
    std::size_t bufferedBytes() const noexcept { return m_bufferedBytes; }
    /// Chunks dropped so far, with their partial frames, for passing a bound.
    std::uint64_t overBoundCount() const noexcept { return m_overBoundCount; }
    std::size_t getChunkDataSize() const noexcept { return chunkDataSize; }

private:
    struct PendingMessage {
        /// The frame's bytes up to the end of its furthest chunk so far.
        std::vector<unsigned char> buffer;
        /// The frame's size, from its chunks' headers.
        std::uint32_t total = 0;
        /// The buffer's capacity as counted in m_bufferedBytes.
        std::size_t charged = 0;
        std::uint32_t expectedChunks = 0;
        std::uint32_t receivedChunks = 0;
        /// One bit per chunk index that arrived.
        std::vector<std::uint64_t> received;
        std::int64_t lastUpdate = 0;
        /// When the frame's writer started (clock ticks since boot), 0 when unknown.
        std::uint64_t writerStart = 0;
    };
    using MessagesOfPid = std::unordered_map<std::uint32_t, PendingMessage>;

    bool debug() const;
    void cleanup(std::int64_t now);
    /// A chunk of a frame larger than one chunk.
    void storePart(std::int32_t pid, std::uint32_t messageId, std::uint32_t offset,
                   std::uint32_t total, const unsigned char* data, std::size_t dataSize,
                   std::int64_t now, const FrameFunction& onFrame);
    /// Room in the frame's buffer for `end` bytes, within the bound.
    bool reserveFrameBytes(PendingMessage& message, std::size_t end);
    /// Removes the partial frame and its share of the bounds; the next entry.
    MessagesOfPid::iterator eraseMessage(MessagesOfPid& messages, MessagesOfPid::iterator entry);
    /// The counted, throttled warning for a chunk dropped at a bound.
    void reportOverBound(std::int32_t pid, std::uint32_t messageId, const char* reason);
    static bool writerGone(std::int32_t pid, std::uint64_t writerStart);

    util::Log* m_log;
    std::size_t maxQueueMessageSize_;
    std::size_t chunkDataSize;
    std::function<bool()> debugEnabled;
    SteadyClock m_clock;
    std::uint32_t nextMessageId = 0;
    std::vector<unsigned char> m_chunk;
    std::unordered_map<std::int32_t, MessagesOfPid> pendingMessages;
    std::int64_t lastCleanup;
    std::size_t m_pendingFrames = 0;
    std::size_t m_bufferLimit = MAX_BUFFERED_FRAME_BYTES;
    std::size_t m_bufferedBytes = 0;
    std::uint64_t m_overBoundCount = 0;
    util::LogThrottle m_overBoundThrottle{60'000'000'000};
};

} // namespace agent::multiprocess
