#pragma once

// A packed list of texts: items of a 2-byte CCSID, an 8-byte length (both in the machine's
// byte order, unaligned) and that many bytes, with no separator and no count. Code-module
// metrics keep dimension values and suggested dimension names in this form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace protostream::detail {

struct PackedField {
    std::uint16_t ccsid = 0;
    std::string_view text;
};

inline constexpr std::size_t PACKED_FIELD_HEADER_SIZE = sizeof(std::uint16_t) + sizeof(std::uint64_t);

/// Reads the item at position into field and moves position behind it. When fewer than a
/// header's bytes remain, or the item's length runs past the end: false, CCSID 0 and an
/// empty text, the position unchanged.
bool readNextField(std::string_view buffer, std::size_t& position, PackedField& field) noexcept;

/// Appends one item.
void appendField(std::string& buffer, std::uint16_t ccsid, std::string_view text);

} // namespace protostream::detail
