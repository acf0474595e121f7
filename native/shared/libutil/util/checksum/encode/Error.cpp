#include <util/checksum/encode/Error.h>

#include <fmt/format.h>

namespace util::checksum::encode {

Error::Error(const std::string& message) : std::runtime_error(message) {}

Error::Error(const std::string& text, std::uint64_t expected, std::uint64_t actual)
    : std::runtime_error(fmt::format("{} expected=0x{:x}, actual=0x{:x}", text, expected, actual)),
      m_expected(expected), m_actual(actual)
{
}

} // namespace util::checksum::encode
