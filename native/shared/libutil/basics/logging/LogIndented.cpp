#include <basics/logging/LogIndented.h>

#include <basics/logging/FormatPrintf.h>
#include <util/Log.h>

#include <cstdarg>
#include <string>

namespace basics::logging {

void logIndented(util::Log* log, int level, int width, const char* label, const char* format, ...)
{
    if (!util::Log::isLoggable(log, level)) {
        return;
    }
    std::string line = label != nullptr ? label : "";
    line += ' ';
    // A width below 1 would ask for a negative length; it just leaves no room for the label.
    line.resize(width > 1 ? static_cast<std::size_t>(width - 1) : 0, '.');
    line += ' ';

    va_list args;
    va_start(args, format);
    try {
        line += formatPrintf(format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);

    if (util::Log::isLoggable(log, level)) {
        log->log(line.c_str(), level, 0);
    }
}

} // namespace basics::logging
