#pragma once

#include <cstddef>
#include <string>

namespace basics::string {

/// A short text that is safe to log about a byte buffer of unknown content: "empty" for no
/// bytes, otherwise "<length> bytes beginning with 0x<hex> ('<text>')" over the first
/// `maxBytes` bytes, the hex comma-separated and the text with '?' for bytes outside 32..127.
std::string bytesPreview(const void* data, std::size_t length, std::size_t maxBytes);

} // namespace basics::string
