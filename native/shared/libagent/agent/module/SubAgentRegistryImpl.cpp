#include <agent/module/SubAgentRegistryImpl.h>

#include <agent/Configuration.h>
#include <agent/IAgentModule.h>
#include <agent/StandardIdentificationMessageFactory.h>
#include <agent/communication/HeartbeatResult.h>
#include <agent/communication/Message.h>
#include <agent/communication/ProtocolValues.h>
#include <util/Log.h>
#include <util/Preconditions.h>
#include <util/ReadLockGuard.h>
#include <util/RuntimeConfig.h>

#include <zarudazuzidavazir/pg/ContainerDetection.h>

#include <protocols/global/Enumerations.pb-c.h>
#include <protocols/messages/Enumerations.pb-c.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

namespace agent::module {

namespace {

using communication::MessageAllocator;
using communication::MessageBase;

constexpr std::size_t DEFAULT_TRUNCATION_LIMIT = 250;

void setNonZero(protobuf_c_boolean& has, std::int64_t& field, std::uint64_t value)
{
    has = value != 0 ? 1 : 0;
    field = static_cast<std::int64_t>(value);
}

} // namespace

SubAgentRegistryImpl::SubAgentRegistryImpl() = default;
SubAgentRegistryImpl::~SubAgentRegistryImpl() = default;

void SubAgentRegistryImpl::init(IAgentModule* agent)
{
    UTIL_ASSERT_TEXT(agent != nullptr, "agent != nullptr");
    m_agent = agent;
    m_ownAgentId = agent->getAgentId();
    m_log = agent->getLog();
    m_debugLog = std::make_unique<util::DebugLog>(
        m_log, agent->getRuntimeConfig().registerBoolean("debugSubAgentRegistryNative", false));
    if (agent->usesSorbanixProtocol()) {
        m_dispatcher = &agent->getDispatcher2();
    }
}

void SubAgentRegistryImpl::releaseDebugLog()
{
    m_debugLog.reset();
}

void SubAgentRegistryImpl::addSubAgent(const communication::AgentId64& id, SubAgentData data)
{
    std::lock_guard guard(m_lock);
    m_subAgents.insert_or_assign(id.get(), Entry{id, std::move(data)});
}

void SubAgentRegistryImpl::removeSubAgent(const communication::AgentId64& id)
{
    std::lock_guard guard(m_lock);
    m_subAgents.erase(id.get());
}

std::set<communication::AgentId64> SubAgentRegistryImpl::getSubAgentIds() const
{
    util::ReadLockGuard guard(m_lock);
    std::set<communication::AgentId64> ids;
    for (const auto& [value, entry] : m_subAgents) {
        ids.insert(ids.end(), entry.id);
    }
    return ids;
}

Protocols__Messages__Identification*
SubAgentRegistryImpl::createIdentification(const communication::AgentId64& id,
                                           MessageAllocator& allocator)
{
    util::ReadLockGuard guard(m_lock);
    const auto found = m_subAgents.find(id.get());
    if (found == m_subAgents.end()) {
        return nullptr;
    }
    communication::UnpackedMessagePointer<Protocols__Messages__Identification> message(
        MessageAllocator::allocateMessage<Protocols__Messages__Identification,
                                          protocols__messages__identification__init>(allocator));
    SubAgentData& data = found->second.data;
    fillIdentification(*message, data, allocator);
    // Readers share the lock: the flag is the one field they write.
    std::atomic_ref<bool>(data.changed).store(false, std::memory_order_relaxed);
    if (util::DebugLog::isEnabled(m_debugLog.get(), util::Log::LEVEL_DEBUG)) {
        util::DebugLog::logFormatted(m_debugLog.get(), util::Log::LEVEL_DEBUG,
                                     "SubAgentRegistry: identification of sub-agent {:#018x}",
                                     id.get());
    }
    return message.release();
}

void SubAgentRegistryImpl::fillIdentification(Protocols__Messages__Identification& message,
                                              const SubAgentData& data,
                                              MessageAllocator& allocator) const
{
    const auto ccsid = static_cast<std::uint16_t>(data.ccsid);
    auto text = [&](const std::string& value) {
        return MessageBase::createString(allocator, value.data(), value.size(), ccsid);
    };
    const std::uint64_t parent =
        data.parentAgentId.isValid() ? data.parentAgentId.get() : m_ownAgentId.get();
    message.has_parentagentid64 = 1;
    message.parentagentid64 = static_cast<std::int64_t>(parent);
    message.name = text(data.name);
    message.hostname = text(data.hostName);
    message.has_pid = 1;
    message.pid = data.pid;
    message.has_agenttype = 1;
    message.agenttype = static_cast<Protocols__Global__AgentType>(data.agentType);
    for (const auto& [key, value] : data.agentProperties) {
        StandardIdentificationMessageFactory::appendAgentProperty(message, allocator, key, value,
                                                                  ccsid);
    }
    message.version = communication::buildVersionMessage(data.version, data.ccsid, allocator);
    if (data.bootstrapVersion) {
        message.bootstrapversion =
            communication::buildVersionMessage(*data.bootstrapVersion, data.ccsid, allocator);
    }
    if (data.installerVersion) {
        message.installerversion =
            communication::buildVersionMessage(*data.installerVersion, data.ccsid, allocator);
    }
    message.operatingsystem = text(data.operatingSystem);
    message.architecture = text(data.architecture);
    message.has_abibits = 1;
    message.abibits = static_cast<Protocols__Messages__ABI>(
        communication::toProtocolAbi(static_cast<std::uint32_t>(data.abiBits)));
    message.has_startuptime = 1;
    message.startuptime = data.startupTime;
    message.has_ostype = 1;
    message.ostype = static_cast<Protocols__Global__OSTYPE>(
        communication::toProtocolOsType(static_cast<std::uint32_t>(data.osType)));
    message.has_osarchitecture = 1;
    message.osarchitecture = static_cast<Protocols__Global__OSARCHITECTURE>(
        communication::toProtocolOsArchitecture(static_cast<std::uint32_t>(data.osArchitecture)));
    if (data.technologyVersion) {
        message.technologyversion = text(*data.technologyVersion);
    }
    if (const util::ProcessGroupIdResult* result = data.processGroupIdResult.get()) {
        setNonZero(message.has_osiid, message.osiid, result->hostId);
        setNonZero(message.has_processgroupid, message.processgroupid, result->groupId);
        setNonZero(message.has_nodeid, message.nodeid, result->nodeId);
        setNonZero(message.has_processgroupinstanceid, message.processgroupinstanceid,
                   result->groupInstanceId);
        message.has_isstandalone = 1;
        message.isstandalone = result->standalone != 0 ? 1 : 0;
        if (const std::string_view hostGroup(result->hostGroup,
                                             strnlen(result->hostGroup, sizeof result->hostGroup));
            !hostGroup.empty()) {
            message.hostgroup =
                MessageBase::createString(allocator, hostGroup.data(), hostGroup.size(), ccsid);
        }
        message.has_isrunningincontainer = 1;
        message.isrunningincontainer = processgroupid_isRunningInContainer(result) ? 1 : 0;
    }
    const Configuration* configuration = m_agent != nullptr ? m_agent->getConfiguration() : nullptr;
    const std::size_t limit =
        configuration != nullptr ? configuration->stringTruncationLimit : DEFAULT_TRUNCATION_LIMIT;
    const std::int32_t agentCcsid = m_agent != nullptr ? m_agent->getCcsid() : 1209;
    for (const auto& [key, value] : data.resourceAttributes) {
        const std::string_view cutKey = std::string_view(key).substr(0, limit);
        const std::string_view cutValue = std::string_view(value).substr(0, limit);
        if (cutKey.empty() || cutValue.empty()) {
            continue;
        }
        StandardIdentificationMessageFactory::appendResourceAttribute(
            message, allocator, cutKey, cutKey.size() < key.size(), agentCcsid, cutValue,
            cutValue.size() < value.size(), agentCcsid);
    }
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
