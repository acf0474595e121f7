#pragma once

#include <agent/dorv/softwarecomponent/SoftwareComponentEvidence.h>

#include <cstdint>
#include <utility>

namespace agent::dorv::softwarecomponent {

/// The seed of every software-component identifier; the server knows components by these
/// identifiers, so it never changes.
inline constexpr std::uint32_t kSoftwareComponentIdSeed = 0xe17a1465;

/// Derives a component's 64-bit identifier from its cleaned evidences with MurmurHash3 (x64,
/// 128 bits): each evidence (source as 32-bit big-endian, then the value's bytes) is hashed and
/// the halves are XOR-folded; the identifier is the first half of the hash of the evidence
/// count (32-bit big-endian) followed by the two folded words (little-endian).
class SoftwareComponentDigest {
public:
    SoftwareComponentDigest() = default;
    virtual ~SoftwareComponentDigest() = default;
    SoftwareComponentDigest(const SoftwareComponentDigest&) = delete;
    SoftwareComponentDigest& operator=(const SoftwareComponentDigest&) = delete;

    /// (false, 0) for no evidences, else (true, identifier).
    virtual std::pair<bool, std::uint64_t>
    computeIdentifier(const SoftwareComponentEvidences& evidences, std::uint32_t seed) const;
};

} // namespace agent::dorv::softwarecomponent
