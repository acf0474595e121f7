#include <correlation/CorrelationRuntimeConfig.h>

#include <correlation/sampling/SamplingRpcMatcher.h>
#include <correlation/sampling/SamplingUrlMatcher.h>

#include <rapidjsonutil/Error.h>
#include <rapidjsonutil/Extractor.h>
#include <rapidjsonutil/Parse.h>
#include <rapidjsonutil/RapidJson.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace correlation {

namespace {

constexpr std::uint32_t DEFAULT_LANE_COUNT_CORRELATION_RUNTIME_CONFIG = 4;
constexpr std::uint32_t MAX_LANE_COUNT = 8;
constexpr std::uint32_t ENFORCED_LANE_COUNT = 6;
constexpr std::uint32_t DEFAULT_RESOURCE_REQUEST_LIMIT_PERCENT = 10;
constexpr std::uint32_t MAX_UNRESOLVED_HOST_NAME_DELAY_ROUNDS = 50;

// value * factor, rounded, and kept within 32 bits rather than wrapped.
std::uint32_t scaled(std::uint32_t value, double factor)
{
    const double result = static_cast<double>(value) * factor + 0.5;
    if (result >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(result);
}

std::string trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

/// The trimmed, non-empty items of a comma-separated list.
template <typename Add>
void forEachListItem(std::string_view list, Add&& add)
{
    while (true) {
        const auto comma = list.find(',');
        std::string item = trimmed(list.substr(0, comma));
        if (!item.empty()) {
            add(std::move(item));
        }
        if (comma == std::string_view::npos) {
            return;
        }
        list.remove_prefix(comma + 1);
    }
}

} // namespace

CorrelationRuntimeConfig::CorrelationRuntimeConfig(util::RuntimeConfig& config,
                                                   const ExternDefaults& externDefaults,
                                                   const CorrelationStartupConfig& startup,
                                                   util::Log& log)
    : m_config(config), m_urlMasking(config)
{
    m_defaults.stringTruncationLimit = externDefaults.stringTruncationLimit;
    m_defaults.sqlNormalization = externDefaults.enableSqlNormalization;
    m_defaults.absoluteSubPathLimit = startup.absoluteSubPathLimit;
    m_defaults.absoluteNodeLimit = startup.absoluteNodeLimit;
    m_defaults.absoluteAttachmentLimit = startup.absoluteAttachmentLimit;
    m_current = m_defaults;
    update(log);
    updateUrlBasedSampling(log, std::nullopt);
}

std::uint32_t CorrelationRuntimeConfig::readInteger(std::string_view name,
                                                    std::uint32_t defaultValue)
{
    return static_cast<std::uint32_t>(
        m_config.registerInteger(name, static_cast<int>(defaultValue)).get());
}

std::int64_t CorrelationRuntimeConfig::readMillis(std::string_view name, std::int64_t defaultValue)
{
    return m_config.registerInteger(name, static_cast<int>(defaultValue)).get();
}

bool CorrelationRuntimeConfig::readBoolean(std::string_view name, bool defaultValue)
{
    return m_config.registerBoolean(name, defaultValue).get();
}

std::uint32_t CorrelationRuntimeConfig::readIntegerProperty(std::string_view name, int defaultValue)
{
    return static_cast<std::uint32_t>(m_config.registerIntegerProperty({name, defaultValue}).get());
}

bool CorrelationRuntimeConfig::readBooleanProperty(std::string_view name, bool defaultValue)
{
    return m_config.registerBooleanProperty({name, defaultValue}).get();
}

std::uint32_t CorrelationRuntimeConfig::readTrafficControlInteger(std::string_view name,
                                                                  std::uint32_t defaultValue)
{
    const std::string override = "tc." + std::string(name);
    if (m_config.hasInteger(override)) {
        return readInteger(override, defaultValue);
    }
    if (m_config.hasInteger(name)) {
        return readInteger(name, defaultValue);
    }
    return defaultValue;
}

bool CorrelationRuntimeConfig::readTrafficControlBoolean(std::string_view name, bool defaultValue)
{
    const std::string override = "tc." + std::string(name);
    if (m_config.hasBoolean(override)) {
        return readBoolean(override, defaultValue);
    }
    if (m_config.hasBoolean(name)) {
        return readBoolean(name, defaultValue);
    }
    return defaultValue;
}

void CorrelationRuntimeConfig::update(util::Log& log)
{
    const Values& d = m_defaults;
    Values& c = m_current;

    c.stringTruncationLimit = readInteger("stringTruncationLimit", d.stringTruncationLimit);
    c.spanAttributeValueTruncationLimit = readInteger(
        "sensor.stringTruncationLimit.spanattribute.value", d.spanAttributeValueTruncationLimit);
    c.databaseStringTruncationLimit = readInteger("sensor.stringTruncationLimit.database", 4096);
    c.spanStringTruncationLimit =
        readIntegerProperty("correlation.spanStringTruncationLimit", 65536);
    c.unresolvedHostNameDelayRounds =
        std::min(readInteger("correlation.maximumUnresolvedHostNameDelayRounds",
                             d.unresolvedHostNameDelayRounds),
                 MAX_UNRESOLVED_HOST_NAME_DELAY_ROUNDS);

    c.subPathSamplingExponent =
        readTrafficControlInteger("subPathSamplingExponent", d.subPathSamplingExponent);
    const std::uint32_t threshold = readTrafficControlInteger("adaptiveSamplingRootPathThreshold",
                                                              d.adaptiveSamplingRootPathThreshold);
    c.adaptiveSamplingMinimumRootPathThreshold = readTrafficControlInteger(
        "adaptiveSamplingMinimumRootPathThreshold", d.adaptiveSamplingMinimumRootPathThreshold);
    c.adaptiveSamplingRootPathThreshold = correctRootPathThreshold(log, threshold);
    c.adaptiveSamplingTopXLimit =
        readTrafficControlInteger("adaptiveSamplingTopXLimit", d.adaptiveSamplingTopXLimit);
    c.adaptiveSamplingBucketSizePercent = readTrafficControlInteger(
        "adaptiveSamplingBucketSizePercent", d.adaptiveSamplingBucketSizePercent);
    c.adaptiveSamplingBurstChecking = readTrafficControlBoolean(
        "adaptiveSamplingEnableBurstChecking", d.adaptiveSamplingBurstChecking);

    std::uint32_t limitPercent =
        readInteger("correlation.trafficControlResourceRequestLimitPercent",
                    d.trafficControlResourceRequestLimitPercent);
    if (limitPercent < 1 || limitPercent > 100) {
        if (util::Log::isLoggable(&log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                    "TrafficControl ResourceRequestLimit {}% wrong configured, use "
                                    "default ResourceRequestLimit {}% instead ",
                                    limitPercent, DEFAULT_RESOURCE_REQUEST_LIMIT_PERCENT);
        }
        limitPercent = DEFAULT_RESOURCE_REQUEST_LIMIT_PERCENT;
    }
    c.trafficControlResourceRequestLimitPercent = limitPercent;

    c.requireSpecificServerIds =
        readBoolean("correlation.requireSpecificServerIds", d.requireSpecificServerIds);
    c.subPathSampling = readBoolean("correlation.enableSubPathSampling", d.subPathSampling);
    c.pathInfoFromTraceId =
        readBoolean("correlation.enablePathInfoFromTraceId", d.pathInfoFromTraceId);
    c.settingTraceParentDisabled =
        readBoolean("correlation.disableSettingTraceParent", d.settingTraceParentDisabled);
    c.traceContextDisabled = readBooleanProperty("correlation.disableTraceContext", false);

    updatePoolAdaption(log);

    c.linkNodeVersion = readInteger("correlation.linkNodeVersion", d.linkNodeVersion);
    c.maxNodesPerPath = readInteger("correlation.maxNodesPerPath", d.maxNodesPerPath);
    c.maxLongRunningPaths = readInteger("correlation.maxLongRunningPaths", d.maxLongRunningPaths);
    c.longRunningPathTimeoutMs =
        readMillis("correlation.longRunningPathTimeoutMs", d.longRunningPathTimeoutMs);
    c.pathTimeoutMs = readMillis("correlation.pathTimeoutMs", d.pathTimeoutMs);
    c.maxSerializedSubPathMessageSize = readInteger("correlation.maxSerializedSubPathMessageSize",
                                                    d.maxSerializedSubPathMessageSize);
    c.subPathDropping = readBoolean("debugEnableSubPathDroppingNative", d.subPathDropping);
    c.maxPathLifeTimeMs = readMillis("correlation.maxPathLifeTimeMs", d.maxPathLifeTimeMs);
    c.delayedNodeSending = readBoolean("correlation.enableDelayNodeSending", d.delayedNodeSending);
    c.minRootNodeAgeMs = readMillis("correlation.minRootNodeAgeMs", d.minRootNodeAgeMs);
    c.nodesPerPathThreshold =
        readInteger("correlation.nodesPerPathThreshold", d.nodesPerPathThreshold);
    c.localPathsPerPathThreshold =
        readInteger("correlation.localPathsPerPathThreshold", d.localPathsPerPathThreshold);
    c.pathPoolPercentageThreshold =
        readInteger("correlation.pathPoolPercentageThreshold", d.pathPoolPercentageThreshold);
    c.nodePoolPercentageThreshold =
        readInteger("correlation.nodePoolPercentageThreshold", d.nodePoolPercentageThreshold);
    c.v1UpdatingTimeMs = readMillis("correlation.v1UpdatingTimeMs", d.v1UpdatingTimeMs);
    c.v2UpdatingTimeMs = readMillis("correlation.v2UpdatingTimeMs", d.v2UpdatingTimeMs);
    c.maxMainPathPercentage =
        readInteger("correlation.maxMainPathPercentage", d.maxMainPathPercentage);
    c.maxEmergencyFinalizablePaths =
        readInteger("correlation.maxEmergencyFinalizablePaths", d.maxEmergencyFinalizablePaths);
    c.maxLocalPathsPerMainPath =
        readInteger("correlation.maxLocalPathsPerMainPath", d.maxLocalPathsPerMainPath);
    c.finalizingMainPathTimeoutMs =
        readMillis("correlation.finalizingMainPathTimeoutMs", d.finalizingMainPathTimeoutMs);
    c.localPathNodeAggregation =
        readBoolean("correlation.enableLocalPathNodeAggregation", d.localPathNodeAggregation);
    c.localPathDropping = readBoolean("debugEnableLocalPathDroppingNative", d.localPathDropping);
    c.localLinkReusage = readBoolean("correlation.enableLocalLinkReusage", d.localLinkReusage);
    c.orphaningAllLocalPathFails =
        readBooleanProperty("correlation.experimental.enableOrphaningAllLocalPathFails", false);
    c.orphanedLocalPathTraceIdSpanId =
        readBooleanProperty("correlation.experimental.enableOrphanedLocalPathTraceIdSpanId", false);
    c.spanSensorDropping =
        readBoolean("correlation.enableSpanSensorDropping", d.spanSensorDropping);
    c.droppingLocalPathBeneathDbNode = readBoolean(
        "correlation.enableDroppingLocalPathBeneathDbNode", d.droppingLocalPathBeneathDbNode);
    c.customTagRootPathSampling =
        readBoolean("correlation.enableCustomTagRootPathSampling", d.customTagRootPathSampling);
    c.resourceAttributes =
        readBoolean("correlation.enableResourceAttributes", d.resourceAttributes);
    c.spanAttributes = readBoolean("correlation.enableSpanAttributes", d.spanAttributes);
    c.subPathResourceAttributesMaxCount =
        readIntegerProperty("correlation.experimental.subPathResourceAttributesMaxCount", 100);
    c.sqlNormalizationCacheSize =
        readInteger("sqlNormalizationCacheSize", d.sqlNormalizationCacheSize);
    c.sqlNormalization = readBoolean("debugEnableSqlNormalizationNative", d.sqlNormalization);
    c.maxAggregationsPerNodeSequence =
        readInteger("maximumAggregationsPerNodeSequence", d.maxAggregationsPerNodeSequence);
    c.maxAggregatedBindValueEntriesPerNode = readInteger("maximumAggregatedBindValueEntriesPerNode",
                                                         d.maxAggregatedBindValueEntriesPerNode);
    c.aggregationDurationReservoirSize = readInteger(
        "correlation.maximumAggregationDurationReservoirSize", d.aggregationDurationReservoirSize);
    c.spanAttributeAggregation =
        readBoolean("correlation.enableSpanAttributeAggregation", d.spanAttributeAggregation);
    c.respectDynamoDbSpanAttributes =
        readBoolean("correlation.respectDynamoDbSpanAttributes", d.respectDynamoDbSpanAttributes);
    c.methodNodeAggregation =
        readBoolean("correlation.enableMethodNodeAggregation", d.methodNodeAggregation);
    c.maxExceptionStackFrames =
        readInteger("correlation.maximumExceptionStackFrames", d.maxExceptionStackFrames);
    c.stopAggregationBySerialization = readBoolean(
        "debugEnableStopAggregationBySerializationNative", d.stopAggregationBySerialization);
    c.stopDbAggregationByExceptionOccurrence =
        readBoolean("debugEnableStopDbAggregationByExceptionOccurrenceNative",
                    d.stopDbAggregationByExceptionOccurrence);
    c.splitDbPrepareExecutionAggregation =
        readBoolean("debugEnableSplitDbPrepareExecutionAggregationNative",
                    d.splitDbPrepareExecutionAggregation);
    c.waitForMongoDbFindServiceType = readBoolean("debugEnableWaitForMongoDbFindServiceTypeNative",
                                                  d.waitForMongoDbFindServiceType);
    c.simulateIgnoringOfAllRootPaths =
        readBooleanProperty("debugSimulateIgnoringOfAllRootPathsNative", false);

    auto taggingVersion = static_cast<std::uint8_t>(
        readInteger("correlation.tagging.version", d.taggingVersion) & 0xFFu);
    if (taggingVersion == 0) {
        if (readBoolean("debugEnableCustomTracingNative", false)) {
            taggingVersion = 4;
        } else if (readBoolean("debugEnableZemboV3LinkNative", false)) {
            taggingVersion = 3;
        } else {
            taggingVersion = 2;
        }
    }
    c.taggingVersion = taggingVersion;

    c.maxIgnoredPathContexts =
        readInteger("correlation.maxIgnoredPathContexts", d.maxIgnoredPathContexts);
    c.skippedAsIgnoredPath =
        readBoolean("correlation.enableSkippedAsIgnoredPath", d.skippedAsIgnoredPath);
    const std::uint32_t responseTaggingMode =
        readInteger("correlation.responseTaggingMode", d.responseTaggingMode);
    c.responseTaggingMode = responseTaggingMode >= 3 ? 0 : responseTaggingMode;
    c.autosensorStatistics =
        readBoolean("debugEnableAutosensorStatisticsNative", d.autosensorStatistics);
    c.ra4Extensions = readBoolean("correlation.enableV4Extensions", d.ra4Extensions);
    c.ra4TraceContextExtension =
        readBoolean("correlation.enableV4TraceContextExtension", d.ra4TraceContextExtension);
    c.ra4CustomTagExtension =
        readBoolean("correlation.enableV4CustomTagExtension", d.ra4CustomTagExtension);
    c.traceCaptureReasonExtension =
        readBooleanProperty("correlation.enableTraceCaptureReasonExtension", true);
    c.maxTagDepth = readInteger("correlation.maximumTagDepth", d.maxTagDepth);
    c.traceStateWriteMode = readIntegerProperty("correlation.traceStateWriteMode", 1);
    c.clientIpMaskingMode = readInteger("correlation.clientIpMaskingMode", d.clientIpMaskingMode);

    updateSpanAttributePropagationList();

    updateUrlMasking();

    c.enhancedMongoDbMasking =
        readBoolean("correlation.enableEnhancedMongoDbMasking", d.enhancedMongoDbMasking);
    c.mongoDbNormalizationFlags =
        readInteger("correlation.mongoDbNormalizationFlags", d.mongoDbNormalizationFlags);
    const auto spanLinks =
        static_cast<std::int32_t>(readIntegerProperty("correlation.maxSpanLinksPerNode", 128));
    c.maxSpanLinksPerNode = static_cast<std::uint32_t>(std::max(spanLinks, 0));
}

std::uint32_t CorrelationRuntimeConfig::correctRootPathThreshold(util::Log& log,
                                                                 std::uint32_t threshold)
{
    const std::uint32_t override =
        readInteger("correlation.override.adaptiveSamplingRootPathThreshold", 0);
    if (override != 0) {
        if (override < threshold) {
            if (util::Log::isLoggable(&log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(&log, util::Log::LEVEL_INFO,
                                        "TrafficControl: Using smaller 'override' "
                                        "RootPathThreshold {} instead of configured "
                                        "RootPathThreshold {}",
                                        override, threshold);
            }
            threshold = override;
        } else if (override > threshold) {
            if (util::Log::isLoggable(&log, util::Log::LEVEL_INFO)) {
                util::Log::logFormatted(&log, util::Log::LEVEL_INFO,
                                        "TrafficControl: Using smaller configured "
                                        "RootPathThreshold {} instead of 'override' "
                                        "RootPathThreshold {} ",
                                        threshold, override);
            }
        }
    }
    const std::uint32_t minimum = m_current.adaptiveSamplingMinimumRootPathThreshold;
    if (threshold < minimum) {
        if (util::Log::isLoggable(&log, util::Log::LEVEL_WARNING)) {
            util::Log::logFormatted(&log, util::Log::LEVEL_WARNING,
                                    "TrafficControl: RootPathThreshold {} is configured too low, "
                                    "using configured MinimumRootPathThreshold {} instead",
                                    threshold, minimum);
        }
        threshold = minimum;
    }
    return threshold;
}

void CorrelationRuntimeConfig::updatePoolAdaption(util::Log& log)
{
    constexpr std::string_view laneKey = "correlation.subPathAccessorLaneCnt";
    const bool configured = m_config.hasInteger(laneKey);
    const std::uint32_t raw = readInteger(laneKey, m_defaults.subPathAccessorLaneCount);
    m_current.laneCountFixed = configured && raw != DEFAULT_LANE_COUNT_CORRELATION_RUNTIME_CONFIG;
    m_current.autoPoolAdapting =
        readBooleanProperty("correlation.experimental.enableAutoPoolAdapting", false);
    const std::uint32_t lanes = std::clamp<std::uint32_t>(raw, 1, MAX_LANE_COUNT);
    const std::uint32_t previousLanes = m_current.subPathAccessorLaneCount;
    m_current.subPathAccessorLaneCount = lanes;
    const double factor = updateAbsoluteLimits();
    if (lanes != previousLanes) {
        logPoolAdaption(log, previousLanes, lanes, factor);
    }
}

double CorrelationRuntimeConfig::updateAbsoluteLimits()
{
    const std::uint32_t lanes = m_current.poolAdaptionEnforced
                                    ? ENFORCED_LANE_COUNT
                                    : m_current.subPathAccessorLaneCount.get();
    const double factor = std::max(1.0, static_cast<double>(lanes) * 0.25);
    const Values& d = m_defaults;
    Values& c = m_current;
    c.absoluteSubPathLimit =
        scaled(readInteger("correlation.absoluteSubPathLimit", d.absoluteSubPathLimit), factor);
    c.absoluteLocalPathLimit =
        scaled(readInteger("correlation.absoluteLocalPathLimit", d.absoluteLocalPathLimit), factor);
    c.absoluteNodeLimit =
        scaled(readInteger("correlation.absoluteNodeLimit", d.absoluteNodeLimit), factor);
    c.absoluteAttachmentLimit =
        readInteger("correlation.absoluteAttachmentLimit", d.absoluteAttachmentLimit);
    c.additionalIgnoredSubPaths =
        scaled(readIntegerProperty("correlation.additionalIgnoredSubPaths", 10000), 2.0 * factor);
    return factor;
}

void CorrelationRuntimeConfig::enforcePoolAdaption(util::Log& log)
{
    if (m_current.poolAdaptionEnforced) {
        return;
    }
    m_current.poolAdaptionEnforced = true;
    const double factor = updateAbsoluteLimits();
    logPoolAdaption(log, DEFAULT_LANE_COUNT_CORRELATION_RUNTIME_CONFIG, ENFORCED_LANE_COUNT,
                    factor);
}

void CorrelationRuntimeConfig::logPoolAdaption(util::Log& log, std::uint32_t oldLanes,
                                               std::uint32_t newLanes, double factor)
{
    if (!util::Log::isLoggable(&log, util::Log::LEVEL_INFO)) {
        return;
    }
    const std::uint32_t paths = m_current.absoluteSubPathLimit;
    const std::uint32_t ignored = m_current.additionalIgnoredSubPaths;
    util::Log::logFormatted(
        &log, util::Log::LEVEL_INFO,
        "SubPathAccessor: (lanes {}->{}) current pool adaption => +{:.0f}% => "
        "Paths(absolute)={}, LocalPaths(absolute)={}, Nodes(absolute)={} "
        "(Add.IgnoredPaths={} => Overall Paths={})",
        oldLanes, newLanes, (factor - 1.0) * 100.0, paths, m_current.absoluteLocalPathLimit.get(),
        m_current.absoluteNodeLimit.get(), ignored,
        static_cast<std::uint64_t>(paths) + static_cast<std::uint64_t>(ignored));
}

void CorrelationRuntimeConfig::setAgentRootPathThreshold(util::Log& log, std::int64_t value,
                                                         bool valid)
{
    if (valid && value > 0) {
        const auto threshold = static_cast<std::uint32_t>(
            std::min<std::int64_t>(value, std::numeric_limits<std::uint32_t>::max()));
        m_current.agentRootPathThreshold = correctRootPathThreshold(log, threshold);
        m_current.agentRootPathThresholdValid = true;
    } else {
        m_current.agentRootPathThresholdValid = false;
    }
}

bool CorrelationRuntimeConfig::setFixedAgentExponent(
    const std::optional<std::string_view>& document)
{
    std::optional<rapidjsonutil::Error> refused;
    const bool changed = setFixedAgentExponent(document, refused);
    if (refused) {
        throw *refused;
    }
    return changed;
}

bool CorrelationRuntimeConfig::setFixedAgentExponent(
    const std::optional<std::string_view>& document, std::optional<rapidjsonutil::Error>& refused)
{
    refused.reset();
    if (!document) {
        return false;
    }
    rapidjson::Document parsed;
    if (auto result = rapidjsonutil::parse(parsed, *document); !result) {
        refused.emplace(result.error());
        return false;
    }
    constexpr const char* member = "samplingConfiguration";
    const rapidjson::Value* configuration = nullptr;
    if (parsed.IsObject()) {
        const auto found = parsed.FindMember(member);
        if (found != parsed.MemberEnd()) {
            configuration = &found->value;
        }
    }
    if (configuration == nullptr) {
        refused.emplace(fmt::format("rapidjsonutil::Extractor: cannot find \"{}\". Path: {}",
                                    member, rapidjsonutil::Extractor(parsed).path()),
                        std::error_code());
        return false;
    }
    std::int32_t exponent = -1;
    if (configuration->IsObject()) {
        const auto found = configuration->FindMember("fixedAgentExponent");
        if (found != configuration->MemberEnd() && found->value.IsInt64()) {
            const std::int64_t value = found->value.GetInt64();
            if (value >= -1 && value <= 7) {
                exponent = static_cast<std::int32_t>(value);
            }
        }
    }
    const std::int32_t previous = m_current.fixedAgentExponent;
    m_current.fixedAgentExponent = exponent;
    return exponent != previous;
}

void CorrelationRuntimeConfig::readFixedSamplingSwitches()
{
    Values& c = m_current;
    c.fixedReductionRuleBasedSampling =
        readBoolean("correlation.enableFixedReductionRuleBasedSampling", true);
    c.fixedExponentSampling = readBoolean("correlation.enableFixedExponentSampling", true);
    c.fixedUrlBasedSampling =
        readBoolean("correlation.experimental.enableFixedUrlBasedSampling", false);
    c.emergencySampling = readBoolean("correlation.experimental.enableEmergencySampling", false);
    c.emergencySamplingSkippedRatioThresholdPercent =
        readInteger("correlation.experimental.emergencySamplingSkippedRatioThresholdPercent", 5);
}

void CorrelationRuntimeConfig::updateUrlBasedSampling(
    util::Log& /*log*/, const std::optional<std::string_view>& document)
{
    readFixedSamplingSwitches();
    m_current.urlBasedSampling =
        readBoolean("correlation.enableUrlBasedSampling", m_defaults.urlBasedSampling);
    m_current.urlBasedSamplingRules =
        m_current.urlBasedSampling
            ? (document ? sampling::SamplingUrlMatcher::extractUrlSamplingSection(*document) : std::string())
            : std::string();
}

void CorrelationRuntimeConfig::updateRpcBasedSampling(
    const std::optional<std::string_view>& document)
{
    readFixedSamplingSwitches();
    m_current.rpcBasedSampling = readBooleanProperty("correlation.enableRpcBasedSampling", true);
    m_current.rpcBasedSamplingRules =
        m_current.rpcBasedSampling
            ? (document ? sampling::SamplingRpcMatcher::extractRpcSamplingSection(*document) : std::string())
            : std::string();
}

void CorrelationRuntimeConfig::updateSpanAttributePropagationList()
{
    const std::string list =
        m_config.registerString("correlation.spanAttributePropagationList", std::string()).get();
    std::shared_ptr<std::unordered_set<std::string>> set;
    if (!list.empty()) {
        auto items = std::make_shared<std::unordered_set<std::string>>();
        forEachListItem(list, [&](std::string item) { items->insert(std::move(item)); });
        if (!items->empty()) {
            set = std::move(items);
        }
    }
    std::shared_ptr<const std::unordered_set<std::string>> old;
    {
        std::lock_guard lock(m_propagationLock);
        old = std::exchange(m_propagationSet, std::move(set));
    }
    // The old set is released outside the spin lock.
}

std::shared_ptr<const std::unordered_set<std::string>>
CorrelationRuntimeConfig::getSpanAttributePropagationSet() const
{
    std::lock_guard lock(m_propagationLock);
    return m_propagationSet;
}

void CorrelationRuntimeConfig::updateUrlMasking()
{
    // Built aside and published under the lock: encoders on the sending thread copy the
    // settings while a configuration update runs.
    UrlMaskingSettings settings = urlMaskingSettings();
    settings.maskQueryParameters = readBoolean("correlation.masking.url.queryParameters", false);
    settings.maskEmail = readBoolean("correlation.masking.url.email", false);
    settings.maskFinancial = readBoolean("correlation.masking.url.financial", false);
    settings.maskedNumberMinDigits = static_cast<std::uint8_t>(std::min<std::uint32_t>(
        readInteger("correlation.masking.url.maskedNumberMinDigits", 0), 255));
    const std::string allowed =
        m_config.registerString("correlation.masking.credentialHeaderAllowList", std::string())
            .get();
    std::shared_ptr<std::vector<std::string>> names;
    forEachListItem(allowed, [&](std::string item) {
        std::transform(item.begin(), item.end(), item.begin(), [](unsigned char c) {
            return static_cast<char>(std::tolower(c));
        });
        if (!names) {
            names = std::make_shared<std::vector<std::string>>();
        }
        names->push_back(std::move(item));
    });
    settings.allowedCredentialHeaders = std::move(names);
    std::lock_guard lock(m_urlMaskingLock);
    std::swap(m_urlMasking, settings);
}

UrlMaskingSettings CorrelationRuntimeConfig::urlMaskingSettings() const
{
    std::lock_guard lock(m_urlMaskingLock);
    return m_urlMasking;
}

} // namespace correlation
