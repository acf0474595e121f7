#pragma once

#include <cstdint>
#include <string>

namespace agent {

/// The monitoring mode, numbered like the wire enum of the same name. A reduced mode limits the
/// capabilities the agent may use.
enum class AgentMonitoringMode : std::int32_t {
    INVALID = 0,
    FULL = 1,
    CLOUD_INFRASTRUCTURE_MONITORING = 2,
    DISCOVERY = 3,
};

/// The agent's capabilities; a capability set is a 16-bit mask with bit number = capability.
enum class AgentCapability : std::uint8_t {
    AppSec = 0,
    CrashAlerts = 1,
    ProcessGroupTechDetection = 2,
    Metrics_System_Basic = 3,
    Metrics_System_Detailed = 4,
    Metrics_TechSpecific = 5,
    Metrics_Sdk = 6,
    CpuSampling = 7,
    AllocationSampling = 8,
    HeapDumps = 9,
    Tracing = 10,
    RealUserMonitoring = 11,
    LogEnrichment = 12,
    BizEvents = 13,
    LiveDebugger = 14,
    ContainerInjection = 15,
};

/// The mask bit of a capability.
constexpr std::uint16_t capabilityBit(AgentCapability capability) noexcept
{
    return static_cast<std::uint16_t>(1U << static_cast<unsigned>(capability));
}

/// The mode named by the whole text ("FULL", "CLOUD_INFRASTRUCTURE_MONITORING", "DISCOVERY",
/// ASCII letters in any case); INVALID for anything else, a null text included.
AgentMonitoringMode parseAgentMonitoringMode(const char* text) noexcept;

/// The mode's name; a value outside the enum gives its decimal number.
std::string toString(AgentMonitoringMode mode);

/// The capability's name, e.g. "Metrics_System_Basic"; a value outside the enum gives its
/// decimal number.
std::string toString(AgentCapability capability);

/// The capabilities the mode allows: every one for FULL, INVALID and unknown values.
std::uint16_t getAllowedCapabilities(AgentMonitoringMode mode) noexcept;

} // namespace agent
