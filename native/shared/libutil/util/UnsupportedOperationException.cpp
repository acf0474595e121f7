#include <util/UnsupportedOperationException.h>

namespace util {

const char* UnsupportedOperationException::what() const noexcept
{
    return m_message != nullptr ? m_message : "";
}

} // namespace util
