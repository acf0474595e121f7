#include <agent/module/SubAgentRegistryImpl.h>

#include <agent/IAgentModule.h>
#include <agent/communication/HeartbeatResult.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <utility>

namespace agent::module {

void SubAgentRegistryImpl::init(IAgentModule* agent)
{
    UTIL_ASSERT_TEXT(agent != nullptr, "agent != nullptr");
    m_log = agent->getLog();
}

void SubAgentRegistryImpl::addSubAgent(const communication::AgentId64& id, SubAgentData data)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_subAgents.insert_or_assign(id.get(), Entry{id, std::move(data)});
}

void SubAgentRegistryImpl::removeSubAgent(const communication::AgentId64& id)
{
    std::unique_lock<std::shared_mutex> lock(m_lock);
    m_subAgents.erase(id.get());
}

std::set<communication::AgentId64> SubAgentRegistryImpl::getSubAgentIds() const
{
    std::shared_lock<std::shared_mutex> lock(m_lock);
    std::set<communication::AgentId64> ids;
    for (const auto& [value, entry] : m_subAgents) {
        ids.insert(ids.end(), entry.id);
    }
    return ids;
}

void SubAgentRegistryImpl::setHeartbeatCallback(HeartbeatCallback callback)
{
    std::lock_guard<std::mutex> lock(m_heartbeatMutex);
    m_heartbeatCallback = std::move(callback);
}

void SubAgentRegistryImpl::publishHeartbeatResult(const communication::HeartbeatResult& result)
{
    std::lock_guard<std::mutex> lock(m_heartbeatMutex);
    if (!m_heartbeatCallback) {
        return;
    }
    try {
        m_heartbeatCallback(result);
    } catch (...) {
        util::Log::logUnexpectedException(m_log, "publishHeartbeatResult");
    }
}

} // namespace agent::module
