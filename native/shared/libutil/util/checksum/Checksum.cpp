#include <util/checksum/Checksum.h>

#include <util/TextHash.h>

#include <string_view>

namespace util::checksum {

std::uint16_t compute(const char* data, std::size_t length) noexcept
{
    return static_cast<std::uint16_t>(
        hashText(length == 0 ? std::string_view() : std::string_view(data, length)));
}

} // namespace util::checksum
