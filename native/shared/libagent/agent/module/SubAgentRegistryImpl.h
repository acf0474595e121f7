#pragma once

#include <agent/communication/AgentId64.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

namespace util {
class Log;
} // namespace util

namespace agent {
class IAgentModule;
} // namespace agent

namespace agent::communication {
struct HeartbeatResult;
} // namespace agent::communication

namespace agent::module {

/// One agent that this process speaks for.
struct SubAgentData {
    /// The agent that speaks for the sub-agent; a deferred id means this agent.
    communication::AgentId64 parentAgentId{true};
    std::string name;
};

/// The agents that live in this process beside the agent itself, each with an id of its own.
/// The periodic message centre sends a heartbeat for each and hands the outcome back here.
class SubAgentRegistryImpl {
public:
    using HeartbeatCallback = std::function<void(const communication::HeartbeatResult&)>;

    /// Takes the agent's log; util::AssertionErrorException for a null agent.
    void init(IAgentModule* agent);

    /// Adds or replaces the sub-agent of that id (the id must hold a value).
    void addSubAgent(const communication::AgentId64& id, SubAgentData data);
    void removeSubAgent(const communication::AgentId64& id);
    /// The registered ids, ascending by value.
    std::set<communication::AgentId64> getSubAgentIds() const;

    void setHeartbeatCallback(HeartbeatCallback callback);
    /// Hands the result to the callback, when one is set; what the callback throws is logged
    /// and swallowed.
    void publishHeartbeatResult(const communication::HeartbeatResult& result);

private:
    struct Entry {
        communication::AgentId64 id;
        SubAgentData data;
    };

    util::Log* m_log = nullptr;
    mutable std::shared_mutex m_lock;
    std::map<std::uint64_t, Entry> m_subAgents;
    std::mutex m_heartbeatMutex;
    HeartbeatCallback m_heartbeatCallback;
};

} // namespace agent::module
