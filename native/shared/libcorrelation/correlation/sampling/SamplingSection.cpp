/*
 * Cuts one named object out of a JSON configuration and writes it out again, treating every
 * failure as an absent section.
 */
#include <correlation/sampling/SamplingSection.h>

#include <rapidjsonutil/Parse.h>
#include <rapidjsonutil/RapidJson.h>

namespace correlation::sampling {

std::string extractSamplingSection(std::string_view configuration, const char* outer,
                                   const char* inner) noexcept
{
    try {
        rapidjson::Document document;
        // RapidJSON's FindMember requires an object, so an array or scalar at the top has to be
        // turned away first.
        if (!rapidjsonutil::parse(document, configuration) || !document.IsObject()) {
            return {};
        }
        const auto section = document.FindMember(outer);
        // For `inner` only presence counts; a null value passes too.
        if (section == document.MemberEnd() || !section->value.IsObject() ||
            !section->value.HasMember(inner)) {
            return {};
        }
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        section->value.Accept(writer);
        return std::string(buffer.GetString(), buffer.GetSize());
    } catch (...) {
        return {};
    }
}

} // namespace correlation::sampling
