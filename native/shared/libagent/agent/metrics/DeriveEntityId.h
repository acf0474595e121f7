#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::metrics {

/// The id of a sub-entity (a disk, a network interface) from its parent's id and its name:
/// the two big-endian halves of the MD5 digest of the name XORed, then XORed with the seed.
std::uint64_t deriveEntityId(std::uint64_t seed, std::string_view text) noexcept;
std::uint64_t deriveEntityId(std::uint64_t seed, const std::string& text) noexcept;

} // namespace agent::metrics

namespace agent {

/// The id of a disk in the OS information message: the mount point folded onto the id base,
/// the agent's OS id (the same derivation as every sub-entity of the host).
std::uint64_t diskIdOfMountPoint(std::uint64_t idBase, std::string_view mountPoint) noexcept;

} // namespace agent
