// The knowledge-sensor part of the runtime configuration: the sensor sets and the records of each
// sensor family, rebuilt privately and published under the lock.

#include <agent/SensorConfiguration.h>

#include <basics/hash/Wyhash.h>
#include <cloudevents/LogComponentVerbose.h>
#include <rapidjsonutil/Extractor.h>
#include <rapidjsonutil/Parse.h>
#include <util/LockedScope.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <mutex>
#include <utility>

namespace agent {

namespace {

constexpr std::string_view WEB_REQUEST_KEY = "com.brantexor.apm.knowledgesensor.webrequest";
constexpr std::string_view OPEN_TRACING_KEY =
    "com.brantexor.apm.knowledgesensor.opentracingnative.opentracing";
constexpr std::string_view GO_OPEN_TELEMETRY_KEY = "Go.OpenTelemetry";
constexpr std::string_view PHP_OPEN_TELEMETRY_KEY =
    "com.brantexor.apm.knowledgesensor.php.opentelemetry";
constexpr std::string_view INCOMING_CLOUD_EVENTS_KEY = "bizevents.http.incoming";
constexpr std::string_view OUTGOING_CLOUD_EVENTS_KEY = "bizevents.http.outgoing";

// The last cloud-event parse result reported per direction (low 32 bits of its text's hash), so
// that a server repeating the same faulty entry produces the line once. Process-wide: the record
// may be rebuilt, the suppression stays.
std::atomic<std::uint32_t> g_lastIncomingReport{0};
std::atomic<std::uint32_t> g_lastOutgoingReport{0};

std::uint32_t reportHash(std::string_view text)
{
    return static_cast<std::uint32_t>(basics::hash::wyhash(text.data(), text.size(), 0));
}

bool isMainframeKey(std::string_view key)
{
    static constexpr std::array<std::string_view, 10> keys{
        "wextor.cics.mq",    "wextor.cics.tx",   "wextor.ims.mpr.mq",
        "wextor.ims.tx",     "wextor.nodelimit", "wextor.zos.sysplex",
        "wextor.cics.ttx",   "wextor.ims.ttx",   "wextor.cics.allctgprotocols",
        "wextor.db2.metrics"};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

/// Copies the sub-record(s) that the key names from a freshly parsed record.
void copyMainframeSubRecords(MainframeSensorProperties& target,
                             const MainframeSensorProperties& parsed, std::string_view key)
{
    if (key == "wextor.cics.mq") {
        target.cicsMq = parsed.cicsMq;
    } else if (key == "wextor.cics.tx") {
        target.cicsTransactions = parsed.cicsTransactions;
    } else if (key == "wextor.ims.mpr.mq") {
        target.imsMprMq = parsed.imsMprMq;
    } else if (key == "wextor.ims.tx") {
        target.imsTransactions = parsed.imsTransactions;
        target.imsMqTransactions = parsed.imsMqTransactions;
    } else if (key == "wextor.nodelimit") {
        target.nodeLimit = parsed.nodeLimit;
    } else if (key == "wextor.zos.sysplex") {
        target.sysplexCapture = parsed.sysplexCapture;
    } else if (key == "wextor.cics.ttx") {
        target.cicsTtx = parsed.cicsTtx;
    } else if (key == "wextor.ims.ttx") {
        target.imsTtx = parsed.imsTtx;
    } else if (key == "wextor.cics.allctgprotocols") {
        target.allCtgProtocols = parsed.allCtgProtocols;
    } else if (key == "wextor.db2.metrics") {
        target.db2Metrics = parsed.db2Metrics;
    }
}

void parseOpenTracingFlags(OpenTracingSensorProperties& properties, const rapidjson::Value& entry)
{
    properties.enabled = true;
    properties.capture = true;
    properties.envoyIstioSidecarMonitoringEnabled = false;
    properties.clientServerDetectionEnabled = false;
    const auto list = entry.FindMember("sensorProperties");
    if (list == entry.MemberEnd() || !list->value.IsArray() || list->value.Empty() ||
        !list->value[0].IsObject()) {
        return;
    }
    const rapidjson::Value& first = list->value[0];
    properties.enabled = rapidjsonutil::getBool(entry, true, "enabled");
    properties.capture = rapidjsonutil::getBool(entry, true, "capture");
    if (rapidjsonutil::getString(first, "opentracingSensorPropertyType") == "ENVOY") {
        properties.envoyIstioSidecarMonitoringEnabled =
            rapidjsonutil::getBool(first, false, "envoyIstioSidecarMonitoringEnabled");
        properties.clientServerDetectionEnabled =
            rapidjsonutil::getBool(first, false, "clientServerDetectionEnabled");
    }
}

/// The OpenTracing record of an update: the debug switch and the truncation limits come from
/// the runtime properties.
OpenTracingSensorProperties openTracingFromRuntime(util::Log* log,
                                                   util::RuntimeConfig& runtimeConfig)
{
    OpenTracingSensorProperties properties;
    properties.debugOpenTracing =
        runtimeConfig.registerBoolean("debugOpenTracingNative", false).get();
    const std::int64_t standard =
        std::max(0, runtimeConfig.registerInteger("sensor.stringTruncationLimit", 250).get());
    const std::int64_t webrequest = std::max(
        0, runtimeConfig.registerInteger("sensor.stringTruncationLimit.webrequest", 250).get());
    if (properties.debugOpenTracing && util::Log::isLoggable(log, util::Log::LEVEL_DEBUG) &&
        (standard != properties.standardStringTruncationLimit ||
         webrequest != properties.webrequestStringTruncationLimit)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG,
                                "Using standardStringTruncationLimit limit {} and "
                                "webrequestStringTruncationLimit limit {}",
                                standard, webrequest);
    }
    properties.standardStringTruncationLimit = standard;
    properties.webrequestStringTruncationLimit = webrequest;
    return properties;
}

void updateCloudEventsConfig(util::Log* log, util::RuntimeConfig& runtimeConfig,
                             const rapidjson::Value& root, const rapidjson::Value& entry,
                             bool incoming,
                             std::atomic<SensorConfiguration::CloudEventsConfigPtr>& target)
{
    const cloudevents::LogComponentVerbose component(log, runtimeConfig);
    const std::string defaultRules =
        runtimeConfig
            .registerString("cloudeventsContentTypeToParserTypeRules",
                            std::string(cloudevents::config::DEFAULT_CONTENT_TYPE_RULES))
            .get();
    auto [config, result] = cloudevents::config::parseRuntimeConfig(
        component, rapidjsonutil::Extractor(root, entry), defaultRules);
    // A rejected entry is stored as well: it holds the sensor key and the text the server sent.
    target.store(std::move(config));

    const std::string text = fmt::format("{}", result);
    std::atomic<std::uint32_t>& last = incoming ? g_lastIncomingReport : g_lastOutgoingReport;
    if (last.exchange(reportHash(text)) != reportHash(text) &&
        util::Log::isLoggable(log, util::Log::LEVEL_INFO)) {
        util::Log::logFormatted(
            log, util::Log::LEVEL_INFO,
            "{} cloudvents: parseRuntimeConfig: {} (suppressing message until it changes)",
            incoming ? "incoming" : "outgoing", text);
    }
}

} // namespace

SensorConfiguration::SensorConfiguration()
{
    // A first successful incoming parse is nothing to report.
    g_lastIncomingReport.store(reportHash("Success"));
}

template <typename T>
T SensorConfiguration::readLocked(const T& member) const
{
    const util::LockedScope<const T> scope(lock, member, true);
    return *scope;
}

std::set<std::string> SensorConfiguration::getEnabledSensors() const
{
    return readLocked(enabledSensors);
}

std::set<std::string> SensorConfiguration::getCaptureSensors() const
{
    return readLocked(captureSensors);
}

std::set<std::string> SensorConfiguration::getEntrypointSensors() const
{
    return readLocked(entrypointSensors);
}

WebRequestSensorProperties SensorConfiguration::getWebRequestProperties() const
{
    return readLocked(webRequestProperties);
}

OpenTracingSensorProperties SensorConfiguration::getOpenTracingProperties() const
{
    return readLocked(openTracingProperties);
}

MainframeSensorProperties SensorConfiguration::getMainframeProperties() const
{
    return readLocked(mainframeProperties);
}

std::map<std::uint32_t, OpenTelemetryRuleSet> SensorConfiguration::getOpenTelemetryRules() const
{
    return readLocked(openTelemetryRules);
}

SensorConfiguration::CloudEventsConfigPtr SensorConfiguration::getIncomingCloudEventsConfig() const
{
    return incomingCloudEventsConfig.load();
}

SensorConfiguration::CloudEventsConfigPtr SensorConfiguration::getOutgoingCloudEventsConfig() const
{
    return outgoingCloudEventsConfig.load();
}

util::Result SensorConfiguration::updateFromRuntimeConfig(util::Log* log,
                                                          util::RuntimeConfig& runtimeConfig,
                                                          std::string_view json,
                                                          AgentCapabilities allowedCapabilities)
{
    try {
        rapidjson::Document document;
        if (const auto parsed = rapidjsonutil::parse(document, json); !parsed) {
            return util::Result(parsed.error().what());
        }
        const bool debug = runtimeConfig.registerBoolean("debugSensorConfigNative", false).get() &&
                           util::Log::isLoggable(log, util::Log::LEVEL_DEBUG);
        if (debug) {
            util::Log::logMessage(log, util::Log::LEVEL_DEBUG, "Sensor configuration:");
        }

        const rapidjson::Value* entries = nullptr;
        if (document.IsObject()) {
            const auto sensors = document.FindMember("knowledgeSensorConfigurations");
            if (sensors != document.MemberEnd() && sensors->value.IsObject()) {
                const auto found = sensors->value.FindMember("entries");
                if (found != sensors->value.MemberEnd()) {
                    entries = &found->value;
                }
            }
        }
        if (entries == nullptr) {
            return util::Result("SensorConfiguration: Missing the member "
                                "`/knowledgeSensorConfigurations/entries`.");
        }
        if (!entries->IsArray()) {
            return util::Result("SensorConfiguration: `entries` is not an array.");
        }

        std::set<std::string> enabled;
        std::set<std::string> capture;
        std::set<std::string> entrypoint;
        WebRequestSensorProperties webRequest;
        std::map<std::uint32_t, OpenTelemetryRuleSet> openTelemetry;
        OpenTracingSensorProperties openTracing = openTracingFromRuntime(log, runtimeConfig);
        MainframeSensorProperties mainframe = getMainframeProperties();
        const bool bizEventsAllowed =
            (allowedCapabilities & capabilityBit(AgentCapability::BizEvents)) != 0;

        for (const rapidjson::Value& entry : entries->GetArray()) {
            if (!entry.IsObject()) {
                continue;
            }
            const std::string key = rapidjsonutil::getString(entry, "sensorKey");
            if (key.empty()) {
                continue;
            }
            const bool isEnabled = rapidjsonutil::getBool(entry, false, "enabled");
            const bool isCapture = rapidjsonutil::getBool(entry, false, "capture");
            const bool isEntrypoint = rapidjsonutil::getBool(entry, false, "entrypoint");
            const bool isBizEvents =
                key == INCOMING_CLOUD_EVENTS_KEY || key == OUTGOING_CLOUD_EVENTS_KEY;
            if (isEnabled && (!isBizEvents || bizEventsAllowed)) {
                enabled.insert(key);
            }
            if (isCapture) {
                capture.insert(key);
            }
            if (isEntrypoint) {
                entrypoint.insert(key);
            }
            if (debug) {
                util::Log::logPrintf(log, util::Log::LEVEL_DEBUG,
                                     "  Sensor[enabled=%d, capture=%d, entrypoint=%d, %s]",
                                     isEnabled ? 1 : 0, isCapture ? 1 : 0, isEntrypoint ? 1 : 0,
                                     key.c_str());
            }

            if (key == WEB_REQUEST_KEY) {
                parseWebRequestProperties(webRequest, entry);
            } else if (key == OPEN_TRACING_KEY) {
                parseOpenTracingFlags(openTracing, entry);
            } else if (isMainframeKey(key)) {
                MainframeSensorProperties parsed;
                parseMainframeProperties(parsed, entry, key);
                copyMainframeSubRecords(mainframe, parsed, key);
            } else if (key == GO_OPEN_TELEMETRY_KEY || key == PHP_OPEN_TELEMETRY_KEY) {
                parseOpenTelemetryRules(
                    openTelemetry[key == GO_OPEN_TELEMETRY_KEY ? AGENT_TYPE_GO : AGENT_TYPE_PHP],
                    entry, log);
            } else if (isBizEvents) {
                const bool incoming = key == INCOMING_CLOUD_EVENTS_KEY;
                updateCloudEventsConfig(log, runtimeConfig, document, entry, incoming,
                                        incoming ? incomingCloudEventsConfig
                                                 : outgoingCloudEventsConfig);
            }
        }

        const std::lock_guard<util::AtomicReadWriteLock> guard(lock);
        enabledSensors.swap(enabled);
        captureSensors.swap(capture);
        entrypointSensors.swap(entrypoint);
        std::swap(webRequestProperties, webRequest);
        std::swap(openTelemetryRules, openTelemetry);
        openTracingProperties = openTracing;
        mainframeProperties = std::move(mainframe);
        return {};
    } catch (const std::exception& e) {
        return util::Result(fmt::format("SensorConfiguration: {}", e.what()));
    } catch (...) {
        return util::Result("SensorConfiguration: unknown exception");
    }
}

} // namespace agent
