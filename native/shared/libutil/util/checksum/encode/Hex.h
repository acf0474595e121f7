#pragma once

#include <cstdint>

namespace util::checksum::encode {

/// The checksum of the text records: four hexadecimal digits, most significant byte first.
class Hex {
public:
    /// Reads the four digits at `digits` (either case); a null pointer or a character that is
    /// no hexadecimal digit throws Error.
    static std::uint16_t decode(const char* digits);
};

} // namespace util::checksum::encode
