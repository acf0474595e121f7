#include <util/XzqcParser.h>

#include <limits>

namespace util {

namespace {

// An optional '-' and decimal digits, up to the first other character. Nothing without a
// digit, when the digits overflow 32 unsigned bits, or when the value is no int32.
std::optional<std::int32_t> readServerId(std::string_view text) noexcept
{
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) {
        ++i;
    }
    const std::size_t firstDigit = i;
    std::uint64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (magnitude > std::numeric_limits<std::uint32_t>::max()) {
            return std::nullopt;
        }
    }
    if (i == firstDigit) {
        return std::nullopt;
    }
    const auto value =
        negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

} // namespace

std::optional<std::int32_t> XzqcParser::parseServerIdFromXzqc(std::string_view header)
{
    static constexpr std::string_view kPrefix = "srv_";
    std::optional<std::int32_t> serverId;
    forEachPair(header, [&serverId](std::string_view key, std::string_view value) {
        if (key != "sn") {
            return;
        }
        const std::size_t prefix = value.find(kPrefix);
        if (prefix == std::string_view::npos) {
            return;
        }
        std::string_view number = value.substr(prefix + kPrefix.size());
        number = number.substr(0, number.find('_'));
        if (const std::optional<std::int32_t> id = readServerId(number)) {
            serverId = id;
        }
    });
    return serverId;
}

} // namespace util
