/*
 * Gives the readers in this directory one bounded parse that hands back either a movable document
 * or the parse error.
 */
#include <virtualization/paas/Json.h>

#include <cstring>
#include <string_view>

namespace virtualization::paas {

const char* JsonException::getName() const noexcept
{
    return "JsonException";
}

tl::expected<rapidjson::Document, rapidjsonutil::Error>
parseJson(const char* text, std::size_t length, std::size_t depthLimit)
{
    // Null becomes length 0 before strnlen could read it; "{}\0x" with length 4 parses two bytes.
    const std::size_t used = text == nullptr ? 0 : ::strnlen(text, length);
    rapidjson::Document document;
    if (auto parsed = rapidjsonutil::parse(document, std::string_view(text, used), depthLimit);
        !parsed) {
        return tl::make_unexpected(std::move(parsed.error()));
    }
    return document;
}

} // namespace virtualization::paas
