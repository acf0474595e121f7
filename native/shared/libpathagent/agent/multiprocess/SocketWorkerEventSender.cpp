#include <agent/multiprocess/SocketWorkerEventSender.h>

#include <agent/multiprocess/CommandFrame.h>
#include <agent/multiprocess/IMultiProcessHandler.h>

#include <util/Log.h>

#include <exception>
#include <new>

#include <unistd.h>

namespace agent::multiprocess {

namespace {

constexpr std::size_t SOCKET_SENDER_RESERVED_BYTES = 8192;
constexpr std::int64_t SOCKET_SENDER_OVERSIZE_INTERVAL_NANOS = 600'000'000'000;
constexpr std::int64_t COMPANION_WAIT_MS = 1000;

} // namespace

SocketWorkerEventSender::SocketWorkerEventSender(util::Log* log, std::string name,
                                                 IMultiProcessHandler* handler)
    : m_log(log), m_socket(log, handler), m_name(std::move(name)), m_handler(handler),
      m_oversizeThrottle(SOCKET_SENDER_OVERSIZE_INTERVAL_NANOS)
{
    m_buffer.reserve(SOCKET_SENDER_RESERVED_BYTES);
    // Not grown in the queue's use: a child forked while the parent's sending thread holds a batch
    // finds the lists whole, and drops them at its disconnect.
    m_held.reserve(MAX_BATCH_FRAMES);
    m_frames.reserve(MAX_BATCH_FRAMES);
}

SocketWorkerEventSender::~SocketWorkerEventSender()
{
    m_socket.close();
}

std::vector<unsigned char>& SocketWorkerEventSender::beginEvent(std::uint32_t commandId)
{
    if (!m_held.empty() && m_held.back().inFrameBuffer) {
        // A full batch that was not flushed: its last frame must survive the next one.
        m_held.back().offset = m_batch.size();
        m_batch.insert(m_batch.end(), m_buffer.begin(), m_buffer.end());
        m_held.back().inFrameBuffer = false;
    }
    startFrame(m_buffer, commandId);
    return m_buffer;
}

std::string SocketWorkerEventSender::currentName() const
{
    // Read at every connect: a companion whose name was taken listens on the one it published.
    if (m_handler != nullptr) {
        std::string published = m_handler->publishedCommunicationName();
        if (!published.empty()) {
            return published;
        }
    }
    return m_name;
}

bool SocketWorkerEventSender::connectOrWait()
{
    if (m_name.empty() && util::Log::isLoggable(m_log, util::Log::LEVEL_SEVERE)) {
        util::Log::logMessage(m_log, util::Log::LEVEL_SEVERE,
                              "SocketWorkerEventSender: Sending with no socket path set!");
    }
    // Read before the attempt: a companion that was not listening at the attempt publishes its
    // generation after it, so the wait below cannot miss it.
    const std::uint64_t generation = m_handler != nullptr ? m_handler->companionGeneration() : 0;
    m_connected = m_socket.connect(currentName());
    if (!m_connected) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logMessage(m_log, util::Log::LEVEL_INFO,
                                  "SocketWorkerEventSender: Trying to connect a second time...");
        }
        if (m_handler != nullptr) {
            if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
                util::Log::logMessage(
                    m_log, util::Log::LEVEL_INFO,
                    "SocketWorkerEventSender: Waiting up to 1s for companion to intitialize...");
            }
            if (!m_handler->waitForCompanionAfter(generation, COMPANION_WAIT_MS)) {
                if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
                    util::Log::logMessage(m_log, util::Log::LEVEL_WARNING,
                                          "SocketWorkerEventSender: Postponing `send()` operation "
                                          "as companion startup appears to be late");
                }
                return false;
            }
            m_connected = m_socket.connect(currentName());
            // A companion after one this worker may have announced itself to: the frame
            // waits for the queue to send the announcements first.
            m_metNewCompanion = m_connected && generation != 0;
        }
    }
    if (m_connected) {
        noteCompanion();
    }
    if (!m_connected && util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logMessage(m_log, util::Log::LEVEL_WARNING,
                              "SocketWorkerEventSender: Not connected");
    }
    return m_connected;
}

void SocketWorkerEventSender::noteCompanion()
{
    // Also when the first attempt got through: a new companion records itself before it
    // listens and publishes its generation only after, so a worker connecting in between
    // knows it by its identity alone.
    const ProcessIdentity& listener = m_socket.listener();
    if (listener.pid <= 0) {
        return;
    }
    if (m_lastCompanion.pid > 0 && !(listener == m_lastCompanion)) {
        m_metNewCompanion = true;
    }
    m_lastCompanion = listener;
}

