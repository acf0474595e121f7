#pragma once

// A small protobuf wire reader for the tests: decodes what the writer wrote, independently of
// it, and fails loudly on anything malformed.

#include <protostream/OutputBuffer.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace wire {

struct Field {
    std::uint32_t number = 0;
    std::uint32_t wireType = 0;
    std::uint64_t value = 0; // varint, fixed32 or fixed64
    std::string bytes;       // length-delimited content
    std::size_t offset = 0;  // where that content starts in the parsed data
};

inline std::uint64_t readVarint(std::string_view data, std::size_t& pos)
{
    std::uint64_t value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (pos >= data.size()) {
            throw std::runtime_error("truncated varint");
        }
        const auto byte = static_cast<std::uint8_t>(data[pos++]);
        value |= std::uint64_t{byte & 0x7fu} << shift;
        if ((byte & 0x80) == 0) {
            return value;
        }
    }
    throw std::runtime_error("varint longer than 10 bytes");
}

inline std::uint64_t readFixed(std::string_view data, std::size_t& pos, int bytes)
{
    if (data.size() - pos < static_cast<std::size_t>(bytes)) {
        throw std::runtime_error("truncated fixed value");
    }
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value |= std::uint64_t{static_cast<std::uint8_t>(data[pos++])} << (8 * i);
    }
    return value;
}

/// All fields of one message, in wire order.
inline std::vector<Field> parse(std::string_view data)
{
    std::vector<Field> fields;
    std::size_t pos = 0;
    while (pos < data.size()) {
        Field field;
        const std::uint64_t tag = readVarint(data, pos);
        field.number = static_cast<std::uint32_t>(tag >> 3);
        field.wireType = static_cast<std::uint32_t>(tag & 7);
        if (field.number == 0) {
            throw std::runtime_error("field number 0");
        }
        switch (field.wireType) {
        case 0:
            field.value = readVarint(data, pos);
            break;
        case 1:
            field.value = readFixed(data, pos, 8);
            break;
        case 5:
            field.value = readFixed(data, pos, 4);
            break;
        case 2: {
            const std::uint64_t length = readVarint(data, pos);
            if (length > data.size() - pos) {
                throw std::runtime_error("length beyond the message");
            }
            field.bytes = std::string(data.substr(pos, length));
            field.offset = pos;
            pos += length;
            break;
        }
        default:
            throw std::runtime_error("unknown wire type " + std::to_string(field.wireType));
        }
        fields.push_back(std::move(field));
    }
    return fields;
}

/// The finished message of a buffer (its content reversed), leaving the buffer as it is.
inline std::string finished(const protostream::OutputBuffer& buffer)
{
    std::string out(buffer.size(), '\0');
    protostream::OutputBuffer::copyReversed(reinterpret_cast<std::uint8_t*>(out.data()),
                                            buffer.data(), buffer.size());
    return out;
}

/// Lower-case hex of the bytes, blank-separated: "08 96 01".
inline std::string hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace wire
