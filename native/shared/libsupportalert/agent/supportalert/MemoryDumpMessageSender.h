#pragma once

#include <agent/supportalert/PendingAlerts.h>
#include <agent/supportalert/TimerBase.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace agent {
class Agent;
}

namespace agent::communication::dispatcher {
class ISyncConnection;
}

namespace util {
class IRuntime;
}

namespace agent::supportalert {

/// One URI of a server that takes memory dumps.
struct CollectorUriEntry {
    std::int32_t id = 0;
    std::int32_t priority = 0;
    std::uint64_t uriIdx = 0;
    std::string uri;

    /// "(id=…, priority=…, uriIdx=…, uri='…')".
    std::string toString() const;
};

/// The entries of the agent's dump-supporting servers: the highest priority first, then by
/// id, position and URI.
std::vector<CollectorUriEntry> collectorUriEntries(Agent& agent);

/// "(contentType=…, alertid=…, artifacts=[(name=…, size=…), …])".
std::string
supportAlertRequestText(const Protocols__Messages__Support__SupportAlertRequest& request);

/// Delivers the pending support alert requests synchronously, server by server and URI by URI
/// in priority order, until each is answered. The names of artifacts whose request got no
/// answer stay in failedArtifacts, so that the handler reports them again later. Its own timer
/// is never started: the handler calls send on its cycle's thread.
class MemoryDumpMessageSender : public TimerBase {
public:
    MemoryDumpMessageSender(util::IRuntime& runtime, PendingAlerts* pendingAlerts,
                            const std::string& debugSwitchName,
                            communication::Dispatcher& dispatcher, std::uint64_t periodUs,
                            std::string name, std::function<void()> hook = {});
    ~MemoryDumpMessageSender() override;

    /// Drains the pending alerts (see the class).
    void send();
    /// Switches the current connection to the entry at that position (nothing past the end).
    void resetConnection(std::size_t position);

    std::unordered_set<std::string> failedArtifacts;

protected:
    void baseTask() override { send(); }
    void baseShutdown() override {}

private:
    PendingAlerts* m_pendingAlerts;
    std::unique_ptr<communication::dispatcher::ISyncConnection> m_connection;
    Agent* m_agentObject;
    std::vector<CollectorUriEntry> m_entries;
    util::Log* m_passLog = nullptr;
};

} // namespace agent::supportalert
