#include <communication/CompressionSettings.h>

#include <strings.h>

namespace communication {

const char* compressionKindName(int kind) noexcept
{
    switch (kind) {
    case COMPRESSION_NONE:
        return "none";
    case COMPRESSION_SNAPPY:
        return "snappy";
    case COMPRESSION_ZSTD:
        return "zstd";
    default:
        return "-";
    }
}

CompressionKind compressionKindFromText(std::string_view text) noexcept
{
    const auto is = [text](std::string_view name) {
        return text.size() == name.size() &&
               ::strncasecmp(text.data(), name.data(), name.size()) == 0;
    };
    if (is("snappy")) {
        return COMPRESSION_SNAPPY;
    }
    if (is("zstd")) {
        return COMPRESSION_ZSTD;
    }
    return COMPRESSION_NONE;
}

CompressionSettings CompressionSettings::fromProperties(std::string_view up,
                                                        std::int32_t upThreshold, std::string down)
{
    return CompressionSettings{compressionKindFromText(up), upThreshold, std::move(down)};
}

} // namespace communication
