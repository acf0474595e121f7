#pragma once

#include <correlation/CorrelationStartupConfig.h>
#include <correlation/attachments/UrlMaskingSettings.h>

#include <rapidjsonutil/Error.h>
#include <util/ForkHeldLocks.h>
#include <util/SpinLock.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace correlation {

/// The settings of the tracing core: every runtime property it depends on, turned into a typed
/// and bounded field that tracing threads read with one load. Rebuilt completely by `update`
/// on every runtime-configuration change; a key with the prefix "tc." (traffic control) takes
/// precedence over the plain key where the key table says so. Out-of-range values are corrected,
/// never refused.
class CorrelationRuntimeConfig {
public:
    /// Defaults that the embedding agent chooses.
    struct ExternDefaults {
        bool enableSqlNormalization = false;
        std::uint32_t stringTruncationLimit = 250;
    };

    /// One setting: written by the configuration thread, read by every tracing thread with a
    /// single relaxed load (a reader may see a mix of old and new settings during a re-read).
    template <typename T>
    class Field {
    public:
        constexpr Field(T value = T{}) noexcept : m_value(value) {}
        Field(const Field& other) noexcept : m_value(other.get()) {}
        Field& operator=(const Field& other) noexcept
        {
            set(other.get());
            return *this;
        }
        Field& operator=(T value) noexcept
        {
            set(value);
            return *this;
        }
        T get() const noexcept { return m_value.load(std::memory_order_relaxed); }
        operator T() const noexcept { return get(); }
        void set(T value) noexcept { m_value.store(value, std::memory_order_relaxed); }
        /// The value becomes `desired` only while it is `expected`; true when it was.
        bool replace(T expected, T desired) noexcept
        {
            return m_value.compare_exchange_strong(expected, desired, std::memory_order_relaxed);
        }
        /// The value cell, for a reader that binds to the setting rather than copying it.
        const std::atomic<T>& cell() const noexcept { return m_value; }

    private:
        std::atomic<T> m_value;
    };

    using U32 = Field<std::uint32_t>;
    using Millis = Field<std::int64_t>;
    using Bool = Field<bool>;

