#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace communication {

/// How request bodies are compressed; the values are those of the runtime settings.
enum CompressionKind : int { COMPRESSION_NONE = 0, COMPRESSION_SNAPPY = 1, COMPRESSION_ZSTD = 2 };

/// "none", "snappy", "zstd"; "-" for any other value.
const char* compressionKindName(int kind) noexcept;
/// "snappy" and "zstd" in any case; anything else is none.
CompressionKind compressionKindFromText(std::string_view text) noexcept;

/// The compression of one transport: the kind and threshold of request bodies, and the
/// encodings asked for in answers ("Accept-Encoding"; empty sends no such header).
struct CompressionSettings {
    int up = COMPRESSION_NONE;
    /// Bodies shorter than this go uncompressed; a negative value counts as 0.
    std::int32_t upThreshold = 2048;
    std::string down;

    /// From the runtime texts of the up kind, the threshold and the down text.
    static CompressionSettings fromProperties(std::string_view up, std::int32_t upThreshold,
                                              std::string down);

    bool operator==(const CompressionSettings& other) const = default;
};

} // namespace communication
