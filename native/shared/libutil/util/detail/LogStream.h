#pragma once

#include <util/Log.h>

#include <ostream>
#include <sstream>

namespace util::detail {

/// Collects one line streamed in by a ZQ_LOG_STREAM statement and writes it when the statement
/// ends. Never throws out of its destructor.
class LogStream {
public:
    LogStream(Log* log, int level) : m_log(log), m_level(level) {}
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;
    ~LogStream();

    template <typename T>
    LogStream& operator<<(const T& value)
    {
        m_stream << value;
        return *this;
    }

    LogStream& operator<<(std::ostream& (*manipulator)(std::ostream&))
    {
        m_stream << manipulator;
        return *this;
    }

    std::ostream& stream() noexcept { return m_stream; }

private:
    Log* m_log;
    int m_level;
    std::ostringstream m_stream;
};

} // namespace util::detail

/// ZQ_LOG_STREAM(log, level) << "text " << value;
/// The stream exists, and the operands are evaluated, only when the level passes. `log` is
/// evaluated twice.
#define ZQ_LOG_STREAM(log, level)                                                                  \
    if (!::util::Log::isLoggable((log), (level))) {                                                \
    } else                                                                                         \
        ::util::detail::LogStream((log), (level))