void SocketWorkerEventSender::noteFailure()
{
    const std::error_code& error = m_socket.lastError();
    if (error == std::errc::broken_pipe || error == std::errc::connection_reset) {
        // The companion went away. A reset says bytes of ours were still waiting in its socket:
        // the frames it had not read go again on the next connection. A broken pipe without
        // one: it had read everything.
        const bool reset = error == std::errc::connection_reset;
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                    "SocketWorkerEventSender: {}. Setting to disconnected.",
                                    reset ? "connection reset" : "broken pipe");
        }
        if (reset) {
            loseUnread();
        } else {
            forgetUnread();
        }
        m_socket.close();
        m_connected = false;
    } else if (!m_socket.isOpen()) {
        // Part of a frame went out: the socket closed the connection, which is out of step.
        // The companion is there (it only read too slowly) and reads the whole frames before.
        forgetUnread();
        m_connected = false;
    }
}

void SocketWorkerEventSender::keepUnread(std::size_t first, std::size_t count)
{
    m_keeper = ::getpid();
    for (std::size_t i = first; i < first + count; ++i) {
        const ClientSocket::FrameBytes& written = m_frames[i];
        Buffer copy;
        if (!m_spare.empty()) {
            copy = std::move(m_spare.back());
            m_spare.pop_back();
        }
        copy.assign(written.data, written.data + written.size);
        m_writtenBytes += sizeof(std::uint32_t) + written.size;
        m_unread.push_back({std::move(copy), m_writtenBytes});
    }
}

void SocketWorkerEventSender::confirmRead()
{
    if (m_unread.empty()) {
        return;
    }
    const std::optional<std::size_t> unread = m_socket.unreadByPeer();
    if (!unread.has_value()) {
        loseUnread();
        return;
    }
    // The kernel counts its buffers, never less than the bytes that wait: every frame that
    // ends before them was read.
    const std::uint64_t readUpTo = *unread >= m_writtenBytes ? 0 : m_writtenBytes - *unread;
    std::size_t read = 0;
    while (read < m_unread.size() && m_unread[read].end <= readUpTo) {
        ++read;
    }
    for (std::size_t i = 0; i < read; ++i) {
        recycle(std::move(m_unread[i].frame));
    }
    m_unread.erase(m_unread.begin(), m_unread.begin() + static_cast<std::ptrdiff_t>(read));
}

void SocketWorkerEventSender::loseUnread()
{
    for (Unread& unread : m_unread) {
        m_lost.push_back(std::move(unread.frame));
    }
    m_unread.clear();
    m_writtenBytes = 0;
}

void SocketWorkerEventSender::recycle(Buffer&& frame) noexcept
{
    // A few of the largest kept: copies reuse them without allocating.
    if (m_spare.size() < MAX_BATCH_FRAMES && frame.capacity() <= MAX_BATCH_BYTES) {
        m_spare.push_back(std::move(frame));
    }
}

void SocketWorkerEventSender::forgetUnread() noexcept
{
    for (Unread& unread : m_unread) {
        recycle(std::move(unread.frame));
    }
    m_unread.clear();
    m_writtenBytes = 0;
}

void SocketWorkerEventSender::dropKept() noexcept
{
    if (m_keeper != 0 && m_keeper != ::getpid()) {
        // Forked while the parent's sending thread may have been changing the lists: they
        // are let go, never touched (nor are the parent's frames sent from here).
        new (&m_unread) std::vector<Unread>();
        new (&m_lost) std::vector<Buffer>();
        new (&m_spare) std::vector<Buffer>();
    } else {
        m_unread.clear();
        m_lost.clear();
    }
    m_keeper = 0;
    m_writtenBytes = 0;
}

void SocketWorkerEventSender::takeUnreadFrames(std::vector<Buffer>& frames)
{
    // At every turn, also one that sends nothing: what the companion read is forgotten soon,
    // and one that went away is noticed before the next write.
    confirmRead();
    if (m_lost.empty()) {
        return;
    }
    m_socket.close();
    m_connected = false;
    if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_INFO,
                                "SocketWorkerEventSender: {} commands the companion never read "
                                "go again",
                                m_lost.size());
    }
    for (Buffer& frame : m_lost) {
        frames.push_back(std::move(frame));
    }
    m_lost.clear();
}

void SocketWorkerEventSender::hold(bool copy)
{
    const auto size = static_cast<std::uint32_t>(m_buffer.size());
    if (copy && m_batch.size() + size <= MAX_BATCH_BYTES) {
        if (m_batch.capacity() < MAX_BATCH_BYTES) {
            m_batch.reserve(MAX_BATCH_BYTES);
        }
        const std::size_t offset = m_batch.size();
        m_batch.insert(m_batch.end(), m_buffer.begin(), m_buffer.end());
        m_held.push_back({offset, size, false});
    } else {
        m_held.push_back({0, size, true});
    }
}

