/*
 * Collects the optional display name, unit and description of a metric key and writes them as one
 * metadata line. Each setter checks its text first and stores it already quoted and escaped, so
 * appendMetadataLine can copy the stored texts unchanged. A setter that throws leaves the earlier
 * value in place.
 */
#include <vornv2/Metadata.h>

#include <vornv2/Exception.h>
#include <vornv2/Metric.h>
#include <vornv2/MetricBuilder.h>
#include <vornv2/detail/DimensionRules.h>

#include <algorithm>

namespace vornv2 {

namespace metadatarules {

// Explicit ranges keep the result independent of the locale and refuse every byte of a multi-byte
// UTF-8 character, so units need no separate UTF-8 check.
bool isUnitCharacter(char c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' ||
           c == '[' || c == ']' || c == '/' || c == '_' || c == ' ';
}

std::string checkedText(std::string_view function, std::string_view text)
{
    const StringValidityError error = detail::checkStringValidity(text);
    if (error != StringValidityError::valid) {
        throw Exception(
            fmt::format("{}: Provided string '{}' is invalid ({:l}).", function, text, error));
    }
    return detail::quote(text);
}

} // namespace metadatarules

Metadata::Metadata(const Metric& metric) : Metadata(metric.key(), metric.type()) {}

Metadata::Metadata(const MetricBuilder& builder) : Metadata(builder.key(), builder.type()) {}

Metadata& Metadata::unit(std::string_view text)
{
    // The limit counts bytes: 63 pass, 64 throw. An empty text passes too and is stored as a pair
    // of quotes, so it counts as set and is written.
    if (text.size() > 63 ||
        !std::all_of(text.begin(), text.end(), metadatarules::isUnitCharacter)) {
        throw Exception(
            fmt::format("vornv2::Metadata::unit: Provided string '{}' is invalid", text));
    }
    m_unit = detail::quote(text);
    return *this;
}

Metadata& Metadata::displayName(std::string_view text)
{
    m_displayName = metadatarules::checkedText("vornv2::Metadata::displayName", text);
    return *this;
}

Metadata& Metadata::description(std::string_view text)
{
    m_description = metadatarules::checkedText("vornv2::Metadata::description", text);
    return *this;
}

namespace detail {

void appendMetadataLine(fmt::appender out, const Metadata& metadata)
{
    // The array fixes the output order, whatever order the setters were called in. It holds
    // pointers to the metadata's own members, so no text is copied.
    const std::pair<std::string_view, const std::optional<std::string>*> fields[] = {
        {"displayName", &metadata.displayNameText()},
        {"unit", &metadata.unitText()},
        {"description", &metadata.descriptionText()},
    };
    bool first = true;
    for (const auto& [name, text] : fields) {
        if (!text->has_value()) {
            continue;
        }
        // The line's head waits for the first text that is set, so metadata without texts leaves
        // the output untouched. With only a unit "ms" on a gauge named k, the line is: # k gauge
        // zq.meta.unit="ms"
        if (first) {
            std::string_view word = "<unknown>";
            switch (metadata.type()) {
            case Type::countDelta:
            case Type::countAbsolute:
                word = "count";
                break;
            case Type::gauge:
            case Type::gaugeCalculateRate:
                word = "gauge";
                break;
            }
            fmt::format_to(out, "# {} {}", metadata.key(), word);
        }
        fmt::format_to(out, "{}zq.meta.{}={}", first ? ' ' : ',', name, **text);
        first = false;
    }
    // Still true when no field was written; a line feed would then produce an empty line.
    if (!first) {
        *out++ = '\n';
    }
}

} // namespace detail

} // namespace vornv2
