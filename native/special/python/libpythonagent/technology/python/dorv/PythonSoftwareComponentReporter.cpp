#include <technology/python/dorv/PythonSoftwareComponentReporter.h>

#include <agent/Agent.h>
#include <agent/AgentCapability.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentDigest.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentMessageDispatcherImpl.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentStoreImpl.h>
#include <technology/python/PythonAgentFlags.h>
#include <technology/python/dorv/PythonSoftwareComponentExtractorConfig.h>
#include <technology/python/dorv/PythonSoftwareComponentSupportAlertSubmitter.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <utility>

namespace technology::python::dorv {

namespace {

namespace sc = agent::dorv::softwarecomponent;

constexpr const char* ADD_FUNCTION =
    "technology::python::dorv::PythonSoftwareComponentReporter::addSoftwareComponent";

const PythonAgentFlags& requireFlags(const std::shared_ptr<PythonAgentFlags>& flags)
{
    return *UTIL_REQUIRE_NOT_NULL(flags.get());
}

} // namespace

PythonSoftwareComponentReporter::PythonSoftwareComponentReporter(
    agent::Agent& agent, std::shared_ptr<PythonAgentFlags> flags)
    : m_agent(agent),
      m_debugLogger(agent.getLog(), requireFlags(flags).debugLogSoftwareComponentExtractionNative),
      m_configuration(std::make_shared<PythonSoftwareComponentExtractorConfig>(flags)),
      m_manager(
          PROTOCOLS__MESSAGES__DORV__SOFTWARE__COMPONENT__TYPE__PYTHON,
          std::make_shared<sc::SoftwareComponentDigest>(),
          std::make_unique<sc::SoftwareComponentStoreImpl>(MAX_COMPONENTS, MAX_FURTHER_LOCATIONS),
          std::make_unique<sc::SoftwareComponentMessageDispatcherImpl>(&agent), agent.getLog(),
          m_configuration,
          std::make_shared<PythonSoftwareComponentSupportAlertSubmitter>(agent, *flags,
                                                                         m_configuration),
          &agent)
{
}

PythonSoftwareComponentReporter::~PythonSoftwareComponentReporter() = default;

void PythonSoftwareComponentReporter::addSoftwareComponent(
    PythonSoftwareComponent component) noexcept
{
    try {
        util::Log* debugLog = m_debugLogger.getLog();
        const bool allowed = (m_agent.getAgentCapabilities() &
                              agent::capabilityBit(agent::AgentCapability::AppSec)) != 0 &&
                             m_configuration->isExtractionEnabled();
        if (!allowed) {
            if (util::Log::isLoggable(debugLog, util::Log::LEVEL_DEBUG)) {
                util::Log::logFormatted(debugLog, util::Log::LEVEL_DEBUG,
                                        "{}: DORV disabled by monitoring mode or debug option - "
                                        "SoftwareComponent {} not added. ",
                                        ADD_FUNCTION, component.toString());
            }
            return;
        }
        if (util::Log::isLoggable(debugLog, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(debugLog, util::Log::LEVEL_DEBUG,
                                    "{}: Added SoftwareComponent {} to DORV", ADD_FUNCTION,
                                    component.toString());
        }
        m_manager.addSoftwareComponent(
            component.name,
            {{EVIDENCE_NAME, component.name, true}, {EVIDENCE_VERSION, component.version, true}},
            component.location);
    } catch (...) {
        util::Log::logUnexpectedException(m_agent.getLog(), ADD_FUNCTION);
    }
}

} // namespace technology::python::dorv
