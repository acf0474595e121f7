#pragma once

#include <agent/multiprocess/CommandFrame.h>
#include <agent/multiprocess/ProcessIdentity.h>
#include <agent/multiprocess/SocketPeers.h>
#include <agent/multiprocess/SteadyClock.h>

#include <util/LogThrottle.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <poll.h>
#include <sys/types.h>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

class IMultiProcessHandler;

/// The companion's end of the socket transport: a non-blocking listener in the abstract
/// namespace and every accepted worker connection, all read by one thread through poll.
///
/// Frames are assembled across passes (each pass reads at most one header part and one payload
/// part per connection), so no connection can hold the thread. Payload buffers of handled frames
/// come back as spare buffers at the next pass: in steady state no frame allocates.
///
/// Only the master's own processes may talk to it: a connection is closed on accept unless
/// its peer is the master or one of its descendants (by its parent chain in /proc, the master
/// known by pid and start time), under whatever user, or a worker of the companion's user that
/// the handler has on record (pid and start time). A peer that ended before the accept is
/// refused; where the kernel pins the peer (SO_PEERPIDFD), so is one that ended while it was
/// checked, whose pid another process may have taken. Refusals are
/// counted and logged at most once a minute. A frame that announces more than
/// MAX_COMMAND_FRAME_SIZE closes its connection; frames above the maximum message size given
/// at construction are read and dropped.
///
/// What a peer announces is never allocated: a frame's buffer grows with the bytes that have
/// arrived, and the buffers of all frames in progress together stay within one bound
/// (MAX_BUFFERED_FRAME_BYTES unless set). No peer can hold that bound for the others:
/// - a connection whose next bytes would pass it is not read until room frees (its peer's
///   sends wait, nothing is lost), and while it waits, every connection that holds more than
///   its share of the bound (the bound over the connections with frames in progress) is closed
///   with its partial frame; when no holder has bytes to read (all wait, or their peers are
///   silent), the largest goes;
/// - a frame in progress that receives nothing for the partial-frame time-out (the handler's,
///   10 s unless set) is dropped with its connection: a peer stopped in the middle of a frame
///   holds its share no longer than that.
/// Both are counted and logged at most once a minute.
///
/// Refusing costs the companion a walk through /proc per connection, which a process that
/// connects in a loop makes it pay without end: after REFUSALS_PER_SECOND refusals within a
/// second, the listener is not polled until that second is over (the connections wait in the
/// backlog, their connects with them).
class ServerSocket {
public:
    using Frame = std::vector<unsigned char>;

    /// Frames from this size on are reported (they come close to the cap).
    static constexpr std::uint32_t WARNING_THRESHOLD = 8388608;

    /// A frame in progress that receives nothing for this long is dropped (unless the handler
    /// sets another time-out).
    static constexpr std::int64_t DEFAULT_PARTIAL_FRAME_TIMEOUT_MS = 10'000;

    /// Refusals within a second after which the listener rests for the rest of that second.
    static constexpr std::size_t REFUSALS_PER_SECOND = 64;

    ServerSocket(IMultiProcessHandler* handler, util::Log* log, std::size_t maxMessageSize,
                 SteadyClock clock = {}, PeerProbe probe = {});
    ~ServerSocket();
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    /// Binds and listens; false (with a warning) on a failure, the errno of which
    /// lastCreateError() keeps (EADDRINUSE: another socket has the name).
    bool create(const std::string& name);
    int lastCreateError() const noexcept { return m_createError; }
    /// Gives the buffers left in `frames` back as spares, then waits at most `timeoutMs` for
    /// work and appends each frame completed in this pass to `frames`, in poll-list order.
    void pollOnce(int timeoutMs, std::vector<Frame>& frames);
    /// Closes the listening socket.
    void close() noexcept;
    /// Closes every accepted connection (their partial frames are dropped).
    void closeConnections() noexcept;

    /// Accepted connections currently open.
    std::size_t connectionCount() const noexcept { return m_connections.size(); }

