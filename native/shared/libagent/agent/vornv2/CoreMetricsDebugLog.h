#pragma once

// The debug lines of the vorn v2 system providers and agent resources: one runtime integer,
// debugLogVornV2CoreMetricsNative, whose bits switch categories of lines on and off.

#include <basics/logging/DebugLogger.h>
#include <util/RuntimeProperty.h>

#include <cstdint>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent::vornv2 {

/// The bit of the resource-attribute lines of resources and providers.
inline constexpr std::int32_t DEBUG_RESOURCE_ATTRIBUTES = 2;

/// On while the property holds the category's bit; the property is read at every use.
struct CoreMetricsDebugSwitch {
    util::RuntimeIntegerProperty property;
    std::int32_t bit = 0;

    bool get() const { return (property.get() & bit) != 0; }
};

using CoreMetricsDebugLogger = basics::logging::DebugLogger<CoreMetricsDebugSwitch>;

/// Registers debugLogVornV2CoreMetricsNative (default 0) and gates the log by the bit.
CoreMetricsDebugLogger makeCoreMetricsDebugLogger(util::Log* log, util::RuntimeConfig& runtime,
                                                  std::int32_t bit);

/// The log while the category is on and the log admits debug lines; else null.
util::Log* debugLogOf(const CoreMetricsDebugLogger& logger);

} // namespace agent::vornv2
