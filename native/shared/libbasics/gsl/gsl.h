#pragma once

// Contract checks and non-null pointers in the style of the guideline support library, with
// one difference that matters inside a host process: a broken contract throws
// gsl::fail_fast instead of terminating, so the caller (ultimately an exported function that
// catches everything) decides what happens. Debian's GSL terminates and has no fail_fast.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace gsl {

/// A broken precondition, postcondition or non-null requirement.
class fail_fast : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

namespace details {

[[noreturn]] inline void failFast(const char* message)
{
    throw fail_fast(message);
}

} // namespace details

} // namespace gsl

#define ZQ_GSL_STRINGIFY_DETAIL(x) #x
#define ZQ_GSL_STRINGIFY(x) ZQ_GSL_STRINGIFY_DETAIL(x)
#define ZQ_GSL_CONTRACT_CHECK(type, cond)                                                          \
    ((cond) ? static_cast<void>(0)                                                                 \
            : ::gsl::details::failFast("GSL: " type " failure at " __FILE__                        \
                                       ": " ZQ_GSL_STRINGIFY(__LINE__)))

/// Throws gsl::fail_fast when the precondition does not hold.
#define Expects(cond) ZQ_GSL_CONTRACT_CHECK("Precondition", cond)
/// Throws gsl::fail_fast when the postcondition does not hold.
#define Ensures(cond) ZQ_GSL_CONTRACT_CHECK("Postcondition", cond)

namespace gsl {

/// A pointer (raw or smart) that is never null: constructing or assigning a null one throws
/// gsl::fail_fast. Copies only; a moved-from not_null would be null, so moving copies.
template <class T>
class not_null {
public:
    static_assert(std::is_convertible_v<decltype(std::declval<T>() != nullptr), bool>,
                  "T cannot be compared to nullptr.");

    template <class U, class = std::enable_if_t<std::is_convertible_v<U, T>>>
    constexpr not_null(U&& u) : m_ptr(std::forward<U>(u))
    {
        Expects(m_ptr != nullptr);
    }

    template <class U, class = std::enable_if_t<std::is_convertible_v<U, T>>>
    constexpr not_null(const not_null<U>& other) : not_null(other.get())
    {
    }

    not_null(const not_null&) = default;
    not_null& operator=(const not_null&) = default;

    not_null(std::nullptr_t) = delete;
    not_null& operator=(std::nullptr_t) = delete;

    constexpr const T& get() const noexcept { return m_ptr; }
    constexpr operator T() const { return get(); }
    constexpr decltype(auto) operator->() const { return get(); }
    constexpr decltype(auto) operator*() const { return *get(); }

    // Pointer arithmetic has no place on a single object.
    not_null& operator++() = delete;
    not_null& operator--() = delete;
    not_null operator++(int) = delete;
    not_null operator--(int) = delete;
    not_null& operator+=(std::ptrdiff_t) = delete;
    not_null& operator-=(std::ptrdiff_t) = delete;
    void operator[](std::ptrdiff_t) const = delete;

private:
    T m_ptr;
};

template <class T>
auto make_not_null(T&& t)
{
    return not_null<std::remove_cv_t<std::remove_reference_t<T>>>{std::forward<T>(t)};
}

template <class T, class U>
bool operator==(const not_null<T>& a, const not_null<U>& b) noexcept(noexcept(a.get() == b.get()))
{
    return a.get() == b.get();
}

} // namespace gsl
