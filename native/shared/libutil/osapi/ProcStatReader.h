#pragma once

#include <util/Result.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace osapi {

/// Reads one /proc/<pid>/stat file and finds its fields, so single numeric fields can be
/// parsed by their number in proc(5). The command name (field 2) may hold blanks and
/// parentheses, so the fields after it are counted from its last ')'.
///
/// Reading and parsing allocate nothing: the text and the field offsets live in the object
/// (a stat line is well below the capacity; a longer file is cut, and its later fields are
/// out of range).
class ProcStatReader {
public:
    static constexpr std::size_t CAPACITY = 4096;
    static constexpr std::size_t MAX_FIELDS = 64; // proc(5) lists 52

    /// Reads the file; one that cannot be opened or read gives no fields.
    explicit ProcStatReader(std::string_view path = "/proc/self/stat") noexcept;

    ProcStatReader(const ProcStatReader&) = delete;
    ProcStatReader& operator=(const ProcStatReader&) = delete;

    /// Field `position` (1-based) as an unsigned decimal number; `out` is 0 on failure.
    util::Result parse(std::size_t position, std::uint64_t& out) const;

    std::size_t fieldCount() const noexcept { return m_fieldCount; }
    std::string_view text() const noexcept { return {m_text.data(), m_length}; }

private:
    void index() noexcept;

    std::array<char, CAPACITY> m_text;
    std::size_t m_length = 0;
    std::array<std::uint16_t, MAX_FIELDS> m_offsets;
    std::size_t m_fieldCount = 0;
};

} // namespace osapi
