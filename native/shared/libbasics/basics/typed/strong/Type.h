#pragma once

// Strong integer types: a value of a given representation that does not mix with plain
// numbers or with strong types of other tags, so a byte count can't be passed where a page
// count is expected.

#include <compare>
#include <type_traits>

namespace basics::typed::strong {

/// Skill: the value counts units of something; values of one type add and subtract, and
/// scale by a plain number.
struct Unit {};

template <typename Tag, typename T, typename... Skills>
class Type {
public:
    using value_type = T;
    static constexpr bool IS_UNIT = (std::is_same_v<Skills, Unit> || ...);

    constexpr Type() noexcept = default;
    constexpr explicit Type(T value) noexcept : m_value(value) {}

    constexpr T get() const noexcept { return m_value; }
    constexpr T& get() noexcept { return m_value; }

    friend constexpr auto operator<=>(const Type&, const Type&) noexcept = default;

    constexpr Type& operator+=(Type other) noexcept requires IS_UNIT
    {
        m_value += other.m_value;
        return *this;
    }
    constexpr Type& operator-=(Type other) noexcept requires IS_UNIT
    {
        m_value -= other.m_value;
        return *this;
    }
    friend constexpr Type operator+(Type a, Type b) noexcept requires IS_UNIT { return a += b; }
    friend constexpr Type operator-(Type a, Type b) noexcept requires IS_UNIT { return a -= b; }
    friend constexpr Type operator*(Type a, T factor) noexcept requires IS_UNIT
    {
        return Type(a.m_value * factor);
    }
    friend constexpr Type operator/(Type a, T divisor) noexcept requires IS_UNIT
    {
        return Type(a.m_value / divisor);
    }

private:
    T m_value{};
};

} // namespace basics::typed::strong
