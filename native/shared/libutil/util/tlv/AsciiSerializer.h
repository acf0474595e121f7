#pragma once

// The text form, fit for a header value: ";", the checksum as four lowercase hexadecimal
// digits over everything after them, then each field as ";", the id in decimal, a type letter
// and the value: h hexadecimal bytes, i signed decimal, x a 64-bit and y a 32-bit number in
// hexadecimal. For example ";" + checksum + ";3i-12;7h0aff".

#include <util/tlv/ISerializer.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace util::tlv {

class AsciiSerializer : public ISerializer {
public:
    AsciiSerializer() = default;

    using ISerializer::parse;
    using ISerializer::putBytes;

    void begin(std::string& out) override;
    void putBytes(int id, const char* data, std::size_t length) override;
    /// Written as the shortest whole number of bytes, so it may read back shorter than four.
    void putInt32AsBytes(int id, std::int32_t value) override;
    void putInt64(int id, std::int64_t value) override;
    void putHex64(int id, std::uint64_t value) override;
    void putHex32(int id, std::int32_t value) override;
    void finish() override;
    /// A number too long for its field (or an id beyond 32 bits) is a ParseError.
    void parse(const char* data, std::size_t length, IDataHolder& holder) const override;

private:
    std::string& startField(int id, char type);
    template <typename T>
    void appendNumberField(int id, char type, T value, int base);

    std::string* m_output = nullptr;
    std::string* m_checksumTarget = nullptr;
    std::uint64_t m_checksumPosition = 0;
};

} // namespace util::tlv
