#include <agent/StandardIdentificationMessageFactory.h>

#include <agent/Configuration.h>
#include <agent/IAgentModule.h>
#include <agent/communication/Message.h>
#include <agent/communication/MessageAllocator.h>

#include <protocols/global/Enumerations.pb-c.h>
#include <protocols/messages/Enumerations.pb-c.h>

#include <string>

namespace agent {

std::string StandardIdentificationMessageFactory::agentNameText(const std::string& configured)
{
    if (configured.empty()) {
        return "unnamed";
    }
    std::string name = configured;
    for (char& c : name) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '_' && c != '-' && c != '.') {
            c = '_';
        }
    }
    return name;
}

Protocols__Messages__Identification* StandardIdentificationMessageFactory::createIdentification(
    communication::MessageAllocator& allocator)
{
    using Identification = communication::Message<Protocols__Messages__Identification,
                                                  protocols__messages__identification__init>;
    Protocols__Messages__Identification* message = Identification::create(allocator);
    // Whatever was built goes back to the allocator with the message when a part fails.
    try {
        const auto ccsid = static_cast<std::uint16_t>(m_agent->getCcsid());
        auto text = [&](const std::string& value) {
            return communication::MessageBase::createString(allocator, value.data(), value.size(),
                                                            ccsid);
        };
        const Configuration* config = m_agent->getConfiguration();
        message->name = text(agentNameText(config != nullptr ? config->agentName.c_str() : ""));
        message->hostname = text(m_agent->getIdentificationHostName());
        message->has_pid = 1;
        message->pid = m_agent->getPid();
        message->has_abibits = 1;
        message->abibits = PROTOCOLS__MESSAGES__ABI__ABI_64;
        message->has_agenttype = 1;
        message->agenttype = static_cast<Protocols__Global__AgentType>(m_agent->getAgentType());
        message->has_startuptime = 1;
        message->startuptime = static_cast<std::int64_t>(m_agent->getStartupTime());
        auto setNonZero = [](protobuf_c_boolean& has, std::int64_t& field, std::uint64_t value) {
            has = value != 0 ? 1 : 0;
            field = static_cast<std::int64_t>(value);
        };
        setNonZero(message->has_processgroupid, message->processgroupid,
                   m_agent->getProcessGroupId());
        setNonZero(message->has_osiid, message->osiid, m_agent->getOsiId());
        setNonZero(message->has_nodeid, message->nodeid, m_agent->getNodeId());
        setNonZero(message->has_processgroupinstanceid, message->processgroupinstanceid,
                   m_agent->getProcessGroupInstanceId());
        message->has_ostype = 1;
        message->ostype = PROTOCOLS__GLOBAL__OS__TYPE__OS_TYPE_LINUX;
        message->has_osarchitecture = 1;
        message->osarchitecture = PROTOCOLS__GLOBAL__OS__ARCHITECTURE__OS_ARCHITECTURE_X86;
        message->has_isstandalone = 1;
        message->isstandalone = m_agent->isStandalone() ? 1 : 0;
        if (const std::string hostGroup = m_agent->getHostGroup(); !hostGroup.empty()) {
            message->hostgroup = text(hostGroup);
        }
        const std::int32_t injection = m_agent->getInjectionMode();
        message->has_injectionmode = 1;
        message->injectionmode = injection == 1 || injection == 2
                                     ? static_cast<Protocols__Global__INJECTIONMODE>(injection)
                                     : PROTOCOLS__GLOBAL__INJECTION__MODE__INJECTION_MODE_UNKNOWN;
        if (const std::string technology = m_agent->getTechnologyVersion(); !technology.empty()) {
            message->technologyversion = text(technology);
        }
        message->has_iscloudnativedeployment = 1;
        message->iscloudnativedeployment = m_agent->isCloudNativeDeployment() ? 1 : 0;
        message->has_isrunningincontainer = 1;
        message->isrunningincontainer = m_agent->isRunningInContainer() ? 1 : 0;
        message->has_ispaasbutnotcontainer = 1;
        message->ispaasbutnotcontainer = 0;
    } catch (...) {
        communication::MessageAllocator::freeMessage(&message->base, allocator);
        throw;
    }
    return message;
}

} // namespace agent
