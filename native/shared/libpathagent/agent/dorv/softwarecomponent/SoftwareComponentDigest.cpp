/*
 * Turns a set of evidences into one stable 64-bit identifier. Numbers are packed by shifting, so
 * their bytes are the same on every host, and the per-evidence hashes are folded with XOR, so the
 * order of the evidences does not matter.
 */
#include <agent/dorv/softwarecomponent/SoftwareComponentDigest.h>

#include <basics/hash/MurmurHash.h>

#include <array>
#include <string>

namespace agent::dorv::softwarecomponent {

namespace {

// Most significant byte first: 1 becomes 00 00 00 01.
void putBigEndian32(unsigned char* target, std::uint32_t value) noexcept
{
    target[0] = static_cast<unsigned char>(value >> 24);
    target[1] = static_cast<unsigned char>(value >> 16);
    target[2] = static_cast<unsigned char>(value >> 8);
    target[3] = static_cast<unsigned char>(value);
}

// Least significant byte first: 1 becomes 01 followed by seven zero bytes.
void putLittleEndian64(unsigned char* target, std::uint64_t value) noexcept
{
    for (int i = 0; i < 8; ++i) {
        target[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

} // namespace

std::pair<bool, std::uint64_t>
SoftwareComponentDigest::computeIdentifier(const SoftwareComponentEvidences& evidences,
                                           std::uint32_t seed) const
{
    if (evidences.empty()) {
        return {false, 0};
    }
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::string bytes;
    for (const SoftwareComponentEvidence& evidence : evidences) {
        // Clears the previous evidence and reserves the four bytes that the source is written
        // into.
        bytes.assign(4, '\0');
        putBigEndian32(reinterpret_cast<unsigned char*>(bytes.data()),
                       static_cast<std::uint32_t>(evidence.source));
        bytes += evidence.value;
        const basics::hash::Hash128 hash =
            basics::hash::murmurHash3x64_128(bytes.data(), bytes.size(), seed);
        // Two identical evidences cancel each other out here; the count in the final block still
        // tells such a list from one without them.
        a ^= hash.h1;
        b ^= hash.h2;
    }
    // 4 bytes of count and two words of 8 bytes make 20, with the words at offsets 4 and 12.
    std::array<unsigned char, 20> block{};
    putBigEndian32(block.data(), static_cast<std::uint32_t>(evidences.size()));
    putLittleEndian64(block.data() + 4, a);
    putLittleEndian64(block.data() + 12, b);
    return {true, basics::hash::murmurHash3x64_128(block.data(), block.size(), seed).h1};
}

} // namespace agent::dorv::softwarecomponent
