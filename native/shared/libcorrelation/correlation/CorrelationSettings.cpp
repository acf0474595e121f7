#include <correlation/Correlation.h>

#include <correlation/subpath/SubPathAccessor.h>

#include <basics/logging/LogIndented.h>
#include <basics/time/Duration.h>
#include <fmt/format.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <string>

namespace correlation {

namespace {

// The label, a blank and its dots take 29 columns; the value starts after one more blank.
constexpr std::uint32_t ACCESSOR_LANES = 8;
constexpr std::int64_t NANOS_PER_MILLI = 1'000'000;

const char* trueFalse(bool value) noexcept
{
    return value ? "true" : "false";
}

std::string millisText(std::int64_t millis)
{
    return basics::time::durationToString(millis * NANOS_PER_MILLI);
}

const char* orNotSet(const std::string& value) noexcept
{
    return value.empty() ? "not set" : value.c_str();
}

} // namespace

void Correlation::printSettingsTable(util::RuntimeConfig& runtimeConfig)
{
    util::Log* log = &m_log;
    if (!util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        return;
    }
    constexpr int INFO = util::Log::LEVEL_INFO;
    const CorrelationRuntimeConfig::Values& c = m_config.current();
    using basics::logging::logIndented;

    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Path limit (absolute)", "%u",
                c.absoluteSubPathLimit.get());
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Additional Ignored Paths", "%u",
                c.additionalIgnoredSubPaths.get());
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "LocalPath limit (absolute)", "%u",
                c.absoluteLocalPathLimit.get());
    if (!m_startup.pathCreationDisabled &&
        m_accessor->perLaneSize() != m_startup.subPathAccessorLaneSize) {
        util::Log::logFormatted(&m_warningLog, util::Log::LEVEL_WARNING,
                                "Configured PathAccessor per lane size {} was corrected to {}",
                                m_startup.subPathAccessorLaneSize, m_accessor->getMaxCapacity());
    }
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "PathAccessor Lanes", "%u of %u in use",
                m_accessor->activeLanes(), ACCESSOR_LANES);
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "  max capacity / KB", "%u / %u KB",
                m_accessor->getMaxCapacity(),
                static_cast<unsigned>(m_accessor->getMemoryBytes() / 1024));
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Path dropping", "%s", trueFalse(c.subPathDropping));
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Long paths (max/timeout)", "%u / %s",
                c.maxLongRunningPaths.get(), millisText(c.longRunningPathTimeoutMs).c_str());
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Exceeded long paths timeout", "%s",
                millisText(c.pathTimeoutMs).c_str());
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Attachment limit (absolute)", "%u",
                c.absoluteAttachmentLimit.get());
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Node limit (current/absolute)", "%u / %u",
                c.maxNodesPerPath.get(), c.absoluteNodeLimit.get());
    if (runtimeConfig.registerBoolean("correlation.test.disableNodePathPools", false).get()) {
        logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "NODE & PATH POOLS", "%s", "DISABLED");
    }
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Node stacklimit (per path)", "%u",
                m_startup.nodeCallStackLimitPerPath);
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Node aggregation", "%s",
                trueFalse(m_startup.nodeAggregation));
    if (m_startup.nodeAggregation) {
        logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Max aggr. per sequence", "%u",
                    c.maxAggregationsPerNodeSequence.get());
        logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Max aggr. bind values", "%u",
                    c.maxAggregatedBindValueEntriesPerNode.get());
    }
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Capture CPU times", "%s",
                trueFalse(m_startup.captureCpuTimes));
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Hostname res. (delayrounds)", "%s / %u",
                trueFalse(hasHostnameResolving()), c.unresolvedHostNameDelayRounds.get());
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "SQL Normalization (size)", "%s / %u",
                trueFalse(c.sqlNormalization), c.sqlNormalizationCacheSize.get());
    const unsigned taggingVersion = c.taggingVersion.get();
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "TaggingVersion", "%u", taggingVersion);
    if (taggingVersion > 3) {
        logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "  RA4-Ext (data/tc/ct/tcr)", "%s / %s / %s / %s",
                    trueFalse(c.ra4Extensions), trueFalse(c.ra4TraceContextExtension),
                    trueFalse(c.ra4CustomTagExtension), trueFalse(c.traceCaptureReasonExtension));
        logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "  Max tagging depth", "%d",
                    static_cast<int>(c.maxTagDepth.get()));
        logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "  Pathinfo from traceid", "%s",
                    trueFalse(c.pathInfoFromTraceId));
        logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "  Disabled traceparent", "%s",
                    trueFalse(c.settingTraceParentDisabled));
        logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "  Response tagging mode", "%u",
                    c.responseTaggingMode.get());
    }
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Max Path contexts", "%u", c.maxIgnoredPathContexts.get());
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Default application id", "%s",
                orNotSet(m_startup.defaultApplicationId));
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Virtual hostname", "%s",
                orNotSet(m_startup.virtualHostName));
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Ignoring dyn. ports ", "%s",
                trueFalse(m_startup.ignoreDynamicPorts));
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Node processing tasks", "%s",
                nodeProcessingTaskNames().c_str());
    logIndented(log, INFO, SETTINGS_LABEL_WIDTH, "Protocol", "%s", isSpanProtocol() ? "Span" : "SubPath");
}

std::string Correlation::nodeProcessingTaskNames() const
{
    std::string names;
    if (m_config.current().sqlNormalization) {
        names += "SQLNormalizing ";
    }
    if (m_startup.nodeAggregation) {
        names += "Aggregating LowContributors ";
    }
    names += "AttachmentContent";
    return names;
}

void Correlation::logSetting(const char* label, const char* value)
{
    basics::logging::logIndented(&m_log, util::Log::LEVEL_INFO, SETTINGS_LABEL_WIDTH, label, "%s", value);
}

void Correlation::printLocalPathSettings()
{
    const CorrelationRuntimeConfig::Values& c = m_config.current();
    logSetting("Local paths", "enabled");
    const std::string mainPaths =
        fmt::format("timeout={}, max={}%, emergencyCount={}, maxLocalsPerMain={}",
                    millisText(c.finalizingMainPathTimeoutMs), c.maxMainPathPercentage.get(),
                    c.maxEmergencyFinalizablePaths.get(), c.maxLocalPathsPerMainPath.get());
    logSetting("  Main paths:", mainPaths.c_str());
    const std::string features =
        fmt::format("aggregation={}, dropping={}, linkreusage={}", c.localPathNodeAggregation.get(),
                    c.localPathDropping.get(), c.localLinkReusage.get());
    logSetting("  Features:", features.c_str());
}

} // namespace correlation
