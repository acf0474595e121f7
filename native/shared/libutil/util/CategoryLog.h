#pragma once

#include <util/Log.h>

namespace util {

/// A log bound to one category, for layers whose lines carry their own label. The log may be
/// null; then nothing is loggable and nothing is written.
class CategoryLog {
public:
    CategoryLog(Log* log, int category) noexcept : m_log(log), m_category(category) {}

    bool isLoggable(int level) const noexcept { return Log::isLoggable(m_log, level); }

    /// Writes the message under the bound category; does not test the threshold.
    void write(const char* message, int level) const;

    Log* getLog() const noexcept { return m_log; }
    int getCategory() const noexcept { return m_category; }

private:
    Log* m_log;
    int m_category;
};

inline bool isLogLevelEnabled(const CategoryLog* log, int level) noexcept
{
    return log != nullptr && log->isLoggable(level);
}

namespace detail {
void writeToCategoryLog(void* log, const char* text, int level);
} // namespace detail

/// `{}`-style under the bound category; callers test the level first. Never throws.
template <typename... Args>
void logFormatted(const CategoryLog& log, int level, fmt::format_string<Args...> format,
                  Args&&... args) noexcept
{
    detail::logFormattedTo(&detail::writeToCategoryLog, const_cast<CategoryLog*>(&log), level,
                           format, fmt::make_format_args(args...));
}

} // namespace util
