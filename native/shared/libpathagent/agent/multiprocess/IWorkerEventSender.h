#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

/// The worker's end of a transport to the companion. One per worker process; events are
/// written into it one at a time, from the thread that flushes the command queue.
class IWorkerEventSender {
public:
    using Buffer = std::vector<unsigned char>;

    virtual ~IWorkerEventSender() = default;

    /// Empties the frame buffer, writes the command id (4 bytes, native byte order) into it and
    /// returns it; the event appends its payload. The buffer is the sender's and is reused.
    virtual Buffer& beginEvent(std::uint32_t commandId) = 0;
    /// Transmits the buffer as one frame; false when the companion did not get it.
    virtual bool send() = 0;
    /// Has the worker-side threads started (once per process); whether they run.
    virtual bool startCommandQueue(util::Log* debugLog) = 0;
    /// Drops the connection to the companion, where the transport has one.
    virtual void disconnect() = 0;
    /// The worker ends: waits at most `timeoutMs` until the companion has taken everything
    /// sent so far, where the transport needs the worker's process for that (the companion
    /// must still be able to tell that a connection is the master's family when it accepts
    /// it). Then drops the connection. Nothing to do by default: what a queue holds outlives
    /// its writer.
    virtual void finish(std::int64_t /*timeoutMs*/) {}

    /// Batches, for a transport that can write several frames at once (the default sends each
    /// frame in its send() and answers false). Between an openBatch that answered true and
    /// flushBatch, send() may only hold its frame back: true then means "held", and the event
    /// is not yet with the companion.
    virtual bool openBatch() noexcept { return false; }
    /// Frames held back since openBatch.
    virtual std::size_t heldFrames() const noexcept { return 0; }
    /// Whether the batch has reached its bound: it must be flushed before the next event.
    virtual bool batchFull() const noexcept { return false; }
    /// Writes the held frames and closes the batch. Returns how many of them, counted from the
    /// first, reached the companion whole; the others are dropped here and their events must
    /// send again.
    virtual std::size_t flushBatch() { return 0; }

    /// Frames (command id and payload) that were written whole but that a companion which then
    /// went away never read: moved into `frames`, oldest first, for the queue to send again
    /// ahead of what still waits. Nothing by default: a transport that keeps what it was given
    /// loses nothing with its reader.
    virtual void takeUnreadFrames(std::vector<Buffer>& /*frames*/) {}

    /// What beginEvent does to the buffer: empties it and writes the command id, keeping its
    /// capacity.
    static void startFrame(Buffer& buffer, std::uint32_t commandId)
    {
        buffer.resize(sizeof(commandId));
        std::memcpy(buffer.data(), &commandId, sizeof(commandId));
    }

protected:
    IWorkerEventSender() = default;
    IWorkerEventSender(const IWorkerEventSender&) = default;
    IWorkerEventSender& operator=(const IWorkerEventSender&) = default;
};

} // namespace agent::multiprocess