    struct Values {
        U32 stringTruncationLimit{250};
        U32 spanAttributeValueTruncationLimit{4096};
        U32 databaseStringTruncationLimit{4096};
        U32 spanStringTruncationLimit{65536};
        U32 unresolvedHostNameDelayRounds{30};
        U32 subPathSamplingExponent{0};
        U32 adaptiveSamplingRootPathThreshold{1000};
        U32 agentRootPathThreshold{0};
        Bool agentRootPathThresholdValid{false};
        Field<std::int32_t> fixedAgentExponent{-1};
        U32 adaptiveSamplingMinimumRootPathThreshold{50};
        U32 adaptiveSamplingTopXLimit{20};
        U32 adaptiveSamplingBucketSizePercent{5};
        U32 trafficControlResourceRequestLimitPercent{10};
        Bool adaptiveSamplingBurstChecking{true};
        Bool urlBasedSampling{true};
        Bool fixedReductionRuleBasedSampling{true};
        Bool fixedExponentSampling{true};
        Bool fixedUrlBasedSampling{false};
        Bool emergencySampling{false};
        U32 emergencySamplingSkippedRatioThresholdPercent{5};
        // The rule texts are written and read on the configuration thread only.
        std::string urlBasedSamplingRules;
        Bool rpcBasedSampling{true};
        std::string rpcBasedSamplingRules;
        U32 subPathAccessorLaneCount{4};
        Bool laneCountFixed{false};
        Bool poolAdaptionEnforced{false};
        Bool autoPoolAdapting{false};
        U32 absoluteSubPathLimit{10000};
        U32 additionalIgnoredSubPaths{10000};
        U32 absoluteLocalPathLimit{10000};
        U32 absoluteNodeLimit{100000};
        U32 absoluteAttachmentLimit{200000};
        U32 maxNodesPerPath{10000};
        U32 maxLongRunningPaths{100};
        Millis longRunningPathTimeoutMs{5400000};
        Millis pathTimeoutMs{600000};
        Millis maxPathLifeTimeMs{0};
        U32 maxSerializedSubPathMessageSize{4194304};
        Bool subPathDropping{true};
        Bool delayedNodeSending{true};
        Millis minRootNodeAgeMs{3000};
        U32 nodesPerPathThreshold{1000};
        U32 localPathsPerPathThreshold{100};
        U32 pathPoolPercentageThreshold{80};
        U32 nodePoolPercentageThreshold{80};
        Millis v1UpdatingTimeMs{3000};
        Millis v2UpdatingTimeMs{200};
        U32 maxMainPathPercentage{90};
        U32 maxEmergencyFinalizablePaths{1};
        U32 maxLocalPathsPerMainPath{100000};
        Millis finalizingMainPathTimeoutMs{5000};
        Bool localPathNodeAggregation{true};
        Bool localPathDropping{true};
        Bool localLinkReusage{true};
        Bool orphaningAllLocalPathFails{false};
        Bool orphanedLocalPathTraceIdSpanId{false};
        Bool spanSensorDropping{false};
        Bool droppingLocalPathBeneathDbNode{false};
        Bool customTagRootPathSampling{false};
        Bool resourceAttributes{true};
        Bool spanAttributes{true};
        U32 subPathResourceAttributesMaxCount{100};
        U32 sqlNormalizationCacheSize{4096};
        Bool sqlNormalization{false};
        U32 maxAggregationsPerNodeSequence{512};
        U32 maxAggregatedBindValueEntriesPerNode{128};
        U32 aggregationDurationReservoirSize{10};
        Bool spanAttributeAggregation{true};
        Bool respectDynamoDbSpanAttributes{false};
        Bool methodNodeAggregation{false};
        U32 maxExceptionStackFrames{100};
        U32 maxSpanLinksPerNode{128};
        Bool stopAggregationBySerialization{true};
        Bool stopDbAggregationByExceptionOccurrence{true};
        Bool splitDbPrepareExecutionAggregation{true};
        /// A MongoDB find node waits until its service type is derived before it is sent.
        Bool waitForMongoDbFindServiceType{false};
        Bool simulateIgnoringOfAllRootPaths{false};
        U32 linkNodeVersion{1};
        Field<std::uint8_t> taggingVersion{4};
        Bool ra4Extensions{true};
        Bool ra4TraceContextExtension{true};
        Bool ra4CustomTagExtension{true};
        Bool traceCaptureReasonExtension{true};
        U32 maxTagDepth{100};
        U32 traceStateWriteMode{1};
        Bool requireSpecificServerIds{true};
        Bool subPathSampling{false};
        Bool pathInfoFromTraceId{false};
        Bool settingTraceParentDisabled{false};
        Bool traceContextDisabled{false};
        U32 responseTaggingMode{0};
        U32 maxIgnoredPathContexts{25000};
        Bool skippedAsIgnoredPath{true};
        U32 clientIpMaskingMode{0};
        Bool enhancedMongoDbMasking{true};
        U32 mongoDbNormalizationFlags{3};
        Bool autosensorStatistics{false};
    };

    /// Fills the defaults (the extern ones and the three limits of the start-up configuration
    /// included) and reads every key once, logging corrections to the log.
    CorrelationRuntimeConfig(util::RuntimeConfig& config, const ExternDefaults& externDefaults,
                             const CorrelationStartupConfig& startup, util::Log& log);

    CorrelationRuntimeConfig(const CorrelationRuntimeConfig&) = delete;
    CorrelationRuntimeConfig& operator=(const CorrelationRuntimeConfig&) = delete;

    /// Reads every key into `current`, in table order, with its corrections.
    void update(util::Log& log);

