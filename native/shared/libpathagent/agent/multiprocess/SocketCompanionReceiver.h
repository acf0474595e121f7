#pragma once

#include <agent/multiprocess/CompanionReceiverBase.h>
#include <agent/multiprocess/ServerSocket.h>

#include <util/thread/ThreadWithResult.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace agent::multiprocess {

/// The companion's end of the socket transport: the thread "socketcompanionreceiver" that
/// listens on the socket name, reads every worker connection and dispatches each complete frame.
class SocketCompanionReceiver final : public CompanionReceiverBase {
public:
    SocketCompanionReceiver(util::Log* log, std::string name, IMultiProcessHandler* handler,
                            std::size_t maxMessageSize);
    ~SocketCompanionReceiver() override;

    /// Listens and starts the thread; the name must not be empty. When the name cannot be
    /// bound, listens on a fresh one from the handler and publishes it; when no name can be,
    /// throws util::BaseException (after a severe line) and starts nothing. The name listened on
    /// is published for the workers either way.
    void start() override;
    /// The name listened on (the fresh one after a rename).
    const std::string& name() const noexcept { return m_name; }
    /// Stops the thread (at most about one poll time-out later); a second call does nothing.
    void stop() override;

    /// Frames are dispatched between polls of at most this many milliseconds.
    static constexpr int POLL_TIMEOUT_MS = 1000;
    /// Fresh names tried when the given one cannot be bound.
    static constexpr int FRESH_NAME_ATTEMPTS = 8;

private:
    void listen();
    void run();
    void dispatch(const ServerSocket::Frame& frame);

    ServerSocket m_server;
    std::string m_name;
    std::atomic<bool> m_stopRequested{false};
    std::unique_ptr<util::thread::ThreadWithResult<void>> m_thread;
};

} // namespace agent::multiprocess
