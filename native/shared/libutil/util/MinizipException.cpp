#include <util/MinizipException.h>

#include <utility>

namespace util {

MinizipException::MinizipException(const std::string& message, std::int32_t code, std::string text)
    : BaseException(message), m_code(code), m_text(std::move(text))
{
}

const char* MinizipException::getName() const noexcept
{
    return "MinizipException";
}

} // namespace util
