#pragma once

// The 16-bit checksum that protects the TLV records: the low 16 bits of the agent's
// MurmurHash64A of the bytes. It travels inside trace tags, so it must never change.

#include <cstddef>
#include <cstdint>

namespace util::checksum {

std::uint16_t compute(const char* data, std::size_t length) noexcept;

} // namespace util::checksum
