#pragma once

// Text recorded from the monitored application, kept together with the CCSID of its bytes.

#include <util/ccsid/Ccsid.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace basics::string {

class EncodedString {
public:
    /// Empty text, CCSID_INVALID.
    EncodedString() = default;

    /// Copies `length` bytes (zero bytes included); a null pointer gives empty text.
    EncodedString(const char* data, std::size_t length, std::uint16_t ccsid);

    /// Copies up to the terminating NUL; a null pointer gives empty text.
    explicit EncodedString(const char* text, std::uint16_t ccsid = util::ccsid::UTF8);

    explicit EncodedString(std::string text, std::uint16_t ccsid = util::ccsid::UTF8) noexcept
        : m_text(std::move(text)), m_ccsid(ccsid)
    {
    }

    /// The encoded bytes; UTF-16 text holds two bytes per unit in its CCSID's byte order.
    const std::string& text() const noexcept { return m_text; }
    std::string& text() noexcept { return m_text; }
    std::string_view bytes() const noexcept { return m_text; }
    const char* data() const noexcept { return m_text.data(); }
    std::size_t length() const noexcept { return m_text.size(); }
    bool empty() const noexcept { return m_text.empty(); }

    std::uint16_t ccsid() const noexcept { return m_ccsid; }
    void setCcsid(std::uint16_t ccsid) noexcept { m_ccsid = ccsid; }

    /// Never set by anything that creates an encoded string; copies keep it and comparisons
    /// read it.
    bool flag() const noexcept { return m_flag; }
    void setFlag(bool flag) noexcept { m_flag = flag; }

    friend bool operator==(const EncodedString&, const EncodedString&) = default;

    /// CCSID first, then the bytes (unsigned, a prefix before the longer text), then the flag.
    friend bool operator<(const EncodedString& a, const EncodedString& b) noexcept;

private:
    std::string m_text;
    std::uint16_t m_ccsid = util::ccsid::CCSID_INVALID;
    bool m_flag = false;
};

} // namespace basics::string
