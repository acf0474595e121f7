#pragma once

#include <util/RuntimeProperty.h>

namespace util {
class RuntimeConfig;
}

namespace correlation {

/// The debug switches of the tracing core: live handles on their runtime properties, so a
/// switch follows its property at once, without any re-read.
struct CorrelationDebugFlags {
    util::RuntimeBooleanProperty logHealth;                 // periodic path statistics
    util::RuntimeBooleanProperty logCurrentState;           // periodic pool state
    util::RuntimeBooleanProperty logPathMessageStatistics;  // one-minute message periods
    util::RuntimeBooleanProperty logLinkCreationStatistics; // link counters and line
    util::RuntimeBooleanProperty logAttachmentAllocations;  // attachment counters and line
    util::RuntimeBooleanProperty logWarnings;               // bypasses the warning limiter
    util::RuntimeBooleanProperty logPath;
    util::RuntimeBooleanProperty logAttachmentCreation;
    util::RuntimeBooleanProperty logPathProcessing;
    util::RuntimeBooleanProperty logAttachmentProcessing;
    util::RuntimeBooleanProperty logAdvancedPathSerializing;
    util::RuntimeBooleanProperty logTagging;
    util::RuntimeBooleanProperty logHostResolution;
    util::RuntimeBooleanProperty logAdaptiveSampling;
    util::RuntimeIntegerProperty logAdaptiveSamplingMaxRootPaths; // > 0: root paths per period
    util::RuntimeBooleanProperty logSubPathContext;
    util::RuntimeBooleanProperty logPathLimitationReached;
    util::RuntimeBooleanProperty logLocalPathProcessing;
    util::RuntimeBooleanProperty logLocalPathAggregation;
    util::RuntimeBooleanProperty logNodeAutosensorRecord;
    util::RuntimeBooleanProperty logAutosensorProcessing;
    util::RuntimeBooleanProperty logLoadTesting; // statistics every second
    util::RuntimeBooleanProperty logRawSpanProtocolMessages;
    util::RuntimeBooleanProperty checkCpuTimes;
    util::RuntimeIntegerProperty maxAllowedCpuTimeDiscrepancyMillis;
};

/// Registers the switches (all off; the CPU-time tolerance 1000 ms) and returns their handles.
CorrelationDebugFlags createCorrelationDebugFlags(util::RuntimeConfig& config);

} // namespace correlation
