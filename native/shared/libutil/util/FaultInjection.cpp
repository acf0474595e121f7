#include <util/FaultInjection.h>

#include <util/InjectedFaultException.h>
#include <util/Log.h>
#include <util/RuntimeConfig.h>
#include <util/ThrowWithLocation.h>

#include <fmt/format.h>

namespace util {

bool isDebugFlagEnabled(Log* log, RuntimeConfig& config,
                        const RuntimePropertyDefinition<bool>& flag)
{
    const bool enabled = config.registerBooleanProperty(flag).get();
    if (enabled && Log::isLoggable(log, Log::LEVEL_WARNING)) {
        Log::logFormatted(log, Log::LEVEL_WARNING, "Fault injection debug flag '{}' is enabled.",
                          flag.name);
    }
    return enabled;
}

void injectExceptionIfDebugFlag(Log* log, RuntimeConfig& config,
                                const RuntimePropertyDefinition<bool>& flag)
{
    if (isDebugFlagEnabled(log, config, flag)) {
        UTIL_THROW(
            InjectedFaultException(fmt::format("Injected fault for debug flag '{}'.", flag.name)));
    }
}

} // namespace util
