#pragma once

#include <agent/multiprocess/ClientSocket.h>
#include <agent/multiprocess/IWorkerEventSender.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

class IMultiProcessHandler;

/// A worker's end of the socket transport: one connection to the companion, opened by the first
/// send and after a lost one, and one frame buffer reused for every command. Used only by the
/// thread that runs the command queue's sendPending.
///
/// In a batch the frames that are ready go out together: each send() copies its frame into the
/// batch, and flushBatch writes them all with as few calls as the socket takes (at most
/// MAX_BATCH_FRAMES or about MAX_BATCH_BYTES a batch, so that the companion reads a batch in
/// one pass). A frame larger than the room left stays in the frame buffer as the batch's last.
class SocketWorkerEventSender final : public IWorkerEventSender {
public:
    /// As many as the companion reads from one connection in one pass.
    static constexpr std::size_t MAX_BATCH_FRAMES = 32;
    /// The frames' bytes a batch copies at most (a larger frame is written from where it is).
    static constexpr std::size_t MAX_BATCH_BYTES = 65536;

    SocketWorkerEventSender(util::Log* log, std::string name, IMultiProcessHandler* handler);
    ~SocketWorkerEventSender() override;

    std::vector<unsigned char>& beginEvent(std::uint32_t commandId) override;
    bool send() override;
    bool startCommandQueue(util::Log* debugLog) override;
    void disconnect() override;
    /// Shuts the connection down for writing and waits (bounded) for the companion to close it,
    /// which it does once it has accepted the connection and read it to the end.
    void finish(std::int64_t timeoutMs) override;

    bool openBatch() noexcept override;
    std::size_t heldFrames() const noexcept override { return m_held.size(); }
    bool batchFull() const noexcept override;
    std::size_t flushBatch() override;
    void takeUnreadFrames(std::vector<Buffer>& frames) override;

    bool isConnected() const noexcept { return m_connected; }
    /// The connection's descriptor (-1 without one), for tests and diagnostics.
    int descriptor() const noexcept { return m_socket.descriptor(); }
    /// The socket's write calls so far (any thread may read it).
    std::uint64_t writeCalls() const noexcept { return m_socket.writeCalls(); }

private:
    /// The name the companion published, else the one given at construction.
    std::string currentName() const;
    bool connectOrWait();
    /// A connect succeeded: notes whether it reached another companion than the last one.
    void noteCompanion();
    /// Holds the frame buffer's frame: copied into the batch when asked and there is room,
    /// else left where it is.
    void hold(bool copy);
    /// After a write that failed: whether the connection is lost.
    void noteFailure();
    /// Writes the held frames; how many of them went whole.
    std::size_t writeHeld();
    void dropHeld() noexcept;
    /// Keeps a copy of each frame written whole until the companion has read it.
    void keepUnread(std::size_t first, std::size_t count);
    /// Forgets the kept frames the companion has read; when it is gone, they go again.
    void confirmRead();
    /// The companion went away: what it had not read goes again, on the next connection.
    void loseUnread();
    /// The connection ended with the companion reading all of it: nothing to send again.
    void forgetUnread() noexcept;
    /// Keeps a frame whose companion read it for the next copy, while there is room.
    void recycle(Buffer&& frame) noexcept;
    /// Drops every kept frame (a forked child lets the parent's go untouched).
    void dropKept() noexcept;

    util::Log* m_log;
    ClientSocket m_socket;
    std::string m_name;
    bool m_connected = false;
    /// The last connect reached a companion that replaced an earlier one: its first frame
    /// waits until the queue has put the worker's announcements before it.
    bool m_metNewCompanion = false;
    /// The companion of the last connection (none before the first).
    ProcessIdentity m_lastCompanion;
    std::vector<unsigned char> m_buffer;
    IMultiProcessHandler* m_handler;
    util::LogThrottle m_oversizeThrottle;
    /// Between openBatch and flushBatch: send() holds its frame.
    bool m_batchOpen = false;
    /// The held frames' bytes, one after another; m_held tells where each one is.
    std::vector<unsigned char> m_batch;
    struct Held {
        std::size_t offset;
        std::uint32_t size;
        /// Not copied: the frame is still in m_buffer (it is then the last one held).
        bool inFrameBuffer;
    };
    std::vector<Held> m_held;
    std::vector<ClientSocket::FrameBytes> m_frames;
    /// A frame written whole on this connection and not yet known to be read: a companion that
    /// dies (SIGKILL, the OOM killer) takes what waits in its socket with it, although each
    /// write succeeded.
    struct Unread {
        Buffer frame;
        /// Where the frame ends in the connection's bytes (lengths included).
        std::uint64_t end;
    };
    std::vector<Unread> m_unread;
    /// The bytes written on this connection.
    std::uint64_t m_writtenBytes = 0;
    /// Unread frames of a connection that was lost, for the queue to send again.
    std::vector<Buffer> m_lost;
    /// Buffers of read frames, reused for the next copies.
    std::vector<Buffer> m_spare;
    /// The process that kept the frames (a forked child lets them go).
    pid_t m_keeper = 0;
};

} // namespace agent::multiprocess
