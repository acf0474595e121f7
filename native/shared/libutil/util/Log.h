#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdarg>
#include <string>

namespace util {

class Log;

namespace detail {

/// Where a `{}`-style call delivers its text (and, on a formatting failure, its warning).
using LogSink = void (*)(void* target, const char* text, int level);

/// The one out-of-line formatting step behind every `{}`-style call: formats, hands the text to
/// the sink, and turns a std::exception into the "LOG EXCEPTION" warning through the same sink.
/// Nothing escapes. Cold, as every entry of the log below: the compiler then moves the branches
/// that lead to a line, with the building of its arguments, out of the code a request runs.
[[gnu::cold]] void logFormattedTo(LogSink sink, void* target, int level, fmt::string_view format,
                                  fmt::format_args args) noexcept;

void writeToLog(void* log, const char* text, int level);

} // namespace detail

/// The abstract logger. A message of level L passes when L >= the threshold. `log` runs the
/// pipeline filter -> format -> write and never throws; concrete logs override the steps and
/// serialise their own work (the base has no lock).
class Log {
public:
    static constexpr int LEVEL_FINEST = 0;
    static constexpr int LEVEL_FINER = 1;
    static constexpr int LEVEL_FINE = 2;
    static constexpr int LEVEL_CONFIG = 3;
    static constexpr int LEVEL_INFO = 4;
    static constexpr int LEVEL_WARNING = 5;
    static constexpr int LEVEL_SEVERE = 6;
    static constexpr int LEVEL_DEBUG = 7;
    static constexpr int LEVEL_NONE = 8;

    explicit Log(int level = LEVEL_INFO) noexcept : m_level(level) {}
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    virtual ~Log();

    /// Writes one message whatever the threshold; a failing step is handed to handleLogFailure.
    virtual void log(const char* message, int level, int category);
    /// Called with the failure text when a step of `log` threw.
    virtual void handleLogFailure(const char* error, const char* message, int level, int category);
    /// True consumes the message: nothing is written.
    virtual bool filter(const char* message, int level, int category);
    virtual std::string format(const char* message, int level, int category);
    virtual void write(const std::string& line, int level);

    int getLevel() const noexcept { return m_level.load(std::memory_order_relaxed); }
    void setLevel(int level) noexcept { m_level.store(level, std::memory_order_relaxed); }

    static bool isLoggable(const Log* log, int level) noexcept
    {
        return log != nullptr && level >= log->getLevel();
    }

    /// Writes the message when the level passes (log must not be null).
    [[gnu::cold]] static void logMessage(Log* log, int level, const char* message);

    /// printf-style (the library's own engine); tests the threshold before formatting.
    [[gnu::cold]] static void logPrintf(Log* log, int level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    /// Tests the threshold, formats, writes. Running out of memory while formatting becomes a
    /// severe line; other exceptions pass to the caller.
    void vlog(int level, int category, const char* format, va_list args)
        __attribute__((format(printf, 4, 0)));

    /// `{}`-style; does not test the threshold: callers test isLoggable first so that nothing is
    /// formatted for a disabled level. Never throws.
    template <typename... Args>
    [[gnu::cold]] static void logFormatted(Log* log, int level, fmt::format_string<Args...> format,
                                           Args&&... args) noexcept
    {
        detail::logFormattedTo(&detail::writeToLog, log, level, format,
                               fmt::make_format_args(args...));
    }

    /// Reports the exception being handled as a warning; call only inside a catch handler.
    /// Never throws.
    [[gnu::cold]] static void logUnexpectedException(Log* log, const char* operation) noexcept;

protected:
    /// Read without a lock by every level test; a change needs no ordering with anything else.
    std::atomic<int> m_level;
};

} // namespace util
