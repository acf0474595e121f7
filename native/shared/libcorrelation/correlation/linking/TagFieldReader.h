#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace correlation {

/// Reads the ";"-separated number fields of a text tag. A field is an optional "-" and digits up
/// to the next ";" or the end; any other character, an empty field before a ";", a number
/// beyond 32 bits or a read past the last field fails. An empty field at the very end reads 0.
class TagFieldReader {
public:
    TagFieldReader(std::string_view text, std::size_t start) noexcept : m_text(text), m_pos(start)
    {
        if (start > text.size()) {
            m_exhausted = true;
        }
    }

    std::optional<std::int32_t> readDecimal() noexcept { return asOptional(10); }
    std::optional<std::int32_t> readHex() noexcept { return asOptional(16); }

    /// Whether a ";" closed the last field read (more text follows it).
    bool moreFollows() const noexcept { return !m_exhausted; }
    /// The position of the ";" that closed the last field read (valid when moreFollows()).
    std::size_t lastSeparator() const noexcept { return m_pos - 1; }

    /// Lower-case hexadecimal of the unsigned value, without leading zeros.
    static void appendHex(std::string& out, std::uint32_t value);
    /// The same into a buffer of at least 8 characters; returns the end.
    static char* writeHex(char* out, std::uint32_t value) noexcept;

private:
    // The field comes back through a reference and the optional is built here, inline: an
    // optional returned from the out-of-line reader went through the stack in pieces and
    // stalled every caller on reading it back (each incoming tag reads seven or more fields).
    bool read(unsigned base, std::int32_t& value) noexcept;
    std::optional<std::int32_t> asOptional(unsigned base) noexcept
    {
        std::int32_t value = 0;
        if (read(base, value)) {
            return value;
        }
        return std::nullopt;
    }

    std::string_view m_text;
    std::size_t m_pos;
    bool m_exhausted = false;
};

} // namespace correlation