    /// Recomputes the absolute pool limits from the lane count; returns the factor used.
    double updateAbsoluteLimits();

    /// Lets the pools grow as for six lanes, once; the sending cycle calls it when the
    /// accessor needs more room and the lane count is not fixed.
    void enforcePoolAdaption(util::Log& log);

    /// The root path threshold of the agent's path-sampling configuration: with valid and a
    /// value above 0 it is corrected like the configured one and stored; else it is dropped.
    void setAgentRootPathThreshold(util::Log& log, std::int64_t value, bool valid);

    /// Reads "samplingConfiguration"/"fixedAgentExponent" (-1..7, else -1) of the agent
    /// sampling configuration; no document leaves it. True when the stored value changed.
    /// Throws rapidjsonutil::Error for malformed JSON or a missing "samplingConfiguration".
    bool setFixedAgentExponent(const std::optional<std::string_view>& document);
    /// The same, with the document's refusal handed back in refused instead of thrown (the
    /// agent's start meets a document without the member, and a throw there costs the unwinder
    /// in every process); false then, and the stored value kept.
    bool setFixedAgentExponent(const std::optional<std::string_view>& document,
                               std::optional<rapidjsonutil::Error>& refused);
    /// The fixed agent exponent as emergency sampling changes it.
    Field<std::int32_t>& fixedAgentExponentField() noexcept { return m_current.fixedAgentExponent; }

    void updateUrlBasedSampling(util::Log& log, const std::optional<std::string_view>& document);
    void updateRpcBasedSampling(const std::optional<std::string_view>& document);

    /// The span attributes propagated between nodes, or null for none. The set stays valid
    /// while the holder keeps it, also when a re-read replaces it.
    std::shared_ptr<const std::unordered_set<std::string>> getSpanAttributePropagationSet() const;

    const Values& defaults() const noexcept { return m_defaults; }
    const Values& current() const noexcept { return m_current; }
    /// A copy of the data-masking settings, taken under their lock.
    UrlMaskingSettings urlMaskingSettings() const;

private:
    std::uint32_t readInteger(std::string_view name, std::uint32_t defaultValue);
    std::int64_t readMillis(std::string_view name, std::int64_t defaultValue);
    bool readBoolean(std::string_view name, bool defaultValue);
    std::uint32_t readIntegerProperty(std::string_view name, int defaultValue);
    bool readBooleanProperty(std::string_view name, bool defaultValue);
    std::uint32_t readTrafficControlInteger(std::string_view name, std::uint32_t defaultValue);
    bool readTrafficControlBoolean(std::string_view name, bool defaultValue);

    std::uint32_t correctRootPathThreshold(util::Log& log, std::uint32_t threshold);
    void updatePoolAdaption(util::Log& log);
    void logPoolAdaption(util::Log& log, std::uint32_t oldLanes, std::uint32_t newLanes,
                         double factor);
    void readFixedSamplingSwitches();
    void updateSpanAttributePropagationList();
    void updateUrlMasking();

    util::RuntimeConfig& m_config;
    Values m_defaults;
    Values m_current;
    mutable util::SpinLock m_urlMaskingLock;
    UrlMaskingSettings m_urlMasking;
    mutable util::SpinLock m_propagationLock;
    std::shared_ptr<const std::unordered_set<std::string>> m_propagationSet;
    // Both words guard swaps that a fork must not cut in half: a forked worker encodes with
    // these settings.
    util::ForkHeldLocks m_forkHeld{
        [](void* self) noexcept {
            static_cast<CorrelationRuntimeConfig*>(self)->m_urlMaskingLock.lock();
            static_cast<CorrelationRuntimeConfig*>(self)->m_propagationLock.lock();
        },
        [](void* self) noexcept {
            static_cast<CorrelationRuntimeConfig*>(self)->m_propagationLock.unlock();
            static_cast<CorrelationRuntimeConfig*>(self)->m_urlMaskingLock.unlock();
        },
        this};
};

} // namespace correlation
