#pragma once

#include <util/DebugLog.h>
#include <util/Log.h>

#include <fmt/format.h>

#include <utility>

namespace virtualization::detail {

/// A detector's diagnostic line: written only while the debug log's switch is on and its log
/// takes debug lines; a null debug log writes nothing.
template <typename... Args>
void debug(const util::DebugLog* debugLog, fmt::format_string<Args...> format, Args&&... args)
{
    if (util::DebugLog::isEnabled(debugLog, util::Log::LEVEL_DEBUG)) {
        util::DebugLog::logFormatted<Args...>(debugLog, util::Log::LEVEL_DEBUG, format,
                                              std::forward<Args>(args)...);
    }
}

/// A warning needs only the log's level, not the debug switch.
template <typename... Args>
void warn(const util::DebugLog* debugLog, fmt::format_string<Args...> format, Args&&... args)
{
    if (util::DebugLog::isEnabled(debugLog, util::Log::LEVEL_WARNING)) {
        util::DebugLog::logFormatted<Args...>(debugLog, util::Log::LEVEL_WARNING, format,
                                              std::forward<Args>(args)...);
    }
}

} // namespace virtualization::detail
