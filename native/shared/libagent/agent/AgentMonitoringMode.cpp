#include <agent/AgentMonitoringMode.h>

#include <basics/string/AsciiCase.h>

#include <array>

namespace agent {

namespace {

constexpr std::array<const char*, 4> kModeNames = {"INVALID", "FULL",
                                                   "CLOUD_INFRASTRUCTURE_MONITORING", "DISCOVERY"};

constexpr AgentCapabilities kAllCapabilities = 0xffff;

} // namespace

AgentMonitoringMode parseAgentMonitoringMode(const char* text) noexcept
{
    if (text == nullptr) {
        return AgentMonitoringMode::INVALID;
    }
    for (std::size_t value = 1; value < kModeNames.size(); ++value) {
        if (basics::equalsAsciiIgnoringCase(text, kModeNames[value])) {
            return static_cast<AgentMonitoringMode>(value);
        }
    }
    return AgentMonitoringMode::INVALID;
}

std::string toString(AgentMonitoringMode mode)
{
    const auto value = static_cast<std::int32_t>(mode);
    if (value >= 0 && static_cast<std::size_t>(value) < kModeNames.size()) {
        return kModeNames[static_cast<std::size_t>(value)];
    }
    return std::to_string(value);
}

std::string toString(AgentCapability capability)
{
    if (static_cast<std::uint32_t>(capability) <
        static_cast<std::uint32_t>(AgentCapability::COUNT)) {
        return std::string(capabilityName(capability));
    }
    return std::to_string(static_cast<std::uint32_t>(capability));
}

AgentCapabilities getAllowedCapabilities(AgentMonitoringMode mode) noexcept
{
    switch (mode) {
    case AgentMonitoringMode::CLOUD_INFRASTRUCTURE_MONITORING:
        return 0x403f;
    case AgentMonitoringMode::DISCOVERY:
        return 0x400b;
    default:
        return kAllCapabilities;
    }
}

} // namespace agent
