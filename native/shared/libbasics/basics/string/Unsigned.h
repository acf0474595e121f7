#pragma once

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace basics {

/// Reads the unsigned decimal number that starts `text`. Unlike strtoull and std::stoull it takes
/// no sign and no leading blanks: a kernel file that shows "-1" is an error, not 2^64 - 1.
/// Returns the position after the digits (nullptr when there are none, or on overflow) and
/// leaves `out` alone on failure.
inline const char* readUnsignedPrefix(std::string_view text, std::uint64_t& out) noexcept
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) {
        return nullptr;
    }
    out = value;
    return end;
}

/// The same reading, throwing as std::stoull does (std::invalid_argument, std::out_of_range) for
/// the callers that report its text; `used`, when given, receives the number of digits read.
inline std::uint64_t toUnsigned(std::string_view text, std::size_t* used = nullptr)
{
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        throw std::out_of_range("stoull");
    }
    if (error != std::errc()) {
        throw std::invalid_argument("stoull");
    }
    if (used != nullptr) {
        *used = static_cast<std::size_t>(end - text.data());
    }
    return value;
}

} // namespace basics
