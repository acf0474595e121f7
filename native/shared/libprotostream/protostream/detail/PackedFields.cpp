/*
 * Reads and appends length-prefixed texts in one flat string; a reader calls again with the
 * advanced position until it gets false. The text read is a view into the buffer, so it lives no
 * longer than those bytes.
 */
#include <protostream/detail/PackedFields.h>

#include <cstring>

namespace protostream::detail {

bool readNextField(std::string_view buffer, std::size_t& position, PackedField& field) noexcept
{
    field = PackedField{};
    const std::size_t available = position <= buffer.size() ? buffer.size() - position : 0;
    if (available < PACKED_FIELD_HEADER_SIZE) {
        return false;
    }
    std::uint16_t ccsid = 0;
    std::uint64_t length = 0;
    std::memcpy(&ccsid, buffer.data() + position, sizeof ccsid);
    std::memcpy(&length, buffer.data() + position + sizeof ccsid, sizeof length);
    // Subtracting avoids the overflow that adding a huge length could cause: with 15 bytes left, 5
    // remain for text and a length of 6 fails.
    if (length > available - PACKED_FIELD_HEADER_SIZE) {
        return false;
    }
    field.ccsid = ccsid;
    field.text = buffer.substr(position + PACKED_FIELD_HEADER_SIZE, static_cast<std::size_t>(length));
    position += PACKED_FIELD_HEADER_SIZE + static_cast<std::size_t>(length);
    return true;
}

void appendField(std::string& buffer, std::uint16_t ccsid, std::string_view text)
{
    const std::uint64_t length = text.size();
    char header[PACKED_FIELD_HEADER_SIZE];
    std::memcpy(header, &ccsid, sizeof ccsid);
    std::memcpy(header + sizeof ccsid, &length, sizeof length);
    buffer.append(header, sizeof header).append(text);
}

} // namespace protostream::detail
