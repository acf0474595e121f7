#include <agent/AgentCapability.h>

#include <array>

namespace agent {

namespace {

constexpr std::array<std::string_view, 17> kCapabilityNames{
    "AppSec",
    "CrashAlerts",
    "ProcessGroupTechDetection",
    "Metrics_System_Basic",
    "Metrics_System_Detailed",
    "Metrics_TechSpecific",
    "Metrics_Sdk",
    "CpuSampling",
    "AllocationSampling",
    "HeapDumps",
    "Tracing",
    "RealUserMonitoring",
    "LogEnrichment",
    "BizEvents",
    "LiveDebugger",
    "ContainerInjection",
    "COUNT",
};

} // namespace

std::string_view capabilityName(AgentCapability capability) noexcept
{
    const auto index = static_cast<std::uint32_t>(capability);
    return index < kCapabilityNames.size() ? kCapabilityNames[index]
                                           : "invalid AgentCapability enum";
}

std::string capabilitiesToString(AgentCapabilities capabilities)
{
    std::string text;
    for (std::uint32_t bit = 0; bit < static_cast<std::uint32_t>(AgentCapability::COUNT); ++bit) {
        if ((capabilities & (AgentCapabilities{1} << bit)) == 0) {
            continue;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += kCapabilityNames[bit];
    }
    return text;
}

} // namespace agent
