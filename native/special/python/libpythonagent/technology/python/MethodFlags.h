#pragma once

#include <cstdint>

namespace technology::python {

/// The Python sensors' method flags in the node's layout: bits 31 and 30 become bits 0 and 1,
/// bits 16 to 19 bits 12 to 15, bits 0 to 15 bits 16 to 31; bits 20 to 29 are dropped.
constexpr std::uint32_t methodNodeFlagWord(std::uint32_t flags) noexcept
{
    return ((flags >> 31) & 0x1U) | (((flags >> 30) & 0x1U) << 1) |
           (((flags >> 16) & 0xfU) << 12) | ((flags & 0xffffU) << 16);
}

} // namespace technology::python
