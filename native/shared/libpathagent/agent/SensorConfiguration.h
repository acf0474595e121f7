#pragma once

// The agent's parsed view of the knowledge-sensor part of the runtime configuration.

#include <agent/AgentCapability.h>
#include <agent/OpenTelemetryRuleSet.h>
#include <agent/SensorProperties.h>
#include <cloudevents/config/RuntimeConfig.h>

#include <rapidjsonutil/RapidJson.h>
#include <util/AtomicReadWriteLock.h>
#include <util/Result.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent {

/// Which knowledge sensors the server enabled, which capture and which create entry points, with
/// the property records of the sensor families. Rebuilt from each runtime configuration; readers
/// on other threads go through the accessors.
class SensorConfiguration {
public:
    /// Agent types of the OpenTelemetry rule sets.
    static constexpr std::uint32_t AGENT_TYPE_GO = 19;
    static constexpr std::uint32_t AGENT_TYPE_PHP = 10;

    using CloudEventsConfigPtr = std::shared_ptr<const cloudevents::config::RuntimeConfig>;

    SensorConfiguration();
    SensorConfiguration(const SensorConfiguration&) = delete;
    SensorConfiguration& operator=(const SensorConfiguration&) = delete;
    virtual ~SensorConfiguration() = default;

    /// Rebuilds the record from the runtime-configuration text. A text that is not JSON or lacks
    /// "knowledgeSensorConfigurations"/"entries" fails with the error text and changes nothing;
    /// faults inside an entry only drop what cannot be read. log may be null.
    util::Result updateFromRuntimeConfig(util::Log* log, util::RuntimeConfig& runtimeConfig,
                                         std::string_view json,
                                         AgentCapabilities allowedCapabilities);

    // Readers: copies taken under the shared lock.
    std::set<std::string> getEnabledSensors() const;
    std::set<std::string> getCaptureSensors() const;
    std::set<std::string> getEntrypointSensors() const;
    WebRequestSensorProperties getWebRequestProperties() const;
    OpenTracingSensorProperties getOpenTracingProperties() const;
    MainframeSensorProperties getMainframeProperties() const;
    std::map<std::uint32_t, OpenTelemetryRuleSet> getOpenTelemetryRules() const;
    CloudEventsConfigPtr getIncomingCloudEventsConfig() const;
    CloudEventsConfigPtr getOutgoingCloudEventsConfig() const;

    /// Replaces the rule set with the rules of an OpenTelemetry sensor entry; an entry without a
    /// properties object leaves it untouched. Faulty rules are dropped with a warning (log may
    /// be null).
    static void parseOpenTelemetryRules(OpenTelemetryRuleSet& ruleSet,
                                        const rapidjson::Value& entry, util::Log* log);
    /// Appends the matchers of one rule object; false at the first faulty matcher (those
    /// appended before stay).
    static bool parseSpanMatchers(std::vector<SpanMatcher>& matchers, const rapidjson::Value& rule);

    /// Resets the record and fills it from a web-request sensor entry; never fails.
    static void parseWebRequestProperties(WebRequestSensorProperties& properties,
                                          const rapidjson::Value& entry);
    /// Resets the whole record and fills the sub-record(s) that the sensor key names.
    static void parseMainframeProperties(MainframeSensorProperties& properties,
                                         const rapidjson::Value& entry, std::string_view sensorKey);
    /// The member's "min" and "max" (-1 each when absent or not an object).
    static IntRange readIntRange(const rapidjson::Value& object, std::string_view name);
    /// The member's matcher, or the default matcher when it is missing or not an object.
    static StringMatcher readStringMatcher(const rapidjson::Value& object, std::string_view name);

private:
    template <typename T>
    T readLocked(const T& member) const;

    std::set<std::string> enabledSensors;
    std::set<std::string> captureSensors;
    std::set<std::string> entrypointSensors;
    WebRequestSensorProperties webRequestProperties;
    OpenTracingSensorProperties openTracingProperties;
    MainframeSensorProperties mainframeProperties;
    std::map<std::uint32_t, OpenTelemetryRuleSet> openTelemetryRules;
    std::atomic<CloudEventsConfigPtr> incomingCloudEventsConfig;
    std::atomic<CloudEventsConfigPtr> outgoingCloudEventsConfig;
    mutable util::AtomicReadWriteLock lock;
};

} // namespace agent
