#pragma once

#include <util/DebugLog.h>

#include <fmt/format.h>

#include <utility>

namespace virtualization::detail {

/// A detector's diagnostic line: written at debug level only while the debug log is on, so
/// that nothing is formatted otherwise. The log may be null.
template <typename... Args>
void debugLine(const util::DebugLog* debugLog, fmt::format_string<Args...> format,
               Args&&... args)
{
    if (util::DebugLog::isEnabled(debugLog, util::Log::LEVEL_DEBUG)) {
        util::DebugLog::logFormatted(debugLog, util::Log::LEVEL_DEBUG, format,
                                     std::forward<Args>(args)...);
    }
}

} // namespace virtualization::detail
