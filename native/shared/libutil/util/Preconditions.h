#pragma once

#include <util/AssertionErrorException.h>
#include <util/IllegalArgumentException.h>
#include <util/IllegalStateException.h>
#include <util/IndexOutOfBoundsException.h>
#include <util/ThrowWithLocation.h>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace util::detail {

/// The pointer itself (an lvalue by reference, a temporary by value) when it is not null;
/// a null pointer throws IllegalArgumentException "Illegal argument", located here, with the
/// trace starting at the caller.
template <class Pointer>
inline std::conditional_t<std::is_lvalue_reference_v<Pointer>, Pointer,
                          std::remove_cvref_t<Pointer>>
requireNotNullImpl(Pointer&& pointer)
{
    if (pointer == nullptr) [[unlikely]] {
        throwWithLocation(IllegalArgumentException("Illegal argument"), __PRETTY_FUNCTION__,
                          __FILE__, __LINE__, 1);
    }
    return std::forward<Pointer>(pointer);
}

/// Throws IndexOutOfBoundsException "(<indexName>) which is <index> > (<boundName>) which is
/// <bound>", followed by "; <text>" when a text is given. The caller has decided that the
/// index is out of bounds.
[[noreturn]] void throwIndexOutOfBounds(const char* indexName, std::uint64_t index,
                                        const char* boundName, std::uint64_t bound,
                                        const char* text);

/// The assertion hook: with fast assertions switched on (ZQ_FAST_ASSERT) it aborts the
/// process with the condition and text; otherwise it returns the flag, 0.
int fastAssertFailed(const char* condition, const char* file, int line, const char* function,
                     const char* text) noexcept;

/// Throws AssertionErrorException "Assertion \"<condition>\" failed." followed by " <text>"
/// when a text is given, located at the assertion site.
[[noreturn]] void throwAssertionFailed(const char* condition, const char* text,
                                       const char* function, const char* file, int line);

} // namespace util::detail

/// Argument check: IllegalArgumentException with the condition's text. Never aborts.
#define UTIL_REQUIRE_ARGUMENT(condition)                                                           \
    do {                                                                                           \
        if (!(condition)) [[unlikely]] {                                                           \
            UTIL_THROW(::util::IllegalArgumentException(#condition));                              \
        }                                                                                          \
    } while (0)

/// State check: IllegalStateException with the condition's text. Never aborts.
#define UTIL_REQUIRE_STATE(condition)                                                              \
    do {                                                                                           \
        if (!(condition)) [[unlikely]] {                                                           \
            UTIL_THROW(::util::IllegalStateException(#condition));                                 \
        }                                                                                          \
    } while (0)

/// The pointer, or IllegalArgumentException "Illegal argument" when it is null.
#define UTIL_REQUIRE_NOT_NULL(pointer) ::util::detail::requireNotNullImpl(pointer)

/// Assertion with an optional text (null for none): aborts under fast assertions, else throws
/// AssertionErrorException.
#define UTIL_ASSERT_MSG(condition, text)                                                           \
    do {                                                                                           \
        if (!(condition)) [[unlikely]] {                                                           \
            ::util::detail::fastAssertFailed(#condition, __FILE__, __LINE__, __func__, (text));    \
            ::util::detail::throwAssertionFailed(#condition, (text), __PRETTY_FUNCTION__,          \
                                                 __FILE__, __LINE__);                              \
        }                                                                                          \
    } while (0)

#define UTIL_ASSERT(condition) UTIL_ASSERT_MSG(condition, nullptr)

/// Assertion whose message shows the condition as the given text (where callers or logs know
/// the condition by a spelling the formatter would change).
#define UTIL_ASSERT_TEXT(condition, conditionText)                                                 \
    do {                                                                                           \
        if (!(condition)) [[unlikely]] {                                                           \
            ::util::detail::fastAssertFailed((conditionText), __FILE__, __LINE__, __func__,        \
                                             nullptr);                                             \
            ::util::detail::throwAssertionFailed((conditionText), nullptr, __PRETTY_FUNCTION__,    \
                                                 __FILE__, __LINE__);                              \
        }                                                                                          \
    } while (0)
