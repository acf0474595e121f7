#pragma once

// Writes and reads small records of numbered fields, protected by a 16-bit checksum in front
// of the fields. A record is begin(), any puts, finish(); one object writes many records but
// only one at a time, and must not be shared by threads while it writes. Ids are non-negative.

#include <util/tlv/IDataHolder.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace util::tlv {

class ISerializer {
public:
    ISerializer() = default;
    ISerializer(const ISerializer&) = delete;
    ISerializer& operator=(const ISerializer&) = delete;
    virtual ~ISerializer() = default;

    /// Starts a record at the current end of `out`, which must live until finish().
    virtual void begin(std::string& out) = 0;

    virtual void putBytes(int id, const char* data, std::size_t length) = 0;
    virtual void putBytes(int id, std::string_view bytes)
    {
        putBytes(id, bytes.data(), bytes.size());
    }
    /// The value's four bytes, most significant first; read back as a bytes field.
    virtual void putInt32AsBytes(int id, std::int32_t value) = 0;
    virtual void putInt64(int id, std::int64_t value) = 0;
    /// Read back through the int64 target.
    virtual void putHex64(int id, std::uint64_t value) = 0;
    /// Read back through the int32 target.
    virtual void putHex32(int id, std::int32_t value) = 0;

    /// Writes the checksum and lets go of the output.
    virtual void finish() = 0;

    /// Verifies the checksum, then hands the fields to the holder in the record's order.
    /// Throws checksum::encode::Error or ParseError; fields handed over before a failure stay
    /// where the holder put them.
    virtual void parse(const char* data, std::size_t length, IDataHolder& holder) const = 0;
    virtual void parse(std::string_view data, IDataHolder& holder) const
    {
        parse(data.data(), data.size(), holder);
    }
};

} // namespace util::tlv
