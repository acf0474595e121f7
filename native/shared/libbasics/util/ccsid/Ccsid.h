#pragma once

// CCSID numbers (IBM's coded character set identifiers) that travel with every text the agent
// records. Only 367, 1201, 1203, 1205 and 1209 are convertible to one another
// (util::encoding::convert); every other number converts only to itself.

#include <cstdint>

namespace util::ccsid {

inline constexpr std::uint16_t CCSID_INVALID = 0; // no encoding: an unset value
inline constexpr std::uint16_t EBCDIC = 37;
inline constexpr std::uint16_t ASCII7 = 367;
inline constexpr std::uint16_t ISO8859_1 = 819;
inline constexpr std::uint16_t IBM1047 = 1047;
inline constexpr std::uint16_t UTF16BE_IBM_PUA = 1200;
inline constexpr std::uint16_t UTF16BE = 1201;
inline constexpr std::uint16_t UTF16LE_IBM_PUA = 1202;
inline constexpr std::uint16_t UTF16LE = 1203;
inline constexpr std::uint16_t UTF16_IBM_PUA = 1204;
inline constexpr std::uint16_t UTF16 = 1205; // machine byte order, which is little-endian here
inline constexpr std::uint16_t UTF8_IBM_PUA_1208 = 1208;
inline constexpr std::uint16_t UTF8 = 1209;
inline constexpr std::uint16_t WIN_LATIN1 = 1252;
inline constexpr std::uint16_t UTF8_UNICODE2_IBM_PUA = 5304;
inline constexpr std::uint16_t UTF16LE_UNICODE3_IBM_PUA = 17586;
inline constexpr std::uint16_t UTF16LE_UNICODE3 = 17587;
inline constexpr std::uint16_t UTF16BE_UNICODE4_IBM_PUA = 21680;
inline constexpr std::uint16_t UTF16BE_UNICODE6 = 42161;

/// True for the single-byte-safe CCSIDs that the text encoders accept as they are.
constexpr bool isASCIIorUTF8(std::uint16_t ccsid) noexcept
{
    return ccsid == ASCII7 || ccsid == UTF8;
}

/// The constant's name ("UTF8", "CCSID_INVALID", ...), or "CSSID_UNKNOWN" for any other number.
const char* toString(std::uint16_t ccsid) noexcept;

} // namespace util::ccsid
