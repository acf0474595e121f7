/*
 * Reads two debug booleans, registering both even when tracing is missing, and combines each with
 * the tracing capability into the flag that turns path creation or sending off.
 */
#include <correlation/CorrelationStartupConfig.h>

#include <util/RuntimeConfig.h>

namespace correlation {

void CorrelationStartupConfig::applyPathSwitches(util::RuntimeConfig& config,
                                                 bool tracingCapability)
{
    const bool noCreation = config.registerBoolean("debugDisablePathCreationNative", false).get();
    const bool noSending = config.registerBoolean("debugDisablePathSendingNative", false).get();
    pathCreationDisabled = noCreation || !tracingCapability;
    pathSendingDisabled = noSending || !tracingCapability;
}

} // namespace correlation
