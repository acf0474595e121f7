#pragma once

#include <util/BaseException.h>

#include <type_traits>
#include <utility>

namespace util {

namespace detail {

/// The function, file and line of a throw. Held by the thrown object beside the exception,
/// so that the exception itself stays a plain value that copies without its location.
class ThrowLocation {
public:
    /// The texts must have static storage (__PRETTY_FUNCTION__, __FILE__).
    ThrowLocation(const char* function, const char* file, int line) noexcept
        : m_function(function), m_file(file), m_line(line)
    {
    }
    virtual ~ThrowLocation() = default;

    const char* getFunction() const noexcept { return m_function; }
    const char* getFile() const noexcept { return m_file; }
    int getLine() const noexcept { return m_line; }

private:
    const char* m_function;
    const char* m_file;
    int m_line;
};

/// What throwWithLocation throws: the exception with its location. Handlers for E, for
/// BaseException and for std::exception catch it.
template <class E>
class LocatedException final : public E, public ThrowLocation {
public:
    template <class Exception>
    LocatedException(Exception&& exception, const char* function, const char* file, int line)
        : E(std::forward<Exception>(exception)), ThrowLocation(function, file, line)
    {
    }
};

/// The location of a thrown exception, null for one that was not thrown through
/// throwWithLocation or was copied out of the thrown object.
const ThrowLocation* findThrowLocation(const BaseException& exception) noexcept;

} // namespace detail

/// The standard way to throw the agent's exceptions: attaches the throwing function's full
/// signature, the file and the line and, when switched on, a stack trace starting at the
/// code that detected the failure; skip counts the helper frames between that code and this
/// call (0 at a direct throw site). Throwing never logs.
template <class E>
[[noreturn, gnu::noinline]] void throwWithLocation(E&& exception, const char* function,
                                                   const char* file, int line, int skip)
{
    using Exception = std::remove_cvref_t<E>;
    static_assert(std::is_base_of_v<BaseException, Exception>,
                  "throwWithLocation throws BaseException and its subclasses");
    if (BaseException::isStackTraceEnabled()) {
        detail::attachStackTrace(exception, skip + 1);
    }
    throw detail::LocatedException<Exception>(std::forward<E>(exception), function, file, line);
}

} // namespace util

/// Throws the exception with the location of the macro's use.
#define UTIL_THROW(exception)                                                                      \
    ::util::throwWithLocation((exception), __PRETTY_FUNCTION__, __FILE__, __LINE__, 0)
