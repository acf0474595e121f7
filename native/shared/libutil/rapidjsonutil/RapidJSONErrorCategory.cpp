#include <rapidjsonutil/RapidJSONErrorCategory.h>

#include <rapidjsonutil/RapidJson.h>

namespace rapidjsonutil {

const char* RapidJSONErrorCategory::name() const noexcept
{
    return "RapidJSON";
}

std::string RapidJSONErrorCategory::message(int code) const
{
    // Only the enumerators may be converted: any other number is not a ParseErrorCode.
    if (code < rapidjson::kParseErrorNone || code > rapidjson::kParseErrorUnspecificSyntaxError) {
        return "Unknown error.";
    }
    return rapidjson::GetParseError_En(static_cast<rapidjson::ParseErrorCode>(code));
}

const RapidJSONErrorCategory& RapidJSONErrorCategory::instance() noexcept
{
    // Never destroyed (no exit handler registered from an agent thread).
    static const auto* const category = new RapidJSONErrorCategory();
    return *category;
}

std::error_code makeErrorCode(int code) noexcept
{
    return std::error_code(code, RapidJSONErrorCategory::instance());
}

} // namespace rapidjsonutil
