#pragma once

// The debug lines of the OS measurements: written at level debug, only while the component's
// runtime switch is on, and formatted only then.

#include <basics/logging/DebugLogger.h>
#include <util/Log.h>
#include <util/RuntimeProperty.h>

#include <fmt/format.h>

#include <utility>

namespace osmetrics {

using DebugLogger = basics::logging::DebugLogger<util::RuntimeBooleanProperty>;

/// A logger without a log whose switch is off.
inline DebugLogger silentLogger()
{
    return DebugLogger(nullptr, util::RuntimeBooleanProperty());
}

/// Whether a debug line would be written now.
inline bool isDebugOn(const DebugLogger& logger)
{
    return util::Log::isLoggable(logger.getLog(), util::Log::LEVEL_DEBUG);
}

template <typename... Args>
void debugLine(const DebugLogger& logger, fmt::format_string<Args...> format, Args&&... args)
{
    util::Log* log = logger.getLog();
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, format, std::forward<Args>(args)...);
    }
}

} // namespace osmetrics
