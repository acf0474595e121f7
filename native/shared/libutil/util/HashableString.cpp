#include <util/HashableString.h>

#include <util/TextHash.h>

#include <basics/hash/MurmurHash.h>

#include <bit>
#include <cstring>

namespace util {

namespace {

constexpr std::uint64_t kMultiplier = 0xc6a4a7935bd1e995ULL;
constexpr int kShift = 47;

std::uint64_t readLittleEndian(const unsigned char* p, std::size_t count) noexcept
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    return value;
}

std::uint64_t readBlock(const unsigned char* p) noexcept
{
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t value;
        std::memcpy(&value, p, sizeof value);
        return value;
    } else {
        return readLittleEndian(p, 8);
    }
}

std::uint64_t mixBlock(std::uint64_t h, std::uint64_t k) noexcept
{
    k *= kMultiplier;
    k ^= k >> kShift;
    k *= kMultiplier;
    h ^= k;
    return h * kMultiplier;
}

} // namespace

HashableString::HashableString(std::string_view utf8) : m_text(std::string(utf8), ccsid::UTF8) {}

void HashableString::clear() noexcept
{
    m_text.text().clear();
    m_text.setCcsid(ccsid::CCSID_INVALID);
    m_text.setFlag(false);
    m_hash = 0;
    m_truncated = false;
    m_unavailable = false;
}

void HashableString::assign(std::string_view bytes, std::uint16_t ccsid, bool flag,
                            std::uint64_t hash, bool truncated, bool unavailable)
{
    m_text.text().assign(bytes.data(), bytes.size());
    m_text.setCcsid(ccsid);
    m_text.setFlag(flag);
    m_hash = hash;
    m_truncated = truncated;
    m_unavailable = unavailable;
}

std::uint64_t HashableString::getHash() const noexcept
{
    return m_hash != 0 ? m_hash : hashBytes(data(), length(), ccsid());
}

std::uint64_t HashableString::hashBytes(const void* data, std::size_t length,
                                        std::uint16_t ccsid) noexcept
{
    // MurmurHash64A, except that the length is rounded up to even, the CCSID goes first as a
    // block of its own and a short tail is read in byte-swapped 16-bit lanes.
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::uint64_t evenLength = (static_cast<std::uint64_t>(length) + 1) & ~std::uint64_t{1};
    std::uint64_t h = basics::hash::MURMUR_SEED ^ (evenLength * kMultiplier);
    h = mixBlock(h, ccsid);

    const std::size_t blocks = length / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        h = mixBlock(h, readBlock(bytes + 8 * i));
    }

    const std::size_t tailLength = length % 8;
    const std::uint64_t tail = readLittleEndian(bytes + 8 * blocks, tailLength);
    if (tailLength == 7) {
        h = mixBlock(h, tail);
    } else if (tailLength != 0) {
        const std::uint64_t swapped =
            ((tail & 0x00ff00ff00ff00ffULL) << 8) | ((tail >> 8) & 0x00ff00ff00ff00ffULL);
        h ^= swapped;
        h *= kMultiplier;
    }

    h ^= h >> kShift;
    h *= kMultiplier;
    h ^= h >> kShift;
    return h;
}

std::uint64_t hash_value(const HashableString& value) noexcept
{
    if (value.hash() != 0) {
        return value.hash();
    }
    // The bytes' murmur hash combined with the CCSID the way the boost hash library combines.
    std::uint64_t x = hashText(value.bytes()) + 0x9e3779b9ULL + value.ccsid();
    x ^= x >> 32;
    x *= 0xe9846af9b1a615dULL;
    x ^= x >> 32;
    x *= 0xe9846af9b1a615dULL;
    x ^= x >> 28;
    return x;
}

} // namespace util
