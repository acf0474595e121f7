#include <util/BaseException.h>

#include <util/Environment.h>
#include <util/ThrowWithLocation.h>
#include <util/stacktrace/ExceptionTraceHook.h>

#include <fmt/format.h>

#include <cstring>
#include <utility>

namespace util {

namespace {

constexpr int kMaxTraceFrames = 256;
constexpr const char* kTraceLinePrefix = "  at ";

std::string messageOf(const char* message)
{
    return message != nullptr ? std::string(message) : std::string();
}

} // namespace

BaseException::BaseException(const char* message) : m_message(messageOf(message)) {}

BaseException::BaseException(const std::string& message) : m_message(message) {}

BaseException::BaseException(std::string&& message) noexcept : m_message(std::move(message)) {}

BaseException::~BaseException() = default;

const char* BaseException::getName() const noexcept
{
    return "BaseException";
}

const char* BaseException::what() const noexcept
{
    const detail::ThrowLocation* location = detail::findThrowLocation(*this);
    std::string text = fmt::format("{}: {} at {}:{} at {}", getName(), m_message,
                                   location != nullptr ? location->getFile() : "(unknown)",
                                   location != nullptr ? location->getLine() : -1,
                                   location != nullptr ? location->getFunction() : "(unknown)");
    if (m_stackTrace) {
        const stacktrace::ExceptionTraceHook* hook = stacktrace::getExceptionTraceHook();
        if (hook != nullptr && hook->format != nullptr) {
            try {
                std::string frames =
                    hook->format(*m_stackTrace, kTraceLinePrefix, /*demangle=*/true,
                                 /*fullPaths=*/false);
                text += '\n';
                text += frames;
            } catch (...) {
                // The text without frames still says what failed and where.
            }
        }
    }
    m_whatText = std::move(text);
    return m_whatText.c_str();
}

bool BaseException::isStackTraceEnabled()
{
    static const bool enabled =
        detail::isStackTraceSwitchOn(util::getenv("ZQ_ENABLE_EXCEPTION_STACKTRACES"));
    return enabled;
}

std::string getExceptionMessage(const std::exception& exception)
{
    if (const auto* base = dynamic_cast<const BaseException*>(&exception)) {
        return base->getMessage();
    }
    return exception.what();
}

namespace detail {

bool isStackTraceSwitchOn(const char* value) noexcept
{
    return value != nullptr && std::strcmp(value, "true") == 0;
}

const ThrowLocation* findThrowLocation(const BaseException& exception) noexcept
{
    return dynamic_cast<const ThrowLocation*>(&exception);
}

// Not inlined, so that its own frame is there to be left out of the trace.
[[gnu::noinline]] void attachStackTrace(BaseException& exception, int skip) noexcept
{
    const stacktrace::ExceptionTraceHook* hook = stacktrace::getExceptionTraceHook();
    if (hook == nullptr || hook->capture == nullptr) {
        return;
    }
    try {
        std::shared_ptr<stacktrace::StackTrace> trace = hook->capture(skip + 1, kMaxTraceFrames);
        if (trace) {
            exception.m_stackTrace = std::move(trace);
        }
    } catch (...) {
        // A trace is a bonus: failing to capture one must never stop the throw.
    }
}

} // namespace detail

} // namespace util
