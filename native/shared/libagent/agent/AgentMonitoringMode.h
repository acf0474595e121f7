#pragma once

// The monitoring modes of the agent, and the capabilities each one allows.

#include <agent/AgentCapability.h>

#include <cstdint>
#include <string>

namespace agent {

/// The monitoring mode, numbered like the wire enum of the same name. A reduced mode limits the
/// capabilities the agent may use. Kept as a 32-bit number wherever a mode is stored: the
/// server may send values outside the list, and they are reported as numbers.
enum class AgentMonitoringMode : std::int32_t {
    INVALID = 0,
    FULL = 1,
    CLOUD_INFRASTRUCTURE_MONITORING = 2,
    DISCOVERY = 3,
};

/// The mode named by the whole text ("FULL", "CLOUD_INFRASTRUCTURE_MONITORING", "DISCOVERY",
/// ASCII letters in any case); INVALID for anything else, a null text included.
AgentMonitoringMode parseAgentMonitoringMode(const char* text) noexcept;

/// The mode's name; a value outside the enum gives its decimal number.
std::string toString(AgentMonitoringMode mode);

/// The capability's name, e.g. "Metrics_System_Basic"; a value outside the capabilities (the
/// end mark COUNT included) gives its decimal number.
std::string toString(AgentCapability capability);

/// The capabilities the mode allows: every one for FULL, INVALID and unknown values.
AgentCapabilities getAllowedCapabilities(AgentMonitoringMode mode) noexcept;

} // namespace agent
