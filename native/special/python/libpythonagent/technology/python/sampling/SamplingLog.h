#pragma once

// The sampling code's log lines: formatted only when the log exists and takes the level (a
// debug logger hands out null while its switch is off).

#include <util/Log.h>

#include <utility>

namespace technology::python::sampling {

template <typename... Args>
void logIfLoggable(util::Log* log, int level, fmt::format_string<Args...> format,
                   Args&&... args) noexcept
{
    if (util::Log::isLoggable(log, level)) {
        util::Log::logFormatted(log, level, format, std::forward<Args>(args)...);
    }
}

} // namespace technology::python::sampling
