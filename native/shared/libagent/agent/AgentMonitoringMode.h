#pragma once

// The monitoring modes of the agent, and the capabilities each one allows.

#include <agent/AgentCapability.h>

#include <cstdint>
#include <string>

namespace agent {

/// Stored as a 32-bit number wherever a mode is kept: the server may send values outside the
/// list, and they are reported as numbers.
enum class AgentMonitoringMode : std::uint32_t {
    INVALID = 0,
    FULL = 1,
    CLOUD_INFRASTRUCTURE_MONITORING = 2,
    DISCOVERY = 3,
};

/// The mode of its exact name ("FULL", "CLOUD_INFRASTRUCTURE_MONITORING", "DISCOVERY");
/// INVALID for null and every other text.
AgentMonitoringMode parseMonitoringMode(const char* text) noexcept;

/// "INVALID", "FULL", "CLOUD_INFRASTRUCTURE_MONITORING", "DISCOVERY", or the decimal number.
std::string monitoringModeName(AgentMonitoringMode mode);

/// The capabilities a mode allows; every capability for FULL and any unknown value.
AgentCapabilities capabilitiesForMode(AgentMonitoringMode mode) noexcept;

} // namespace agent
