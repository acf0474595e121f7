#include <util/tlv/BinarySerializer.h>

#include <util/Preconditions.h>
#include <util/checksum/Checksum.h>
#include <util/checksum/encode/Error.h>
#include <util/tlv/ParseError.h>

namespace util::tlv {

namespace {

constexpr std::int64_t kInt64Kind = 105; // 'i'
constexpr std::int64_t kInt32Kind = 106; // 'j'
constexpr std::size_t kMaxVarintBytes = 10;

// Ids go out as unsigned 32-bit numbers, so a bytes tag is never negative.
std::int64_t bytesTag(int id) noexcept
{
    return static_cast<std::uint32_t>(id);
}

std::int64_t integerTag(int id, std::int64_t kind) noexcept
{
    return -(static_cast<std::int64_t>(static_cast<std::uint32_t>(id)) * 256 + kind);
}

std::uint64_t zigzag(std::int64_t value) noexcept
{
    return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

std::size_t varintSize(std::int64_t value) noexcept
{
    std::size_t size = 1;
    for (std::uint64_t rest = zigzag(value) >> 7; rest != 0; rest >>= 7) {
        ++size;
    }
    return size;
}

void appendVarint(std::string& out, std::int64_t value)
{
    std::uint64_t rest = zigzag(value);
    while (rest >= 0x80) {
        out += static_cast<char>((rest & 0x7f) | 0x80);
        rest >>= 7;
    }
    out += static_cast<char>(rest);
}

std::int64_t readVarint(const unsigned char* data, std::size_t length, std::size_t& position)
{
    std::uint64_t raw = 0;
    for (std::size_t i = 0; i < kMaxVarintBytes && position < length; ++i) {
        const unsigned char byte = data[position++];
        raw |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) {
            return static_cast<std::int64_t>((raw >> 1) ^ (~(raw & 1) + 1));
        }
    }
    throw ParseError("could not decode int");
}

} // namespace

std::string& BinarySerializer::output()
{
    UTIL_REQUIRE_STATE(m_output != nullptr);
    return *m_output;
}

void BinarySerializer::begin(std::string& out)
{
    m_output = &out;
    m_checksumTarget = &out;
    m_checksumPosition = out.size();
    out.append(2, '\0');
}

void BinarySerializer::putBytes(int id, const char* data, std::size_t length)
{
    std::string& out = output();
    appendVarint(out, bytesTag(id));
    appendVarint(out, static_cast<std::int64_t>(length));
    if (length != 0) {
        out.append(data, length);
    }
}

void BinarySerializer::putInt32AsBytes(int id, std::int32_t value)
{
    std::string& out = output();
    appendVarint(out, bytesTag(id));
    appendVarint(out, 4);
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((bits >> shift) & 0xff);
    }
}

void BinarySerializer::putInt64(int id, std::int64_t value)
{
    std::string& out = output();
    appendVarint(out, integerTag(id, kInt64Kind));
    appendVarint(out, value);
}

void BinarySerializer::putHex64(int id, std::uint64_t value)
{
    putInt64(id, static_cast<std::int64_t>(value));
}

void BinarySerializer::putHex32(int id, std::int32_t value)
{
    std::string& out = output();
    appendVarint(out, integerTag(id, kInt32Kind));
    appendVarint(out, value);
}

void BinarySerializer::finish()
{
    UTIL_REQUIRE_STATE(m_checksumTarget != nullptr);
    std::string& out = *m_checksumTarget;
    const std::size_t fields = m_checksumPosition + 2;
    const std::uint16_t sum = checksum::compute(out.data() + fields, out.size() - fields);
    out[m_checksumPosition] = static_cast<char>(sum >> 8);
    out[m_checksumPosition + 1] = static_cast<char>(sum & 0xff);
    m_output = nullptr;
    m_checksumTarget = nullptr;
    m_checksumPosition = 0;
}

void BinarySerializer::parse(const char* data, std::size_t length, IDataHolder& holder) const
{
    if (length < 2) {
        throw checksum::encode::Error(
            "util::checksum::PrependBinary: not enough bytes for checksum", 2, length);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const auto stored = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    const std::uint16_t computed = checksum::compute(data + 2, length - 2);
    if (stored != computed) {
        throw checksum::encode::Error("util::checksum::PrependBinary: checksum does not match",
                                      stored, computed);
    }

    std::size_t position = 2;
    while (position < length) {
        const std::int64_t tag = readVarint(bytes, length, position);
        const std::int64_t value = readVarint(bytes, length, position);
        if (tag >= 0) {
            if (value < 0 || static_cast<std::uint64_t>(value) > length - position) {
                throw ParseError("Parsed Tlv binary buffer length exceed limit");
            }
            const auto id = static_cast<int>(tag);
            const auto size = static_cast<std::size_t>(value);
            if (std::string* target = holder.bytesTarget(id)) {
                target->assign(data + position, size);
                holder.onValue(id, target);
            }
            position += size;
            continue;
        }
        // The low byte of the negative tag is the kind; a tag that ends in one of the known
        // kinds is never the most negative number, so negating it is safe.
        const std::uint64_t kind = static_cast<std::uint64_t>(tag) & 0xff;
        if (kind == static_cast<std::uint8_t>(-kInt64Kind)) {
            if (std::int64_t* target = holder.int64Target(static_cast<int>(-tag >> 8))) {
                *target = value;
            }
        } else if (kind == static_cast<std::uint8_t>(-kInt32Kind)) {
            if (std::int32_t* target = holder.int32Target(static_cast<int>(-tag >> 8))) {
                *target = static_cast<std::int32_t>(value);
            }
        } else {
            throw ParseError("Parsed Tlv binary buffer does contain an unknown integer type");
        }
    }
}

std::size_t BinarySerializer::bytesFieldSize(int id, std::size_t length) noexcept
{
    return varintSize(bytesTag(id)) + varintSize(static_cast<std::int64_t>(length)) + length;
}

std::size_t BinarySerializer::int32BytesFieldSize(int id, std::size_t length) noexcept
{
    return varintSize(bytesTag(id)) + varintSize(static_cast<std::int64_t>(length)) + 4;
}

} // namespace util::tlv
