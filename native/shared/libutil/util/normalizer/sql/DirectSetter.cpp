#include <util/normalizer/sql/DirectSetter.h>

#include <algorithm>
#include <cstring>

namespace util::normalizer::sql {

void DirectSetter::append(const char* text, std::size_t length)
{
    const std::size_t n = std::min(length, m_limit - m_count);
    if (n > 0) {
        std::memcpy(m_destination + m_count, text, n);
        m_count += n;
    }
}

void DirectSetter::append(char c)
{
    if (m_count < m_limit) {
        m_destination[m_count++] = c;
    }
}

} // namespace util::normalizer::sql
