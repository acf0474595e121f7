#include <util/TextHash.h>

#include <basics/hash/MurmurHash.h>

namespace util {

std::uint64_t hashText(std::string_view text) noexcept
{
    return basics::hash::murmurHash64A(text.data(), text.size(), basics::hash::MURMUR_SEED);
}

} // namespace util
