#include <agent/metrics/DeriveEntityId.h>

#include <zq/md5.h>

#include <algorithm>

namespace agent::metrics {

std::uint64_t deriveEntityId(std::uint64_t seed, std::string_view text) noexcept
{
    MD5_CTX context;
    MD5Init(&context);
    // The digest API counts in int, as the id always did: a longer name hashes its first
    // 2^31 - 1 bytes (no real name comes near).
    MD5Update(&context, text.data(),
              static_cast<int>(std::min<std::size_t>(text.size(), 0x7FFFFFFF)));
    unsigned char digest[ZQ_MD5_DIGEST_LENGTH];
    MD5Final(&context, digest);
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    for (int i = 0; i < 8; ++i) {
        high = (high << 8) | digest[i];
        low = (low << 8) | digest[8 + i];
    }
    return high ^ low ^ seed;
}

std::uint64_t deriveEntityId(std::uint64_t seed, const std::string& text) noexcept
{
    return deriveEntityId(seed, std::string_view(text));
}

} // namespace agent::metrics

namespace agent {

std::uint64_t diskIdOfMountPoint(std::uint64_t idBase, std::string_view mountPoint) noexcept
{
    return metrics::deriveEntityId(idBase, mountPoint);
}

} // namespace agent
