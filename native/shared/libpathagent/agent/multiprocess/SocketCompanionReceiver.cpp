/*
 * Runs the companion's receiving loop on its own thread. The caller's thread binds the socket and
 * publishes its name first, so a bind failure reaches the caller as an exception and no thread is
 * started. The new thread then polls the server and hands each complete frame to the base class's
 * event processing. An atomic flag, checked once per round, ends the loop, and the same thread
 * closes the listener and the connections on its way out.
 */
#include <agent/multiprocess/SocketCompanionReceiver.h>

#include <agent/multiprocess/detail/ExceptionTraceText.h>

#include <agent/multiprocess/IMultiProcessHandler.h>

#include <util/BaseException.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/Result.h>
#include <util/ThrowWithLocation.h>

#include <cstring>
#include <exception>
#include <vector>

namespace agent::multiprocess {

SocketCompanionReceiver::SocketCompanionReceiver(util::Log* log, std::string name,
                                                 IMultiProcessHandler* handler,
                                                 std::size_t maxMessageSize)
    : CompanionReceiverBase(log, handler), m_server(handler, log, maxMessageSize),
      m_name(std::move(name))
{
}

SocketCompanionReceiver::~SocketCompanionReceiver()
{
    // The flag must be set before the thread object is released, or the loop in run() would see no
    // reason to end.
    m_stopRequested.store(true);
    m_thread.reset();
}

void SocketCompanionReceiver::start()
{
    const std::string& socketPath = m_name;
    UTIL_ASSERT_MSG(socketPath.size(), "No socket path set!");
    // A second start with a thread already held neither binds nor publishes again.
    if (m_thread != nullptr) {
        return;
    }
    listen();
    m_thread = std::make_unique<util::thread::ThreadWithResult<void>>(
        util::thread::AgentThreadAttributes{getLog(), "socketcompanionreceiver", 0}, [this] {
            try {
                run();
            } catch (...) {
                // Catches what dispatch() lets through or a poll throws; receiving has ended by
                // then, as run() has been left.
                util::Log::logUnexpectedException(getLog(), "SocketCompanionReceiver thread");
            }
        });
}

void SocketCompanionReceiver::listen()
{
    IMultiProcessHandler* handler = getHandler();
    if (!m_server.create(m_name)) {
        // The name is visible to every local user, who can bind it first (while a companion is
        // made again, say): a fresh one then. Never a companion that runs without listening,
        // which the workers would wait for in vain.
        const int error = m_server.lastCreateError();
        std::string fresh;
        for (int attempt = 0; attempt < FRESH_NAME_ATTEMPTS && handler != nullptr; ++attempt) {
            // An empty draw ends the tries at once, since the handler has no name to offer.
            fresh = handler->drawCommunicationName();
            if (fresh.empty() || m_server.create(fresh)) {
                break;
            }
            // Cleared so that an empty string after the loop means failure: with 8 failed binds,
            // or without a handler, the branch below throws.
            fresh.clear();
        }
        if (fresh.empty()) {
            // The error is the one from the first bind, saved before the retries could replace it.
            const std::string text =
                "SocketCompanionReceiver: cannot listen for the workers' commands on " + m_name +
                " nor on a fresh name: " + util::errorNumberText(error);
            util::Log::logMessage(getLog(), util::Log::LEVEL_SEVERE, text.c_str());
            UTIL_THROW(util::BaseException(text));
        }
        util::Log::logPrintf(getLog(), util::Log::LEVEL_WARNING,
                             "SocketCompanionReceiver: the socket name %s could not be bound "
                             "(%s); listening on %s instead",
                             m_name.c_str(), util::errorNumberText(error).c_str(), fresh.c_str());
        // Moved only after the warning has printed both names; from here name() returns the fresh
        // one.
        m_name = std::move(fresh);
    }
    // Also the master's name: one that an earlier companion published may be taken by now.
    if (handler != nullptr) {
        handler->publishCommunicationName(m_name);
    }
}

void SocketCompanionReceiver::stop()
{
    // The exchange lets one caller alone go on to release the thread.
    if (m_stopRequested.exchange(true)) {
        return;
    }
    m_thread.reset();
}

void SocketCompanionReceiver::run()
{
    std::vector<ServerSocket::Frame> frames;
    while (!m_stopRequested.load()) {
        // Called once per round even when no frame arrives, so an idle companion still gets here
        // after each poll time-out.
        onReceiveRound();
        m_server.pollOnce(POLL_TIMEOUT_MS, frames);
        for (const ServerSocket::Frame& frame : frames) {
            dispatch(frame);
        }
    }
    // The flag is tested only at the top of the loop, so frames from the last poll are dispatched
    // before this.
    m_server.close();
    // Workers of a stopped companion reconnect to the next one; their partial frames go.
    m_server.closeConnections();
}

void SocketCompanionReceiver::dispatch(const ServerSocket::Frame& frame)
{
    util::Log* log = getLog();
    // Frames of 0 to 3 bytes are dropped here; one of exactly 4 is processed.
    if (frame.size() < sizeof(std::uint32_t)) {
        util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                             "SocketCompanionReceiver: Received too small message of size %zu",
                             frame.size());
        return;
    }
    // Caught per frame, so that one bad message costs neither the frames after it nor the thread.
    try {
        processEvent(frame.data(), frame.data() + frame.size());
    } catch (const util::BaseException& e) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                log, util::Log::LEVEL_WARNING,
                "SocketCompanionReceiver: exception while processing message: {}. Stacktrace: {}",
                e.getMessage(), detail::exceptionTraceText(e));
        }
    } catch (const std::exception& e) {
        if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(
                log, util::Log::LEVEL_WARNING,
                "SocketCompanionReceiver: exception while processing message: {}", e.what());
        }
    }
}

} // namespace agent::multiprocess
