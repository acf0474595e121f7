#include <util/checksum/Checksum.h>

#include <util/TextHash.h>

#include <basics/hash/MurmurHash.h>

#include <string_view>

namespace util::checksum {

std::uint16_t compute(const char* data, std::size_t length) noexcept
{
    return static_cast<std::uint16_t>(
        hashText(length == 0 ? std::string_view() : std::string_view(data, length)));
}

std::pair<std::uint16_t, std::uint16_t> computeTwo(const char* first, std::size_t firstLength,
                                                   const char* second,
                                                   std::size_t secondLength) noexcept
{
    const basics::hash::Hash64Pair hashes = basics::hash::murmurHash64APair(
        first, firstLength, second, secondLength, basics::hash::MURMUR_SEED);
    return {static_cast<std::uint16_t>(hashes.first), static_cast<std::uint16_t>(hashes.second)};
}

} // namespace util::checksum
