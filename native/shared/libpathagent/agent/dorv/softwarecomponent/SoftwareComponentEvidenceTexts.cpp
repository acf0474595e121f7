#include <agent/dorv/softwarecomponent/SoftwareComponentEvidenceTexts.h>

#include <basics/encoding/conversion/UtfConversion.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <tuple>

namespace agent::dorv::softwarecomponent {

namespace {

namespace conversion = basics::encoding::conversion;

bool isControlUnit(char16_t unit) noexcept
{
    return unit <= 0x1F || (unit >= 0x7F && unit <= 0x9F);
}

/// The value without invalid sequences and control characters; none when it is not a usable
/// evidence value.
std::optional<std::string> cleanEvidenceValue(const std::string& value)
{
    std::u16string units;
    conversion::utf8ToUtf16(value.data(), value.size(), units, conversion::REPLACE_DROP);
    std::erase_if(units, isControlUnit);
    std::string cleaned;
    // Dropping unpaired surrogates as well keeps the stored text valid UTF-8.
    conversion::utf16ToUtf8Replacing(units.data(), units.size(), cleaned, conversion::REPLACE_DROP);
    if (cleaned.empty() || cleaned.size() > MAX_EVIDENCE_VALUE_BYTES ||
        cleaned.find_first_not_of(' ') == std::string::npos) {
        return std::nullopt;
    }
    return cleaned;
}

} // namespace

SoftwareComponentEvidences sanitizeEvidences(const SoftwareComponentEvidences& evidences)
{
    SoftwareComponentEvidences sanitized;
    sanitized.reserve(evidences.size());
    for (const SoftwareComponentEvidence& evidence : evidences) {
        std::optional<std::string> value = cleanEvidenceValue(evidence.value);
        if (value.has_value()) {
            sanitized.push_back({evidence.source, std::move(*value), evidence.required});
        } else if (evidence.required) {
            return {};
        }
    }
    return sanitized;
}

void sortAndReduceEvidences(SoftwareComponentEvidences& evidences)
{
    const auto key = [](const SoftwareComponentEvidence& evidence) {
        return std::tie(evidence.source, evidence.value);
    };
    std::stable_sort(evidences.begin(), evidences.end(),
                     [&](const auto& left, const auto& right) { return key(left) < key(right); });
    const auto last =
        std::unique(evidences.begin(), evidences.end(),
                    [&](const auto& left, const auto& right) { return key(left) == key(right); });
    evidences.erase(last, evidences.end());
}

std::string formatEvidenceInfo(const SoftwareComponentEvidences& evidences)
{
    std::string text = "Evidence info: ";
    const char* separator = "";
    for (const SoftwareComponentEvidence& evidence : evidences) {
        fmt::format_to(std::back_inserter(text), "{}{{{} = '{}' (byte count:{})}}", separator,
                       evidence.source, evidence.value, evidence.value.size());
        separator = ", ";
    }
    return text;
}

std::string formatLocationSuffix(std::string_view prefix, std::string_view location)
{
    if (location.empty()) {
        return {};
    }
    return fmt::format("{}Location: {}", prefix, location);
}

} // namespace agent::dorv::softwarecomponent
