#pragma once

// The agent's parsed view of the knowledge-sensor part of the runtime configuration.

#include <agent/OpenTelemetryRuleSet.h>
#include <agent/SensorProperties.h>

#include <rapidjsonutil/RapidJson.h>

#include <string_view>
#include <vector>

namespace util {
class Log;
}

namespace agent {

class SensorConfiguration {
public:
    SensorConfiguration() = default;
    SensorConfiguration(const SensorConfiguration&) = delete;
    SensorConfiguration& operator=(const SensorConfiguration&) = delete;
    virtual ~SensorConfiguration() = default;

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
};

} // namespace agent
