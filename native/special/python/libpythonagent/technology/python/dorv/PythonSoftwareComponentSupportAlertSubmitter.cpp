#include <technology/python/dorv/PythonSoftwareComponentSupportAlertSubmitter.h>

#include <agent/Agent.h>
#include <agent/dorv/softwarecomponent/SoftwareComponentExtractorConfig.h>
#include <agent/supportalert/SupportAlertSummary.h>
#include <technology/python/PythonAgentFlags.h>
#include <util/Log.h>
#include <util/Preconditions.h>

#include <utility>

namespace technology::python::dorv {

PythonSoftwareComponentSupportAlertSubmitter::PythonSoftwareComponentSupportAlertSubmitter(
    agent::Agent& agent, const PythonAgentFlags& flags,
    std::shared_ptr<const agent::dorv::softwarecomponent::SoftwareComponentExtractorConfig>
        configuration)
    : m_agent(agent),
      m_debugLogger(agent.getLog(), flags.debugLogSoftwareComponentExtractionNative),
      m_configuration(UTIL_REQUIRE_NOT_NULL(std::move(configuration)))
{
}

void PythonSoftwareComponentSupportAlertSubmitter::submit(std::string_view source,
                                                          std::string_view message,
                                                          const Attributes& attributes)
{
    const std::int32_t call = m_calls.fetch_add(1) + 1;
    if (call > static_cast<std::int32_t>(m_configuration->getMaximumNumberOfSupportAlerts())) {
        if (util::Log* log = m_debugLogger.getLog();
            util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
            util::Log::logFormatted(log, util::Log::LEVEL_DEBUG,
                                    "{}: Reached max number of emitted alerts",
                                    "technology::python::dorv::"
                                    "PythonSoftwareComponentSupportAlertSubmitter::submit");
        }
        return;
    }
    agent::supportalert::SupportAlertSummary summary;
    summary.technology = ALERT_TECHNOLOGY;
    summary.agentId = std::make_shared<agent::communication::AgentId64>(m_agent.getAgentId());
    summary.processGroupId = m_agent.getProcessGroupId();
    summary.reportingClass = source;
    summary.message = message;
    summary.properties = attributes;
    m_agent.sendSupportAlert(ALERT_TYPE_SOFTWARE_COMPONENT_EXTRACTION_PROBLEM,
                             agent::supportalert::formatSupportAlertSummary(summary), "");
}

} // namespace technology::python::dorv
