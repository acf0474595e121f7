#include <correlation/linking/TagFieldReader.h>

#include <string>

namespace correlation {

std::optional<std::int32_t> TagFieldReader::read(unsigned base) noexcept
{
    if (m_exhausted) {
        return std::nullopt;
    }
    const std::size_t separator = m_text.find(';', m_pos);
    const std::size_t end = separator == std::string_view::npos ? m_text.size() : separator;
    std::string_view field = m_text.substr(m_pos, end - m_pos);
    if (separator == std::string_view::npos) {
        m_exhausted = true;
        m_pos = m_text.size();
    } else {
        m_pos = separator + 1;
    }
    if (field.empty()) {
        if (separator != std::string_view::npos) {
            return std::nullopt;
        }
        return 0;
    }
    bool negative = false;
    if (field.front() == '-') {
        negative = true;
        field.remove_prefix(1);
        if (field.empty()) {
            return std::nullopt;
        }
    }
    std::uint64_t value = 0;
    for (const char c : field) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        if (value > 0xFFFFFFFFull) {
            return std::nullopt;
        }
    }
    const auto magnitude = static_cast<std::uint32_t>(value);
    return static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
}

void TagFieldReader::appendHex(std::string& out, std::uint32_t value)
{
    char buffer[8];
    int n = 0;
    do {
        buffer[n++] = "0123456789abcdef"[value & 0xFu];
        value >>= 4;
    } while (value != 0);
    while (n > 0) {
        out += buffer[--n];
    }
}

} // namespace correlation
