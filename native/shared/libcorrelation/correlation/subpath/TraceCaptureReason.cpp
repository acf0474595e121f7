#include <correlation/subpath/TraceCaptureReason.h>

#include <correlation/node/Attributes.h>

#include <fmt/format.h>

#include <array>
#include <utility>

namespace correlation {

namespace {

struct Flag {
    std::uint64_t value;
    const char* name;
    const char* attributeText;
};

constexpr std::array<Flag, 6> FLAGS = {{
    {TraceCaptureReason::ATM, "ATM", "atm"},
    {TraceCaptureReason::FIXED, "FIXED", "fixed"},
    {TraceCaptureReason::CUSTOM_TAGGING, "CUSTOM_TAGGING", "custom"},
    {TraceCaptureReason::MAINFRAME, "MAINFRAME", "mainframe"},
    {TraceCaptureReason::SERVERLESS, "SERVERLESS", "serverless"},
    {TraceCaptureReason::RUM, "RUM", "rum"},
}};

} // namespace

std::string TraceCaptureReason::toString(std::uint64_t flags)
{
    std::string text;
    for (const Flag& flag : FLAGS) {
        if ((flags & flag.value) != 0) {
            if (!text.empty()) {
                text += ' ';
            }
            text += flag.name;
        }
    }
    return text.empty() ? std::string("unknown") : text;
}

std::string TraceCaptureReason::toString(const MinimalBytes& reason)
{
    if (!reason.isValid()) {
        return "invalid";
    }
    const std::uint64_t flags = reason.toUint64();
    return fmt::format("V{},{},{:#02x}", reason.version(), toString(flags), flags);
}

std::vector<std::string> TraceCaptureReason::toAttributeValues(const MinimalBytes& reason)
{
    const std::uint64_t flags = reason.toUint64();
    std::vector<std::string> values;
    for (const Flag& flag : FLAGS) {
        if ((flags & flag.value) != 0) {
            values.emplace_back(flag.attributeText);
        }
    }
    return values;
}

std::shared_ptr<Attribute> TraceCaptureReason::toAttribute(const MinimalBytes& reason)
{
    std::vector<std::string> texts = toAttributeValues(reason);
    if (texts.empty()) {
        return nullptr;
    }
    std::vector<CaptureValue> values;
    values.reserve(texts.size());
    for (const std::string& text : texts) {
        values.emplace_back(util::HashableString(text));
    }
    return std::make_shared<Attribute>(util::HashableString(ATTRIBUTE_KEY), std::move(values));
}

} // namespace correlation
