#pragma once

// The compact form: two checksum bytes (most significant first) over everything after them,
// then the fields. Integers are zigzag varints. A bytes field is the id, the length and the
// bytes; an integer field is one negative tag, -(id * 256 + kind), and the value, where the
// kind is 105 for 64-bit and 106 for 32-bit integers.

#include <util/tlv/ISerializer.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace util::tlv {

class BinarySerializer : public ISerializer {
public:
    BinarySerializer() = default;

    using ISerializer::parse;
    using ISerializer::putBytes;

    void begin(std::string& out) override;
    void putBytes(int id, const char* data, std::size_t length) override;
    void putInt32AsBytes(int id, std::int32_t value) override;
    void putInt64(int id, std::int64_t value) override;
    void putHex64(int id, std::uint64_t value) override;
    void putHex32(int id, std::int32_t value) override;
    void finish() override;
    void parse(const char* data, std::size_t length, IDataHolder& holder) const override;

    /// Bytes that putBytes(id, n bytes) appends, for callers that reserve room.
    static std::size_t bytesFieldSize(int id, std::size_t length) noexcept;
    /// Bytes that putInt32AsBytes appends (always four value bytes).
    static std::size_t int32BytesFieldSize(int id, std::size_t length) noexcept;

private:
    std::string& output();

    std::string* m_output = nullptr;
    std::string* m_checksumTarget = nullptr;
    std::uint64_t m_checksumPosition = 0;
};

} // namespace util::tlv
