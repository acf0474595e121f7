#pragma once

// Non-owning view of encoded bytes: the source of every CCSID conversion. It must not outlive
// the bytes it points to.

#include <basics/encoding/conversion/OffsetRange.h>
#include <basics/string/EncodedString.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace basics::string {

class EncodedStringView {
public:
    using OffsetRange = basics::encoding::conversion::OffsetRange;

    EncodedStringView() = default;

    explicit EncodedStringView(const EncodedString& text) noexcept
        : m_length(text.length()), m_data(text.data()), m_ccsid(text.ccsid())
    {
    }

    EncodedStringView(std::string_view bytes, std::uint16_t ccsid) noexcept
        : m_length(bytes.size()), m_data(bytes.data()), m_ccsid(ccsid)
    {
    }

    /// A copy views the same bytes but never shares the range list: ranges are rewritten in
    /// place, so they belong to one view only.
    EncodedStringView(const EncodedStringView& other) noexcept
        : m_length(other.m_length), m_data(other.m_data), m_ccsid(other.m_ccsid),
          m_flag(other.m_flag)
    {
    }
    EncodedStringView& operator=(const EncodedStringView& other) noexcept
    {
        m_length = other.m_length;
        m_data = other.m_data;
        m_ccsid = other.m_ccsid;
        m_flag = other.m_flag;
        m_rangeCount = 0;
        m_ranges = nullptr;
        return *this;
    }

    std::uint64_t length() const noexcept { return m_length; }
    const char* data() const noexcept { return m_data; }
    std::string_view bytes() const noexcept
    {
        return m_length == 0 ? std::string_view() : std::string_view(m_data, m_length);
    }
    std::uint16_t ccsid() const noexcept { return m_ccsid; }
    bool flag() const noexcept { return m_flag; }

    /// Ranges to carry through a conversion; they must be sorted by offset, and no two may end
    /// inside the same source character.
    void setRanges(std::uint64_t count, OffsetRange* ranges) noexcept
    {
        m_rangeCount = ranges == nullptr ? 0 : count;
        m_ranges = ranges;
    }
    std::uint64_t rangeCount() const noexcept { return m_rangeCount; }
    OffsetRange* ranges() const noexcept { return m_ranges; }

private:
    std::uint64_t m_length = 0;
    const char* m_data = nullptr;
    std::uint16_t m_ccsid = util::ccsid::CCSID_INVALID;
    bool m_flag = false;
    std::uint64_t m_rangeCount = 0;
    OffsetRange* m_ranges = nullptr;
};

} // namespace basics::string
