#pragma once

#include <exception>
#include <memory>
#include <string>

namespace util {

namespace stacktrace {
class StackTrace;
} // namespace stacktrace

class BaseException;

namespace detail {
void attachStackTrace(BaseException& exception, int skip) noexcept;
} // namespace detail

/// Root of the agent's exceptions: failures that the caller is not expected to handle on the
/// spot. Thrown through util::throwWithLocation, an exception also knows the function, file
/// and line of its throw and, with exception stack traces switched on, the stack there;
/// what() puts all of it into one text for the log line of whoever catches it.
class BaseException : public std::exception {
public:
    /// A null text counts as empty.
    explicit BaseException(const char* message);
    explicit BaseException(const std::string& message);
    explicit BaseException(std::string&& message) noexcept;

    BaseException(const BaseException&) = default;
    BaseException(BaseException&&) noexcept = default;
    BaseException& operator=(const BaseException&) = default;
    BaseException& operator=(BaseException&&) noexcept = default;
    ~BaseException() override;

    /// "<name>: <message> at <file>:<line> at <function>", then the stack trace, if any, one
    /// frame per line. Without a throw location the file and function read "(unknown)" and
    /// the line -1. The text lives until the next call on this object or its destruction;
    /// two threads must not call it on one object at once.
    const char* what() const noexcept override;

    /// The class name for what().
    virtual const char* getName() const noexcept;

    /// The text given at construction, without name, location or trace.
    const std::string& getMessage() const noexcept { return m_message; }

    /// Shared between copies; empty unless the throw captured one.
    const std::shared_ptr<stacktrace::StackTrace>& getStackTrace() const noexcept
    {
        return m_stackTrace;
    }

    /// Whether throws capture stack traces: ZQ_ENABLE_EXCEPTION_STACKTRACES set to exactly
    /// "true", read once per process on the first call.
    static bool isStackTraceEnabled();

private:
    friend void detail::attachStackTrace(BaseException& exception, int skip) noexcept;

    std::string m_message;
    mutable std::string m_whatText;
    std::shared_ptr<stacktrace::StackTrace> m_stackTrace;
};

/// The plain message of any exception: a BaseException's message alone, else what().
std::string getExceptionMessage(const std::exception& exception);

namespace detail {
/// The value of ZQ_ENABLE_EXCEPTION_STACKTRACES that switches traces on: "true" exactly.
bool isStackTraceSwitchOn(const char* value) noexcept;
} // namespace detail

} // namespace util
