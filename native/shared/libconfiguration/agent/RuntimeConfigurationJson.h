#pragma once

#include <string_view>

namespace util {
class Log;
class RuntimeConfig;
} // namespace util

namespace agent {

class DebugFlags;

/// Applies a runtime configuration document (its "booleanMap", "longMap" and "stringMap") to
/// the runtime property store in replace mode: every property the document no longer names
/// goes back to its default unless a write of higher priority holds it. With logChanges each
/// change is logged at info (booleans, integers, then strings; secret string values hidden),
/// and, while the runtime boolean "debugDumpRuntimeConfigJsonNative" is true, the document
/// with its secret values hidden. Boolean changes of debug flag names are forwarded to the
/// debug flags (when given). An empty text does nothing; a text that does not parse changes
/// nothing and is logged at info. The configuration record's readFromJSON is this with its
/// own store, flags and log.
void applyRuntimeConfigurationJson(std::string_view text, util::RuntimeConfig& runtimeConfig,
                                   DebugFlags* debugFlags, util::Log* log, bool logChanges,
                                   int priority, bool alsoDefault);

} // namespace agent
