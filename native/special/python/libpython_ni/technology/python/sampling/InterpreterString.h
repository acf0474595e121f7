#pragma once

// Decoding of the interpreter's string objects (names and file names of code objects) out of
// copies of their memory; see ProcessMemory.h for why nothing is dereferenced.

#include <technology/python/sampling/ProcessMemory.h>

#include <basics/string/EncodedString.h>

#include <cstddef>
#include <cstdint>

namespace technology::python::sampling {

/// Where an interpreter version keeps the parts of a string object, in bytes from its start.
struct StringLayout {
    std::size_t headerSize;        ///< the header copied first
    std::size_t lengthOffset;      ///< length in characters, signed 64-bit
    std::size_t stateOffset;       ///< state byte: kind in bits 2-4, compact 0x20, ASCII 0x40
    std::size_t asciiDataOffset;   ///< characters of a compact ASCII string
    std::size_t compactDataOffset; ///< characters of a compact non-ASCII string
    std::size_t nonCompactSize;    ///< the record copied for a non-compact string
    std::size_t utf8LengthOffset;  ///< length of the UTF-8 copy (non-compact record)
    std::size_t utf8Offset;        ///< pointer to the UTF-8 copy (non-compact record)
    std::size_t dataOffset;        ///< pointer to the characters (non-compact record)
};

inline constexpr StringLayout STRING_LAYOUT_311{48, 16, 32, 48, 72, 80, 48, 56, 72};
/// 3.12, 3.13 and 3.14.
inline constexpr StringLayout STRING_LAYOUT_312{40, 16, 32, 40, 56, 64, 40, 48, 56};

/// The most bytes of characters a string may have in its own representation.
inline constexpr std::size_t MAX_STRING_BYTES = 3000;

/// Decodes the string object at `address`: 1-byte strings as they are (367 when flagged ASCII,
/// else 819), 2-byte strings converted to UTF-8 (1209, an unpaired surrogate as its own
/// three-byte sequence), a non-compact non-1-byte string from its UTF-8 copy, an empty string
/// as empty text with 367. The flag byte is always clear. Failures are returned, never thrown:
/// the read failures of readMemory, "string metadata invalid", "unsupported string encoding
/// UTF-32", "string too long", "Non-compact string with NULL data. Non-ready legacy?".
MemoryResult<basics::string::EncodedString> readString(const pid_t& pid, std::uintptr_t address,
                                                       const StringLayout& layout);

} // namespace technology::python::sampling
