#pragma once

#include <util/RuntimeProperty.h>

namespace util {

class Log;
class RuntimeConfig;

/// Whether the fault-injection flag is on (registering it on first use); read anew at every
/// call. When it is on, a warning goes to `log` (may be null) if warnings pass its level.
bool isDebugFlagEnabled(Log* log, RuntimeConfig& config,
                        const RuntimePropertyDefinition<bool>& flag);

/// Throws InjectedFaultException when the flag is on; a no-op otherwise.
void injectExceptionIfDebugFlag(Log* log, RuntimeConfig& config,
                                const RuntimePropertyDefinition<bool>& flag);

} // namespace util
