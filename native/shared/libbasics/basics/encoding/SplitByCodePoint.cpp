#include <basics/encoding/SplitByCodePoint.h>

#include <cstring>

namespace basics::encoding {

namespace {

// Encodes in the original six-byte form of UTF-8; returns the length, 0 when out of range.
std::size_t encodeSixByteForm(std::uint32_t cp, unsigned char* out)
{
    std::size_t length;
    unsigned char lead;
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    } else if (cp < 0x800) {
        length = 2;
        lead = 0xC0;
    } else if (cp < 0x10000) {
        length = 3;
        lead = 0xE0;
    } else if (cp < 0x200000) {
        length = 4;
        lead = 0xF0;
    } else if (cp < 0x4000000) {
        length = 5;
        lead = 0xF8;
    } else if (cp < 0x80000000u) {
        length = 6;
        lead = 0xFC;
    } else {
        return 0;
    }
    for (std::size_t k = length - 1; k > 0; --k) {
        out[k] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<unsigned char>(lead | cp);
    return length;
}

// Sequence length announced by a lead byte; 0 for a byte that cannot lead.
std::size_t sequenceLength(unsigned char lead)
{
    if (lead < 0x80) {
        return 1;
    }
    if (lead < 0xC0) {
        return 0;
    }
    if (lead < 0xE0) {
        return 2;
    }
    if (lead < 0xF0) {
        return 3;
    }
    if (lead < 0xF8) {
        return 4;
    }
    if (lead < 0xFC) {
        return 5;
    }
    if (lead < 0xFE) {
        return 6;
    }
    return 0;
}

} // namespace

std::vector<std::string> splitByCodePoint(const std::string& text, std::uint32_t separator)
{
    std::vector<std::string> pieces;
    unsigned char sep[6];
    const std::size_t sepLength = encodeSixByteForm(separator, sep);
    if (sepLength == 0) {
        return pieces;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t pieceStart = 0;
    std::size_t i = 0;
    while (i < n) {
        std::size_t length = sequenceLength(bytes[i]);
        if (length == 0) {
            ++i;
            continue;
        }
        if (length > n - i) {
            length = n - i; // cut short by the end: stays part of the last piece
        }
        if (length == sepLength && std::memcmp(bytes + i, sep, sepLength) == 0) {
            if (i > pieceStart) {
                pieces.emplace_back(text, pieceStart, i - pieceStart);
            }
            pieceStart = i + sepLength;
        }
        i += length;
    }
    if (n > pieceStart) {
        pieces.emplace_back(text, pieceStart, n - pieceStart);
    }
    return pieces;
}

} // namespace basics::encoding
