#pragma once

// What an application set up for OpenTelemetry says about itself in OTEL_SERVICE_NAME and
// OTEL_RESOURCE_ATTRIBUTES: read once at agent start and attached to the traces as resource
// attributes.

#include <util/HashableString.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace util {
class Log;
} // namespace util

namespace agent {

/// Key-value pairs (US-ASCII texts): the service name first, then the resource attributes in
/// the variable's order.
using OpenTelemetryPairs = std::vector<std::pair<util::HashableString, util::HashableString>>;

/// Null when there is no data: both variables empty, or one item malformed.
using OpenTelemetryData = std::unique_ptr<OpenTelemetryPairs>;

/// Reads both variables (util::getenv) and parses them; logs what it read at info. Throws
/// only when memory runs out.
OpenTelemetryData readOpenTelemetryData(util::Log* log);

/// Trims both texts; null when both are then empty, and null with a warning when an item is
/// malformed: one bad item discards everything, the service name included.
OpenTelemetryData parseOpenTelemetryData(util::Log* log, const std::string& serviceName,
                                         const std::string& resourceAttributes);

/// {"service.name", serviceName} when that is set, then every "key=value" item of the
/// comma-separated list, trimmed; a "service.name" item gives way to a set serviceName.
/// Values are taken literally (no percent decoding). Throws std::invalid_argument for an item
/// that is not exactly one '=' between a non-empty key and value (an empty item too).
OpenTelemetryPairs parseResourceAttributes(const std::string& serviceName,
                                           const std::string& resourceAttributes);

} // namespace agent
