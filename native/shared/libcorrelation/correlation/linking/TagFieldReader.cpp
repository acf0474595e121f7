#include <correlation/linking/TagFieldReader.h>

#include <algorithm>
#include <bit>
#include <string>

namespace correlation {

bool TagFieldReader::read(unsigned base, std::int32_t& result) noexcept
{
    if (m_exhausted) {
        return false;
    }
    // One pass up to the ";" (every incoming tag reads seven or eight fields); a failing field
    // still moves past its ";".
    const char* const data = m_text.data();
    const std::size_t size = m_text.size();
    std::size_t at = m_pos;
    const auto fail = [&] {
        const std::size_t separator = m_text.find(';', at);
        if (separator == std::string_view::npos) {
            m_exhausted = true;
            m_pos = size;
        } else {
            m_pos = separator + 1;
        }
        return false;
    };
    const bool negative = at < size && data[at] == '-';
    if (negative) {
        ++at;
    }
    const std::size_t digitsStart = at;
    std::uint64_t value = 0;
    for (; at < size && data[at] != ';'; ++at) {
        const char c = data[at];
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return fail();
        }
        value = value * base + digit;
        if (value > 0xFFFFFFFFull) {
            return fail();
        }
    }
    const bool separated = at < size;
    if (at == digitsStart && (negative || separated)) {
        // "-" alone, or an empty field before a ";" (an empty last field reads 0).
        return fail();
    }
    if (separated) {
        m_pos = at + 1;
    } else {
        m_exhausted = true;
        m_pos = size;
    }
    const auto magnitude = static_cast<std::uint32_t>(value);
    result = static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
    return true;
}

void TagFieldReader::appendHex(std::string& out, std::uint32_t value)
{
    char buffer[8];
    out.append(buffer, writeHex(buffer, value));
}

char* TagFieldReader::writeHex(char* out, std::uint32_t value) noexcept
{
    // The number of digits first (0 has one), then written from the last: no reversal.
    const int digits = std::max(1, static_cast<int>(std::bit_width(value) + 3) / 4);
    char* const end = out + digits;
    for (char* at = end; at != out; value >>= 4) {
        *--at = "0123456789abcdef"[value & 0xFu];
    }
    return end;
}

} // namespace correlation
