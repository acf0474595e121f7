#include <util/tlv/AsciiSerializer.h>

#include <basics/string/Hex.h>

#include <util/Preconditions.h>
#include <util/checksum/Checksum.h>
#include <util/checksum/encode/Error.h>
#include <util/checksum/encode/Hex.h>
#include <util/tlv/ParseError.h>

#include <basics/string/Hex.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

namespace util::tlv {

namespace {

constexpr std::size_t kChecksumDigits = 4;
// ";" and the checksum digits.
constexpr std::size_t kHeaderLength = 1 + kChecksumDigits;

// The numbers are accumulated unsigned and checked against their limit at every digit, so a
// run of digits too long for the field is refused rather than overflowing.

// Decimal digits from `position` on, up to `limit`; stops at the first other character.
// Nothing when the value passes the limit.
std::optional<std::uint64_t> readDecimal(std::string_view text, std::size_t& position,
                                         std::uint64_t limit) noexcept
{
    std::uint64_t value = 0;
    for (; position < text.size() && text[position] >= '0' && text[position] <= '9'; ++position) {
        const auto digit = static_cast<std::uint64_t>(text[position] - '0');
        if (value > (limit - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

// The whole text as hexadecimal digits (empty is 0); nothing on any other character or when
// the value passes 64 bits.
std::optional<std::uint64_t> readHex(std::string_view text) noexcept
{
    std::uint64_t value = 0;
    for (const char c : text) {
        const int digit = basics::string::hexDigitValue(c);
        if (digit < 0 || value > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return value;
}

// The whole text as decimal with an optional "-" (empty and "-" alone are 0).
std::optional<std::int64_t> readInt64(std::string_view text) noexcept
{
    std::size_t position = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        ++position;
    }
    constexpr auto maxPositive =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const auto magnitude = readDecimal(text, position, negative ? maxPositive + 1 : maxPositive);
    if (!magnitude || position != text.size()) {
        return std::nullopt;
    }
    // Two's complement negation in unsigned arithmetic also covers the most negative value.
    return static_cast<std::int64_t>(negative ? ~*magnitude + 1 : *magnitude);
}

[[noreturn]] void fail(const char* what)
{
    throw ParseError(std::string("util::tlv::AsciiSerializer: ") + what);
}

} // namespace

void AsciiSerializer::begin(std::string& out)
{
    m_output = &out;
    m_checksumTarget = &out;
    out += ';';
    m_checksumPosition = out.size();
    out.append(kChecksumDigits, '0');
}

namespace {

// ";", the id as an unsigned decimal number and the type letter, into `at`; returns the end.
char* writeFieldStart(char* at, char* end, int id, char type)
{
    *at++ = ';';
    at = std::to_chars(at, end, static_cast<std::uint32_t>(id)).ptr;
    *at++ = type;
    return at;
}

// The longest field start (";" + 10 digits + letter) and a 64-bit number after it.
constexpr std::size_t kFieldBuffer = 40;

} // namespace

std::string& AsciiSerializer::startField(int id, char type)
{
    UTIL_REQUIRE_STATE(m_output != nullptr);
    char field[kFieldBuffer];
    m_output->append(field, writeFieldStart(field, field + sizeof field, id, type));
    return *m_output;
}

void AsciiSerializer::putBytes(int id, const char* data, std::size_t length)
{
    std::string& out = startField(id, 'h');
    const std::size_t start = out.size();
    out.resize(start + 2 * length);
    if (length != 0) {
        basics::string::toHexInto(std::string_view(data, length), out.data() + start);
    }
}

void AsciiSerializer::putInt32AsBytes(int id, std::int32_t value)
{
    UTIL_REQUIRE_STATE(m_output != nullptr);
    // One append per field: these are written for every outgoing tag.
    char field[kFieldBuffer];
    char* const end = field + sizeof field;
    char* at = writeFieldStart(field, end, id, 'h');
    char digits[8];
    const char* const last =
        std::to_chars(digits, digits + sizeof digits, static_cast<std::uint32_t>(value), 16).ptr;
    if ((last - digits) % 2 != 0) {
        *at++ = '0';
    }
    at = std::copy(static_cast<const char*>(digits), last, at);
    m_output->append(field, at);
}

void AsciiSerializer::putInt64(int id, std::int64_t value)
{
    appendNumberField(id, 'i', value, 10);
}

void AsciiSerializer::putHex64(int id, std::uint64_t value)
{
    appendNumberField(id, 'x', value, 16);
}

void AsciiSerializer::putHex32(int id, std::int32_t value)
{
    appendNumberField(id, 'y', static_cast<std::uint32_t>(value), 16);
}

template <typename T>
void AsciiSerializer::appendNumberField(int id, char type, T value, int base)
{
    UTIL_REQUIRE_STATE(m_output != nullptr);
    char field[kFieldBuffer];
    char* const end = field + sizeof field;
    char* const at = writeFieldStart(field, end, id, type);
    m_output->append(field, std::to_chars(at, end, value, base).ptr);
}

void AsciiSerializer::finish()
{
    UTIL_REQUIRE_STATE(m_checksumTarget != nullptr);
    std::string& out = *m_checksumTarget;
    const std::size_t fields = m_checksumPosition + kChecksumDigits;
    const std::uint16_t sum = checksum::compute(out.data() + fields, out.size() - fields);
    const char sumBytes[2] = {static_cast<char>(sum >> 8), static_cast<char>(sum & 0xff)};
    basics::string::toHexInto(std::string_view(sumBytes, 2), out.data() + m_checksumPosition);
    m_output = nullptr;
    m_checksumTarget = nullptr;
    m_checksumPosition = 0;
}

void AsciiSerializer::parse(const char* data, std::size_t length, IDataHolder& holder) const
{
    if (length == 0 || data == nullptr || data[0] != ';') {
        fail("expected ; before checksum");
    }
    if (length < kHeaderLength) {
        throw checksum::encode::Error(
            "util::checksum::PrependBinary: not enough bytes for checksum", kChecksumDigits,
            length - 1);
    }
    const std::uint16_t stored = checksum::encode::Hex::decode(data + 1);
    const std::uint16_t computed = checksum::compute(data + kHeaderLength, length - kHeaderLength);
    if (stored != computed) {
        throw checksum::encode::Error("util::checksum::PrependBinary: checksum does not match",
                                      stored, computed);
    }
    if (length == kHeaderLength) {
        return;
    }
    if (data[kHeaderLength] != ';') {
        fail("expected ; after checksum");
    }

    const std::string_view text(data, length);
    std::size_t position = kHeaderLength + 1;
    for (;;) {
        const std::size_t idStart = position;
        const bool negative = position < text.size() && text[position] == '-';
        if (negative) {
            ++position;
        }
        const auto magnitude =
            readDecimal(text, position, std::numeric_limits<std::uint32_t>::max());
        if (!magnitude || position == idStart || position >= text.size()) {
            fail("could not parse ID");
        }
        const auto bits = static_cast<std::uint32_t>(*magnitude);
        const auto id = static_cast<int>(negative ? ~bits + 1 : bits);

        const char type = text[position++];
        std::size_t end = text.find(';', position);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view value = text.substr(position, end - position);

        switch (type) {
        case 'h':
            if (value.size() % 2 != 0) {
                fail("Hex length must be multiple of 2");
            }
            if (std::string* target = holder.bytesTarget(id)) {
                if (!basics::string::fromHex(value, *target, basics::string::FROM_HEX_REPLACE)) {
                    fail("hex decoding failed");
                }
                holder.onValue(id, target);
            }
            break;
        case 'i':
            if (std::int64_t* target = holder.int64Target(id)) {
                const auto number = readInt64(value);
                if (!number) {
                    fail("could not parse int 64");
                }
                *target = *number;
            }
            break;
        case 'x':
            if (std::int64_t* target = holder.int64Target(id)) {
                const auto number = readHex(value);
                if (!number) {
                    fail("could not parse hex 64");
                }
                *target = static_cast<std::int64_t>(*number);
            }
            break;
        case 'y':
            if (std::int32_t* target = holder.int32Target(id)) {
                const auto number = readHex(value);
                if (!number) {
                    fail("could not parse hex 32");
                }
                *target = static_cast<std::int32_t>(static_cast<std::uint32_t>(*number));
            }
            break;
        default:
            fail("unexpected type");
        }

        if (end == text.size()) {
            return;
        }
        position = end + 1;
    }
}

} // namespace util::tlv
