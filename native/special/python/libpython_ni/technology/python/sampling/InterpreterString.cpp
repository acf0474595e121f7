/*
 * Turns a string object at a raw address into encoded text in two or three copies, each made by
 * readMemory. The header gives length and state, which select the character width and the
 * encoding. A non-compact string then needs its longer record to find the characters, while a
 * compact one has them at a fixed offset. The last copy fetches the characters, and a failure at
 * any step is returned at once.
 */
#include <technology/python/sampling/InterpreterString.h>

#include <basics/encoding/conversion/UtfConversion.h>
#include <util/ccsid/Ccsid.h>

#include <algorithm>
#include <array>
#include <string>

namespace technology::python::sampling {

namespace {

// The largest record any layout copies (the 3.11 non-compact string).
constexpr std::size_t STRING_RECORD_BYTES = 80;

// The most UTF-8 bytes one UTF-16 unit of the string's own representation can become.
constexpr std::int64_t UTF8_BYTES_PER_UNIT = 3;

template <typename V>
V stringField(const unsigned char* record, std::size_t offset)
{
    V value;
    // Copying bytes avoids the alignment and aliasing rules that a pointer cast would break.
    std::memcpy(&value, record + offset, sizeof(V));
    return value;
}

tl::unexpected<util::Result> stringFailure(const char* message)
{
    return tl::unexpected(util::Result(std::string(message)));
}

} // namespace

MemoryResult<basics::string::EncodedString> readString(const pid_t& pid, std::uintptr_t address,
                                                       const StringLayout& layout)
{
    alignas(8) std::array<unsigned char, STRING_RECORD_BYTES> record{};
    // Only the header is copied at first, since a short compact string may end before the longer
    // non-compact record would.
    if (MemoryResult<std::size_t> header =
            readMemory(pid, address, layout.headerSize, record.data());
        !header) {
        return tl::unexpected(std::move(header.error()));
    }
    const auto length = stringField<std::int64_t>(record.data(), layout.lengthOffset);
    const auto state = stringField<std::uint8_t>(record.data(), layout.stateOffset);
    if (length < 0) {
        return stringFailure("string metadata invalid");
    }
    // A state of 0x64 gives kind 1 with compact and ASCII set; 0x28 gives kind 2, compact, not
    // ASCII.
    const unsigned kind = (state >> 2U) & 7U;
    const bool compact = (state & 0x20U) != 0;
    const bool ascii = (state & 0x40U) != 0;

    std::uint64_t dataSize = 0;
    std::uint16_t ccsid = util::ccsid::CCSID_INVALID;
    switch (kind) {
    case 1:
        dataSize = static_cast<std::uint64_t>(length);
        ccsid = ascii ? util::ccsid::ASCII7 : util::ccsid::ISO8859_1;
        break;
    case 2:
        // Doubling cannot wrap: length is a non-negative signed 64-bit value, so twice it fits in
        // 64 unsigned bits.
        dataSize = 2 * static_cast<std::uint64_t>(length);
        ccsid = util::ccsid::UTF16LE;
        break;
    case 4:
        return stringFailure(length > 0 ? "unsupported string encoding UTF-32"
                                        : "string metadata invalid");
    default:
        return stringFailure("string metadata invalid");
    }
    // Returning here means an empty string needs no valid data pointer, and a 2-byte kind also
    // reports ASCII7.
    if (dataSize == 0) {
        return basics::string::EncodedString(std::string(), util::ccsid::ASCII7);
    }
    // This bound must precede the reads below: it limits the allocation and the fixed UTF-16
    // buffer.
    if (dataSize > MAX_STRING_BYTES) {
        return stringFailure("string too long");
    }

    std::uintptr_t data = 0;
    if (compact) {
        data = address + (ascii ? layout.asciiDataOffset : layout.compactDataOffset);
    } else {
        // Overwrites the header copy; length and state keep their values from the first read.
        if (MemoryResult<std::size_t> full =
                readMemory(pid, address, layout.nonCompactSize, record.data());
            !full) {
            return tl::unexpected(std::move(full.error()));
        }
        data = stringField<std::uintptr_t>(record.data(), layout.dataOffset);
        if (data == 0) {
            return stringFailure("Non-compact string with NULL data. Non-ready legacy?");
        }
        const auto utf8 = stringField<std::uintptr_t>(record.data(), layout.utf8Offset);
        // The bound above leaves at most 1500 characters here, so the product cannot overflow and
        // the copy is at most 4500 bytes.
        if (kind != 1 && utf8 != 0) {
            // The copy's length comes from the interpreter too: it must lie between one and
            // three bytes per character, so a stale record never drives a large read.
            const auto utf8Length =
                stringField<std::int64_t>(record.data(), layout.utf8LengthOffset);
            if (utf8Length < length || utf8Length > UTF8_BYTES_PER_UNIT * length) {
                return stringFailure("string metadata invalid");
            }
            data = utf8;
            dataSize = static_cast<std::uint64_t>(utf8Length);
            ccsid = util::ccsid::UTF8;
        }
    }

    if (ccsid == util::ccsid::UTF16LE) {
        // Holds 1500 units, exactly the 3000 bytes that the length check lets through.
        std::array<char16_t, MAX_STRING_BYTES / 2> units{};
        if (MemoryResult<std::size_t> read = readMemory(pid, data, dataSize, units.data()); !read) {
            return tl::unexpected(std::move(read.error()));
        }
        std::string text;
        basics::encoding::conversion::utf16ToUtf8(units.data(), dataSize / 2, text);
        return basics::string::EncodedString(std::move(text), util::ccsid::UTF8);
    }
    std::string text(dataSize, '\0');
    if (MemoryResult<std::size_t> read = readMemory(pid, data, dataSize, text.data()); !read) {
        return tl::unexpected(std::move(read.error()));
    }
    return basics::string::EncodedString(std::move(text), ccsid);
}

} // namespace technology::python::sampling
