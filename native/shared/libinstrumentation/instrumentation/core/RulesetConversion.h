#pragma once

// The server's custom rule set message turned into instrumentation::core::Ruleset, its hash
// and its file. The converters read protobuf-c records as unpacked (or built in place); a
// method rule without a usable visibility fails the whole conversion, so the caller never
// keeps a partly converted rule set.

#include <instrumentation/core/Ruleset.h>

#include <protocols/messages/configuration/Ruleset.pb-c.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace instrumentation::core {

/// Short type names of argument rules and the .NET type names that replace them for .NET
/// sensors; built on first use and kept for the life of the process.
const std::unordered_map<std::string_view, std::string_view>& dotNetTypeNames();

/// Sets the revision and appends one sensor definition per sensor, in message order.
/// util::NotImplementedException when a method rule has no usable visibility.
void convertRuleset(Ruleset& ruleset, const Protocols__Messages__Configuration__Ruleset& message);

SensorDefinition convertSensor(const Protocols__Messages__Configuration__Sensor& message);
FileRule convertFileRule(const Protocols__Messages__Configuration__FileRule& message,
                         Technology technology);
ClassRule convertClassRule(const Protocols__Messages__Configuration__ClassRule& message,
                           Technology technology);
MethodRule convertMethodRule(const Protocols__Messages__Configuration__MethodRule& message,
                             Technology technology);
ArgumentRule convertArgumentRule(const Protocols__Messages__Configuration__ArgumentRule& message,
                                 Technology technology);
AnnotationRule
convertAnnotationRule(const Protocols__Messages__Configuration__AnnotationRule& message);

/// The MD5 digest (as two words in memory order) of the packed message with its revision sum
/// and retransform flag left out: a rule set the server only re-numbered hashes alike.
std::array<std::uint64_t, 2>
computeRulesetHash(const Protocols__Messages__Configuration__Ruleset& message);

/// Writes the packed message to the path atomically (a temporary file beside it, renamed into
/// place) with mode 0644. Throws util::AprException naming the file on failure.
void storeRuleset(const std::string& path,
                  const Protocols__Messages__Configuration__Ruleset& message);

} // namespace instrumentation::core
