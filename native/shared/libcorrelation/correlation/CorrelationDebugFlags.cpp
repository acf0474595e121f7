/*
 * Registers one runtime property per debug switch and packs the returned handles into a single
 * aggregate. The boolean switches share a helper that fixes their default to off, while the two
 * integer settings are registered directly with defaults of their own.
 */
#include <correlation/CorrelationDebugFlags.h>

#include <util/RuntimeConfig.h>

namespace correlation {

CorrelationDebugFlags createCorrelationDebugFlags(util::RuntimeConfig& config)
{
    // Captures the configuration by reference, which holds because the helper is used only during
    // this call.
    const auto flag = [&config](const char* name) { return config.registerBoolean(name, false); };
    // Aggregate initialization is positional, so these entries must keep the order of the struct's
    // members. Two neighbouring booleans swapped here would still compile, and each switch would
    // then follow the other's property.
    return CorrelationDebugFlags{
        flag("debugLogHealthCorrelationNative"),
        flag("debugLogCurrentStateCorrelationNative"),
        flag("debugLogPathMessageStatisticsNative"),
        flag("debugLogLinkCreationStatisticsNative"),
        flag("debugLogAttachmentAllocationsNative"),
        flag("debugLogWarningsCorrelationNative"),
        flag("debugLogPathCorrelationNative"),
        flag("debugLogAttachmentCreationNative"),
        flag("debugLogPathProcessingNative"),
        flag("debugLogAttachmentProcessingNative"),
        flag("debugLogAdvancedPathSerializingNative"),
        flag("debugLogTaggingNative"),
        flag("debugLogHostResolutionNative"),
        flag("debugLogAdaptiveSamplingNative"),
        config.registerInteger("debugLogAdaptiveSamplingMaxRootPathsNative", 0),
        flag("debugLogSubPathContextCorrelationNative"),
        flag("debugLogPathLimitationReachedNative"),
        flag("debugLogLocalPathProcessingNative"),
        flag("debugLogLocalPathAggregationNative"),
        flag("debugLogNodeAutosensorRecordNative"),
        flag("debugLogAutosensorProcessingNative"),
        flag("debugLogLoadTestingNative"),
        flag("debugLogRawSpanProtocolMessagesNative"),
        flag("debugCheckCpuTimesNative"),
        config.registerInteger("debugMaxAllowedCpuTimeDiscrepancyMillisNative", 1000),
    };
}

} // namespace correlation
