#include <basics/string/EncodedString.h>

#include <cstring>

namespace basics::string {

EncodedString::EncodedString(const char* data, std::size_t length, std::uint16_t ccsid)
    : m_ccsid(ccsid)
{
    if (data != nullptr) {
        m_text.assign(data, length);
    }
}

EncodedString::EncodedString(const char* text, std::uint16_t ccsid) : m_ccsid(ccsid)
{
    if (text != nullptr) {
        m_text.assign(text, std::strlen(text));
    }
}

bool operator<(const EncodedString& a, const EncodedString& b) noexcept
{
    if (a.m_ccsid != b.m_ccsid) {
        return a.m_ccsid < b.m_ccsid;
    }
    // char_traits<char> compares as unsigned bytes, and a prefix orders first.
    const int byText = a.m_text.compare(b.m_text);
    if (byText != 0) {
        return byText < 0;
    }
    return !a.m_flag && b.m_flag;
}

} // namespace basics::string
