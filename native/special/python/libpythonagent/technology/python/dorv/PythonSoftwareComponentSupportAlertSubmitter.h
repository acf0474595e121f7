#pragma once

#include <agent/dorv/softwarecomponent/SoftwareComponentSupportAlertSubmitter.h>
#include <basics/logging/DebugLogger.h>
#include <util/RuntimeProperty.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace agent {
class Agent;
} // namespace agent

namespace agent::dorv::softwarecomponent {
class SoftwareComponentExtractorConfig;
} // namespace agent::dorv::softwarecomponent

namespace technology::python {
class PythonAgentFlags;
} // namespace technology::python

namespace technology::python::dorv {

/// Sends the inventory's problems as support alerts of type
/// SOFTWARE_COMPONENT_EXTRACTION_PROBLEM, at most the configured number per process: every call
/// counts, also a refused one, so raising the maximum later lets calls through only until the
/// count passes the new maximum.
class PythonSoftwareComponentSupportAlertSubmitter final
    : public agent::dorv::softwarecomponent::SoftwareComponentSupportAlertSubmitter {
public:
    static constexpr std::int32_t ALERT_TYPE_SOFTWARE_COMPONENT_EXTRACTION_PROBLEM = 27;
    /// The technology number of the alert summary: no Java runtime lines.
    static constexpr std::int32_t ALERT_TECHNOLOGY = 4;

    PythonSoftwareComponentSupportAlertSubmitter(
        agent::Agent& agent, const PythonAgentFlags& flags,
        std::shared_ptr<const agent::dorv::softwarecomponent::SoftwareComponentExtractorConfig>
            configuration);

    /// The agent's sendSupportAlert, which logs its own failures.
    void submit(std::string_view source, std::string_view message,
                const Attributes& attributes) override;

private:
    agent::Agent& m_agent;
    basics::logging::DebugLogger<util::RuntimeProperty<bool>> m_debugLogger;
    std::shared_ptr<const agent::dorv::softwarecomponent::SoftwareComponentExtractorConfig>
        m_configuration;
    std::atomic<std::int32_t> m_calls{0};
};

} // namespace technology::python::dorv
