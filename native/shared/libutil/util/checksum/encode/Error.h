#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace util::checksum::encode {

/// A record whose checksum is missing, unreadable or wrong.
class Error : public std::runtime_error {
public:
    /// Expected and actual are 0.
    explicit Error(const std::string& message);

    /// "<text> expected=0x<expected>, actual=0x<actual>", the numbers in lowercase hexadecimal.
    Error(const std::string& text, std::uint64_t expected, std::uint64_t actual);

    std::uint64_t expected() const noexcept { return m_expected; }
    std::uint64_t actual() const noexcept { return m_actual; }

private:
    std::uint64_t m_expected = 0;
    std::uint64_t m_actual = 0;
};

} // namespace util::checksum::encode
