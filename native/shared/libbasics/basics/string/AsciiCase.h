#pragma once

namespace basics {

/// The lower-case form of an ASCII letter; any other byte as it is (no locale, so header names
/// and setting keys compare the same everywhere).
constexpr char lowerAscii(char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

} // namespace basics
