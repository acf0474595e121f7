#pragma once

#include <agent/OpenTelemetryData.h>

#include <cstdint>
#include <string>

namespace util {
class RuntimeConfig;
}

namespace correlation {

/// What the embedding agent fixes for the life of the tracing core, filled before it is built.
struct CorrelationStartupConfig {
    bool captureCpuTimes = false;
    std::uint32_t absoluteSubPathLimit = 10000;
    /// Clamped to 256..8191 when the accessor is built; 1 when path creation is disabled.
    std::uint32_t subPathAccessorLaneSize = 4096;
    std::uint32_t absoluteNodeLimit = 100000;
    std::uint32_t absoluteAttachmentLimit = 200000;
    /// Stored for the agent; the tracing core does not read it.
    std::uint32_t fourthLimit = 5;
    std::uint32_t nodeCallStackLimitPerPath = 500;
    std::string defaultApplicationId;
    std::string virtualHostName;
    bool ignoreDynamicPorts = false;
    /// The agent's OpenTelemetry resource attributes (null for none); the core keeps a copy for
    /// the span attachments. The agent keeps them for its life.
    const agent::OpenTelemetryPairs* agentResourceAttributes = nullptr;
    bool nodeAggregation = true;
    bool pathCreationDisabled = false;
    bool pathSendingDisabled = false;
    /// Stored for the agent; the tracing core does not read it.
    std::uint32_t delayRounds = 5;
    /// Agent features read by the attachment processing and the node aggregation; the fourth
    /// gives every sub-agent id a sampling controller of its own.
    bool featureSwitches[4] = {false, false, false, false};
    /// 0: sub-path messages, 1: span export.
    std::uint32_t protocol = 0;
    /// Extra debug lines of the span export and of links.
    bool spanProtocolLogging = false;
    /// The agent option of that name: exception nodes aggregate by class and message, not by
    /// class alone.
    bool enableUseMsgStrExceptionAggregation = false;

    /// Path creation and path sending off as the debug switches debugDisablePathCreationNative
    /// and debugDisablePathSendingNative say (registered here, default false); both off,
    /// whatever the switches say, when the agent's monitoring mode has no tracing.
    void applyPathSwitches(util::RuntimeConfig& config, bool tracingCapability);
};

} // namespace correlation
