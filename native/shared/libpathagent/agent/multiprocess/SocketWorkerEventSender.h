#pragma once

#include <agent/multiprocess/ClientSocket.h>
#include <agent/multiprocess/IWorkerEventSender.h>

#include <cstdint>
#include <string>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent::multiprocess {

class IMultiProcessHandler;

/// A worker's end of the socket transport: one connection to the companion, opened by the first
/// send and after a lost one, and one frame buffer reused for every command. Used only by the
/// thread that runs the command queue's sendPending.
class SocketWorkerEventSender final : public IWorkerEventSender {
public:
    SocketWorkerEventSender(util::Log* log, std::string name, IMultiProcessHandler* handler);
    ~SocketWorkerEventSender() override;

    std::vector<unsigned char>& beginEvent(std::uint32_t commandId) override;
    bool send() override;
    bool startCommandQueue(util::Log* debugLog) override;
    void disconnect() override;
    /// Shuts the connection down for writing and waits (bounded) for the companion to close it,
    /// which it does once it has accepted the connection and read it to the end.
    void finish(std::int64_t timeoutMs) override;

    bool isConnected() const noexcept { return m_connected; }

private:
    /// The name the companion published, else the one given at construction.
    std::string currentName() const;
    bool connectOrWait();
    bool sendFrame();

    util::Log* m_log;
    ClientSocket m_socket;
    std::string m_name;
    bool m_connected = false;
    /// The last connect waited for a companion that replaced an earlier one.
    bool m_metNewCompanion = false;
    std::vector<unsigned char> m_buffer;
    IMultiProcessHandler* m_handler;
    util::LogThrottle m_oversizeThrottle;
};

} // namespace agent::multiprocess
