#pragma once

#include <util/Log.h>

#include <utility>

namespace agent::communication::dispatcher::detail {

/// Formats and writes only when the log takes the level.
template <typename... Args>
void logAt(util::Log* log, int level, fmt::format_string<Args...> format, Args&&... args) noexcept
{
    if (util::Log::isLoggable(log, level)) {
        util::Log::logFormatted(log, level, format, std::forward<Args>(args)...);
    }
}

} // namespace agent::communication::dispatcher::detail
