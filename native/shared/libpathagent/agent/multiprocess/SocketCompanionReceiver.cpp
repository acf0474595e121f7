#include <agent/multiprocess/SocketCompanionReceiver.h>

#include <agent/multiprocess/detail/ExceptionTraceText.h>

#include <util/BaseException.h>
#include <util/Log.h>
#include <util/Preconditions.h>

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
    m_stopRequested.store(true);
    m_thread.reset();
}

void SocketCompanionReceiver::start()
{
    const std::string& socketPath = m_name;
    UTIL_ASSERT_MSG(socketPath.size(), "No socket path set!");
    if (m_thread != nullptr) {
        return;
    }
    // A failed listen is logged by create; the loop then only wakes once a second.
    m_server.create(m_name);
    m_thread = std::make_unique<util::thread::ThreadWithResult<void>>(
        util::thread::AgentThreadAttributes{getLog(), "socketcompanionreceiver", 0}, [this] {
            try {
                run();
            } catch (...) {
                util::Log::logUnexpectedException(getLog(), "SocketCompanionReceiver thread");
            }
        });
}

void SocketCompanionReceiver::stop()
{
    if (m_stopRequested.exchange(true)) {
        return;
    }
    m_thread.reset();
}

void SocketCompanionReceiver::run()
{
    std::vector<ServerSocket::Frame> frames;
    while (!m_stopRequested.load()) {
        onReceiveRound();
        m_server.pollOnce(POLL_TIMEOUT_MS, frames);
        for (const ServerSocket::Frame& frame : frames) {
            dispatch(frame);
        }
    }
    m_server.close();
    // Workers of a stopped companion reconnect to the next one; their partial frames go.
    m_server.closeConnections();
}

void SocketCompanionReceiver::dispatch(const ServerSocket::Frame& frame)
{
    util::Log* log = getLog();
    if (frame.size() < sizeof(std::uint32_t)) {
        util::Log::logPrintf(log, util::Log::LEVEL_WARNING,
                             "SocketCompanionReceiver: Received too small message of size %zu",
                             frame.size());
        return;
    }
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
