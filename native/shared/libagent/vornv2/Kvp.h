#pragma once

#include <vornv2/detail/LineFormatter.h>

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vornv2 {

/// The value that removes a dimension when it is set; never written.
struct Unset {
    bool operator==(const Unset&) const = default;
};

/// The value of a dimension: boolean, signed 64-bit integer, list of strings, string, or
/// Unset, in this order of alternatives. String values are stored as given and escaped when a
/// line is written, so a stored quote or backslash can never end the quoted text early.
class Kvp {
public:
    using Strings = std::vector<std::string>;
    using Variant = std::variant<bool, std::int64_t, Strings, std::string, Unset>;

    Kvp(bool value) : m_value(value) {}
    template <std::integral I>
    requires(!std::same_as<I, bool>) Kvp(I value) : m_value(static_cast<std::int64_t>(value)) {}
    Kvp(std::string value) : m_value(std::move(value)) {}
    Kvp(std::string_view value) : m_value(std::string(value)) {}
    Kvp(const char* value) : m_value(std::string(value)) {}
    Kvp(Strings value) : m_value(std::move(value)) {}
    Kvp(Unset value) : m_value(value) {}

    std::size_t index() const noexcept { return m_value.index(); }
    const Variant& variant() const noexcept { return m_value; }
    Variant& variant() noexcept { return m_value; }
    bool isUnset() const noexcept { return std::holds_alternative<Unset>(m_value); }

    bool operator==(const Kvp&) const = default;

private:
    Variant m_value;
};

namespace detail {

/// Appends the text in double quotes, with a backslash before every double quote and
/// backslash inside.
void appendQuoted(fmt::appender out, std::string_view text);

/// The text in double quotes, escaped as appendQuoted does.
std::string quote(std::string_view text);

/// Appends the value's text form: "true"/"false", the decimal integer, ["a","b"], "text";
/// "vornv2::Kvp: INCORRECT TYPE" for Unset or a value without alternative.
void appendValue(fmt::appender out, const Kvp& value);

} // namespace detail

} // namespace vornv2

template <>
struct fmt::formatter<vornv2::Kvp>
    : vornv2::detail::LineFormatter<vornv2::Kvp, &vornv2::detail::appendValue> {
};
