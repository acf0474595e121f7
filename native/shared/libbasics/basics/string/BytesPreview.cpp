#include <basics/string/BytesPreview.h>

#include <fmt/format.h>

#include <algorithm>

namespace basics::string {

std::string bytesPreview(const void* data, std::size_t length, std::size_t maxBytes)
{
    if (length == 0) {
        return "empty";
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::size_t shown = std::min(length, maxBytes);
    std::string text;
    std::string hex;
    text.reserve(shown);
    hex.reserve(shown * 3);
    for (std::size_t i = 0; i < shown; ++i) {
        const unsigned char byte = bytes[i];
        text += (byte >= 32 && byte <= 127) ? static_cast<char>(byte) : '?';
        if (!hex.empty()) {
            hex += ',';
        }
        fmt::format_to(std::back_inserter(hex), "{:02x}", byte);
    }
    return fmt::format("{} bytes beginning with 0x{} ('{}')", length, hex, text);
}

} // namespace basics::string
