#pragma once

// The lenient number readings of the platform texts (environment values, metadata listings,
// control files): a leading number is taken, whatever follows it.

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>

namespace virtualization::detail {

inline std::string_view skipLeadingSpace(std::string_view text) noexcept
{
    while (!text.empty() &&
           (text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r'))) {
        text.remove_prefix(1);
    }
    return text;
}

struct UnsignedPrefix {
    std::uint64_t value = 0;
    bool digits = false;
    /// The digits do not fit; value is then 0.
    bool overflow = false;
};

/// Leading white space skipped, then the longest run of decimal digits (no sign).
inline UnsignedPrefix parseUnsignedPrefix(std::string_view text) noexcept
{
    text = skipLeadingSpace(text);
    UnsignedPrefix prefix;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), prefix.value);
    prefix.digits = end != text.data();
    prefix.overflow = error == std::errc::result_out_of_range;
    if (prefix.overflow) {
        prefix.value = 0;
    }
    return prefix;
}

/// Leading white space and one sign allowed, then decimal digits; what follows them is
/// ignored. Nothing when no digit follows or the value does not fit.
template <class Int>
std::optional<Int> parseSignedPrefix(std::string_view text) noexcept
{
    text = skipLeadingSpace(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') {
            return std::nullopt;
        }
    }
    Int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) {
        return std::nullopt;
    }
    return value;
}

} // namespace virtualization::detail
