#pragma once

#include <agent/dorv/softwarecomponent/SoftwareComponentManager.h>
#include <basics/logging/DebugLogger.h>
#include <technology/python/dorv/PythonSoftwareComponent.h>
#include <util/RuntimeProperty.h>

#include <memory>

namespace agent {
class Agent;
} // namespace agent

namespace technology::python {
class PythonAgentFlags;
} // namespace technology::python

namespace technology::python::dorv {

class PythonSoftwareComponentExtractorConfig;

/// Hands the packages the Python side reports to the agent's software-component inventory, as
/// components of type PYTHON with the name (6000) and the version (6001) as required evidences
/// and the install location; the inventory keeps 4096 components and no further locations of a
/// known one. Made only in an agent that talks the server protocol.
class PythonSoftwareComponentReporter {
public:
    static constexpr std::int32_t EVIDENCE_NAME = 6000;
    static constexpr std::int32_t EVIDENCE_VERSION = 6001;
    static constexpr std::uint64_t MAX_COMPONENTS = 4096;
    static constexpr std::uint64_t MAX_FURTHER_LOCATIONS = 0;

    /// util::IllegalArgumentException for null flags; the inventory's registrations with the
    /// dispatcher and the periodic message centre may fail the construction.
    PythonSoftwareComponentReporter(agent::Agent& agent, std::shared_ptr<PythonAgentFlags> flags);
    ~PythonSoftwareComponentReporter();
    PythonSoftwareComponentReporter(const PythonSoftwareComponentReporter&) = delete;
    PythonSoftwareComponentReporter& operator=(const PythonSoftwareComponentReporter&) = delete;

    /// Dropped (with a debug line) unless the monitoring mode allows AppSec and extraction is
    /// on. Never throws.
    void addSoftwareComponent(PythonSoftwareComponent component) noexcept;

    agent::dorv::softwarecomponent::SoftwareComponentManager& getManager() noexcept
    {
        return m_manager;
    }

private:
    agent::Agent& m_agent;
    basics::logging::DebugLogger<util::RuntimeProperty<bool>> m_debugLogger;
    std::shared_ptr<PythonSoftwareComponentExtractorConfig> m_configuration;
    agent::dorv::softwarecomponent::SoftwareComponentManager m_manager;
};

} // namespace technology::python::dorv