std::size_t SocketWorkerEventSender::writeHeld()
{
    m_frames.clear();
    for (const Held& held : m_held) {
        m_frames.push_back(
            {held.inFrameBuffer ? m_buffer.data() : m_batch.data() + held.offset, held.size});
    }
    confirmRead();
    std::size_t sent = m_socket.sendFrames(m_frames.data(), m_frames.size());
    if (sent == m_frames.size()) {
        // Written is not read: a companion that dies now takes them with it.
        keepUnread(0, sent);
        return sent;
    }
    // A write cut short met a companion that stopped reading or went away while it wrote:
    // the frames it took whole count as read (they were, as far as the worker can tell), the
    // ones of earlier writes it had not read go again.
    noteFailure();
    if (!m_connected && m_lost.empty() && m_socket.lastError() != std::errc::broken_pipe &&
        !m_socket.timedOut()) {
        // A frame cut off in the middle goes again, whole, on a new connection, and the ones
        // after it with it. Not after a time-out: a companion that stopped reading would only
        // hold this thread again; the frames wait in the command queue for the next turn.
        m_connected = m_socket.connect(currentName());
        if (m_connected) {
            noteCompanion();
        }
        if (m_connected && !m_metNewCompanion) {
            const std::size_t rest = m_frames.size() - sent;
            const std::size_t more = m_socket.sendFrames(m_frames.data() + sent, rest);
            if (more == rest) {
                keepUnread(sent, more);
            } else {
                noteFailure();
            }
            sent += more;
        }
    }
    return sent;
}

void SocketWorkerEventSender::dropHeld() noexcept
{
    m_held.clear();
    m_batch.clear();
}

bool SocketWorkerEventSender::openBatch() noexcept
{
    m_batchOpen = true;
    return true;
}

bool SocketWorkerEventSender::batchFull() const noexcept
{
    return m_held.size() >= MAX_BATCH_FRAMES || m_batch.size() >= MAX_BATCH_BYTES ||
           (!m_held.empty() && m_held.back().inFrameBuffer);
}

std::size_t SocketWorkerEventSender::flushBatch()
{
    m_batchOpen = false;
    if (m_held.empty()) {
        return 0;
    }
    std::size_t sent = 0;
    try {
        sent = writeHeld();
    } catch (const std::exception& e) {
        // Only the lists that writing reuses can throw, and before anything was written.
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                    "SocketWorkerEventSender: Exception while sending {} frames: "
                                    "'{}'",
                                    m_held.size(), e.what());
        }
    }
    dropHeld();
    return sent;
}

bool SocketWorkerEventSender::send()
{
    try {
        if (m_buffer.size() > MAX_COMMAND_FRAME_SIZE) {
            // The companion closes a connection that announces more; sending it again would
            // never succeed and would hold back every later command of the queue.
            if (m_oversizeThrottle.shouldLog() &&
                util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
                util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                        "SocketWorkerEventSender: dropping a command of {} bytes, "
                                        "more than the companion accepts ({}) {}",
                                        m_buffer.size(), MAX_COMMAND_FRAME_SIZE,
                                        m_oversizeThrottle.occurrenceNote());
            }
            return true;
        }
        if (!m_connected && !connectOrWait()) {
            return false;
        }
        if (m_metNewCompanion) {
            // Postponed, not failed: the queue's next round (at once) re-announces, then
            // sends this frame on the connection made now.
            m_metNewCompanion = false;
            return false;
        }
        if (m_batchOpen) {
            hold(true);
            return true;
        }
        hold(false);
        const bool sent = writeHeld() == 1;
        dropHeld();
        return sent;
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                m_log, util::Log::LEVEL_WARNING,
                "SocketWorkerEventSender: Exception while sending bufffer with size {}: '{}'",
                m_buffer.size(), e.what());
        }
    } catch (...) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                m_log, util::Log::LEVEL_WARNING,
                "SocketWorkerEventSender: Unknown exception while sending buffer with size {}",
                m_buffer.size());
        }
    }
    return false;
}

bool SocketWorkerEventSender::startCommandQueue(util::Log* debugLog)
{
    if (m_handler == nullptr) {
        if (util::Log::isLoggable(debugLog, util::Log::LEVEL_DEBUG)) {
            util::Log::logMessage(debugLog, util::Log::LEVEL_DEBUG,
                                  "SocketWorkerEventSender: Cannot start command queue, MPH not "
                                  "present");
        }
        return false;
    }
    if (util::Log::isLoggable(debugLog, util::Log::LEVEL_DEBUG)) {
        util::Log::logMessage(debugLog, util::Log::LEVEL_DEBUG,
                              "SocketWorkerEventSender: Starting command queue");
    }
    return m_handler->startWorkerThreads();
}

void SocketWorkerEventSender::finish(std::int64_t timeoutMs)
{
    if (m_connected && !m_socket.drain(timeoutMs) &&
        util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(m_log, util::Log::LEVEL_WARNING,
                                "SocketWorkerEventSender: the companion did not take the worker's "
                                "last commands within {} ms",
                                timeoutMs);
    }
    disconnect();
}

void SocketWorkerEventSender::disconnect()
{
    dropKept();
    dropHeld();
    m_batchOpen = false;
    m_socket.close();
    m_connected = false;
    m_metNewCompanion = false;
}

} // namespace agent::multiprocess
