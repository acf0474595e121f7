#include <agent/AgentMonitoringMode.h>

#include <cstring>

namespace agent {

AgentMonitoringMode parseMonitoringMode(const char* text) noexcept
{
    using enum AgentMonitoringMode;
    if (text == nullptr) {
        return INVALID;
    }
    if (std::strcmp(text, "FULL") == 0) {
        return FULL;
    }
    if (std::strcmp(text, "CLOUD_INFRASTRUCTURE_MONITORING") == 0) {
        return CLOUD_INFRASTRUCTURE_MONITORING;
    }
    if (std::strcmp(text, "DISCOVERY") == 0) {
        return DISCOVERY;
    }
    return INVALID;
}

std::string monitoringModeName(AgentMonitoringMode mode)
{
    using enum AgentMonitoringMode;
    switch (mode) {
    case INVALID:
        return "INVALID";
    case FULL:
        return "FULL";
    case CLOUD_INFRASTRUCTURE_MONITORING:
        return "CLOUD_INFRASTRUCTURE_MONITORING";
    case DISCOVERY:
        return "DISCOVERY";
    default:
        return std::to_string(static_cast<std::uint32_t>(mode));
    }
}

AgentCapabilities capabilitiesForMode(AgentMonitoringMode mode) noexcept
{
    using enum AgentMonitoringMode;
    switch (mode) {
    case CLOUD_INFRASTRUCTURE_MONITORING:
        return 0x403F;
    case DISCOVERY:
        return 0x400B;
    default:
        return 0xFFFF;
    }
}

} // namespace agent
