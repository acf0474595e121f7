#pragma once

// MD5 over byte ranges of any length, and the 64-bit ids the server derives from it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace instrumentation::core {

using Md5Digest = std::array<unsigned char, 16>;

Md5Digest md5Of(const void* data, std::size_t length);

/// The first 8 bytes of the MD5 digest of the text, read big-endian.
std::uint64_t md5Id64(std::string_view text);

/// md5Id64 of the pieces one after the other, without joining them first.
std::uint64_t md5Id64OfPieces(std::span<const std::string_view> pieces);

} // namespace instrumentation::core