    /// The bound of all frames in progress together.
    void limitBufferedBytes(std::size_t bytes) noexcept { m_bufferLimit = bytes; }
    /// Bytes held now for frames in progress, over all connections.
    std::size_t bufferedBytes() const noexcept { return m_bufferedBytes; }
    /// Connections closed so far because they held more than their share of the bound while
    /// others waited for room.
    std::uint64_t overBoundCount() const noexcept { return m_overBoundCount; }
    /// Connections closed so far because their frame made no progress for the time-out.
    std::uint64_t stalledCount() const noexcept { return m_stalledCount; }
    /// Connections not read at the moment because their next bytes would pass the bound.
    std::size_t waitingForRoomCount() const noexcept;
    /// Connections refused so far.
    std::uint64_t refusedCount() const noexcept { return m_refusedCount; }
    /// Whether the listener rests because this second's refusals are spent.
    bool listenerPaused() const noexcept { return m_listenerPaused; }

private:
    struct Connection {
        unsigned char header[4] = {};
        /// Bytes received of the current frame, header included.
        std::size_t received = 0;
        Frame buffer;
        /// The frame is read into the buffer's start and dropped.
        bool skipping = false;
        /// The buffer's capacity as counted in m_bufferedBytes.
        std::size_t charged = 0;
        /// When the frame in progress last received bytes.
        std::int64_t lastProgressNanos = 0;
        /// Not polled until room frees: its next bytes would pass the bound.
        bool waitingForRoom = false;
        /// Closed at the end of this pass: it held more than its share of the bound.
        bool overShare = false;
        pid_t peerPid = 0;
    };

    /// Gives the buffer room for `needed` bytes of a frame of `length` (growing geometrically,
    /// never past the frame); false when that would pass the bound.
    bool reserveFrameBytes(Connection& connection, std::size_t needed, std::size_t length);
    /// The connection must wait for room: it is no longer polled, and connections holding more
    /// than their share are marked to be closed. False when it is itself the one to close.
    bool waitForRoom(int fd, Connection& connection);
    /// Counts and (at most once a minute) logs a connection closed for holding too much.
    void reportOverShare(int fd, const Connection& connection, std::size_t share);
    /// Closes the marked connections, drops frames that made no progress for the time-out and
    /// polls the waiting connections again once room was freed.
    void endPass(std::int64_t now);
    void closeConnection(int fd) noexcept;
    void setPolled(int fd, bool polled) noexcept;
    std::int64_t partialFrameTimeoutNanos() const;
    /// Counts the buffer's capacity as the connection's share of the bound.
    void charge(Connection& connection) noexcept;
    /// Drops the connection's state and its share of the bound.
    void forgetConnection(int fd) noexcept;
    /// Keeps a handled frame's buffer for reuse while the spare pool has room.
    void keepSpare(Frame&& frame);

    void acceptAll(std::vector<pollfd>& accepted);
    bool peerAllowed(int fd);
    bool admitted(int fd, const PeerCredentials& peer, const ProcessIdentity& root);
    /// Counts a refusal; true when this second's budget is spent with it.
    bool refusalBudgetSpent();
    bool readFromSock(int fd, std::vector<Frame>& frames);
    /// Hands the connection's complete frame on (unless it was skipped) and starts the next.
    void completeFrame(Connection& connection, std::vector<Frame>& frames);
    bool startPayload(int fd, Connection& connection, std::uint32_t length);
    bool debugEnabled() const;

    IMultiProcessHandler* m_handler;
    util::Log* m_log;
    std::size_t m_maxMessageSize;
    int m_fd = -1;
    std::vector<pollfd> m_pollList;
    std::vector<pollfd> m_accepted;
    std::unordered_map<int, Connection> m_connections;
    std::vector<Frame> m_spareBuffers;
    uid_t m_ownUid;
    /// The process that listens: the family's root when the handler names none.
    ProcessIdentity m_listener;
    int m_createError = 0;
    util::LogThrottle m_refusedThrottle;
    util::LogThrottle m_oversizeThrottle;
    std::size_t m_spareBytes = 0;
    std::size_t m_bufferLimit = MAX_BUFFERED_FRAME_BYTES;
    std::size_t m_bufferedBytes = 0;
    std::uint64_t m_overBoundCount = 0;
    util::LogThrottle m_overBoundThrottle{60'000'000'000};
    std::uint64_t m_stalledCount = 0;
    util::LogThrottle m_stalledThrottle{60'000'000'000};
    /// Room was given back since the last pass: waiting connections may go on.
    bool m_roomFreed = false;
    SteadyClock m_clock;
    PeerProbe m_probe;
    std::uint64_t m_refusedCount = 0;
    std::size_t m_refusalsInWindow = 0;
    std::int64_t m_refusalWindowStart = 0;
    bool m_listenerPaused = false;
};

} // namespace agent::multiprocess
