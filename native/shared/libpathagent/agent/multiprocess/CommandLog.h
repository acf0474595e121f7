#pragma once

// The debug lines of the commands: written only through a non-null log at debug level, so a
// switched-off debug log costs one pointer test and formats nothing.

#include <util/Log.h>

#include <fmt/format.h>

#include <utility>

namespace agent::multiprocess::commandlog {

template <typename... Args>
inline void debug(util::Log* log, fmt::format_string<Args...> format, Args&&... args) noexcept
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_DEBUG)) {
        util::Log::logFormatted(log, util::Log::LEVEL_DEBUG, format, std::forward<Args>(args)...);
    }
}

template <typename... Args>
inline void warning(util::Log* log, fmt::format_string<Args...> format, Args&&... args) noexcept
{
    if (util::Log::isLoggable(log, util::Log::LEVEL_WARNING)) {
        util::Log::logFormatted(log, util::Log::LEVEL_WARNING, format, std::forward<Args>(args)...);
    }
}

} // namespace agent::multiprocess::commandlog
