#include <agent/multiprocess/SocketWorkerEventSender.h>

#include <agent/multiprocess/CommandFrame.h>
#include <agent/multiprocess/IMultiProcessHandler.h>

#include <util/Log.h>

#include <exception>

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
    if (!m_connected && util::Log::isLoggable(m_log, util::Log::LEVEL_WARNING)) {
        util::Log::logMessage(m_log, util::Log::LEVEL_WARNING,
                              "SocketWorkerEventSender: Not connected");
    }
    return m_connected;
}

void SocketWorkerEventSender::noteFailure()
{
    if (m_socket.lastError() == std::errc::broken_pipe) {
        if (util::Log::isLoggable(m_log, util::Log::LEVEL_INFO)) {
            util::Log::logMessage(m_log, util::Log::LEVEL_INFO,
                                  "SocketWorkerEventSender: broken pipe. Setting to disconnected.");
        }
        m_connected = false;
    } else if (!m_socket.isOpen()) {
        // Part of a frame went out: the socket closed the connection, which is out of step.
        m_connected = false;
    }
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
    std::size_t sent = m_socket.sendFrames(m_frames.data(), m_frames.size());
    if (sent == m_frames.size()) {
        return sent;
    }
    noteFailure();
    if (!m_connected && m_socket.lastError() != std::errc::broken_pipe && !m_socket.timedOut()) {
        // A frame cut off in the middle goes again, whole, on a new connection, and the ones
        // after it with it. Not after a time-out: a companion that stopped reading would only
        // hold this thread again; the frames wait in the command queue for the next turn.
        m_connected = m_socket.connect(currentName());
        if (m_connected) {
            const std::size_t rest = m_frames.size() - sent;
            const std::size_t more = m_socket.sendFrames(m_frames.data() + sent, rest);
            if (more != rest) {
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
    dropHeld();
    m_batchOpen = false;
    m_socket.close();
    m_connected = false;
    m_metNewCompanion = false;
}

} // namespace agent::multiprocess
