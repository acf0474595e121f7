#pragma once

namespace util {
class Log;
} // namespace util

namespace basics::logging {

/// Writes "label ....... value" with the value starting in column width + 1: the label, a
/// blank and dots fill width - 1 columns (a longer label is cut), then a blank and the
/// printf-formatted value. Tests the threshold first; the log must not be null.
void logIndented(util::Log* log, int level, int width, const char* label, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

} // namespace basics::logging
