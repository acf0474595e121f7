/*
 * Builds a debug logger gated by one bit of a runtime integer and unwraps it for callers that take
 * a plain log pointer.
 */
#include <agent/vornv2/CoreMetricsDebugLog.h>

#include <util/Log.h>
#include <util/RuntimeConfig.h>

namespace agent::vornv2 {

CoreMetricsDebugLogger makeCoreMetricsDebugLogger(util::Log* log, util::RuntimeConfig& runtime,
                                                  std::int32_t bit)
{
    // The logger keeps the property itself, not its value, so a changed setting acts without
    // building a new logger.
    return CoreMetricsDebugLogger(
        log, CoreMetricsDebugSwitch{
                 runtime.registerIntegerProperty({"debugLogVornV2CoreMetricsNative", 0}), bit});
}

util::Log* debugLogOf(const CoreMetricsDebugLogger& logger)
{
    util::Log* log = logger.getLog();
    return util::Log::isLoggable(log, util::Log::LEVEL_DEBUG) ? log : nullptr;
}

} // namespace agent::vornv2
