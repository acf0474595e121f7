/*
 * Carries a message from the level tests to filter, format and write. The static printf-style
 * helpers and vlog test the threshold and then call the virtual log, which does not test it again.
 * Text in `{}` style goes through logFormattedTo and a sink instead, and writeToLog brings it to
 * the same log. The base steps let every message through and write nothing, so output depends on
 * overrides.
 */
#include <util/Log.h>

#include <basics/logging/FormatPrintf.h>

#include <exception>
#include <new>

namespace util {

namespace detail {

void logFormattedTo(LogSink sink, void* target, int level, fmt::string_view format,
                    fmt::format_args args) noexcept
{
    try {
        const std::string text = fmt::vformat(format, args);
        sink(target, text.c_str(), level);
    } catch (const std::exception& e) {
        // A broken format string or argument formatter must not cost the caller anything but
        // this one warning line.
        try {
            // Building the warning or calling the sink may throw again; the inner handler swallows
            // that, since an exception leaving a noexcept function terminates the process.
            const std::string warning =
                fmt::format("LOG EXCEPTION: '{}' with format string: '{}'", e.what(), format);
            sink(target, warning.c_str(), Log::LEVEL_WARNING);
        } catch (...) {
        }
    } catch (...) {
    }
}

void writeToLog(void* log, const char* text, int level)
{
    // logFormatted hands its log over untested, so a null one is dropped here.
    if (log != nullptr) {
        static_cast<Log*>(log)->log(text, level, 0);
    }
}

} // namespace detail

Log::~Log() = default;

void Log::log(const char* message, int level, int category)
{
    const char* error = nullptr;
    try {
        if (filter(message, level, category)) {
            return;
        }
        const std::string line = format(message, level, category);
        write(line, level);
        return;
    } catch (const std::bad_alloc&) {
        // Only a pointer to a literal is kept, so the report after the handlers needs no
        // allocation of its own.
        error = "bad_alloc";
    } catch (const std::exception& e) {
        // what() stays valid only inside the handler.
        try {
            handleLogFailure(e.what(), message, level, category);
        } catch (...) {
        }
        return;
    } catch (...) {
        error = "unknow error";
    }
    try {
        // An override of handleLogFailure may throw as well; swallowing it keeps log from
        // throwing.
        handleLogFailure(error, message, level, category);
    } catch (...) {
    }
}

void Log::handleLogFailure(const char*, const char*, int, int) {}

bool Log::filter(const char*, int, int)
{
    return false;
}

std::string Log::format(const char* message, int, int)
{
    return message;
}

void Log::write(const std::string&, int) {}

void Log::logMessage(Log* log, int level, const char* message)
{
    if (isLoggable(log, level)) {
        log->log(message, level, 0);
    }
}

void Log::logPrintf(Log* log, int level, const char* format, ...)
{
    if (!isLoggable(log, level)) {
        return;
    }
    va_list args;
    va_start(args, format);
    // va_end has to run on both ways out, because vlog lets exceptions other than bad_alloc
    // through.
    try {
        log->vlog(level, 0, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

void Log::vlog(int level, int category, const char* format, va_list args)
{
    // With a threshold of 5, a message of level 4 ends here before any formatting work.
    if (level < getLevel()) {
        return;
    }
    try {
        const std::string text = basics::logging::formatPrintf(format, args);
        log(text.c_str(), level, category);
    } catch (const std::bad_alloc&) {
        log("out of memory while formatting log message", LEVEL_SEVERE, category);
    }
}

void Log::logUnexpectedException(Log* log, const char* operation) noexcept
{
    try {
        // Outside a handler there is nothing to report, and a bare rethrow would terminate.
        const std::exception_ptr current = std::current_exception();
        if (!current) {
            return;
        }
        try {
            // Rethrowing recovers the type of the exception being handled, which gives access to
            // what() for standard ones.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            if (isLoggable(log, LEVEL_WARNING)) {
                logPrintf(log, LEVEL_WARNING, "Unexpected exception %s: %s", operation, e.what());
            }
        } catch (...) {
            if (isLoggable(log, LEVEL_WARNING)) {
                logPrintf(log, LEVEL_WARNING, "Unexpected non-standard exception %s", operation);
            }
        }
    } catch (...) {
    }
}

} // namespace util
