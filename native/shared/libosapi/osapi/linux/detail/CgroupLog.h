#pragma once

// Logging helpers of the cgroup code: messages open with the reporting function's name.

#include <util/Log.h>
#include <util/detail/PrettyFunction.h>

#include <fmt/format.h>

#include <utility>

/// The qualified name of the enclosing function, without return type and parameters.
#define ZQ_CGROUP_FUNCTION util::detail::shortFunctionName(__PRETTY_FUNCTION__)
/// The class or namespace of the enclosing function.
#define ZQ_CGROUP_SCOPE util::detail::classNameOfPrettyFunction(__PRETTY_FUNCTION__)

namespace osapi::linux::detail {

/// Formats and writes only when the log exists and takes the level.
template <typename... Args>
void logAt(util::Log* log, int level, fmt::format_string<Args...> format, Args&&... args) noexcept
{
    if (util::Log::isLoggable(log, level)) {
        util::Log::logFormatted(log, level, format, std::forward<Args>(args)...);
    }
}

template <typename... Args>
void logDebug(util::Log* log, fmt::format_string<Args...> format, Args&&... args) noexcept
{
    logAt(log, util::Log::LEVEL_DEBUG, format, std::forward<Args>(args)...);
}

} // namespace osapi::linux::detail
