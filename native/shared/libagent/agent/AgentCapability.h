#pragma once

// The features a monitoring mode allows, as bit numbers of a 32-bit set.

#include <cstdint>
#include <string>
#include <string_view>

namespace agent {

enum class AgentCapability : std::uint32_t {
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
    COUNT = 16,
};

/// A set of capabilities: bit n is the capability numbered n.
using AgentCapabilities = std::uint32_t;

constexpr AgentCapabilities capabilityBit(AgentCapability capability) noexcept
{
    return AgentCapabilities{1} << static_cast<std::uint32_t>(capability);
}

/// The capability's name, "COUNT" for the end mark, and "invalid AgentCapability enum" for any
/// other number.
std::string_view capabilityName(AgentCapability capability) noexcept;

/// The names of the set bits 0 to 15 in ascending order, joined by ", "; empty for none.
std::string capabilitiesToString(AgentCapabilities capabilities);

} // namespace agent
