#pragma once

#include <agent/AgentVersion.h>
#include <agent/communication/AgentId64.h>
#include <util/DebugLog.h>
#include <util/ProcessGroupIdResult.h>
#include <util/TypedReadWriteLock.h>

#include <protocols/messages/Identification.pb-c.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent {
class IAgentModule;
} // namespace agent

namespace agent::communication {
class Dispatcher;
class MessageAllocator;
struct HeartbeatResult;
} // namespace agent::communication

namespace agent::module {

/// One agent that this process speaks for: what its identification message carries.
struct SubAgentData {
    /// The agent that speaks for the sub-agent; a deferred id means this agent.
    communication::AgentId64 parentAgentId{true};
    /// The CCSID of every text of the record.
    std::int32_t ccsid = 1209;
    std::string name;
    std::string hostName;
    std::int32_t pid = 0;
    std::int32_t agentType = 0;
    std::map<std::string, std::string> agentProperties;
    AgentVersion version;
    std::optional<AgentVersion> bootstrapVersion;
    std::optional<AgentVersion> installerVersion;
    std::string operatingSystem;
    std::string architecture;
    std::int32_t abiBits = 64;
    /// Milliseconds since the epoch.
    std::int64_t startupTime = 0;
    std::int32_t osType = 0;
    std::int32_t osArchitecture = 0;
    std::optional<std::string> technologyVersion;
    std::map<std::string, std::string> resourceAttributes;
    /// Cleared whenever an identification message was built from the record.
    bool changed = true;
    /// The sub-agent's process-group detection result; none reads as all zero.
    std::shared_ptr<const util::ProcessGroupIdResult> processGroupIdResult;
};

/// The agents that live in this process beside the agent itself, each with an id of its own.
/// The periodic message centre sends a heartbeat for each and hands the outcome back here; the
/// server asks for their identification by id. Readers (the centre's and the dispatcher's
/// threads) share the lock; a waiting writer closes it to new readers, so a steady stream of
/// readers cannot keep it out.
class SubAgentRegistryImpl {
public:
    using HeartbeatCallback = std::function<void(const communication::HeartbeatResult&)>;

    SubAgentRegistryImpl();
    ~SubAgentRegistryImpl();
    SubAgentRegistryImpl(const SubAgentRegistryImpl&) = delete;
    SubAgentRegistryImpl& operator=(const SubAgentRegistryImpl&) = delete;

    /// Takes the agent's id, log and, with the server protocol, its dispatcher;
    /// util::AssertionErrorException for a null agent.
    void init(IAgentModule* agent);
    /// Drops the debug log (the agent's log may go before the registry).
    void releaseDebugLog();

    /// Adds or replaces the sub-agent of that id (the id must hold a value).
    void addSubAgent(const communication::AgentId64& id, SubAgentData data);
    void removeSubAgent(const communication::AgentId64& id);
    /// The registered ids, ascending by value.
    std::set<communication::AgentId64> getSubAgentIds() const;

    /// The identification of a registered sub-agent, built in the allocator; null for an id
    /// that is not registered. OutOfMessageBuffersException when the allocator refuses, with
    /// nothing left allocated.
    Protocols__Messages__Identification*
    createIdentification(const communication::AgentId64& id,
                         communication::MessageAllocator& allocator);

    void setHeartbeatCallback(HeartbeatCallback callback);
    /// Hands the result to the callback, when one is set; what the callback throws is logged
    /// and swallowed.
    void publishHeartbeatResult(const communication::HeartbeatResult& result);

private:
    struct Entry {
        communication::AgentId64 id;
        SubAgentData data;
    };

    void fillIdentification(Protocols__Messages__Identification& message, const SubAgentData& data,
                            communication::MessageAllocator& allocator) const;

    IAgentModule* m_agent = nullptr;
    communication::AgentId64 m_ownAgentId{true};
    communication::Dispatcher* m_dispatcher = nullptr;
    util::Log* m_log = nullptr;
    std::unique_ptr<util::DebugLog> m_debugLog;
    mutable util::TypedReadWriteLock<util::ReadWritePriority::WRITERS_FIRST> m_lock;
    std::map<std::uint64_t, Entry> m_subAgents;
    std::mutex m_heartbeatMutex;
    HeartbeatCallback m_heartbeatCallback;
};

} // namespace agent::module
